#include <dispatch/dispatcher.h>

#include <dispatch/camera.h>

#include "libraries/egl/egl_controller.h"
#include "libraries/egl/egl_snapshot.h"
#include "row_escape.h"
#include "video/video_player.h"

#include <common/log.h>
#include <common/path.h>
#include <config/config.h>
#include <cpu/arm.h>
#include <drivers/graphics/graphics.h>
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/ntimer.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/process.h>
#include <kernel/server.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <mem/mem.h>
#include <services/window/window.h>
#include <system/system.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace tavrin::dispatch {

namespace {

// The kernel's hooks into this dispatcher, typed so that a dispatcher only
// clears hooks that still lead to itself (the next one is made before the
// previous one goes).
struct resolve_hook {
    host_dispatcher *self;
    void operator()(u32 number) const { self->resolve(self->get_kernel_system()->get_system(), number); }
};

struct event_hook {
    host_dispatcher *self;
    void operator()(const u8 *event, std::size_t size) const {
        if (size > 0) {
            self->add_event(self->get_kernel_system()->get_system(), event[0]);
        }
    }
};

kernel::chunk *make_chunk(kernel_system *kern, const char *name, u32 size, prot perm) {
    auto *c = kern->create<kernel::chunk>(kern->get_memory_system(), nullptr, name, 0, size, size, perm,
                                          kernel::chunk_type::normal, kernel::chunk_access::kernel_mapping,
                                          kernel::chunk_attrib::none);
    if (!c || !c->host_base()) {
        LOG_ERROR(hle_dispatcher, "Can't make the dispatcher chunk {}", name);
        if (c) {
            kern->destroy(c);
        }
        return nullptr;
    }
    std::memset(c->host_base(), 0, size);
    c->increase_access_count();
    return c;
}

void put_u32(u8 *at, u32 value) { std::memcpy(at, &value, 4); }

const char *const es1_extensions =
    "GL_IMG_texture_compression_pvrtc GL_OES_compressed_ETC1_RGB8_texture GL_OES_compressed_paletted_texture "
    "GL_ARB_texture_env_combine GL_OES_texture_env_crossbar GL_OES_texture_mirrored_repeat "
    "GL_EXT_texture_format_BGRA8888 GL_OES_vertex_buffer_object GL_EXT_texture_lod_bias GL_OES_matrix_palette "
    "GL_OES_point_sprite GL_OES_point_size_array ";
const char *const es2_extensions =
    "GL_IMG_texture_compression_pvrtc GL_OES_compressed_ETC1_RGB8_texture GL_OES_compressed_paletted_texture "
    "GL_EXT_texture_format_BGRA8888 GL_OES_vertex_buffer_object GL_EXT_texture_lod_bias GL_OES_framebuffer_object "
    "GL_OES_packed_depth_stencil GL_OES_texture_npot GL_EXT_shader_texture_lod GL_IMG_texture_format_BGRA8888 ";
const char *const anisotropic_extension = "GL_EXT_texture_filter_anisotropic ";

std::string with_anisotropy(const char *base, drivers::graphics_driver *driver) {
    std::string text = base;
    if (driver && driver->support_extension(drivers::graphics_driver_extension::anisotrophy_filtering)) {
        text += anisotropic_extension;
    }
    return text;
}

} // namespace

std::string get_es1_extensions(drivers::graphics_driver *driver) { return with_anisotropy(es1_extensions, driver); }
std::string get_es2_extensions(drivers::graphics_driver *driver) { return with_anisotropy(es2_extensions, driver); }

void host_dispatcher::deferred_list::add(u32 handle) {
    std::lock_guard guard(lock);
    if (std::find(handles.begin(), handles.end(), handle) == handles.end()) {
        handles.push_back(handle);
    }
    pending.store(true, std::memory_order_release);
}

