// The skin server: first-connect initialisation, the merge of the active
// skin over the base skin, and its few served requests.
//
// Threads: the OS thread under the kernel lock.
#include <services/ui/skin/server.h>

#include <services/centralrepo/centralrepo.h>
#include <services/fbs/bitmap.h>
#include <services/fbs/fbs.h>
#include <services/ui/skin/skn.h>

#include <common/cvt.h>
#include <common/epocver.h>
#include <common/log.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/sync.h>
#include <kernel/svc/call_support.h>
#include <loader/e32img.h>
#include <system/system.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <array>

namespace tavrin {

namespace {

// Opcodes that akn_skin_server_session::fetch serves; the values are the function numbers a client
// sends, so they cannot be renumbered. A number without a case in fetch is answered with
// not_supported.
enum skin_opcode : int {
    op_set_notify_handler = 5,
    op_next_event = 6,
    op_cancel = 7,
    op_store_scalable_gfx = 10,
    op_check_icon_config = 26,
};

// Indexed by opcode, so position is meaning: entry 5 is set_notify_handler and entry 26 is
// check_icon_config, matching skin_opcode. Inserting or dropping a name in the middle shifts the
// names after it.
constexpr const char *opcode_names[] = {
    "akn_server::enable_notify_skin_change",
    "akn_server::disable_notify_skin_change",
    "akn_server::set_all_item_def_sets",
    "akn_server::set_item_def_set",
    "akn_server::client_error",
    "akn_server::set_notify_handler",
    "akn_server::next_event",
    "akn_server::cancel",
    "akn_server::set_idle_wallpaper",
    "akn_server::set_pinboard_wallpaper",
    "akn_server::store_scalable_gfx",
    "akn_server::clear_storeable_gfx",
    "akn_server::acknowledge_notification",
    "akn_server::open_bitmap_file",
    "akn_server::delete_skin",
    "akn_server::copy_skin",
    "akn_server::open_ini_file",
    "akn_server::copy_sound_file",
    "akn_server::enumerate_packages",
    "akn_server::receive_packages",
    "akn_server::store_morphing_scaleable_gfx",
    "akn_server::decode_wallpaper_image",
    "akn_server::free_decoded_wallpaper",
    "akn_server::free_layout_bitmaps",
    "akn_server::open_image_ini_file",
    "akn_server::set_slide_set_wp",
    "akn_server::check_icon_config",
    "akn_server::stop_ssini_file_observer",
    "akn_server::cache_wallpaper_image",
};

// The item id as the client sends it.
struct item_id_record {
    // Read straight out of the client's descriptor, so the order and width of the two fields are
    // part of the request format.
    s32 first = 0;
    s32 second = 0;
};

constexpr u32 skin_chunk_size = static_cast<u32>(epoc::akn_skin_chunk_size);
constexpr s32 wait_semaphore_count = 127;

// The maintainer hashes its definitions from epoc95 on, and on epoc94 when
// the ROM's skin server library is the newer one.
u32 chunk_flags(io_system *io, int ver) {
    // The version alone decides from epoc95 on, so no file is opened there.
    if (ver >= static_cast<int>(epocver::epoc95)) {
        return epoc::akn_skin_chunk_flag_hashed;
    }
    if (ver != static_cast<int>(epocver::epoc94) || !io) {
        return 0;
    }
    // On epoc94 the library's file format decides: an E32 image gives the hashed flag, while a
    // file that is absent or in another format gives 0.
    auto f = io->open_file(guest_path(u"z:\\sys\\bin\\aknskinsrv.dll"), open_mode_read | open_mode_binary);
    if (!f) {
        return 0;
    }
    ro_file_stream stream(f.get());
    const bool image = loader::is_e32img(&stream);
    f->close();
    return image ? epoc::akn_skin_chunk_flag_hashed : 0;
}

} // namespace

namespace epoc {

const char *akn_skin_server_opcode_to_str(int opcode) {
    // The upper bound comes from the table itself: with 29 names, opcode 28 has a name and 29
    // yields null. The caller must handle null; fetch prints the number instead.
    if (opcode < 0 || opcode >= static_cast<int>(std::size(opcode_names))) {
        return nullptr;
    }
    return opcode_names[opcode];
}

} // namespace epoc

akn_skin_server_session::akn_skin_server_session(service::typical_server *svr, u64 client_ss_uid,
    epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {}

void akn_skin_server_session::fetch(service::ipc_context *ctx) {
    switch (ctx->msg->function) {
    case op_set_notify_handler:
        do_set_notify_handler(ctx);
        break;
    case op_next_event:
        do_next_event(ctx);
        break;
    case op_cancel:
        do_cancel(ctx);
        break;
    case op_store_scalable_gfx:
        store_scalable_gfx(ctx);
        break;
    case op_check_icon_config:
        check_icon_config(ctx);
        break;
    default: {
        const char *name = epoc::akn_skin_server_opcode_to_str(ctx->msg->function);
        LOG_ERROR(service_ui, "Unimplemented opcode: {}", name ? std::string(name) : std::to_string(ctx->msg->function));
        // Answered, so that no client waits for ever on a request not served.
        ctx->complete(epoc::error::not_supported);
        break;
    }
    }
}

void akn_skin_server_session::do_set_notify_handler(service::ipc_context *ctx) {
    // An absent argument is stored as 0, which do_cancel reads as no handler set.
    notify_handler = ctx->get_argument_value<u32>(0).value_or(0);
    ctx->complete(epoc::error::none);
}

void akn_skin_server_session::do_next_event(service::ipc_context *ctx) {
    // A queued code is handed out at once, oldest first, and nothing is parked for this request.
    if (!notifications.empty()) {
        const s32 code = notifications.front();
        notifications.pop_front();
        ctx->complete(code);
        return;
    }
    // One wait at a time: a second one is refused and the first stays
    // parked, unless its thread has gone.
    if (!next_event.empty() && next_event.requester.resolve()) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    // The request is deliberately left uncompleted here: its status and thread are kept, and the
    // client goes on waiting until next_event is completed, for instance by do_cancel.
    next_event = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
}

void akn_skin_server_session::do_cancel(service::ipc_context *ctx) {
    // The parked wait is ended only when a handler was set and no code is queued. The cancel
    // request itself succeeds either way, so cancelling with nothing parked is no error.
    if (notify_handler != 0 && notifications.empty() && !next_event.empty()) {
        next_event.complete(epoc::error::cancelled);
    }
    ctx->complete(epoc::error::none);
}

void akn_skin_server_session::store_scalable_gfx(service::ipc_context *ctx) {
    const auto id = ctx->get_argument_data_from_descriptor<item_id_record>(0);
    const auto layout = ctx->get_argument_data_from_descriptor<epoc::skn_layout_info>(1);
    const auto bitmap = ctx->get_argument_value<u32>(2);
    const auto mask = ctx->get_argument_value<u32>(3);
    // Tests that the arguments could be read, not that they are nonzero: a mask of 0 passes and
    // means there is no mask.
    if (!id || !layout || !bitmap || !mask) {
        ctx->complete(epoc::error::argument);
        return;
    }
    auto *svr = static_cast<akn_skin_server *>(server);
    fbs_server *fbss = svr->get_fbs_server();
    // Without a font and bitmap server no handle can be resolved, so that case ends in bad_handle
    // too. Past this check fbss is known to be non-null, which the mask lookup relies on.
    fbsbitmap *bmp = fbss ? fbss->object_container().get<fbsbitmap>(*bitmap) : nullptr;
    if (!bmp) {
        ctx->complete(epoc::error::bad_handle);
        return;
    }
    fbsbitmap *msk = *mask != 0 ? fbss->object_container().get<fbsbitmap>(*mask) : nullptr;
    // A bitmap replaced by a cleaned copy is stored as its latest copy.
    bmp = bmp->final_clean();
    if (msk) {
        msk = msk->final_clean();
    }
    // The ids come from the bitmaps left after final_clean, so they can differ from the handles
    // the client sent.
    svr->store_scalable_gfx({id->first, id->second}, *layout, bmp->id, msk ? msk->id : 0);
    ctx->complete(epoc::error::none);
}

void akn_skin_server_session::check_icon_config(service::ipc_context *ctx) {
    const auto uid = ctx->get_argument_data_from_descriptor<u32>(0);
    if (!uid) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The answer travels as the completion code itself: 1 for configured, 0 for not configured, -1
    // when there is no configuration to consult.
    ctx->complete(static_cast<akn_skin_server *>(server)->is_icon_configured(*uid));
}

// The base class state goes first, then the session's own; the order of these calls is the order
// of the data in the archive.
void akn_skin_server_session::snapshot_state(kernel::state_archive &archive) {
    service::typical_session::snapshot_state(archive);
    archive(notify_handler);
    archive.visit(next_event);
    archive.visit(notifications);
}

// Handles are resolved through the owner's fbss at the time of the call. With fbss null, or a
// handle that names no bitmap, nothing is counted.
void akn_skin_server::bitmap_references::add_ref(u32 handle) {
    fbs_server *fbss = owner_->fbss;
    if (auto *bmp = fbss ? fbss->object_container().get<fbsbitmap>(handle) : nullptr) {
        bmp->ref();
    }
}

// Counterpart of add_ref, with the same lookup: once destroy_state has cleared fbss, a release
// does nothing.
void akn_skin_server::bitmap_references::release(u32 handle) {
    fbs_server *fbss = owner_->fbss;
    if (auto *bmp = fbss ? fbss->object_container().get<fbsbitmap>(handle) : nullptr) {
        bmp->deref();
    }
}

akn_skin_server::akn_skin_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, "!AknSkinServer") {}

akn_skin_server::~akn_skin_server() { destroy_state(); }

// The maintainer goes before fbss is cleared, because it was given references, which looks bitmaps
// up through fbss. A release made while it is torn down can then still find its bitmap. Running
// this twice is harmless, as happens when destroy is followed by the destructor.
void akn_skin_server::destroy_state() {
    chunk_maintainer.reset();
    icon_config_map.reset();
    settings.reset();
    fbss = nullptr;
}

void akn_skin_server::destroy() {
    destroy_state();
    service::typical_server::destroy();
}

void akn_skin_server::connect(service::ipc_context &ctx) {
    // Settings doubles as the mark that initialisation has run. It is set even when the chunk
    // could not be made, so a failed start is not retried on the next connect; destroy_state
    // clears it.
    if (!settings) {
        do_initialisation();
    }
    service::connect_typical_session<akn_skin_server_session>(*this, ctx);
}

void akn_skin_server::do_initialisation() {
    io_system *io = kern->get_io_system();
    auto *cenrep = kern->get_by_name_and_type<central_repo_server>("!CentralRepository", kernel::object_type::server);
    // make_settings, when set, replaces the normal construction from the central repository.
    settings = make_settings ? make_settings() : std::make_unique<epoc::akn_ss_settings>(io, cenrep);
    // A make_settings that returns null still leaves a usable object with no repositories behind
    // it, since merge_active_skin dereferences settings without a check.
    if (!settings) {
        settings = std::make_unique<epoc::akn_ss_settings>(nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    device_manager *devices = sys ? sys->get_device_manager() : nullptr;
    const language lang = static_cast<language>(sys ? sys->get_system_language() : kern->get_current_language());
    icon_config_map = std::make_unique<epoc::akn_skin_icon_config_map>(cenrep, devices, io, lang);

    const int ver = kern->get_epoc_version();
    // Must be set before the maintainer is created and skins are merged, because bitmap_references
    // looks handles up through it.
    fbss = kern->get_by_name_and_type<fbs_server>(get_fbs_server_name_by_epocver(ver), kernel::object_type::server);

    // Global and named, so that clients can open the same memory. The maintainer below is told the
    // same skin_chunk_size and writes into this block, so the two sizes must stay equal.
    skin_chunk = kern->create<kernel::chunk>(kern->get_memory_system(), nullptr, "AknsSrvSharedMemoryChunk", 0,
        skin_chunk_size, skin_chunk_size, prot::read_write, kernel::chunk_type::normal, kernel::chunk_access::global,
        kernel::chunk_attrib::none);
    if (skin_chunk) {
        // The handle belongs to the kernel and not to a client process, so the chunk does not
        // depend on the client whose connect created it. The semaphore and the mutex below are
        // held the same way.
        kern->open_handle(skin_chunk, kernel::owner_type::kernel);
    }
    wait_semaphore = kern->create<kernel::semaphore>(nullptr, "AknsSrvWaitSemaphore", wait_semaphore_count,
        kernel::access_type::global_access);
    if (wait_semaphore) {
        kern->open_handle(wait_semaphore, kernel::owner_type::kernel);
    }
    // A mutex in spite of the name it carries; the name is what clients look up.
    render_mutex = kern->create<kernel::mutex>(kern->get_ntimer(), nullptr, "AknsSrvRenderSemaphore", false,
        kernel::access_type::global_access);
    if (render_mutex) {
        kern->open_handle(render_mutex, kernel::owner_type::kernel);
    }

    u8 *memory = skin_chunk ? static_cast<u8 *>(skin_chunk->host_base()) : nullptr;
    // Leaving here keeps the settings and the icon map. Icon queries are still answered, while
    // store_scalable_gfx finds no maintainer and returns false.
    if (!memory) {
        LOG_ERROR(service_ui, "Unable to create the skin chunk; the skin server holds no skin");
        return;
    }
    chunk_maintainer = std::make_unique<epoc::akn_skin_chunk_maintainer>(memory, skin_chunk_size,
        epoc::akn_skin_chunk_granularity, chunk_flags(io, ver), &references);
    merge_active_skin(io);
}

// Settles which skin is active, writing the choice back when none was set, then imports it. Needs
// chunk_maintainer to exist, since import_skin uses it unchecked.
void akn_skin_server::merge_active_skin(io_system *io) {
    epoc::skin_pid chosen = settings->active_skin_pid();
    // A first half of 0 means no active skin is recorded. The default is tried next and becomes
    // the active one; failing that, the first skin folder found is recorded as both.
    if (chosen.first == 0) {
        chosen = settings->default_skin_pid();
        if (chosen.first != 0) {
            settings->active_skin_pid(chosen);
        } else {
            const auto picked = io ? epoc::pick_first_skin(io) : std::nullopt;
            if (!picked) {
                LOG_ERROR(service_ui, "Unable to pick a skin as default (no skin folder fits requirements)!");
                return;
            }
            chosen = *picked;
            settings->active_skin_pid(chosen);
            settings->default_skin_pid(chosen);
        }
    }
    if (!io) {
        LOG_ERROR(service_ui, "Unable to find active skin file!");
        return;
    }
    const auto file = epoc::find_skin_file(io, chosen);
    // When the base skin is itself the chosen one, the first search result is reused and the skin
    // is imported once.
    const auto base = chosen == epoc::akn_base_skin_pid ? file : epoc::find_skin_file(io, epoc::akn_base_skin_pid);
    if (file && chosen != epoc::akn_base_skin_pid) {
        // The chosen skin lies over the base: its definitions replace the
        // base's of the same item id.
        if (base) {
            import_skin(io, epoc::akn_base_skin_pid, *base);
        }
        import_skin(io, chosen, *file);
    } else if (file) {
        import_skin(io, chosen, *file);
    } else if (base) {
        // The chosen skin has no file, so the base is shown alone. The recorded active pid is not
        // changed by this.
        import_skin(io, epoc::akn_base_skin_pid, *base);
    } else {
        LOG_ERROR(service_ui, "Unable to find active skin file!");
    }
}

void akn_skin_server::import_skin(io_system *io, const epoc::skin_pid &pid, const guest_path &file) {
    // A skin without a resource folder is still imported, with an empty path.
    const auto resources = epoc::get_resource_path_of_skin(io, pid);
    auto f = io->open_file(file, open_mode_read | open_mode_binary);
    if (!f) {
        LOG_ERROR(service_ui, "Unable to open skin file {}", common::ucs2_to_utf8(file.text()));
        return;
    }
    ro_file_stream stream(f.get());
    epoc::skn_file skin(&stream, epoc::skn_server_platform, epoc::skn_any_language);
    chunk_maintainer->import(skin, resources ? resources->text() : std::u16string{});
    // Closed only after the import, because the skin is parsed from a stream over this file.
    f->close();
    // Counts imports whose file could be opened; a chosen skin over its base adds 2.
    ++imports;
}

bool akn_skin_server::store_scalable_gfx(const epoc::skn_item_id &id, const epoc::skn_layout_info &layout,
    u32 bitmap_handle, u32 mask_handle) {
    return chunk_maintainer && chunk_maintainer->store_scalable_gfx(id, layout, bitmap_handle, mask_handle);
}

int akn_skin_server::is_icon_configured(u32 app_uid) {
    // Before initialisation there is no map, and the answer is the same -1 as for an empty
    // configuration.
    return icon_config_map ? icon_config_map->is_icon_configured(app_uid) : -1;
}

void akn_skin_server::snapshot_state(kernel::state_archive &archive) {
    service::typical_server::snapshot_state(archive);
    if (chunk_maintainer) {
        chunk_maintainer->snapshot_state(archive);
    }
}

void akn_skin_server::snapshot_shape(std::vector<u64> &shape) {
    service::typical_server::snapshot_shape(shape);
    // Records whether snapshot_state writes a maintainer part, so the shape tells apart a server
    // with a skin chunk from one without.
    shape.push_back(chunk_maintainer ? 1 : 0);
}

} // namespace tavrin
