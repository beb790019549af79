#pragma once

// The guest camera functions of second-generation phones: camera objects in
// the dispatcher's camera table, still images and a viewfinder stack of at
// most five frames, filled from the host camera's thread.

#include <dispatch/table.h>

#include <bridge/guest_view.h>
#include <common/types.h>
#include <system/neighbours.h>

#include <optional>

namespace tavrin {
class kernel_system;
}

namespace tavrin::dispatch {

class host_dispatcher;
class epoc_camera;

// What the functions work on; the rows build it from the system.
struct camera_env {
    kernel_system *kern = nullptr;
    host_dispatcher *disp = nullptr;
};

s32 camera_count(const camera_env &env);
s32 camera_create(const camera_env &env, s32 index, hle::guest_view<> info);
s32 camera_claim(const camera_env &env, u32 handle);
void camera_release(const camera_env &env, u32 handle);
s32 camera_power(const camera_env &env, u32 handle);
s32 camera_set_parameter(const camera_env &env, u32 handle, u32 parameter, u32 value);
s32 camera_query_still_image_size(const camera_env &env, u32 handle, u32 format, s32 size_index,
    hle::guest_view<> size);
s32 camera_take_image(const camera_env &env, u32 handle, s32 size_index, s32 format, address status);
s32 camera_receive_image(const camera_env &env, u32 handle, hle::guest_view<> length, hle::guest_view<> destination,
    s32 viewfinder);
s32 camera_duplicate(const camera_env &env, u32 handle, hle::guest_view<> info);
s32 camera_start_viewfinder(const camera_env &env, u32 handle, hle::guest_view<> size, s32 display_mode,
    address status);
s32 camera_next_viewfinder_frame(const camera_env &env, u32 handle, address status);
s32 camera_stop_viewfinder(const camera_env &env, u32 handle);

// Saved states, under the kernel lock: the camera's pending requests, none
// when it has none. A load puts back what the state held (null: nothing) and
// forgets the requests made since. A still image is asked for again unless
// the camera still owes one; a viewfinder request is answered by a stored or
// the next frame, or with -3 when the feed stopped since.
std::optional<camera_requests_state> saved_camera_requests(epoc_camera &cam);
void restore_camera_requests(epoc_camera &cam, const camera_requests_state *saved);

void register_camera_functions(table_builder &rows);

} // namespace tavrin::dispatch
