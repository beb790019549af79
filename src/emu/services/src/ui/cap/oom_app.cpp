// The UI capability app server and its sessions.
//
// Threads: the OS thread under the kernel lock; init also under init_lock.
#include <services/ui/cap/oom_app.h>

#include <services/centralrepo/centralrepo.h>
#include <services/window/classes/wingroup.h>
#include <services/window/client.h>
#include <services/window/common.h>
#include <services/window/config.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <common/buffer.h>
#include <common/language.h>
#include <common/log.h>
#include <common/pystr.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <loader/rsc.h>
#include <system/neighbours.h>
#include <system/system.h>
#include <utils/lang_file.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

namespace tavrin {

namespace epoc {

namespace {

// Answers the UI capability requests of guest applications and reads running-app details out of
// window group names. Connecting creates a session, whose fetch evens out opcode numbering between
// system versions, handles screen blanking with its own counter and passes most other requests to
// the server. The server holds the state shared by its sessions: the faded flag, the last layout
// buffer and the keepers, which are built on first use through ensure_init. Layout replies are
// serialised from the configuration of the screen in focus.
void put_word(std::vector<u8> &out, u32 value) {
    for (int i = 0; i < 4; ++i) {
        // Lowest byte goes first whatever the host order: 0x11223344 is stored as 44 33 22 11.
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

} // namespace

// Multiply-by-131 hash that wraps modulo 2^32. "ab" gives 97 * 131 + 98 = 12805, and an empty name
// gives 0.
u32 style_name_hash(const std::string &name) {
    u32 h = 0;
    for (const char ch : name) {
        // The cast through signed char fixes the result on hosts where plain char is unsigned:
        // byte 0xE9 counts as -23, not 233.
        h = h * 131u + static_cast<u32>(static_cast<s32>(static_cast<signed char>(ch)));
    }
    return h;
}

// Layout is a four-word header, then the mode entries, then four words for each hardware state.
// With two modes and one state the states start at 16 + 2 * 36 = 88 and the buffer is 104 bytes;
// on epoc91 they start at 16 + 2 * 28 = 72 and it is 88 bytes.
std::vector<u8> build_layout_buf(const config::screen &conf, epocver ver) {
    const bool short_entries = ver == epocver::epoc91;
    // Must match the words written per mode below: seven make 28 bytes, nine make 36. The offset
    // of the hardware states is computed from it, so a word added to the loop alone would shift
    // them away from where the header points.
    const u32 entry_size = short_entries ? 28 : 36;
    const u32 twips = static_cast<u32>(get_approximate_pixel_to_twips_mul(ver));
    const u32 modes = static_cast<u32>(conf.modes.size());
    std::vector<u8> out;
    out.reserve(16 + modes * entry_size + conf.hardware_states.size() * 16);
    put_word(out, modes);
    // Offset of the first mode entry, which is the size of this header.
    put_word(out, 16);
    put_word(out, static_cast<u32>(conf.hardware_states.size()));
    put_word(out, 16 + modes * entry_size);
    for (const config::screen_mode &mode : conf.modes) {
        put_word(out, static_cast<u32>(mode.mode_number));
        put_word(out, static_cast<u32>(mode.size.x));
        put_word(out, static_cast<u32>(mode.size.y));
        put_word(out, static_cast<u32>(mode.size.x) * twips);
        put_word(out, static_cast<u32>(mode.size.y) * twips);
        put_word(out, static_cast<u32>(number_to_orientation(mode.rotation)));
        put_word(out, 2);
        // epoc91 entries end after the seventh word and carry no style hash.
        if (!short_entries) {
            put_word(out, style_name_hash(mode.style));
            put_word(out, 12);
        }
    }
    // The fourth word, the state's key code, goes second.
    for (const config::hardware_state &state : conf.hardware_states) {
        put_word(out, static_cast<u32>(state.state_number));
        put_word(out, static_cast<u32>(state.key_code));
        put_word(out, static_cast<u32>(state.screen_mode));
        put_word(out, static_cast<u32>(state.alt_screen_mode));
    }
    return out;
}

} // namespace epoc

namespace {

enum oom_ui_opcode : int {
    set_sgc_params_op = 59,
    redraw_status_pane_op = 61,
    set_system_faded_op = 63,
    is_system_faded_op = 64,
    get_layout_config_size_op = 66,
    get_layout_config_op = 67,
    blank_screen_op = 71,
    unblank_screen_op = 72,
    update_key_block_mode_op = 74,
    no_answer_op = 84,
};

// More unblanks than blanks came first.
constexpr int blank_count_negative = -39;

// Up to epoc93fp2 the guest numbers everything from 68 on one lower.
constexpr int renumber_from = 68;

// Reads string resource 8 from the language variant of the file nearest to the kernel's current
// language. Gives nullopt when there is no such file, it cannot be opened, or the resource is
// empty or does not parse as a string.
std::optional<std::u16string> read_default_fep(io_system *io, kernel_system *kern) {
    const guest_path variant = utils::get_nearest_lang_file(io, guest_path(u"z:\\resource\\uiklaf\\eikpriv.rsc"),
        static_cast<language>(kern->get_current_language()), drive_z);
    auto f = variant.empty() ? nullptr : io->open_file(variant, open_mode_read | open_mode_binary);
    if (!f) {
        return std::nullopt;
    }
    std::optional<std::u16string> out;
    ro_file_stream stream(f.get());
    if (stream.valid()) {
        loader::rsc_file rsc(&stream);
        const std::vector<u8> data = rsc.read(8);
        // The stream reads straight from data, so data has to outlive it.
        common::ro_buf_stream text_stream(data.data(), data.size());
        std::u16string text;
        if (!data.empty() && loader::read_resource_string(text_stream, text)) {
            out = std::move(text);
        }
    }
    f->close();
    return out;
}

// The written bytes, or the write's error.
void complete_write(service::ipc_context &ctx, int index, const u8 *data, u32 size) {
    int error = epoc::error::none;
    if (!ctx.write_data_to_descriptor_argument(index, data, size, &error)) {
        // A write can fail without setting an error; bad_descriptor then stands in, so a failed
        // write is never reported as success.
        ctx.complete(error != epoc::error::none ? error : epoc::error::bad_descriptor);
        return;
    }
    ctx.complete(epoc::error::none);
}

} // namespace

oom_ui_app_server::oom_ui_app_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, oom_ui_app_server_name)
    , self_(std::make_shared<oom_ui_app_server *>(this)) {}

oom_ui_app_server::~oom_ui_app_server() { *self_ = nullptr; }

void oom_ui_app_server::connect(service::ipc_context &ctx) {
    if (const auto version = get_version(&ctx)) {
        // The last argument is true only on epoc91 and lets the session accept the older form of
        // set_sgc_params.
        create_session_impl<oom_ui_app_session>(ctx.client_session_id(), *version,
            kern->get_epoc_version() == static_cast<int>(epocver::epoc91));
    }
    server::connect(ctx);
}

void oom_ui_app_server::snapshot_state(kernel::state_archive &archive) {
    service::typical_server::snapshot_state(archive);
    archive(system_faded);
    // The keepers are never unmade: a state saved before they were has
    // nothing of theirs, and their properties refuse its load anyway.
    bool made = init_done();
    archive(made);
    // When saving, both conditions are the same value. When loading, made comes from the archive,
    // so keeper state is read only if it was saved and this server has keepers to receive it. The
    // order, sgc before eik, is part of the saved format.
    if (made && init_done()) {
        sgc->snapshot_state(archive);
        eik->snapshot_state(archive);
    }
}

// Builds the keepers without checking for existing ones, so a second call would free those the
// getters have already handed out. ensure_init is the guarded way in. Without a repository server
// coe is not created, but sgc and eik still are.
void oom_ui_app_server::init(kernel_system *kern, io_system *io, device_manager *devices) {
    const std::lock_guard<std::mutex> guard(init_lock);
    auto *repos = kern->get_by_name_and_type<central_repo_server>("!CentralRepository", kernel::object_type::server);
    sgc = std::make_unique<epoc::cap::sgc_server>();
    eik = std::make_unique<epoc::cap::eik_server>(kern);
    if (repos) {
        // A bare system lends the repository server's own drives.
        io = io ? io : repos->get_io();
        devices = devices ? devices : repos->get_devices();
        coe = std::make_unique<epoc::coe_data_storage>(repos, io, devices);
        if (io) {
            // With no default found, coe is left as constructed and nothing is serialised.
            if (const auto fep = read_default_fep(io, kern)) {
                coe->default_fep(*fep);
                coe->serialize();
            }
        }
    }
    // Without a system object there is no graphics driver to pass, and sgc gets null.
    sgc->init(kern, sys ? sys->get_graphics_driver() : nullptr);
    eik->init(kern);
}

void oom_ui_app_server::ensure_init() {
    if (!init_done()) {
        // Without a system object the kernel's own io is used and the device manager is null,
        // which init may fill in from the repository server.
        init(kern, sys ? sys->get_io_system() : kern->get_io_system(), sys ? sys->get_device_manager() : nullptr);
    }
}

// Initialises on first use. The server keeps ownership of the returned pointer.
epoc::cap::sgc_server *oom_ui_app_server::get_sgc_server() {
    ensure_init();
    return sgc.get();
}

epoc::cap::eik_server *oom_ui_app_server::get_eik_server() {
    ensure_init();
    return eik.get();
}

// An empty result means that no window server or focused screen configuration was found. It cannot
// be confused with a real layout, which has at least the 16 header bytes.
std::vector<u8> oom_ui_app_server::get_layout_buf() {
    // The lookup is cached once it succeeds; while it yields null, each call tries again.
    if (!winserv) {
        winserv = dynamic_cast<window_server *>(find_window_server(kern));
    }
    const epoc::config::screen *conf = winserv ? winserv->get_current_focus_screen_config() : nullptr;
    if (!conf) {
        return {};
    }
    return epoc::build_layout_buf(*conf, static_cast<epocver>(kern->get_epoc_version()));
}

// Builds the whole layout just to measure it, and get_layout_config builds it again, so each reply
// reflects the screen in focus at the time of that call.
void oom_ui_app_server::get_layout_config_size(service::ipc_context &ctx) {
    std::vector<u8> buf = get_layout_buf();
    if (buf.empty()) {
        LOG_ERROR(service_ui, "No screen has focus: no layout to give");
        ctx.complete(epoc::error::not_found);
        return;
    }
    layout_buf = std::move(buf);
    const u32 size = static_cast<u32>(layout_buf.size());
    // The client receives the size as a raw four-byte value.
    complete_write(ctx, 0, reinterpret_cast<const u8 *>(&size), sizeof(size));
}

void oom_ui_app_server::get_layout_config(service::ipc_context &ctx) {
    std::vector<u8> buf = get_layout_buf();
    if (buf.empty()) {
        LOG_ERROR(service_ui, "No screen has focus: no layout to give");
        ctx.complete(epoc::error::not_found);
        return;
    }
    layout_buf = std::move(buf);
    complete_write(ctx, 0, layout_buf.data(), static_cast<u32>(layout_buf.size()));
}

void oom_ui_app_server::set_sgc_params(service::ipc_context &ctx, bool legacy) {
    // The packed structure is tried first, for legacy sessions too; only if it cannot be read are
    // the four plain arguments considered.
    std::optional<epoc::sgc_params> params = ctx.get_argument_data_from_descriptor<epoc::sgc_params>(0);
    if (!params) {
        if (!legacy) {
            ctx.complete(epoc::error::argument);
            return;
        }
        const auto id = ctx.get_argument_value<u32>(0);
        const auto flags = ctx.get_argument_value<u32>(1);
        const auto first = ctx.get_argument_value<s32>(2);
        const auto second = ctx.get_argument_value<s32>(3);
        // These test whether the arguments are present, not their values, so a zero id or zero
        // flags is accepted.
        if (!id || !flags || !first || !second) {
            ctx.complete(epoc::error::argument);
            return;
        }
        // The plain form has no screen mode argument, so -1 is passed on in its place.
        params = epoc::sgc_params{*id, *flags, *first, *second, -1};
    }
    get_sgc_server()->change_wg_param(params->window_group_id, params->flags, params->first_layout,
        params->second_layout, params->screen_mode);
    ctx.complete(epoc::error::none);
}

void oom_ui_app_server::set_system_faded(service::ipc_context &ctx) {
    const auto faded = ctx.get_argument_value<s32>(0);
    if (!faded) {
        ctx.complete(epoc::error::argument);
        return;
    }
    // Any nonzero value counts as faded, and the flag is shared by all sessions of this server.
    system_faded = *faded != 0;
    ctx.complete(epoc::error::none);
}

void oom_ui_app_server::is_system_faded(service::ipc_context &ctx) {
    // Widened to a full word because the reply is four bytes, not the size of a bool.
    const u32 value = system_faded ? 1 : 0;
    complete_write(ctx, 0, reinterpret_cast<const u8 *>(&value), sizeof(value));
}

void oom_ui_app_server::update_key_block_mode(service::ipc_context &ctx) {
    const auto mode = ctx.get_argument_value<s32>(0);
    if (!mode) {
        ctx.complete(epoc::error::argument);
        return;
    }
    // The sense is inverted: a mode of 0 passes true, any other value passes false. The getter
    // also builds the keepers if this is the first request to need them.
    get_eik_server()->key_block_mode(*mode == 0);
    ctx.complete(epoc::error::none);
}

void oom_ui_app_server::redraw_status_pane() { LOG_TRACE(service_ui, "Status pane redrawed"); }

oom_ui_app_session::oom_ui_app_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version,
    bool legacy_params)
    : service::typical_session(svr, client_ss_uid, client_version)
    , legacy_params(legacy_params) {}

// legacy_params is saved with the count, so a restored session goes on accepting the same argument
// form.
void oom_ui_app_session::snapshot_state(kernel::state_archive &archive) {
    service::typical_session::snapshot_state(archive);
    archive(blank_count, legacy_params);
}

void oom_ui_app_session::blank_screen(service::ipc_context *ctx) {
    // The increment happens even when the call is refused. After one unblank too many the count is
    // -1: this call returns -39 and leaves the count at 0, so the next blank succeeds.
    if (blank_count++ == -1) {
        LOG_ERROR(service_ui, "App session has blank count negative before called blank screen");
        ctx->complete(blank_count_negative);
        return;
    }
    LOG_TRACE(service_ui, "Blanking screen in AKNCAP session stubbed");
    ctx->complete(epoc::error::none);
}

void oom_ui_app_session::unblank_screen(service::ipc_context *ctx) {
    // Going below zero is not reported here; the error surfaces at the following blank_screen.
    --blank_count;
    LOG_TRACE(service_ui, "Unblanking screen in AKNCAP session stubbed");
    ctx->complete(epoc::error::none);
}

void oom_ui_app_session::redraw_status_pane(service::ipc_context *ctx) {
    static_cast<oom_ui_app_server *>(server)->redraw_status_pane();
    ctx->complete(epoc::error::none);
}

void oom_ui_app_session::fetch(service::ipc_context *ctx) {
    // The unchecked cast relies on these sessions being created by oom_ui_app_server, as its
    // connect does.
    auto *svr = static_cast<oom_ui_app_server *>(server);
    int op = ctx->msg->function;
    if (ctx->kernel()->get_epoc_version() <= static_cast<int>(epocver::epoc93fp2) && op >= renumber_from) {
        // An older guest's 70 becomes 71, blank_screen_op, while 67 and below pass unchanged. The
        // message is rewritten as well, so anything reading its function afterwards sees the new
        // number.
        ctx->msg->function = ++op;
    }
    switch (op) {
    case set_sgc_params_op:
        svr->set_sgc_params(*ctx, legacy_params);
        break;
    case redraw_status_pane_op:
        redraw_status_pane(ctx);
        break;
    case set_system_faded_op:
        svr->set_system_faded(*ctx);
        break;
    case is_system_faded_op:
        svr->is_system_faded(*ctx);
        break;
    case get_layout_config_size_op:
        svr->get_layout_config_size(*ctx);
        break;
    case get_layout_config_op:
        svr->get_layout_config(*ctx);
        break;
    case blank_screen_op:
        blank_screen(ctx);
        break;
    case unblank_screen_op:
        unblank_screen(ctx);
        break;
    case update_key_block_mode_op:
        svr->update_key_block_mode(*ctx);
        break;
    case no_answer_op:
        ctx->complete(epoc::error::none);
        break;
    default:
        LOG_WARN(service_ui, "Unimplemented opcode for OOM AKNCAP server: 0x{:X}, fake return with epoc::error_none",
            op);
        // Unknown requests still have to be completed, or the client would go on waiting for an
        // answer.
        ctx->complete(epoc::error::none);
        break;
    }
}

// The group name is a list of fields separated by NUL characters: flags in hex, application uid in
// hex, then the caption. Fields "1", "10AB" and "Clock" give flags 1, uid 0x10AB and caption
// "Clock"; further fields are ignored. A null group, fewer than three fields or a zero uid gives
// nullopt.
std::optional<akn_running_app_info> get_akn_app_info_from_window_group(epoc::window_group *group) {
    if (!group) {
        return std::nullopt;
    }
    // The separator is built by count because a u"\0" literal would convert to an empty string.
    const auto parts = common::basic_pystr<char16_t>(group->name).split(std::u16string(1, u'\0'));
    if (parts.size() < 3) {
        return std::nullopt;
    }
    const u32 uid = parts[1].as_int<u32>(0, 16);
    if (uid == 0) {
        return std::nullopt;
    }
    akn_running_app_info info;
    info.caption = parts[2].std_str();
    info.app_uid = uid;
    info.screen_number = group->scr ? group->scr->number : 0;
    // A group without a client thread is still reported, only with no owner assigned.
    if (group->client && group->client->client_thread) {
        info.owner = group->client->client_thread->owning_process();
    }
    info.flags = static_cast<u16>(parts[0].as_int<u32>(0, 16));
    if (group->scr && group->scr->focus == group) {
        // The group in focus on its own screen is marked by adding 0x100, so flags of 1 become
        // 0x101.
        info.flags = static_cast<u16>(info.flags + 0x100);
    }
    return info;
}

// Results follow screen order, then the order of each screen's group chain. Groups whose names do
// not parse are left out, and a null window server gives an empty list.
std::vector<akn_running_app_info> get_akn_app_infos(window_server *winserv) {
    std::vector<akn_running_app_info> out;
    if (!winserv) {
        return out;
    }
    for (epoc::screen *scr = winserv->get_screens(); scr; scr = scr->next) {
        // The walk ends at the first window that is not a group; that check is also what makes the
        // static_cast below valid.
        for (epoc::window *win = scr->get_group_chain(); win && win->kind == epoc::window_kind::group;
             win = win->sibling) {
            if (auto info = get_akn_app_info_from_window_group(static_cast<epoc::window_group *>(win))) {
                out.push_back(std::move(*info));
            }
        }
    }
    return out;
}

} // namespace tavrin
