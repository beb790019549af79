// The guest camera functions over the drivers' test cameras: objects and
// their handles, still-image sizes, still images and the viewfinder stack
// filled from the camera's own thread, and the checks made before any copy
// into guest memory.
#include "support/harness.h"
#include "support/log_capture.h"
#include "support/test_camera.h"

#include <dispatch/camera.h>
#include <dispatch/dispatcher.h>

#include "media_row_guard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace tavrin::dispatch::test {
namespace {

using kernel::test::kernel_harness;

// Two status words, so a test can have two requests outstanding and tell which one was completed.
constexpr address status_at = 0x10100;
constexpr address second_status_at = 0x10108;
constexpr address length_at = 0x10200;
constexpr address info_at = 0x10300;
constexpr address size_at = 0x10400;
constexpr address data_at = 0x11000;
// Past the harness's mapped pages.
constexpr address unmapped = 0x30000;
// Written into a status word before a request. Read back as s32 it is -2147483647, which matches
// none of the codes the tests expect there (0, -2, -3), so an unchanged word means that nothing
// completed the request.
constexpr u32 still_pending = 0x80000001u;

// One kernel, one guest process with a current thread, and a dispatcher built on them. Requests
// belong to whichever thread run_as made current, which is asker unless a test switches. A test
// that needs cameras installs its collection before declaring the world, so the world is torn down
// while the cameras still exist.
struct camera_rows_world {
    kernel_harness h;
    kernel::process *home = h.make_process("Home");
    kernel::thread *asker = h.keep(h.make_thread(home, "Asker"));
    std::unique_ptr<host_dispatcher> disp = std::make_unique<host_dispatcher>(h.kern.get(), &h.timing);

    camera_rows_world() {
        h.mem.set_word(status_at, still_pending);
        h.run_as(asker);
    }
    // The dispatcher was given pointers to the harness's kernel and timer, so it has to go before
    // h does.
    ~camera_rows_world() { disp.reset(); }

    camera_env env() { return camera_env{h.kern.get(), disp.get()}; }
    hle::guest_view<> view(address at) { return hle::guest_view<>(home, at); }
    // An empty view stands for a null guest pointer.
    hle::guest_view<> none() { return {}; }