std::vector<u32> host_dispatcher::deferred_list::take() {
    if (!pending.load(std::memory_order_acquire) || !pending.exchange(false, std::memory_order_acq_rel)) {
        return {};
    }
    std::lock_guard guard(lock);
    return std::exchange(handles, {});
}

void host_dispatcher::deferred_list::clear() {
    pending.store(false, std::memory_order_release);
    std::lock_guard guard(lock);
    handles.clear();
}

host_dispatcher::host_dispatcher(kernel_system *kern, ntimer *timing)
    : kern_(kern)
    , timing_(timing)
    , table_(&dispatch_funcs()) {
    if (!kern_) {
        return;
    }
    trampoline_chunk_ = make_chunk(kern_, "DispatcherTrampolines", trampoline_chunk_size, prot::read_write_exec);
    static_data_chunk_ = make_chunk(kern_, "DispatcherStaticData", static_data_chunk_size, prot::read_write);

    const char *ws_name = get_winserv_name_by_epocver(static_cast<epocver>(kern_->get_epoc_version()));
    for (const auto &obj : kern_->list(kernel::object_type::server)) {
        if (obj->name() == ws_name) {
            winserv_ = dynamic_cast<window_server *>(obj.get());
            break;
        }
    }
    lib_mngr_ = kern_->get_lib_manager();
    mem_ = kern_->get_memory_system();

    if (timing_) {
        screen_post.construct(timing_, kern_);
    }
    process_exit_callback_id_ =
        kern_->register_process_exit_callback([this](kernel::process *pr) { on_process_exit(pr); });
    kern_->neighbours().dispatcher_do_resolve = resolve_hook{this};
    kern_->neighbours().dispatcher_do_event_add = event_hook{this};
}

host_dispatcher::~host_dispatcher() {
    if (!kern_) {
        return;
    }
    if (process_exit_callback_id_) {
        kern_->unregister_process_exit_callback(process_exit_callback_id_);
    }
    // The tone players' end event calls into this dispatcher.
    if (timing_) {
        if (const int tone_done = timing_->get_register_event("ToneDoneEvent"); tone_done >= 0) {
            timing_->remove_event(tone_done);
        }
    }
    kernel::neighbour_services &hooks = kern_->neighbours();
    if (const auto *hook = hooks.dispatcher_do_resolve.target<resolve_hook>(); hook && hook->self == this) {
        hooks.dispatcher_do_resolve = nullptr;
    }
    if (const auto *hook = hooks.dispatcher_do_event_add.target<event_hook>(); hook && hook->self == this) {
        hooks.dispatcher_do_event_add = nullptr;
    }
}

void host_dispatcher::resolve(system *sys, u32 number) { resolve_in(*table_, sys, number); }

void host_dispatcher::resolve_in(const dispatch_table &table, system *sys, u32 number) {
    complete_deferred_player_notifies_locked();
    complete_deferred_stream_notifies_locked();
    const auto row = table.find(number);
    if (row == table.end()) {
        LOG_ERROR(hle_dispatcher, "Can't find dispatch function {}", number);
        return;
    }
    arm::core *cpu = kern_->get_cpu();
    // The net under every row: whatever leaves one (an allocation a guest
    // value sized, a container past its limit) becomes the row's own failure
    // answer and never ends the OS thread. Each row says so once in the log.
    const char *what = nullptr;
    try {
        row->second.func(sys, kern_->crr_process(), cpu);
        return;
    } catch (const std::exception &e) {
        row_escape("the dispatcher's last resort");
        what = e.what();
    } catch (...) {
        row_escape("the dispatcher's last resort");
        what = "an exception of no standard type";
    }
    if (failed_rows_.insert(number).second) {
        LOG_ERROR(hle_dispatcher, "Dispatch function {} failed ({}): the guest gets the row's failure answer", number,
                  what);
    }
    if (!cpu || row->second.failure == row_failure::none) {
        return;
    }
    cpu->set_reg(0, row->second.failure == row_failure::zero ? 0u : static_cast<u32>(epoc::error::no_memory));
}

