// The window server's guest memory: the small global chunk its objects take
// blocks from, the code chunk holding the guest thread code that direct
// screen access of older clients runs, and the per-screen buffer chunks.
// Runs under the kernel lock (base initialisation or a command batch).

#include <services/window/window.h>

#include <services/window/classes/winuser.h>

#include <common/armemitter/armx_emitter.h>
#include <common/log.h>
#include <common/virtualmem.h>
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/ntimer.h>
#include <mem/memory_system.h>
#include <system/system.h>
#include <utils/device.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace tavrin {

namespace {

constexpr u32 ws_chunk_size = 0x2000;
// The export of euser.dll the thread calls with its start argument.
constexpr u32 sync_export_first_generation = 1210;
constexpr u32 sync_export_second_generation = 604;

constexpr s64 direct_refresh_interval_us = 16666;
constexpr s64 visibility_report_delay_us = 400000;
constexpr u32 uiq3_refreshing_machine = 0x20002E69;

} // namespace

// What the refresh event reaches the server through: cleared under `lock`
// when the server goes, so an event already running finds nothing.
struct window_server::refresh_state {
    std::mutex lock;
    window_server *owner = nullptr;
    kernel_system *kern = nullptr;
    ntimer *timing = nullptr;
    int event = -1;
};

void window_server::map_direct_framebuffer(epoc::screen *scr) {
    // From epoc95 the buffer's lines are padded and the guest says when it drew.
    if (!scr || !scr->screen_buffer_chunk || (scr->flags & epoc::screen::flag_buffer_lines_padded)) {
        return;
    }
    scr->direct_mapped = true;
    if (!kern->is_first_generation()) {
        // Second-generation kernels refresh only on one UIQ 3 phone.
        system *sys = get_system();
        device_manager *devices = sys && sys->is_uiq_3_device_active() ? sys->get_device_manager() : nullptr;
        device *current = devices ? devices->get_current() : nullptr;
        if (!current || current->machine_uid != uiq3_refreshing_machine) {
            return;
        }
    }
    ntimer *timing = kern->get_ntimer();
    if (refresh_ || !timing) {
        return;
    }
    refresh_ = std::make_shared<refresh_state>();
    refresh_->owner = this;
    refresh_->kern = kern;
    refresh_->timing = timing;
    std::weak_ptr<refresh_state> weak = refresh_;
    refresh_->event = timing->register_event("directFramebufferRefresh", [weak](u64, s32) {
        auto state = weak.lock();
        if (!state) {
            return;
        }
        const std::lock_guard<std::mutex> kernel_guard(state->kern->kern_lock);
        const std::lock_guard<std::mutex> guard(state->lock);
        if (state->owner) {
            state->owner->refresh_direct_framebuffers();
            state->timing->schedule_event(direct_refresh_interval_us, state->event, 0);
        }
    });
    timing->schedule_event(direct_refresh_interval_us, refresh_->event, 0);
}

void window_server::refresh_direct_framebuffers() {
    drivers::graphics_driver *driver = get_graphics_driver();
    if (!driver) {
        return;
    }
    for (epoc::screen *scr = first_screen(); scr; scr = scr->next) {
        if (scr->direct_mapped) {
            const std::lock_guard<std::mutex> guard(scr->screen_mutex);
            // The refresh lock is held: the bitmap is made by the redraw tick.
            if (scr->update_direct_framebuffer(epoc::framebuffer_update_source_refresh)) {
                scr->present_framebuffer(driver, kern, nullptr, 0, false);
            }
        }
    }
}

void window_server::stop_direct_framebuffer_refresh() {
    if (!refresh_) {
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(refresh_->lock);
        refresh_->owner = nullptr;
    }
    if (refresh_->timing && refresh_->event >= 0) {
        refresh_->timing->remove_event(refresh_->event);
    }
    refresh_.reset();
}

u64 window_server::schedule_visibility_report(epoc::canvas_base *canvas) {
    const u64 id = next_visibility_report_id++;
    visibility_reports[id] = canvas;
    if (ntimer *timing = kern->get_ntimer(); timing && visibility_report_event >= 0) {
        timing->schedule_event(visibility_report_delay_us, visibility_report_event, id);
    }
    return id;
}

void window_server::cancel_visibility_report(u64 id) {
    if (visibility_reports.erase(id) == 0) {
        return;
    }
    if (ntimer *timing = kern->get_ntimer(); timing && visibility_report_event >= 0) {
        timing->unschedule_event(visibility_report_event, id);
    }
}