    // Every function runs under the kernel lock, as the dispatcher calls it.
    template <typename F>
    auto guest(F &&call) {
        // The lock is a plain mutex held for the whole callback, so calls to guest() must not
        // nest. A callback works with the env it is handed and must not call create() or
        // receive(), which take the lock themselves.
        const std::lock_guard guard(h.kern->kern_lock);
        return call(env());
    }
    // Resets the word before a new request. Without it, the 0 left by an earlier completion would
    // pass for the new request's answer.
    void arm(address at = status_at) { h.mem.set_word(at, still_pending); }
    s32 status(address at = status_at) { return static_cast<s32>(h.mem.word(at)); }
    // Returns a handle or an error in the same u32: -2 arrives as 0xFFFFFFFE, so tests of failures
    // cast back to s32. An info address of 0 is passed on as a null view.
    u32 create(s32 index = 0, address info = 0) {
        return static_cast<u32>(guest([&](const camera_env &e) { return camera_create(e, index, info ? view(info) : none()); }));
    }
    // Receives into data_at with room for `room` bytes (null destination
    // for -1); the length written back.
    std::pair<s32, s32> receive(u32 handle, s32 room, bool viewfinder) {
        // The length word goes both ways: it carries the room available into the call and the byte
        // count out of it. When the call is refused, the second half of the pair may be just the
        // room written here, so look at the code first.
        h.mem.set_word(length_at, static_cast<u32>(room < 0 ? 0 : room));
        const s32 code = guest([&](const camera_env &e) {
            return camera_receive_image(e, handle, view(length_at), room < 0 ? none() : view(data_at), viewfinder);
        });
        return {code, static_cast<s32>(h.mem.word(length_at))};
    }
    std::vector<u8> read(address at, std::size_t n) {
        std::vector<u8> out(n);
        h.mem.read(at, out.data(), static_cast<u32>(n));
        return out;
    }
};

// A description with recognisable contents. The still format mask comes to 0x140, so 0x100 and
// 0x40 are in the set and 0x200 is not; the -5 answers in the still-image tests depend on that.
drivers::camera::info described() {
    drivers::camera::info info;
    // Neighbouring bytes differ, so a copy that is shifted by even one byte does not compare
    // equal.
    for (std::size_t i = 0; i < sizeof(info.head); ++i) {
        info.head[i] = static_cast<u8>(i + 1);
    }
    info.still_image_formats = 0x100 | 0x40;
    info.tail[19] = 0xEE;
    return info;
}

TEST(camera_rows, with_the_null_collection_there_is_no_camera_to_make) {
    camera_rows_world w;
    EXPECT_EQ(w.guest([](const camera_env &e) { return camera_count(e); }), 0);
    // A valid index with no camera behind it gives -2, while a negative index is a bad argument
    // and gives -6, even with no cameras at all.
    EXPECT_EQ(static_cast<s32>(w.create(0)), -2);
    EXPECT_EQ(static_cast<s32>(w.create(-1)), -6);
}

TEST(camera_rows, create_and_duplicate_hand_out_the_description_and_one_object) {
    // Declared ahead of the world, and so destroyed after it.
    drivers::test::test_camera_collection cams(2);
    drivers::test::installed_cameras installed(&cams);
    cams.cameras[1]->description = described();
    camera_rows_world w;
    EXPECT_EQ(w.guest([](const camera_env &e) { return camera_count(e); }), 2);
    // Camera 1 is created first and still gets handle 1; camera 0 then gets handle 2. Handles
    // follow the order of creation and not the camera index.
    const u32 first = w.create(1, info_at);
    ASSERT_EQ(first, 1u);
    const auto expected = described();
    // The guest record is compared as 80 raw bytes against the host structure, so its layout is
    // checked along with its values.
    std::vector<u8> want(reinterpret_cast<const u8 *>(&expected), reinterpret_cast<const u8 *>(&expected) + 80);
    EXPECT_EQ(w.read(info_at, 80), want);
    EXPECT_EQ(w.create(0), 2u);
    EXPECT_EQ(w.create(2), static_cast<u32>(-2)) << "no camera behind the index";
    // An info record that is not wholly mapped: refused before the camera is made.
    const int alive = cams.cameras[0]->instances_alive.load();
    EXPECT_EQ(static_cast<s32>(w.create(0, 0x1FFF0)), -6);
    EXPECT_EQ(cams.cameras[0]->instances_alive.load(), alive);

    // Wiped so that the comparison after the duplicate proves the description was written a second
    // time, and is not the copy create left there.
    std::memset(w.h.mem.get_real_pointer(info_at, 0), 0, 80);
    EXPECT_EQ(w.guest([&](const camera_env &e) { return camera_duplicate(e, first, w.view(info_at)); }), 1);
    EXPECT_EQ(w.read(info_at, 80), want);
    EXPECT_EQ(w.guest([&](const camera_env &e) { return camera_duplicate(e, first, w.view(0x1FFF0)); }), -6);
    // A null info is allowed: the caller gets the same handle back and no description. Only a
    // record that is given but cannot be written is refused.
    EXPECT_EQ(w.guest([&](const camera_env &e) { return camera_duplicate(e, first, w.none()); }), 1);
    EXPECT_EQ(cams.cameras[1]->instances_alive.load(), 1) << "duplicate makes no second object";
}

TEST(camera_rows, every_function_refuses_a_handle_that_names_no_camera) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    camera_rows_world w;
    ASSERT_EQ(w.create(), 1u);
    // Zero, the first number not yet handed out (the one camera has handle 1), and the largest
    // u32, which is also -1 when read as signed.
    for (const u32 bad : {0u, 2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        w.guest([&](const camera_env &e) {
            EXPECT_EQ(camera_claim(e, bad), -8);
            EXPECT_EQ(camera_set_parameter(e, bad, 5, 1), -8);
            EXPECT_EQ(camera_query_still_image_size(e, bad, 0x100, 0, w.view(size_at)), -8);
            EXPECT_EQ(camera_take_image(e, bad, 0, 0x100, status_at), -8);
            EXPECT_EQ(camera_receive_image(e, bad, w.view(length_at), w.none(), 0), -8);
            EXPECT_EQ(camera_duplicate(e, bad, w.none()), -8);
            EXPECT_EQ(camera_start_viewfinder(e, bad, w.view(size_at), 8, status_at), -8);
            EXPECT_EQ(camera_next_viewfinder_frame(e, bad, status_at), -8);
            EXPECT_EQ(camera_stop_viewfinder(e, bad), -8);
            camera_release(e, bad);
            return 0;
        });
    }
    // Release returns nothing, so the camera's own counter is what shows that none of the bad
    // handles reached it.
    EXPECT_EQ(cams.cameras[0]->releases.load(), 0);
}

TEST(camera_rows, claim_and_parameters_answer_what_the_camera_says) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    camera_rows_world w;
    const u32 handle = w.create();
    struct row {
        bool reservable;
        bool parameters;
        s32 claim;
        s32 parameter;
    };
    // The second round uses the same handle after a release and gets the camera's refusals, -14
    // and -5, and not the -8 of an unknown handle. Releasing gives up the claim on the camera but
    // leaves the handle valid.
    for (const row r : {row{true, true, 0, 0}, row{false, false, -14, -5}}) {
        cam.reservable = r.reservable;
        cam.parameters_supported = r.parameters;
        w.guest([&](const camera_env &e) {
            EXPECT_EQ(camera_claim(e, handle), r.claim);
            EXPECT_EQ(camera_set_parameter(e, handle, 7, 3), r.parameter);
            EXPECT_EQ(camera_power(e, handle), 0);
            camera_release(e, handle);
            return 0;
        });
    }
    EXPECT_EQ(cam.releases.load(), 2);
}

