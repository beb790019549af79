// The guest camera functions over the host camera.
//
// Threads: the functions run on the OS thread under the kernel lock; they
// release it around make_camera, start_feed and stop_feed, which may call
// back or wait for a callback. The camera's callbacks run on its own thread
// and take the kernel lock, then the camera state's mutex: lock order is the
// kernel lock, then the camera state, and the table's mutex only while a
// handle is resolved.
#include <dispatch/camera.h>

#include <dispatch/dispatcher.h>
#include <dispatch/media.h>

#include "../media_row_guard.h"

#include <bridge/ptr.h>
#include <common/log.h>
#include <drivers/camera/camera.h>
#include <kernel/call_lock.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>
#include <system/system.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tavrin::dispatch {

namespace {

constexpr u32 info_size = sizeof(drivers::camera::info);
constexpr s32 max_frame_slot = 4;
// More than any phone screen a viewfinder shows on: the camera makes each
// frame at the size asked, up to 16 MiB of 32-bit pixels.
constexpr s64 max_viewfinder_pixels = 2048 * 2048;

std::shared_ptr<epoc_camera> camera_of(const camera_env &env, u32 handle) {
    return env.disp ? env.disp->cameras.get(handle) : nullptr;
}

// Runs a host camera call that may call back and take the kernel lock.
template <typename F>
void without_kernel_lock(kernel_system *kern, F &&call) {
    kernel::run_unlocked(kern ? &kern->kern_lock : nullptr, std::forward<F>(call));
}

// The camera's thread: the kernel lock, unless the camera object goes or the
// kernel wipes out meanwhile (whoever stops the camera may hold the lock and
// wait for this callback).
bool lock_kernel_for(const epoc_camera_state &state) {
    if (!state.kern) {
        return false;
    }
    for (;;) {
        if (state.closing.load() || state.kern->is_wiping_out()) {
            return false;
        }
        if (state.kern->kern_lock.try_lock()) {
            if (state.closing.load() || state.kern->is_wiping_out()) {
                state.kern->kern_lock.unlock();
                return false;
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// A recorded request completes once; one whose thread is gone is cleared.
void complete_recorded(kernel::notify_info &request, s32 code) {
    if (request.sts != 0) {
        request.complete(code);
    }
    request = {};
}

kernel::thread *current_thread(const camera_env &env) { return env.kern ? env.kern->crr_thread() : nullptr; }

// The camera's thread: keeps a copy of the frame; false, keeping nothing,
// when the host has no memory for it.
bool keep_frame(std::vector<u8> &to, const u8 *data, std::size_t size) {
    try {
        to.assign(data, data + size);
        return true;
    } catch (const std::bad_alloc &) {
        row_escape("the camera's frame copy");
    } catch (const std::length_error &) {
        row_escape("the camera's frame copy");
    }
    to = {};
    LOG_ERROR(hle_dispatcher, "No host memory for a camera frame of {} bytes", size);
    return false;
}

// Asks the camera for the still image the request names; state->lock held.
// The camera calls back from its own thread, which waits for the kernel lock
// the caller holds.
void ask_still(const std::shared_ptr<epoc_camera_state> &state, drivers::camera::instance &camera) {
    state->still_in_flight = true;
    camera.take_image(state->still_size_index, state->still_format,
        [state](const u8 *data, std::size_t size, s32 code) {
            if (!lock_kernel_for(*state)) {
                return;
            }
            const std::lock_guard kernel_guard(state->kern->kern_lock, std::adopt_lock);
            const std::lock_guard state_guard(state->lock);
            state->still_in_flight = false;
            if (code < 0 || !data) {
                complete_recorded(state->still_request, epoc::error::general);
                return;
            }
            if (!keep_frame(state->still, data, size)) {
                state->still_consumed = true;
                complete_recorded(state->still_request, epoc::error::no_memory);
                return;
            }
            state->still_consumed = false;
            complete_recorded(state->still_request, epoc::error::none);
        });
}

bool still_format_supported(const epoc_camera_state &state, u32 format) {
    return (format & state.info.still_image_formats) != 0;
}

// Viewfinder frames by the guest's display mode; 0 for a mode not taken.
drivers::camera::frame_format viewfinder_format(s32 display_mode) {
    switch (display_mode) {
    case 7:
        return drivers::camera::frame_format_bitmap_64k;
    case 8:
    case 11:
    case 12:
    case 13:
        return drivers::camera::frame_format_bitmap_16mu;
    default:
        return 0;
    }
}

} // namespace

s32 camera_count(const camera_env &) {
    drivers::camera::collection *cams = drivers::camera::get_collection();
    return cams ? static_cast<s32>(cams->count()) : 0;
}

s32 camera_create(const camera_env &env, s32 index, hle::guest_view<> info) {
    if (index < 0) {
        LOG_ERROR(hle_dispatcher, "Camera index requested for creation is negative!");
        return epoc::error::argument;
    }
    if (!info) {
        LOG_WARN(hle_dispatcher, "Camera info pointer is null, no info will be filled");
    } else if (!info.mapped(info_size, hle::guest_access::write)) {
        return epoc::error::argument;
    }
    if (!env.disp) {
        return epoc::error::general;
    }
    drivers::camera::collection *cams = drivers::camera::get_collection();
    std::unique_ptr<drivers::camera::instance> made;
    if (cams) {
        without_kernel_lock(env.kern, [&] { made = cams->make_camera(index); });
    }
    if (!made) {
        LOG_ERROR(hle_dispatcher, "Instantiate new camera access instance failed!");
        return epoc::error::general;
    }
    auto cam = std::make_shared<epoc_camera>(env.kern, std::move(made));
    cam->state->info = cam->camera->get_info();
    if (info && !info.write_bytes(0, &cam->state->info, info_size)) {
        return epoc::error::argument;
    }
    return static_cast<s32>(env.disp->cameras.add(std::move(cam)));
}

s32 camera_claim(const camera_env &env, u32 handle) {
    auto cam = camera_of(env, handle);
    if (!cam) {
        return epoc::error::bad_handle;
    }
    return cam->camera->reserve() ? epoc::error::none : epoc::error::in_use;
}

void camera_release(const camera_env &env, u32 handle) {
    if (auto cam = camera_of(env, handle)) {
        cam->camera->release();
    }
}

s32 camera_power(const camera_env &, u32) { return epoc::error::none; }

s32 camera_set_parameter(const camera_env &env, u32 handle, u32 parameter, u32 value) {
    auto cam = camera_of(env, handle);
    if (!cam) {
        return epoc::error::bad_handle;
    }
    return cam->camera->set_parameter(parameter, value) ? epoc::error::none : epoc::error::not_supported;
}

s32 camera_query_still_image_size(const camera_env &env, u32 handle, u32 format, s32 size_index,
    hle::guest_view<> size) {
    auto cam = camera_of(env, handle);
    if (!cam) {
        return epoc::error::bad_handle;
    }
    if (!size || !size.mapped(sizeof(vec2), hle::guest_access::write)) {
        return epoc::error::argument;
    }
    if (size_index < 0) {
        LOG_TRACE(hle_dispatcher, "Negative size index asked in get still image size!");
        return epoc::error::argument;
    }
    epoc_camera_state &st = *cam->state;
    const std::lock_guard guard(st.lock);
    if (!still_format_supported(st, format)) {
        LOG_TRACE(hle_dispatcher, "Camera format is not supported (format={}). Query failed", format);
        return epoc::error::not_supported;
    }
    auto it = st.still_sizes.find(format);
    if (it == st.still_sizes.end()) {
        it = st.still_sizes.emplace(format, cam->camera->supported_still_image_sizes(format)).first;
    }
    const auto &sizes = it->second;
    if (static_cast<std::size_t>(size_index) >= sizes.size()) {
        LOG_TRACE(hle_dispatcher, "Camera size index is out of range ([0..{}], value asked={})", sizes.size(),
            size_index);
        return epoc::error::argument;
    }
    const s32 out[2] = {sizes[static_cast<std::size_t>(size_index)].x, sizes[static_cast<std::size_t>(size_index)].y};
    return size.write_bytes(0, out, sizeof(out)) ? epoc::error::none : epoc::error::argument;
}

s32 camera_take_image(const camera_env &env, u32 handle, s32 size_index, s32 format, address status) {
    auto cam = camera_of(env, handle);
    if (!cam) {
        return epoc::error::bad_handle;
    }
    if (size_index < 0) {
        LOG_TRACE(hle_dispatcher, "Negative size index asked in get still image size!");
        return epoc::error::argument;
    }
    std::shared_ptr<epoc_camera_state> state = cam->state;
    const std::lock_guard guard(state->lock);
    if (!still_format_supported(*state, static_cast<u32>(format))) {
        LOG_TRACE(hle_dispatcher, "Camera format is not supported (format={}). Query failed", format);
        return epoc::error::not_supported;
    }
    if (state->still_request.sts != 0) {
        LOG_TRACE(hle_dispatcher, "Another camera operation is pending on the same instance!");
        return epoc::error::in_use;
    }
    state->still_request = kernel::notify_info(status, current_thread(env));
    state->still_size_index = size_index;
    state->still_format = static_cast<u32>(format);
    ask_still(state, *cam->camera);
    return epoc::error::none;
}

s32 camera_receive_image(const camera_env &env, u32 handle, hle::guest_view<> length, hle::guest_view<> destination,
    s32 viewfinder) {
    auto cam = camera_of(env, handle);
    if (!cam) {
        return epoc::error::bad_handle;
    }
    // Read for the room, then written with the length taken.
    if (!length || !length.mapped(4, hle::guest_access::write)) {
        return epoc::error::argument;
    }
    s32 room = 0;
    if (!length.read_bytes(0, &room, 4) || (destination && room <= 0)) {
        return epoc::error::argument;
    }
    epoc_camera_state &st = *cam->state;
    const std::lock_guard guard(st.lock);
    const std::vector<u8> *source = nullptr;
    if (viewfinder) {
        if (st.frame_count >= 0) {
            source = &st.frames[static_cast<std::size_t>(st.frame_count)];
        }
    } else if (!st.still_consumed) {
        source = &st.still;
    }
    if (!source) {
        const s32 none = 0;
        length.write_bytes(0, &none, 4);
        return epoc::error::none;
    }
    if (!destination) {
        const s32 bytes = static_cast<s32>(std::min<std::size_t>(source->size(), 0x7FFFFFFF));
        length.write_bytes(0, &bytes, 4);
        return epoc::error::none;
    }
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(room), source->size());
    // All or nothing: a destination that is not wholly mapped takes none.
    if (!destination.write_bytes(0, source->data(), count)) {
        return epoc::error::argument;
    }
    const s32 copied = static_cast<s32>(count);
    length.write_bytes(0, &copied, 4);
    if (viewfinder) {
        --st.frame_count;
    } else {
        st.still_consumed = true;
    }
    return epoc::error::none;
}

s32 camera_duplicate(const camera_env &env, u32 handle, hle::guest_view<> info) {
    auto cam = camera_of(env, handle);
    if (!cam) {
        return epoc::error::bad_handle;
    }
    if (info) {
        drivers::camera::info copy;
        {
            const std::lock_guard guard(cam->state->lock);
            copy = cam->state->info;
        }
        if (!info.write_bytes(0, &copy, info_size)) {
            return epoc::error::argument;
        }
    }
    return static_cast<s32>(handle);
}

s32 camera_start_viewfinder(const camera_env &env, u32 handle, hle::guest_view<> size, s32 display_mode,
    address status) {
    auto cam = camera_of(env, handle);
    if (!cam) {
        return epoc::error::bad_handle;
    }
    s32 wanted[2] = {};
    if (!size || !size.read_bytes(0, wanted, sizeof(wanted)) || wanted[0] < 1 || wanted[1] < 1 ||
        s64{wanted[0]} * wanted[1] > max_viewfinder_pixels) {
        return epoc::error::argument;
    }
    std::shared_ptr<epoc_camera_state> state = cam->state;
    drivers::camera::frame_format format = 0;
    {
        const std::lock_guard guard(state->lock);
        if (state->viewfinder_request.sts != 0) {
            LOG_TRACE(hle_dispatcher, "Another camera operation is pending on the same instance!");
            return epoc::error::in_use;
        }
        format = viewfinder_format(display_mode);
        if (!format) {
            // Not recorded: the guest may ask again with a mode that is taken.
            LOG_TRACE(hle_dispatcher, "Format 0x{:X} is not supported for frame receving!", display_mode);
            return epoc::error::not_supported;
        }
        state->viewfinder_request = kernel::notify_info(status, current_thread(env));
    }
    auto want = [state] {
        const std::lock_guard guard(state->lock);
        return state->frame_count < max_frame_slot;
    };
    auto frame = [state](const u8 *data, std::size_t bytes, s32 code) {
        {
            const std::lock_guard guard(state->lock);
            if (state->frame_count >= max_frame_slot) {
                return;
            }
        }
        if (!lock_kernel_for(*state)) {
            return;
        }
        const std::lock_guard kernel_guard(state->kern->kern_lock, std::adopt_lock);
        const std::lock_guard guard(state->lock);
        if (code < 0 || !data) {
            complete_recorded(state->viewfinder_request, epoc::error::general);
            return;
        }
        if (state->frame_count >= max_frame_slot) {
            return;
        }
        if (!keep_frame(state->frames[static_cast<std::size_t>(state->frame_count + 1)], data, bytes)) {
            complete_recorded(state->viewfinder_request, epoc::error::no_memory);
            return;
        }
        ++state->frame_count;
        complete_recorded(state->viewfinder_request, epoc::error::none);
    };
    const vec2 frame_size(wanted[0], wanted[1]);
    drivers::camera::instance *host = cam->camera.get();
    bool started = false;
    without_kernel_lock(env.kern, [&] { started = host->start_feed(frame_size, format, want, frame); });
    const std::lock_guard guard(state->lock);
    state->feed_running = started;
    return epoc::error::none;
}

s32 camera_next_viewfinder_frame(const camera_env &env, u32 handle, address status) {
    auto cam = camera_of(env, handle);
    if (!cam) {
        return epoc::error::bad_handle;
    }
    epoc_camera_state &st = *cam->state;
    const std::lock_guard guard(st.lock);
    kernel::notify_info request(status, current_thread(env));
    if (st.frame_count >= 0) {
        request.complete(epoc::error::none);
    } else {
        st.viewfinder_request = request;
    }
    return epoc::error::none;
}

s32 camera_stop_viewfinder(const camera_env &env, u32 handle) {
    auto cam = camera_of(env, handle);
    if (!cam) {
        return epoc::error::bad_handle;
    }
    // The camera waits for a frame callback in flight, which takes both locks.
    drivers::camera::instance *host = cam->camera.get();
    without_kernel_lock(env.kern, [&] { host->stop_feed(); });
    epoc_camera_state &st = *cam->state;
    const std::lock_guard guard(st.lock);
    complete_recorded(st.viewfinder_request, epoc::error::cancelled);
    st.frame_count = -1;
    st.feed_running = false;
    return epoc::error::none;
}

std::optional<camera_requests_state> saved_camera_requests(epoc_camera &cam) {
    epoc_camera_state &st = *cam.state;
    const std::lock_guard guard(st.lock);
    if (st.still_request.sts == 0 && st.viewfinder_request.sts == 0) {
        return std::nullopt;
    }
    camera_requests_state saved;
    saved.still = st.still_request;
    saved.still_size_index = st.still_size_index;
    saved.still_format = st.still_format;
    saved.viewfinder = st.viewfinder_request;
    return saved;
}

void restore_camera_requests(epoc_camera &cam, const camera_requests_state *saved) {
    const std::shared_ptr<epoc_camera_state> state = cam.state;
    const std::lock_guard guard(state->lock);
    // A request made since the save is forgotten unanswered: its status word
    // is the restored guest's for something else.
    state->still_request = saved ? saved->still : kernel::notify_info{};
    state->viewfinder_request = saved ? saved->viewfinder : kernel::notify_info{};
    if (state->still_request.sts != 0) {
        state->still_size_index = saved->still_size_index;
        state->still_format = saved->still_format;
        // An image delivered since went to the guest that was.
        if (!state->still_in_flight && cam.camera) {
            ask_still(state, *cam.camera);
        }
    }
    if (state->viewfinder_request.sts != 0) {
        if (state->frame_count >= 0) {
            complete_recorded(state->viewfinder_request, epoc::error::none);
        } else if (!state->feed_running) {
            // Stopped since: as the stop answers a waiting request.
            complete_recorded(state->viewfinder_request, epoc::error::cancelled);
        }
    }
}

namespace {

camera_env env_of(system *sys) {
    camera_env env;
    if (sys) {
        env.kern = sys->get_kernel_system();
        env.disp = get_host_dispatcher(sys);
    }
    return env;
}

s32 ecam_number_of_cameras(system *sys, u32) { return camera_count(env_of(sys)); }
s32 ecam_create(system *sys, u32, s32 index, hle::guest_view<> info) {
    return camera_create(env_of(sys), index, info);
}
s32 ecam_claim(system *sys, u32, u32 handle) { return camera_claim(env_of(sys), handle); }
void ecam_release(system *sys, u32, u32 handle) { camera_release(env_of(sys), handle); }
s32 ecam_power_on(system *sys, u32, u32 handle) { return camera_power(env_of(sys), handle); }
s32 ecam_power_off(system *sys, u32, u32 handle) { return camera_power(env_of(sys), handle); }
s32 ecam_set_parameter(system *sys, u32, u32 handle, u32 parameter, u32 value) {
    return camera_set_parameter(env_of(sys), handle, parameter, value);
}
s32 ecam_query_still_image_size(system *sys, u32, u32 handle, u32 format, s32 size_index, hle::guest_view<> size) {
    return camera_query_still_image_size(env_of(sys), handle, format, size_index, size);
}
s32 ecam_take_image(system *sys, u32, u32 handle, s32 size_index, s32 format, hle::guest_view<>, ptr<void> status) {
    return camera_take_image(env_of(sys), handle, size_index, format, status.ptr_address);
}
s32 ecam_receive_image(system *sys, u32, u32 handle, hle::guest_view<> length, hle::guest_view<> destination,
    s32 viewfinder) {
    return camera_receive_image(env_of(sys), handle, length, destination, viewfinder);
}
s32 ecam_duplicate(system *sys, u32, u32 handle, hle::guest_view<> info) {
    return camera_duplicate(env_of(sys), handle, info);
}
s32 ecam_start_viewfinder(system *sys, u32, u32 handle, hle::guest_view<> size, s32 display_mode,
    ptr<void> status) {
    return camera_start_viewfinder(env_of(sys), handle, size, display_mode, status.ptr_address);
}
s32 ecam_next_viewfinder_frame(system *sys, u32, u32 handle, ptr<void> status) {
    return camera_next_viewfinder_frame(env_of(sys), handle, status.ptr_address);
}
s32 ecam_stop_viewfinder_frame(system *sys, u32, u32 handle) { return camera_stop_viewfinder(env_of(sys), handle); }

} // namespace

void register_camera_functions(table_builder &rows) {
    rows.add(0x0060, guarded_media_row<&ecam_number_of_cameras>);
    rows.add(0x0061, guarded_media_row<&ecam_create>);
    rows.add(0x0062, guarded_media_row<&ecam_claim>);
    rows.add(0x0063, guarded_media_row<&ecam_release>);
    rows.add(0x0064, guarded_media_row<&ecam_power_on>);
    rows.add(0x0065, guarded_media_row<&ecam_power_off>);
    rows.add(0x0066, guarded_media_row<&ecam_set_parameter>);
    rows.add(0x0068, guarded_media_row<&ecam_query_still_image_size>);
    rows.add(0x0069, guarded_media_row<&ecam_take_image>);
    rows.add(0x006B, guarded_media_row<&ecam_receive_image>);
    rows.add(0x0071, guarded_media_row<&ecam_duplicate>);
    rows.add(0x0072, guarded_media_row<&ecam_start_viewfinder>);
    rows.add(0x0073, guarded_media_row<&ecam_next_viewfinder_frame>);
    rows.add(0x0074, guarded_media_row<&ecam_stop_viewfinder_frame>);
}

} // namespace tavrin::dispatch