void host_dispatcher::defer_notice(deferred_list &list, u32 handle, dsp_medium &by) {
    note_kernel_lock_miss();
    by.notice_deferred.store(true, std::memory_order_release);
    list.add(handle);
    // The kernel was busy, maybe on its way to idle with the guest waiting
    // for this very notice: the next loop step, which completes it, must
    // come without another thread's help.
    if (kern_) {
        kern_->stop_cores_idling();
    }
}

void host_dispatcher::defer_player_notify(u32 handle, dsp_medium &by) { defer_notice(deferred_players_, handle, by); }

void host_dispatcher::defer_stream_buffer_notify(u32 handle, dsp_medium &by) {
    defer_notice(deferred_streams_, handle, by);
}

bool host_dispatcher::thread_exists(const kernel::thread_ref &who) const {
    return !who.empty() && who.resolve() != nullptr;
}

std::shared_ptr<dsp_medium> host_dispatcher::medium_for(u32 handle, dsp_medium_kind kind) {
    std::shared_ptr<dsp_medium> medium = dsp.get(handle);
    if (!medium || medium->kind() != kind) {
        return nullptr;
    }
    if (kind == dsp_medium_kind::player && !medium->has_driver_player()) {
        return nullptr;
    }
    return medium;
}

void host_dispatcher::complete_deferred(deferred_list &list, dsp_medium_kind kind) {
    for (u32 handle : list.take()) {
        std::shared_ptr<dsp_medium> medium = medium_for(handle, kind);
        // A medium that took the handle after another deferred it has
        // nothing to be told.
        if (!medium || !medium->notice_deferred.exchange(false, std::memory_order_acq_rel)) {
            continue;
        }
        std::lock_guard guard(medium->notify_lock);
        kernel::notify_info &nof = medium->notify;
        if (nof.sts == 0) {
            continue;
        }
        // A request whose thread is gone is dropped without touching the
        // guest's memory.
        if (thread_exists(nof.requester)) {
            nof.complete(0);
        } else {
            nof = kernel::notify_info{};
        }
    }
}

void host_dispatcher::complete_deferred_player_notifies_locked() {
    complete_deferred(deferred_players_, dsp_medium_kind::player);
}

void host_dispatcher::complete_deferred_stream_notifies_locked() {
    complete_deferred(deferred_streams_, dsp_medium_kind::raw_stream);
}

void host_dispatcher::on_process_exit(kernel::process *pr) {
    if (!pr) {
        return;
    }
    const u64 owner = pr->unique_id();
    // Its TLS sessions close before anything else of it goes.
    tls.erase_process(owner);
    std::vector<std::shared_ptr<dsp_medium>> gone;
    std::vector<std::shared_ptr<dsp_medium>> all;
    {
        std::lock_guard guard(dsp.lock);
        all = dsp.objects;
    }
    // Any medium may read the process's memory, not only its own.
    for (const auto &medium : all) {
        if (medium) {
            medium->process_exiting(owner);
        }
    }
    {
        std::lock_guard guard(teardown_mutex_);
        for (const auto &medium : teardown_list_) {
            medium->process_exiting(owner);
        }
    }
    {
        std::lock_guard guard(dsp.lock);
        for (auto &slot : dsp.objects) {
            if (slot && slot->owner_id() == owner) {
                gone.push_back(std::move(slot));
                slot.reset();
            }
        }
    }
    if (!gone.empty()) {
        std::lock_guard guard(teardown_mutex_);
        std::move(gone.begin(), gone.end(), std::back_inserter(teardown_list_));
        teardown_pending_.store(true, std::memory_order_release);
    }
}