TEST(camera_rows, still_image_sizes_are_checked_and_asked_once_per_format) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    cam.description = described();
    // Format 0x40 is in the described set but gets no list here, which sets up the row for a
    // format without sizes.
    cam.still_sizes[0x100] = {{640, 480}, {320, 240}};
    camera_rows_world w;
    const u32 handle = w.create();
    struct row {
        const char *name;
        u32 format;
        s32 index;
        address out;
        s32 code;
    };
    const row rows[] = {
        {"null output", 0x100, 0, 0, -6},
        {"unmapped output", 0x100, 0, unmapped, -6},
        {"negative index", 0x100, -1, size_at, -6},
        {"format not in the still set", 0x200, 0, size_at, -5},
        {"index equal to the count", 0x100, 2, size_at, -6},
        {"second size", 0x100, 1, size_at, 0},
        {"format in the set without sizes", 0x40, 0, size_at, -6},
    };
    // The rows share one handle, so what the object remembers carries over from row to row.
    // Indexes 2 and 1 both concern format 0x100, yet the camera is queried about it once: the list
    // is kept between calls. Valid indexes run from 0 to count - 1, so 2 is refused for two sizes,
    // and 0 is refused for an empty list.
    for (const row &r : rows) {
        const s32 code = w.guest([&](const camera_env &e) {
            return camera_query_still_image_size(e, handle, r.format, r.index, r.out ? w.view(r.out) : w.none());
        });
        EXPECT_EQ(code, r.code) << r.name;
    }
    // Width comes first and height four bytes later. Only the "second size" row succeeds, and the
    // refused row after it must leave these words alone.
    EXPECT_EQ(w.h.mem.word(size_at), 320u);
    EXPECT_EQ(w.h.mem.word(size_at + 4), 240u);
    EXPECT_EQ(cam.size_queries.load(), 2) << "once for 0x100, once for 0x40";
}

