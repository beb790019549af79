#pragma once

// Direct screen posting: showing the guest screen buffer, posting whole
// frames from a guest buffer, copying rectangles between guest buffers, and
// waits for a screen's next refresh.
//
// Threads: the dispatch functions run on the OS thread under the kernel
// lock; complete_notify runs on the timing thread. `lock_` guards `waits_`
// and `next_wait_id_`; the kernel lock is taken before it, and the timing
// thread never holds it while it takes the kernel lock.

#include <bridge/guest_view.h>
#include <bridge/ptr.h>
#include <common/types.h>
#include <common/vecx.h>
#include <kernel/thread.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

namespace tavrin {
class kernel_system;
class ntimer;
class system;
namespace drivers {
class graphics_driver;
class graphics_command_builder;
} // namespace drivers
namespace epoc {
struct screen;
}
} // namespace tavrin

namespace tavrin::dispatch {

class table_builder;

// Where a posted frame goes, as left, top, right, bottom triples.
struct posting_info {
    s32 displayed[4]; // left and top: where the drawn area sits on the screen
    s32 area[4];      // left and top add to the above; the extent is the drawn size
    s32 source[4];    // the part of the frame that is drawn
    u8 unused[16];
};
static_assert(sizeof(posting_info) == 64, "guest-visible record");

struct fast_blit_info {
    u32 destination;
    u32 source;
    s32 destination_x;
    s32 destination_y;
    s32 destination_stride;
    s32 source_stride;
    s32 source_width;
    s32 unused;
    s32 left;
    s32 top;
    s32 right;  // replaced by the width
    s32 bottom; // replaced by the height
};
static_assert(sizeof(fast_blit_info) == 48, "guest-visible record");

// Posting formats of flexible_post.
constexpr s32 posting_format_rgb565 = 0x1000001;
constexpr s32 posting_format_rgb888 = 0x1000002;
constexpr s32 posting_format_xrgb8888 = 0x1000004;

class screen_post_transferer {
public:
    struct screen_post_source_info {
        u64 texture = 0;
        s32 width = 0;
        s32 height = 0;
        s32 format = 0;
    };
    static constexpr int max_slot = 10;

    screen_post_transferer() = default;
    // Unschedules what still waits: the timer outlives its dispatchers.
    ~screen_post_transferer() { destroy(nullptr); }
    screen_post_transferer(const screen_post_transferer &) = delete;
    screen_post_transferer &operator=(const screen_post_transferer &) = delete;

    // With a kernel, the waits of a process go when it exits.
    void construct(ntimer *timing, kernel_system *kern = nullptr);
    bool constructed() const { return timing_ != nullptr; }
    // Completes at once with 0 for a delay of 0 or before construct.
    void wait_vsync(u64 delay_us, kernel::notify_info info);
    // The first wait of that status word and thread, completed with -3.
    void cancel_wait_vsync(const kernel::notify_info &info);
    // Every wait of an exiting process goes, none completed.
    void cancel_process_waits(u64 process_id);
    void complete_notify(u64 id);

    std::map<u64, kernel::notify_info> vsync_notifies();
    void vsync_notifies(std::map<u64, kernel::notify_info> waits);

    // The slot's texture with the frame's upload recorded; 0 on failure.
    u64 transfer_data_to_texture(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder,
                                 int slot, hle::guest_view<> frame, vec2 size, s32 format);
    void destroy(drivers::graphics_driver *driver);

    const std::vector<screen_post_source_info> &sources() const { return sources_; }

private:
    std::vector<screen_post_source_info> sources_;
    std::map<u64, kernel::notify_info> waits_;
    u64 next_wait_id_ = 0;
    int vsync_event_ = -1;
    std::mutex lock_;
    ntimer *timing_ = nullptr;
    kernel_system *kern_ = nullptr;
    std::size_t exit_callback_ = 0;
};

// The screen update with the refresh delay already taken from the screen's
// clock: the calling thread sleeps that long after the call, the frame is
// shown at once. Rectangles are (x, y, width, height) in guest memory.
void update_screen_now(epoc::screen *scr, drivers::graphics_driver *driver, kernel_system *kern, u64 delay_us,
                       hle::guest_view<rect> rects, u32 count, int source);

// Posts a frame to every screen of that number in the list from `screens` on.
void flexible_post_to(screen_post_transferer &transfer, drivers::graphics_driver *driver, epoc::screen *screens,
                      bool nearest_filter, s32 screen_number, hle::guest_view<> frame, s32 width, s32 height,
                      s32 format, hle::guest_view<posting_info> info);

// Copies the rectangle between the two guest buffers of the record after
// writing its width and height back; copies nothing unless every row range
// lies inside both buffers' mapped memory.
void fast_blit(system *sys, u32 number, hle::guest_view<fast_blit_info> info);
s32 get_screen_buffer_byte_width(system *sys, u32 number, u32 screen_number, s32 display_mode);
void update_screen(system *sys, u32 number, u32 screen_number, u32 count, hle::guest_view<rect> rects);
// The same from a given source: 0 a screen update, 1 a raw refresh (the
// dispatcher's answer to a raw screen event).
void update_screen_from_source(system *sys, u32 screen_number, u32 count, hle::guest_view<rect> rects, int source);
void update_raw_screen(system *sys, u32 screen_number, u32 count, hle::guest_view<rect> rects);
// A raw refresh of every screen, whole (what the dispatcher's refresh_screens runs).
void update_all_raw_screens(system *sys);
// The same over the screens from `screens` on, each with one rectangle of
// its size.
void refresh_whole_screens(epoc::screen *screens, drivers::graphics_driver *driver, kernel_system *kern);
s32 wait_vsync(system *sys, u32 number, s32 screen_number, ptr<void> status);
void cancel_wait_vsync(system *sys, u32 number, s32 screen_number, ptr<void> status);
void flexible_post(system *sys, u32 number, s32 screen_number, hle::guest_view<> frame, s32 width, s32 height,
                   s32 format, hle::guest_view<posting_info> info);

void register_screen_post_functions(table_builder &rows);

} // namespace tavrin::dispatch