void host_dispatcher::flush_pending_teardown() {
    if (teardown_pending_.exchange(false, std::memory_order_acq_rel)) {
        std::vector<std::shared_ptr<dsp_medium>> retiring;
        {
            std::lock_guard guard(teardown_mutex_);
            retiring = std::exchange(teardown_list_, {});
        }
        for (const auto &medium : retiring) {
            medium->retire();
        }
    }
    std::vector<std::shared_ptr<dsp_medium>> live;
    {
        std::lock_guard guard(dsp.lock);
        live = dsp.objects;
    }
    for (const auto &medium : live) {
        if (medium) {
            medium->loop_step();
        }
    }
    if (kern_ && (deferred_players_.pending.load(std::memory_order_acquire) ||
                  deferred_streams_.pending.load(std::memory_order_acquire))) {
        std::lock_guard guard(kern_->kern_lock);
        complete_deferred_player_notifies_locked();
        complete_deferred_stream_notifies_locked();
    }
}

host_state host_dispatcher::save_host_state() {
    complete_deferred_player_notifies_locked();
    complete_deferred_stream_notifies_locked();
    host_state state;
    state.vsync_notifies = screen_post.vsync_notifies();
    {
        std::lock_guard guard(dsp.lock);
        state.media = dsp.objects;
    }
    state.medium_states.resize(state.media.size());
    for (std::size_t i = 0; i < state.media.size(); ++i) {
        if (state.media[i]) {
            state.media[i]->save_state(state.medium_states[i]);
        }
    }
    for (const auto &[slot, player] : video_players.live()) {
        state.video_players.emplace(slot, player->saved_state());
    }
    for (const auto &[slot, cam] : cameras.live()) {
        if (auto saved = saved_camera_requests(*cam)) {
            state.camera_requests.emplace(slot, *saved);
        }
    }
    return state;
}

void host_dispatcher::restore_host_state(const host_state &state, drivers::audio_driver *audio) {
    // The timer's own saved state carries the wait events.
    screen_post.vsync_notifies(state.vsync_notifies);
    std::vector<std::shared_ptr<dsp_medium>> current;
    {
        std::lock_guard guard(dsp.lock);
        current = dsp.objects;
    }
    {
        std::lock_guard guard(teardown_mutex_);
        std::move(teardown_list_.begin(), teardown_list_.end(), std::back_inserter(current));
        teardown_list_.clear();
        teardown_pending_.store(false, std::memory_order_release);
    }
    for (const auto &medium : current) {
        if (medium && std::find(state.media.begin(), state.media.end(), medium) == state.media.end()) {
            medium->retire();
        }
    }
    {
        std::lock_guard guard(dsp.lock);
        dsp.objects = state.media;
    }
    for (std::size_t i = 0; i < state.media.size(); ++i) {
        if (state.media[i] && i < state.medium_states.size()) {
            state.media[i]->restore_state(state.medium_states[i], audio);
        }
    }

    // Each player comes back as the state left it; one made since keeps its
    // playback and forgets its request. A request of a player that is gone
    // is answered as cancelled: it did not finish, and nothing is left to
    // finish it.
    std::map<u32, video_player_state> saved = state.video_players;
    for (const auto &[slot, player] : video_players.live()) {
        const auto it = saved.find(slot);
        player->restore_state(it != saved.end() ? &it->second : nullptr);
        if (it != saved.end()) {
            saved.erase(it);
        }
    }
    for (auto &[slot, player] : saved) {
        if (player.notify.sts != 0 && thread_exists(player.notify.requester)) {
            player.notify.complete(epoc::error::cancelled);
        }
    }
    // The cameras stay; their requests are the state's.
    for (const auto &[slot, cam] : cameras.live()) {
        const auto it = state.camera_requests.find(slot);
        restore_camera_requests(*cam, it != state.camera_requests.end() ? &it->second : nullptr);
    }
}

std::shared_ptr<egl_snapshot> host_dispatcher::save_graphics() {
    if (!egl_) {
        auto copy = std::make_shared<egl_snapshot>();
        copy->driver = driver_;
        return copy;
    }
    return egl_->capture_snapshot();
}