TEST(camera_rows, a_still_image_is_received_once_and_sized_without_being_consumed) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    cam.description = described();
    // The camera holds its picture back until release_still, which gives the test a stretch of
    // time in which the request is certainly pending.
    cam.hold_stills = true;
    cam.still.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    camera_rows_world w;
    const u32 handle = w.create();
    // Neither refusal may count as a pending request, or the valid call below would get -14 and
    // not 0.
    EXPECT_EQ(w.guest([&](const camera_env &e) { return camera_take_image(e, handle, -1, 0x100, status_at); }), -6);
    EXPECT_EQ(w.guest([&](const camera_env &e) { return camera_take_image(e, handle, 0, 0x200, status_at); }), -5);
    w.arm();
    ASSERT_EQ(w.guest([&](const camera_env &e) { return camera_take_image(e, handle, 0, 0x100, status_at); }), 0);
    // One still request at a time for a camera object, even when the second one names another
    // status word.
    EXPECT_EQ(w.guest([&](const camera_env &e) { return camera_take_image(e, handle, 0, 0x100, second_status_at); }),
        -14);
    EXPECT_EQ(w.receive(handle, -1, false), std::make_pair(0, 0)) << "nothing taken yet";
    // The picture is delivered from the camera's thread, so the status is read only after settle.
    cam.release_still();
    cam.settle();
    EXPECT_EQ(w.status(), 0);

    EXPECT_EQ(w.receive(handle, -1, false), std::make_pair(0, 10)) << "size only";
    EXPECT_EQ(w.receive(handle, 0, false).first, -6) << "a destination with length 0";
    // A short read still uses up the whole image: 4 of the 10 bytes are copied, the other 6 are
    // gone, and the next call reports length 0. The size query and the zero-length refusal before
    // it consumed nothing.
    EXPECT_EQ(w.receive(handle, 4, false), std::make_pair(0, 4));
    EXPECT_EQ(w.read(data_at, 4), (std::vector<u8>{1, 2, 3, 4}));
    EXPECT_EQ(w.receive(handle, 64, false), std::make_pair(0, 0)) << "consumed";

    // A new still makes it readable again; a destination running into an
    // unmapped page takes nothing and consumes nothing.
    w.arm();
    ASSERT_EQ(w.guest([&](const camera_env &e) { return camera_take_image(e, handle, 0, 0x40, status_at); }), 0);
    cam.release_still();
    cam.settle();
    EXPECT_EQ(w.status(), 0);
    // Ten bytes from 0x1FFFC would end at 0x20006, beyond the mapped pages. The call is made
    // directly because receive() always aims at data_at.
    w.h.mem.set_word(length_at, 10);
    EXPECT_EQ(w.guest([&](const camera_env &e) {
        return camera_receive_image(e, handle, w.view(length_at), w.view(0x1FFFC), 0);
    }), -6);
    EXPECT_EQ(w.guest([&](const camera_env &e) {
        return camera_receive_image(e, handle, w.none(), w.view(data_at), 0);
    }), -6);
    // The length written back is the smaller of room and image size, here 10 for a room of 100.
    // Getting the full image also shows that the two refusals above left it in place.
    EXPECT_EQ(w.receive(handle, 100, false), std::make_pair(0, 10));

    // A failing camera completes the request with -2.
    cam.still.status = -4;
    w.arm();
    ASSERT_EQ(w.guest([&](const camera_env &e) { return camera_take_image(e, handle, 0, 0x100, status_at); }), 0);
    cam.release_still();
    cam.settle();
    EXPECT_EQ(w.status(), -2);
}