void window_server::deliver_visibility_report(u64 id) {
    const auto it = visibility_reports.find(id);
    if (it == visibility_reports.end()) {
        return;
    }
    epoc::canvas_base *canvas = it->second;
    visibility_reports.erase(it);
    if (!canvas->scr) {
        canvas->report_visiblity_change(true);
        return;
    }
    const std::lock_guard<std::mutex> guard(canvas->scr->screen_mutex);
    if (canvas->scr->flags & epoc::screen::flag_visible_regions_stale) {
        canvas->scr->recalculate_visible_regions(false);
    }
    canvas->report_visiblity_change(true);
}

void window_server::init_ws_mem() {
    if (global_mem_chunk_) {
        return;
    }
    // The code chunk is made empty, so that nothing clears its read-only
    // pages, and committed after.
    const auto make = [this](const char *name, prot perm, u32 top) -> kernel::chunk * {
        auto *c = kern->create<kernel::chunk>(kern->get_memory_system(), nullptr, name, 0, top, ws_chunk_size, perm,
                                              kernel::chunk_type::normal, kernel::chunk_access::global,
                                              kernel::chunk_attrib::none);
        if (c && c->host_base() && top != ws_chunk_size && !c->adjust(ws_chunk_size)) {
            kern->destroy(c);
            c = nullptr;
        }
        if (!c || !c->host_base()) {
            LOG_ERROR(service_window, "Unable to create the window server's chunk {}", name);
            if (c) {
                kern->destroy(c);
            }
            return nullptr;
        }
        buffer_handles_.push_back(kern->open_handle(c, kernel::owner_type::kernel));
        return c;
    };
    global_mem_chunk_ = make("WsGlobalMemChunk", prot::read_write, ws_chunk_size);
    // Every process sees the code chunk: guests may run it, never write it.
    // Only the host writes the code, through a writable view of its pages
    // for the time it takes.
    code_chunk_ = make("WsCodeChunk", prot::read_exec, 0);
    if (global_mem_chunk_) {
        allocator_ = std::make_unique<epoc::chunk_allocator>(global_mem_chunk_);
    }
    if (code_chunk_) {
        void *host = code_chunk_->host_base();
        if (common::change_protection(host, ws_chunk_size, prot::read_write)) {
            emit_ws_thread_code();
            common::change_protection(host, ws_chunk_size, prot::read_exec);
        } else {
            LOG_ERROR(service_window, "The window server's code chunk could not be written");
        }
    }
}

epoc::chunk_allocator *window_server::allocator() {
    if (!allocator_) {
        init_ws_mem();
    }
    return allocator_.get();
}

address window_server::sync_thread_code_address() {
    init_ws_mem();
    return code_chunk_ ? code_chunk_->base(nullptr) + thread_code_offset : 0;
}

bool window_server::sync_thread_code_calls_export() {
    init_ws_mem();
    return thread_code_calls_export_;
}

void window_server::emit_ws_thread_code() {
    using namespace common::armgen;
    u8 *start = static_cast<u8 *>(code_chunk_->host_base()) + thread_code_offset;
    armx_emitter e(start);
    e.PUSH(2, R4, R_LR);
    e.MOV(R4, R0);
    const u8 *loop = e.get_code_pointer();

    thread_code_calls_export_ = false;
    hle::lib_manager *libs = kern->get_lib_manager();
    kernel::codeseg *euser = libs ? libs->load(guest_path::from_utf8("euser.dll")) : nullptr;
    const u32 ordinal = kern->is_first_generation() ? sync_export_first_generation : sync_export_second_generation;
    // The firmware's library runs in place: its exports need no process.
    const u32 target = euser ? euser->lookup(nullptr, ordinal) : 0;
    if (target) {
        e.MOV(R0, R4);
        e.MOVI2R(R12, target);
        e.BL(R12); // BLX R12
        thread_code_calls_export_ = true;
    } else {
        LOG_WARN(service_window, "No euser.dll export for the screen-access thread: no such thread starts");
    }
    // Forward, then patched back to the loop once the pool sits after it.
    const fixup_branch back = e.B();
    e.flush_lit_pool();
    const u8 *end = e.get_code_pointer();
    e.set_code_pointer(const_cast<u8 *>(back.position));
    e.B(loop);
    e.set_code_pointer(const_cast<u8 *>(end));
    e.flush_icache();
}

} // namespace tavrin