bool host_dispatcher::can_restore(const egl_snapshot &copy) {
    const auto *graphics = dynamic_cast<const graphics_snapshot *>(&copy);
    if (!graphics) {
        // A copy made without a controller restores only into none.
        return !egl_;
    }
    return egl_ && egl_->can_restore(*graphics);
}

bool host_dispatcher::restore_graphics(const egl_snapshot &copy) {
    const auto *graphics = dynamic_cast<const graphics_snapshot *>(&copy);
    if (!graphics) {
        return !egl_;
    }
    // Applying moves only the read positions of the snapshot's archives; the
    // snapshot was made non-const by capture_snapshot.
    return egl_ && egl_->restore_snapshot(const_cast<graphics_snapshot &>(*graphics));
}

void host_dispatcher::set_graphics_driver(drivers::graphics_driver *driver) {
    driver_ = driver;
    if (egl_) {
        egl_->set_graphics_driver(driver);
    } else {
        egl_ = make_egl_controller(driver);
    }
    if (static_strings_registered_) {
        return;
    }
    static_strings_registered_ = true;
    add_static_string(0x1F00, "IMAGINATION TECHNOLOGIES TAVRIN");
    add_static_string(0x1F01, "POWERVR TAVRIN");
    add_static_string(0x1F03, get_es1_extensions(driver));
    add_static_string(0x1F02, "OpenGL ES-CM 1.1 POWERVR (TAVRIN IMPLEMENTATION)");
    add_static_string(0x1F04, "IMAGINATION TECHNOLOGIES TAVRIN");
    add_static_string(0x1F05, "POWERVR TAVRIN");
    add_static_string(0x1F07, get_es2_extensions(driver));
    add_static_string(0x1F06, "OpenGL ES 2.0 POWERVR (TAVRIN IMPLEMENTATION)");
    add_static_string(0x8B8C, "OpenGL ES GLSL ES 1.00");
    add_static_string(0x3053, "TAVRIN");
    add_static_string(0x3054, "1.4");
    add_static_string(0x3055, "EGL_KHR_create_context EGL_NOK_resource_profiling2");
    add_static_string(0x308D, "OpenGL_ES OpenVG");
    add_static_string(0x2300, "TAVRIN");
    add_static_string(0x2301, "gnuVG (modified for TAVRIN)");
    add_static_string(0x2302, "1.1");
    add_static_string(0x2303, "");
}

void host_dispatcher::shutdown(drivers::graphics_driver *driver) {
    screen_post.destroy(driver);
    video_players.clear();
    cameras.clear();
    dsp.clear();
    teardown_pending_.store(false, std::memory_order_release);
    {
        std::lock_guard guard(teardown_mutex_);
        teardown_list_.clear();
    }
    deferred_players_.clear();
    deferred_streams_.clear();
    driver_ = driver;
    // The old controller hands its contexts' destruction to the driver.
    egl_ = make_egl_controller(driver);
}

void host_dispatcher::add_event(system *sys, u8 type) {
    switch (type) {
    case 5:
        update_all_screens(sys);
        break;
    case 6:
    case 7:
        break;
    default:
        LOG_WARN(hle_dispatcher, "Unhandled raw event {}", type);
        break;
    }
}

void host_dispatcher::update_all_screens(system *sys) {
    if (refresh_screens) {
        refresh_screens(sys);
    }
}

u32 host_dispatcher::write_trampoline(u32 number) {
    if (!trampoline_chunk_ || trampoline_offset_ + trampoline_size > trampoline_chunk_size) {
        LOG_ERROR(hle_dispatcher, "No room left for the trampoline of {}", number);
        return 0;
    }
    u8 *at = static_cast<u8 *>(trampoline_chunk_->host_base()) + trampoline_offset_;
    put_u32(at, trampoline_svc);
    put_u32(at + 4, trampoline_return);
    put_u32(at + 8, number);
    const u32 addr = trampoline_chunk_->base(nullptr) + trampoline_offset_;
    trampoline_offset_ += trampoline_size;
    if (arm::core *cpu = kern_->get_cpu()) {
        cpu->imb_range(addr, trampoline_size);
    }
    return addr;
}