TEST(camera_rows, the_viewfinder_keeps_a_stack_of_five_frames) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    camera_rows_world w;
    const u32 handle = w.create();
    w.h.mem.set_word(size_at, 176);
    w.h.mem.set_word(size_at + 4, 144);
    // An unsupported display mode records nothing: the next start is taken.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(w.guest([&](const camera_env &e) {
            return camera_start_viewfinder(e, handle, w.view(size_at), 9, status_at);
        }), -5);
    }
    EXPECT_EQ(cam.feeds_started.load(), 0);
    // A size with a zero side is refused with -6, and that leaves no request behind either.
    w.h.mem.set_word(size_at + 4, 0);
    EXPECT_EQ(w.guest([&](const camera_env &e) {
        return camera_start_viewfinder(e, handle, w.view(size_at), 8, status_at);
    }), -6);
    w.h.mem.set_word(size_at + 4, 144);
    w.arm();
    ASSERT_EQ(w.guest([&](const camera_env &e) {
        return camera_start_viewfinder(e, handle, w.view(size_at), 7, status_at);
    }), 0);
    EXPECT_EQ(cam.feed_size(), vec2(176, 144));
    // The display mode selects the frame format: mode 7 asks the camera for 64k bitmaps, and mode
    // 12, further down, for 16mu ones.
    EXPECT_EQ(cam.feed_format(), drivers::camera::frame_format_bitmap_64k);
    // Mode 8 is itself acceptable, so the -14 comes from the viewfinder that is already started.
    EXPECT_EQ(w.guest([&](const camera_env &e) {
        return camera_start_viewfinder(e, handle, w.view(size_at), 8, second_status_at);
    }), -14);

    // Nothing is received during the loop, so the stack fills up. Frame 1 answers the start
    // request and is stored as well, frames 2 to 5 join it, and frame 6 finds no room. The new
    // frame is the one dropped, not the oldest, so the reads below give 5, 4, 3, 2, 1.
    for (u8 i = 1; i <= 6; ++i) {
        cam.push_frame({std::vector<u8>(8, i), 0});
    }
    EXPECT_EQ(w.status(), 0) << "the first frame completed the request";
    EXPECT_EQ(cam.frames_sent.load(), 5);
    EXPECT_EQ(cam.frames_dropped.load(), 1) << "the sixth";
    // Newest first.
    for (u8 i = 5; i >= 1; --i) {
        EXPECT_EQ(w.receive(handle, 8, true), std::make_pair(0, 8)) << int(i);
        EXPECT_EQ(w.read(data_at, 8), std::vector<u8>(8, i)) << int(i);
    }
    EXPECT_EQ(w.receive(handle, 8, true), std::make_pair(0, 0)) << "empty";

    // A next-frame request waits for a frame, or completes at once with one stored.
    w.arm();
    ASSERT_EQ(w.guest([&](const camera_env &e) { return camera_next_viewfinder_frame(e, handle, status_at); }), 0);
    EXPECT_EQ(w.status(), static_cast<s32>(still_pending));
    // Completing the request does not take the frame off the stack. It stays stored, which is why
    // the second request below is answered before anything new is pushed.
    cam.push_frame({std::vector<u8>(8, 7), 0});
    EXPECT_EQ(w.status(), 0);
    w.arm();
    ASSERT_EQ(w.guest([&](const camera_env &e) { return camera_next_viewfinder_frame(e, handle, status_at); }), 0);
    EXPECT_EQ(w.status(), 0);

    // Stop empties the stack and cancels a waiting request.
    ASSERT_EQ(w.receive(handle, 8, true).second, 8);
    w.arm();
    ASSERT_EQ(w.guest([&](const camera_env &e) { return camera_next_viewfinder_frame(e, handle, status_at); }), 0);
    ASSERT_EQ(w.guest([&](const camera_env &e) { return camera_stop_viewfinder(e, handle); }), 0);
    EXPECT_EQ(w.status(), -3);
    EXPECT_FALSE(cam.feed_running());
    EXPECT_EQ(w.receive(handle, 8, true), std::make_pair(0, 0));
    // A failing frame completes the request with -2.
    w.arm();
    ASSERT_EQ(w.guest([&](const camera_env &e) {
        return camera_start_viewfinder(e, handle, w.view(size_at), 12, status_at);
    }), 0);
    EXPECT_EQ(cam.feed_format(), drivers::camera::frame_format_bitmap_16mu);
    cam.push_frame({std::vector<u8>(8, 1), -4});
    EXPECT_EQ(w.status(), -2);
}

// What the guest may make the camera produce is bounded: a viewfinder past
// any screen is refused before the camera is asked.
TEST(camera_rows, a_viewfinder_past_any_screen_is_refused_before_the_camera_starts) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    camera_rows_world w;
    const u32 handle = w.create();
    // 65536 x 65536 is 2^32, which wraps to 0 in 32-bit arithmetic, so a product checked after
    // wrapping would let it through. 2049 x 2048 is just one column over the largest size accepted
    // below, and 1 x 0x7FFFFFFF shows that one small side does not excuse a huge other one.
    for (const auto &[width, height] : {std::pair{0x7FFFFFFF, 0x7FFFFFFF}, std::pair{65536, 65536},
             std::pair{2049, 2048}, std::pair{1, 0x7FFFFFFF}}) {
        w.h.mem.set_word(size_at, static_cast<u32>(width));
        w.h.mem.set_word(size_at + 4, static_cast<u32>(height));
        EXPECT_EQ(w.guest([&](const camera_env &e) {
            return camera_start_viewfinder(e, handle, w.view(size_at), 8, status_at);
        }), -6) << width << "x" << height;
    }
    EXPECT_EQ(cam.feeds_started.load(), 0);
    // The limit itself is still allowed: 2048 x 2048 starts the feed, and the camera is given that
    // size unchanged.
    w.h.mem.set_word(size_at, 2048);
    w.h.mem.set_word(size_at + 4, 2048);
    EXPECT_EQ(w.guest([&](const camera_env &e) {
        return camera_start_viewfinder(e, handle, w.view(size_at), 8, status_at);
    }), 0);
    EXPECT_EQ(cam.feed_size(), vec2(2048, 2048));
}

// The entry of the media rows: a host allocation that still fails answers
// KErrNoMemory, no handle or nothing, and the next call goes on.
s32 row_out_of_memory(system *, u32) { throw std::bad_alloc(); }
// std::length_error is what a vector throws when asked for more than it can ever hold. It does not
// derive from std::bad_alloc, so the guard has to deal with it as a separate case.
s32 row_too_long(system *, u32) { throw std::length_error("vector"); }
// The return type decides the answer: the same exception gives -4 from an s32 row and 0, meaning
// no handle, from a u32 row.
u32 row_making_an_object(system *, u32) { throw std::bad_alloc(); }
// With no result to check, the test passes here if the exception does not escape the guard.
void row_answering_nothing(system *, u32) { throw std::bad_alloc(); }
s32 row_fine(system *, u32 value) { return static_cast<s32>(value); }

TEST(camera_rows, a_row_out_of_host_memory_answers_4) {
    // In place before the first guarded call, so that the message logged by the failures is
    // captured.
    tavrin::test::log_capture log;
    EXPECT_EQ(guarded_media_row<&row_out_of_memory>(nullptr, 0), -4);
    EXPECT_EQ(guarded_media_row<&row_too_long>(nullptr, 0), -4);
    EXPECT_EQ(guarded_media_row<&row_making_an_object>(nullptr, 0), 0u);
    guarded_media_row<&row_answering_nothing>(nullptr, 0);
    // A row that does not throw has its result passed through unchanged, also after earlier
    // failures.
    EXPECT_EQ(guarded_media_row<&row_fine>(nullptr, 7), 7);
    EXPECT_TRUE(log.contains("A media function ran out of host memory")) << log.text();
}