// The jump written over a function that runs at a fixed address. ARM: LDR PC
// and the trampoline. Thumb: a call of the trampoline through R6, which keeps
// R6 and LR on the stack and so moves the stack words; a function with stack
// arguments instead gets a veneer into ARM state that leaves SP and LR alone.
bool host_dispatcher::write_patch(u32 export_addr, u32 tramp, bool many_args) {
    const bool thumb = (export_addr & 1) != 0;
    const u32 addr = export_addr & ~1u;
    u8 bytes[16] = {};
    std::size_t size = 0;
    auto half = [&](u16 v) {
        std::memcpy(bytes + size, &v, 2);
        size += 2;
    };
    auto word = [&](u32 v) {
        std::memcpy(bytes + size, &v, 4);
        size += 4;
    };
    if (!thumb) {
        word(0xE51FF004);
        word(tramp);
    } else if (many_args) {
        // BX PC jumps to the word-aligned address 4 bytes on; a halfword of
        // padding first when the function does not start on a word.
        if (addr & 2) {
            half(0x46C0);
        }
        half(0x4778);
        half(0x46C0);
        word(0xE51FF004);
        word(tramp);
    } else {
        half(0xB540);
        half(0x4E01);
        half(0x47B0);
        half(0xBD40);
        // The literal sits where LDR R6, [PC, #4] reads it: the next word
        // boundary, after a halfword of padding when the code is not aligned.
        if (addr & 2) {
            half(0);
        }
        word(tramp);
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (!mem_->get_real_pointer(addr + static_cast<u32>(i), -1)) {
            LOG_ERROR(hle_dispatcher, "Can't patch the function at 0x{:X}", addr);
            return false;
        }
    }
    for (std::size_t i = 0; i < size; ++i) {
        *static_cast<u8 *>(mem_->get_real_pointer(addr + static_cast<u32>(i), -1)) = bytes[i];
    }
    if (arm::core *cpu = kern_->get_cpu()) {
        cpu->imb_range(addr, size);
    }
    return true;
}

bool host_dispatcher::patch_libraries(const std::u16string &path, const patch_info *infos, std::size_t count) {
    kernel::codeseg *seg = lib_mngr_ ? lib_mngr_->load(guest_path::from_utf16(path)) : nullptr;
    if (!seg) {
        return false;
    }
    seg->set_patched();
    seg->set_entry_point_disabled();
    const bool fixed = seg->is_code_fixed();
    for (std::size_t i = 0; i < count; ++i) {
        const patch_info &info = infos[i];
        const u32 addr = seg->lookup_no_relocate(info.ordinal);
        if (addr == 0) {
            continue;
        }
        const u32 tramp = write_trampoline(info.dispatch_number);
        if (tramp == 0) {
            break;
        }
        const auto row = table_->find(info.dispatch_number);
        if (fixed) {
            write_patch(addr, tramp, row != table_->end() && row->second.arg_count > 4);
        }
        seg->set_export(info.ordinal, tramp);
        if (row != table_->end() && row->second.name) {
            trampoline_cache_.try_emplace(row->second.name, tramp);
        }
    }
    return true;
}

u32 host_dispatcher::lookup_dispatcher_function_by_symbol(const char *name) {
    if (!name) {
        return 0;
    }
    if (const auto it = trampoline_cache_.find(std::string_view(name)); it != trampoline_cache_.end()) {
        return it->second;
    }
    for (const auto &[number, row] : *table_) {
        if (row.name && std::strcmp(row.name, name) == 0) {
            const u32 tramp = write_trampoline(number);
            if (tramp) {
                trampoline_cache_.emplace(name, tramp);
            }
            return tramp;
        }
    }
    return 0;
}

u32 host_dispatcher::add_static_string(u32 id, const std::string &text) {
    if (!static_data_chunk_ || static_strings_.contains(id)) {
        return 0;
    }
    if (u64{static_data_offset_} + text.size() + 1 > static_data_chunk_size) {
        LOG_ERROR(hle_dispatcher, "No room left for static string 0x{:X}", id);
        return 0;
    }
    u8 *at = static_cast<u8 *>(static_data_chunk_->host_base()) + static_data_offset_;
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = 0;
    const u32 addr = static_data_chunk_->base(nullptr) + static_data_offset_;
    static_strings_.emplace(id, addr);
    static_data_offset_ += static_cast<u32>(text.size() + 1);
    return addr;
}

u32 host_dispatcher::retrieve_static_string(u32 id) const {
    const auto it = static_strings_.find(id);
    return it == static_strings_.end() ? 0 : it->second;
}

std::unique_ptr<dispatcher> make_dispatcher(kernel_system *kern, ntimer *timing) {
    auto made = std::make_unique<host_dispatcher>(kern, timing);
    // A raw screen event shows every screen's guest buffer again.
    made->refresh_screens = update_all_raw_screens;
    return made;
}

host_dispatcher *get_host_dispatcher(system *sys) {
    return sys ? dynamic_cast<host_dispatcher *>(sys->get_dispatcher()) : nullptr;
}

} // namespace tavrin::dispatch

namespace tavrin::dispatch::libraries {

std::vector<library_patch> libraries_to_patch(int ver, bool hw_gles1) {
    std::vector<library_patch> out;
    auto add = [&](const char *path, const auto &table) { out.push_back({path, table.data(), table.size()}); };
    if (ver <= 6) {
        add("Z:\\System\\Libs\\SysUtil.dll", SYSUTILS_PATCH_EPOCV81A_INFOS);
        if (hw_gles1) {
            add("Z:\\System\\Libs\\libgles_cm.dll", LIBGLES_CM_PATCH_INFOS);
        }
        return out;
    }
    if (ver < 9) {
        return out;
    }
    if (ver == 9) {
        add("Z:\\Sys\\Bin\\FEATMGR.DLL", FEATMGR_PATCH_INFOS);
    }
    if (hw_gles1) {
        add("Z:\\Sys\\Bin\\libgles_cm.dll", LIBGLES_CM_PATCH_INFOS);
        add("Z:\\Sys\\Bin\\libegl.dll", LIBEGL_PATCH_INFOS);
        add("Z:\\Sys\\Bin\\libglesv1_cm.dll", LIBGLES_V1_CM_PATCH_INFOS);
        add("Z:\\Sys\\Bin\\libglesv2.dll", LIBGLESV2_PATCH_INFOS);
    }
    if (ver >= 13) {
        add("Z:\\Sys\\Bin\\libopenvg.dll", LIBOPENVG11_PATCH_INFOS);
        add("Z:\\Sys\\Bin\\libopenvgu.dll", LIBOPENVGU11_PATCH_INFOS);
    }
    return out;
}

void register_functions(kernel_system *kern, dispatcher *disp) {
    auto *host = dynamic_cast<host_dispatcher *>(disp);
    if (!kern || !host) {
        return;
    }
    const config::state *settings = kern->get_settings();
    const bool hw_gles1 = settings ? settings->enable_hw_gles1 : true;
    for (const library_patch &lib : libraries_to_patch(kern->get_epoc_version(), hw_gles1)) {
        const std::string path = lib.path;
        host->patch_libraries(std::u16string(path.begin(), path.end()), lib.infos, lib.count);
    }
}

} // namespace tavrin::dispatch::libraries