// Requests across a load: pending at the save, a still image comes back and
// is asked for again (the guest that was took the first), a viewfinder
// request is answered by a stored frame; a request made after the save is
// forgotten, never answered into the word the restored guest reuses.
TEST(camera_rows, a_state_load_brings_back_the_requests_pending_at_the_save) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    cam.description = described();
    cam.hold_stills = true;
    cam.still.bytes = {1, 2, 3, 4};
    camera_rows_world w;
    const u32 handle = w.create();
    const auto save = [&] { return w.guest([&](const camera_env &e) { return e.disp->save_host_state(); }); };
    // Restoring runs under the kernel lock like any other guest call, and it can write status
    // words before it returns.
    const auto load = [&](const host_state &s) {
        w.guest([&](const camera_env &e) {
            e.disp->restore_host_state(s, nullptr);
            return 0;
        });
    };

    w.arm();
    ASSERT_EQ(w.guest([&](const camera_env &e) { return camera_take_image(e, handle, 0, 0x100, status_at); }), 0);
    w.h.mem.set_word(size_at, 16);
    w.h.mem.set_word(size_at + 4, 16);
    w.arm(second_status_at);
    ASSERT_EQ(w.guest([&](const camera_env &e) {
        return camera_start_viewfinder(e, handle, w.view(size_at), 8, second_status_at);
    }), 0);
    // Saved with both requests waiting. What follows completes them and consumes the still image,
    // so the load has to bring back requests that the live state no longer has. The viewfinder
    // frame is deliberately not received.
    const host_state both = save();
    cam.release_still();
    cam.settle();
    cam.push_frame({std::vector<u8>(4, 9), 0});
    ASSERT_EQ(w.status(), 0);
    ASSERT_EQ(w.status(second_status_at), 0);
    ASSERT_EQ(w.receive(handle, 4, false), std::make_pair(0, 4));

    // The completions above overwrote both words. They are armed before the load because the load
    // itself may answer: arming afterwards would wipe out the 0 that the stored frame produces.
    w.arm();
    w.arm(second_status_at);
    load(both);
    cam.settle();
    // One picture from before the save and one asked for by the load. Stills are still being held,
    // so the restored request stays pending until release_still.
    EXPECT_EQ(cam.images_taken.load(), 2) << "the still image is asked for again";
    EXPECT_EQ(w.status(second_status_at), 0) << "the stored frame answers at once";
    EXPECT_EQ(w.status(), static_cast<s32>(still_pending));
    cam.release_still();
    cam.settle();
    EXPECT_EQ(w.status(), 0);
    EXPECT_EQ(w.receive(handle, 4, false), std::make_pair(0, 4));

    // Made after the save: forgotten, and a new one is taken.
    const host_state none = save();
    w.arm();
    ASSERT_EQ(w.guest([&](const camera_env &e) { return camera_take_image(e, handle, 0, 0x100, status_at); }), 0);
    load(none);
    constexpr u32 reused = 0x5EED;
    // Stands for the guest putting the old status word to another use. The picture of the
    // forgotten request is let go only after this, so a late completion would show up as a changed
    // value.
    w.h.mem.set_word(status_at, reused);
    cam.release_still();
    cam.settle();
    EXPECT_EQ(w.h.mem.word(status_at), reused);
    // The forgotten request must not keep the camera busy either: this take has to return 0 and
    // not -14.
    w.arm(second_status_at);
    EXPECT_EQ(w.guest([&](const camera_env &e) {
        return camera_take_image(e, handle, 0, 0x100, second_status_at);
    }), 0);
    cam.release_still();
    cam.settle();
    EXPECT_EQ(w.status(second_status_at), 0);

    // A viewfinder request pending at the save, the feed stopped since: -3.
    ASSERT_EQ(w.receive(handle, 4, true).first, 0);
    w.arm(second_status_at);
    ASSERT_EQ(w.guest([&](const camera_env &e) { return camera_next_viewfinder_frame(e, handle, second_status_at); }),
        0);
    const host_state waiting = save();
    ASSERT_EQ(w.guest([&](const camera_env &e) { return camera_stop_viewfinder(e, handle); }), 0);
    // Stopping has already written -3 here. Arming again makes sure that the -3 checked below was
    // written by the load.
    w.arm(second_status_at);
    load(waiting);
    EXPECT_EQ(w.status(second_status_at), -3);
}

TEST(camera_rows, frames_for_a_thread_that_died_complete_nobody) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    camera_rows_world w;
    const u32 handle = w.create();
    kernel::thread *other = w.h.make_thread(w.home, "Other");
    // The thread current at the start call becomes the one the request belongs to.
    w.h.run_as(other);
    w.h.mem.set_word(size_at, 16);
    w.h.mem.set_word(size_at + 4, 16);
    w.arm();
    ASSERT_EQ(w.guest([&](const camera_env &e) {
        return camera_start_viewfinder(e, handle, w.view(size_at), 8, status_at);
    }), 0);
    w.h.run_as(w.asker);
    {
        // The scope ends the lock before the steps below: receive() takes the same mutex through
        // guest(), and would hang if it were still held.
        const std::lock_guard guard(w.h.kern->kern_lock);
        ASSERT_TRUE(w.h.kern->destroy(other));
    }
    cam.push_frame({std::vector<u8>(4, 9), 0});
    EXPECT_EQ(w.status(), static_cast<s32>(still_pending));
    // The frame is kept, and the request cleared: a new start is taken.
    EXPECT_EQ(w.receive(handle, 4, true), std::make_pair(0, 4));
    ASSERT_EQ(w.guest([&](const camera_env &e) { return camera_stop_viewfinder(e, handle); }), 0);
    // Had the dead thread's request survived, stop would have cancelled it and written -3 into
    // this word.
    EXPECT_EQ(w.status(), static_cast<s32>(still_pending));
}

} // namespace
} // namespace tavrin::dispatch::test
