// "CameraServer" over the test camera collection: turning on and off, the
// modes, captures into font and bitmap server bitmaps (made by the guest or
// by the server) completed from the camera's own thread, and turn-off raced
// against frame delivery.
#include "framework_world.h"
#include "rom_bitmaps.h"
#include "support/test_camera.h"

#include <services/camera/camera.h>
#include <services/fbs/fbs.h>
#include <services/window/common.h>

#include <config/config.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/scheduler.h>
#include <kernel/session.h>
#include <kernel/snapshot.h>
#include <mem/memory_system.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

using framework_test::arg_flags;
using framework_test::des_info;
using framework_test::pending;
using framework_test::type_des8;
using framework_test::type_value;

// Drives the camera server as a guest would, with a test camera supplying the frames. The fixture
// builds a kernel, the font and bitmap server, the camera server and one client thread, whose
// chunk holds both the request status words and the descriptors. Requests are handled at once on
// the test's thread, but an accepted capture stays pending until a frame, a turn-off or an error
// completes it. Tests therefore start a capture, push a frame, and then read the status word, the
// thread's signal count and the bitmap's pixels. Some tests skip the request and hand
// deliver_frame a capture record of their own.
constexpr u8 guard_byte = 0xA5;
constexpr u32 guard_size = 16;
// Shared by the status words in the first 0x100 bytes and by every descriptor a test makes.
// Nothing is given back, so a test with many descriptors can use it up.
constexpr u32 arena_size = 0x4000;

// The values are the function numbers sent to the server. Connecting is -1, and the first test
// uses 9 as a number the server does not know.
enum opcode : int { turn_on = 0, turn_off = 1, night_mode = 2, low_quality = 3, capture = 4 };

// A first-generation kernel with the font and bitmap server, the camera
// server and one client thread whose arguments lie in a chunk of its own.
struct camera_world {
    test::log_capture log;
    config::state settings;
    // The kernel is handed pointers to the timer, the settings and the memory, so they are
    // declared before it and outlive it.
    ntimer timing{484000000};
    mem::settings mem_conf;
    std::unique_ptr<mem::memory_system_impl> mem;
    std::unique_ptr<kernel_system> kern;
    kernel::process *pr = nullptr;
    kernel::thread *thr = nullptr;
    // The same chunk seen from two sides: `host` is where the test reads and writes, `base` is the
    // address the client process uses. One offset is valid with either.
    u8 *host = nullptr;
    address base = 0;
    // Offset of the next free arena byte. It starts behind 32 status slots of eight bytes each (32
    // * 8 = 0x100).
    u32 next = 0x100;
    // Offset of the first guard byte behind each reserved block; each run is guard_size long.
    std::vector<u32> guards;
    fbs_server *fbs = nullptr;
    service::camera_server *svr = nullptr;
    service::session *ss = nullptr;

    explicit camera_world(int version = 2) {
        settings.cpu_load_save = false;
        // The emulated clock is stopped and held at zero, so no test depends on emulated time
        // passing.
        timing.clock()->stop();
        timing.clock()->set_frozen_microseconds(0);
        mem = std::make_unique<mem::memory_system_impl>(nullptr, &mem_conf, mem::mem_model_type_multiple, true);
        kern = std::make_unique<kernel_system>(&timing, nullptr, &settings);
        kern->install_memory(mem.get());
        kern->set_epoc_version(version);
        service::install_framework();
        pr = kern->create<kernel::process>(mem.get(), "Client", u"", u"");
        pr->increase_access_count();
        thr = kern->create<kernel::thread>(mem.get(), &timing, pr, kernel::access_type::local_access, "Main",
            0x10000, 0x1000, 0x1000, 0x100000, false, 0, 0, 0);
        thr->increase_access_count();
        auto *sched = kern->get_thread_scheduler();
        // dewait applies to a waiting thread, so the state is set to wait first. The switch then
        // makes this thread the current one, which is the thread a request is sent for.
        thr->state = kernel::thread_state::wait;
        sched->dewait(thr);
        sched->switch_context(sched->current_thread(), thr);
        auto *data = kern->create<kernel::chunk>(mem.get(), pr, "Data", 0, arena_size, arena_size,
            prot::read_write, kernel::chunk_type::normal, kernel::chunk_access::local, kernel::chunk_attrib::none);
        host = data ? static_cast<u8 *>(data->host_base()) : nullptr;
        base = data ? data->base(pr) : 0;
        // Captures go into this server's bitmaps, so it is made and initialised before the camera
        // server.
        fbs = kern->create<fbs_server>(nullptr);
        EXPECT_TRUE(fbs->initialize_server());
        svr = kern->create<service::camera_server>(nullptr);
        ss = kern->create<service::session>(svr, 4);
        ss->increase_access_count();
    }
    // The timer stops first, so that it does not run on into a kernel being taken down. The kernel
    // then goes while the memory, settings and log it uses still exist.
    ~camera_world() {
        timing.stop();
        kern.reset();
    }
    camera_world(const camera_world &) = delete;
    camera_world &operator=(const camera_world &) = delete;

    void put(u32 at, u32 v) { std::memcpy(host + at, &v, 4); }
    u32 word(u32 at) const {
        u32 v = 0;
        std::memcpy(&v, host + at, 4);
        return v;
    }
    // Slots are eight bytes apart: slot 3 is the word at offset 24. Giving each open request a
    // slot of its own keeps a later call from overwriting its status.
    s32 status(u32 slot = 0) const { return static_cast<s32>(word(slot * 8)); }

    // Sends with the status in `slot` under the kernel lock, as the
    // executive call does; the status afterwards.
    s32 call(int function, const ipc_arg &args, u32 slot = 0) {
        // Written before sending, so a request the server has not answered reads as pending and
        // not as the result of an earlier call in the same slot.
        put(slot * 8, pending);
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        EXPECT_EQ(ss->send_receive(function, args, base + slot * 8), 0);
        // The server handles the message here, on the test's thread. Requests with an immediate
        // answer are complete when this returns; an accepted capture is not.
        svr->process_accepted_msg();
        return status(slot);
    }
    s32 call(int function) { return call(function, ipc_arg()); }
    s32 call_value(int function, s32 value) { return call(function, ipc_arg(value, arg_flags(0, type_value))); }
    // Version 1.0.0, as a record in descriptor argument 1 before epoc7.
    s32 connect() {
        // The same word goes twice, as the plain value in argument 0 and as a four-byte record in
        // argument 1.
        const u32 version_word = 1;
        const u32 des = des_buf(&version_word, 4, 4);
        return call(-1, ipc_arg(static_cast<s32>(version_word), static_cast<s32>(base + des),
            arg_flags(0, type_value) | arg_flags(1, type_des8)));
    }
    service::camera_session *session() { return svr->session<service::camera_session>(ss->unique_id()); }

    // Hands out arena bytes in order and lays the guard directly behind the asked size, before
    // rounding up. For 11 bytes at 0x100 the guard covers 0x10B to 0x11A and the next block starts
    // at 0x11C, so a write even one byte too long hits the guard.
    u32 reserve(u32 size) {
        const u32 offset = next;
        next = (next + size + guard_size + 3) & ~3u;
        EXPECT_LE(next, arena_size);
        std::memset(host + offset + size, guard_byte, guard_size);
        guards.push_back(offset + size);
        return offset;
    }
    // Layout: one word with kind 3 and the length, one word with the maximum, then the data from
    // offset 8. `size` must not be larger than `max`, since only `max` bytes are reserved for
    // data. The unused room is zeroed.
    u32 des_buf(const void *bytes, u32 size, u32 max) {
        const u32 offset = reserve(8 + max);
        put(offset, des_info(3, size));
        put(offset + 4, max);
        std::memset(host + offset + 8, 0, max);
        std::memcpy(host + offset + 8, bytes, size);
        return offset;
    }
    bool guards_intact() const {
        for (const u32 at : guards) {
            for (u32 i = 0; i < guard_size; ++i) {
                if (host[at + i] != guard_byte) {
                    return false;
                }
            }
        }
        return true;
    }

    // A capture into the bitmap of that handle.
    s32 capture_into(u32 handle, s32 second = 0, u32 slot = 1) {
        // Argument 0 is sent as a plain value, which makes it the handle of an existing bitmap.
        // `second` matters with handle 0, where a negative code is answered back.
        return call(capture, ipc_arg(static_cast<s32>(handle), second, arg_flags(0, type_value) |
            arg_flags(1, type_value)), slot);
    }
    // A capture into a bitmap the server makes; the descriptor's offset.
    std::pair<s32, u32> capture_new(u32 slot = 1, u32 room = 4) {
        // Argument 0 is a descriptor here, empty and with `room` bytes. The server makes the
        // bitmap and writes its handle into the data at offset 8. A handle takes four bytes, so a
        // room of 3 is too small.
        const u32 zero = 0;
        const u32 des = des_buf(&zero, 0, room);
        const s32 st = call(capture, ipc_arg(static_cast<s32>(base + des), 0, arg_flags(0, type_des8) |
            arg_flags(1, type_value)), slot);
        return {st, des};
    }

    fbsbitmap *make_bitmap(vec2 size, epoc::display_mode mode) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        bool current = true;
        bool clean = true;
        // Asks the server which bitmap layout it uses and passes the two answers on, so the bitmap
        // is made as this kernel version expects.
        epoc::query_fbs_feature_support(fbs, current, clean);
        epoc::fbs_bitmap_data_info info(size);
        info.dpm = mode;
        return fbs->create_bitmap(info, true, current, clean);
    }
    // Copies the pixel bytes under the kernel lock, so that the result stays valid after the
    // bitmap is changed or freed. An unknown handle gives an empty vector, which the tests use as
    // the sign that a bitmap is gone.
    std::vector<u8> pixels(u32 handle) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        fbsbitmap *bmp = fbs->object_container().get<fbsbitmap>(handle);
        const auto m = bmp ? fbs->bitmap_memory(*bmp) : std::nullopt;
        if (!m || !m->data) {
            return {};
        }
        return std::vector<u8>(m->data, m->data + m->data_size);
    }
    void run_as(kernel::thread *t) {
        auto *sched = kern->get_thread_scheduler();
        // A thread that already runs or is ready only needs the switch; any other is first taken
        // through wait and dewait, as in the constructor.
        if (t->state != kernel::thread_state::run && t->state != kernel::thread_state::ready) {
            t->state = kernel::thread_state::wait;
            sched->dewait(t);
        }
        sched->switch_context(sched->current_thread(), t);
    }
    // Completions signal this semaphore and no guest code runs to wait on it, so the count only
    // grows. Tests compare it before and after to find a completion that is missing or doubled.
    s32 signals() const { return thr->request_sema->count(); }
};

std::vector<u8> pattern(std::size_t size, u8 seed) {
    std::vector<u8> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The step of 7 makes neighbouring bytes differ, and `i / 640` shifts the sequence every
        // 640 bytes so that misplaced rows do not look alike. With seed 3, byte 0 is 3, byte 1 is
        // 10 and byte 640 is 132 (4480 + 1 + 3, modulo 256). Another seed changes every byte.
        out[i] = static_cast<u8>(i * 7 + i / 640 + seed);
    }
    return out;
}

constexpr std::size_t normal_bytes = 640 * 480 * 3;
// A low quality frame is 160 x 120 with two bytes a pixel: 320 bytes a row, 38400 in all.
constexpr std::size_t low_bytes = 320 * 120;

TEST(camera_server, without_cameras_turn_on_answers_not_supported_and_capture_not_ready) {
    camera_world w;
    ASSERT_EQ(w.connect(), 0);
    EXPECT_EQ(w.call(turn_on), -5);
    EXPECT_EQ(w.capture_new().first, -18);
    // Turning off is accepted even though no camera was ever on.
    EXPECT_EQ(w.call(turn_off), 0);
    EXPECT_EQ(w.call(9), -5);
}

TEST(camera_server, turn_on_answers_what_the_collection_gives) {
    struct row {
        const char *name;
        bool refuse_make;
        bool reservable;
        s32 code;
    };
    const row rows[] = {{"made and reserved", false, true, 0}, {"not made", true, true, -2},
        {"in use", false, false, -14}};
    for (const row &r : rows) {
        drivers::test::test_camera_collection cams(1);
        // Declared before the world, here and in the tests below, so the cameras are still
        // installed while the world is taken down.
        drivers::test::installed_cameras installed(&cams);
        cams.refuse_make = r.refuse_make;
        cams.cameras[0]->reservable = r.reservable;
        camera_world w;
        ASSERT_EQ(w.connect(), 0);
        EXPECT_EQ(w.call(turn_on), r.code) << r.name;
        EXPECT_EQ(w.session()->camera_on(), r.code == 0) << r.name;
        // A camera that could not be reserved is not kept.
        EXPECT_EQ(cams.cameras[0]->instances_alive.load(), r.code == 0 ? 1 : 0) << r.name;
        // Asking again gives the same answer: a camera already on is no error, and a refusal
        // leaves nothing behind that changes the next try.
        EXPECT_EQ(w.call(turn_on), r.code) << r.name << ": again";
    }
}

TEST(camera_server, modes_take_0_or_1_and_night_mode_reaches_the_camera) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    camera_world w;
    ASSERT_EQ(w.connect(), 0);
    for (const int op : {night_mode, low_quality}) {
        EXPECT_EQ(w.call_value(op, 2), -6) << op;
        EXPECT_EQ(w.call_value(op, -1), -6) << op;
        // Valid modes are taken with the camera off and kept by the session, as the getters below
        // show.
        EXPECT_EQ(w.call_value(op, 1), 0) << op << ": while off";
    }
    EXPECT_TRUE(w.session()->night_mode());
    EXPECT_TRUE(w.session()->low_quality());
    ASSERT_EQ(w.call(turn_on), 0);
    EXPECT_EQ(w.call_value(night_mode, 0), 0);
    using p = std::pair<u32, u32>;
    // The first entry is the night mode stored earlier and sent at turn-on, the second the change
    // made while on. Low quality adds no entry: it shows in the size and format of the feed.
    EXPECT_EQ(cams.cameras[0]->parameters(), (std::vector<p>{{5, 1}, {5, 0}}));
}

TEST(camera_server, captures_copy_the_frame_into_guest_and_server_bitmaps_in_both_modes) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    camera_world w;
    ASSERT_EQ(w.connect(), 0);
    ASSERT_EQ(w.call(turn_on), 0);

    // Normal mode into the guest's own 640 x 480 16M-colour bitmap.
    fbsbitmap *guest_bmp = w.make_bitmap({640, 480}, epoc::display_mode_color16m);
    ASSERT_NE(guest_bmp, nullptr);
    const u32 guest_handle = guest_bmp->id;
    ASSERT_EQ(w.capture_into(guest_handle), static_cast<s32>(pending));
    EXPECT_EQ(w.session()->feed_size(), vec2(640, 480));
    EXPECT_EQ(cam.feed_format(), drivers::camera::frame_format_bitmap_16m);
    const auto normal = pattern(normal_bytes, 3);
    const s32 before = w.signals();
    cam.push_frame({normal, 0});
    EXPECT_EQ(w.status(1), 0);
    // One signal: the frame completed the capture exactly once.
    EXPECT_EQ(w.signals(), before + 1);
    EXPECT_EQ(w.pixels(guest_handle), normal);
    // The feed stays for the next capture; an unarmed feed drops frames.
    cam.push_frame({normal, 0});
    EXPECT_EQ(cam.frames_dropped.load(), 1);

    // Low quality into a bitmap the server makes: the feed is replaced.
    ASSERT_EQ(w.call_value(low_quality, 1), 0);
    const auto [st, des] = w.capture_new();
    ASSERT_EQ(st, static_cast<s32>(pending));
    // Two feeds started and one stopped: the first served until the mode change, and the capture
    // in the new mode replaced it.
    EXPECT_EQ(cam.feeds_started.load(), 2);
    EXPECT_EQ(cam.feeds_stopped.load(), 1);
    EXPECT_EQ(cam.feed_size(), vec2(160, 120));
    EXPECT_EQ(cam.feed_format(), drivers::camera::frame_format_bitmap_4k);
    // The low 24 bits of the first word are the descriptor's length, now the four bytes of the
    // handle.
    EXPECT_EQ(w.word(des) & 0xFFFFFF, 4u);
    const u32 made = w.word(des + 8);
    const auto low = pattern(low_bytes, 9);
    cam.push_frame({low, 0});
    EXPECT_EQ(w.status(1), 0);
    EXPECT_EQ(w.pixels(made), low);
    EXPECT_TRUE(w.guards_intact());
}

// A frame of another size than the bitmap is scaled to it, nearest pixel.
TEST(camera_server, a_frame_of_another_size_is_scaled_into_the_bitmap) {
    camera_world w;
    fbsbitmap *bmp = w.make_bitmap({640, 480}, epoc::display_mode_color16m);
    ASSERT_NE(bmp, nullptr);
    const u32 stride = static_cast<u32>(epoc::get_byte_width(640, 24));
    // Twice the bitmap's size, half of it, and half in height only, so the two axes have to be
    // scaled separately.
    for (const vec2 frame_size : {vec2(1280, 960), vec2(320, 240), vec2(640, 240)}) {
        SCOPED_TRACE(frame_size.x);
        // The record a capture request would leave behind, filled in by hand. This lets the test
        // choose a frame size different from the bitmap's without any camera.
        auto cap = std::make_shared<service::camera_session::capture_state>();
        cap->kern = w.kern.get();
        cap->request = kernel::notify_info(w.base + 8, w.thr);
        cap->bitmap_handle = bmp->id;
        cap->frame_size = frame_size;
        cap->bitmap_size = {640, 480};
        cap->display_mode = epoc::display_mode_color16m;
        cap->frame_row_bytes = static_cast<u32>(epoc::get_byte_width(frame_size.x, 24));
        cap->bitmap_row_bytes = stride;
        cap->bytes_per_pixel = 3;
        const auto frame = pattern(static_cast<std::size_t>(cap->frame_row_bytes) * frame_size.y, 11);
        w.put(8, pending);
        {
            const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
            service::camera_session::deliver_frame(cap, frame.data(), frame.size(), 0);
        }
        ASSERT_EQ(w.status(1), 0);
        const auto pixels = w.pixels(bmp->id);
        ASSERT_GE(pixels.size(), std::size_t{stride} * 480);
        for (const auto &[x, y] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{639, 479}, std::pair{317, 123}}) {
            // The division rounds down. Pixel 317,123 comes from 634,246 of the 1280 x 960 frame
            // and from 158,61 of the 320 x 240 one (158.5 and 61.5 cut off).
            const std::size_t fx = static_cast<std::size_t>(x) * frame_size.x / 640;
            const std::size_t fy = static_cast<std::size_t>(y) * frame_size.y / 480;
            for (std::size_t b = 0; b < 3; ++b) {
                EXPECT_EQ(pixels[y * stride + x * 3 + b], frame[fy * cap->frame_row_bytes + fx * 3 + b])
                    << x << "," << y;
            }
        }
        // Delivered once: a second frame for the same capture changes nothing.
        w.put(8, pending);
        {
            const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
            service::camera_session::deliver_frame(cap, frame.data(), frame.size(), 0);
        }
        EXPECT_EQ(w.status(1), static_cast<s32>(pending));
    }
}

TEST(camera_server, capture_requests_answer_their_errors) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    camera_world w;
    ASSERT_EQ(w.connect(), 0);
    // The camera being off is answered before the arguments count: the same call answers -7 once
    // it is on.
    EXPECT_EQ(w.capture_into(0, -7), -18) << "camera off";
    ASSERT_EQ(w.call(turn_on), 0);
    EXPECT_EQ(w.capture_into(0, -7), -7) << "handle 0 with a negative code";
    EXPECT_EQ(w.capture_into(0x4444), -38) << "no bitmap and no descriptor";
    EXPECT_EQ(w.capture_new(1, 3).first, -38) << "a descriptor without room for a handle";
    fbsbitmap *small = w.make_bitmap({320, 240}, epoc::display_mode_color16m);
    fbsbitmap *other_mode = w.make_bitmap({640, 480}, epoc::display_mode_color64k);
    // A request needs a bitmap of exactly the mode's size and format. The first one is too small,
    // the second has the right size in another colour mode.
    EXPECT_EQ(w.capture_into(small->id), -6);
    EXPECT_EQ(w.capture_into(other_mode->id), -6);
    {
        // A ROM record of the right size and mode, taken by its server id.
        test::rom_bitmaps rom(w.kern.get(), {{vec2(640, 480), epoc::display_mode_color16m}});
        ASSERT_TRUE(rom.mapped());
        fbsbitmap *in_rom = w.fbs->get_rom_bitmap(rom.records().at(0));
        ASSERT_NE(in_rom, nullptr);
        // Size and mode are right, so the refusal can only come from where the bitmap lies. A
        // frame must not be written into ROM.
        EXPECT_EQ(w.capture_into(in_rom->id), -6);
        EXPECT_TRUE(rom.unchanged());
    }

    // One capture at a time; after it completed, the next is taken.
    ASSERT_EQ(w.capture_new(1).first, static_cast<s32>(pending));
    // The refused request used slot 2, so the capture waiting in slot 1 is untouched and takes the
    // next frame.
    EXPECT_EQ(w.capture_new(2).first, -14);
    cam.push_frame({pattern(normal_bytes, 1), 0});
    EXPECT_EQ(w.status(1), 0);
    ASSERT_EQ(w.capture_new(2).first, static_cast<s32>(pending));
    // A short frame and a failing camera.
    cam.push_frame({std::vector<u8>(100), 0});
    // 100 bytes instead of 921600: the frame's length is checked before it is copied.
    EXPECT_EQ(w.status(2), -10);
    ASSERT_EQ(w.capture_new(3).first, static_cast<s32>(pending));
    cam.push_frame({pattern(normal_bytes, 1), -4});
    // The camera's own code, -4, is not passed on; the guest gets -2.
    EXPECT_EQ(w.status(3), -2);
    // A failed feed is replaced at the next capture.
    ASSERT_EQ(w.capture_new(4).first, static_cast<s32>(pending));
    // The first feed served captures 1 to 3, the short frame included. Only the camera's error
    // caused a second one.
    EXPECT_EQ(cam.feeds_started.load(), 2);
    // A feed the camera refuses to start fails its capture at once, and
    // the next capture is taken.
    cam.refuse_feed = true;
    // This also cancels the capture still pending in slot 4. The next turn-on starts without a
    // feed, so the refusal set above takes effect.
    w.call(turn_off);
    ASSERT_EQ(w.call(turn_on), 0);
    w.capture_new(5);
    // The result is read from the slot after the call, so it does not matter at which moment the
    // failure completes the request.
    EXPECT_EQ(w.status(5), -2);
    cam.refuse_feed = false;
    ASSERT_EQ(w.capture_new(6).first, static_cast<s32>(pending));
    cam.push_frame({pattern(normal_bytes, 1), 0});
    EXPECT_EQ(w.status(6), 0);

    // Normal mode needs 16M-colour frames. The second world finds a camera that offers only the
    // low quality format.
    cams.cameras[0]->frame_formats = {drivers::camera::frame_format_bitmap_4k};
    camera_world w2;
    ASSERT_EQ(w2.connect(), 0);
    ASSERT_EQ(w2.call(turn_on), 0);
    EXPECT_EQ(w2.capture_new().first, -5) << "16M frames not supported";
    EXPECT_TRUE(w.guards_intact());
}

TEST(camera_server, a_bitmap_changed_or_gone_before_the_frame_fails_the_capture) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    camera_world w;
    ASSERT_EQ(w.connect(), 0);
    ASSERT_EQ(w.call(turn_on), 0);
    fbsbitmap *bmp = w.make_bitmap({640, 480}, epoc::display_mode_color16m);
    ASSERT_EQ(w.capture_into(bmp->id), static_cast<s32>(pending));
    {
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        bmp->ref();
        auto m = w.fbs->bitmap_memory(*bmp);
        // The guest can write the record while its capture waits. The size that was right at the
        // request is now 200 rows instead of 480, so delivery has to look at the record again.
        m->object->header.height = 200;
    }
    cam.push_frame({pattern(normal_bytes, 2), 0});
    EXPECT_EQ(w.status(1), -10);

    fbsbitmap *gone = w.make_bitmap({640, 480}, epoc::display_mode_color16m);
    // Kept as a number, because the object must not be touched once it is removed from the
    // container.
    const u32 handle = gone->id;
    ASSERT_EQ(w.capture_into(handle), static_cast<s32>(pending));
    {
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        w.fbs->object_container().remove(gone);
    }
    cam.push_frame({pattern(normal_bytes, 2), 0});
    // Delivery finds the bitmap by its handle and not through a kept pointer, so a removed one
    // gives -8.
    EXPECT_EQ(w.status(1), -8);
}

// A guest that writes its bitmap record: rows narrower than the mode's and
// a data size cut to them. The row width is the mode's, never the record's,
// and no copy writes past what was checked.
TEST(camera_server, a_bitmap_record_with_other_rows_takes_no_frame_past_its_checked_data) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    constexpr u32 narrow_row = 1000;
    // 1000 * 480 = 480000 bytes, where the bitmap really has 921600 or more. The difference is
    // where a copy using the mode's row width would go too far.
    constexpr u64 checked = u64{narrow_row} * 480;
    // The request refuses such a bitmap itself, so the second round skips it with a hand-made
    // record and meets the check in delivery.
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "a capture request" : "a capture record");
        camera_world w;
        ASSERT_EQ(w.connect(), 0);
        ASSERT_EQ(w.call(turn_on), 0);
        fbsbitmap *bmp = w.make_bitmap({640, 480}, epoc::display_mode_color16m);
        ASSERT_NE(bmp, nullptr);
        u8 *data = nullptr;
        u64 real_size = 0;
        {
            const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
            auto m = w.fbs->bitmap_memory(*bmp);
            ASSERT_TRUE(m && m->data);
            data = m->data;
            real_size = m->data_size;
            m->object->byte_width = narrow_row;
            // The size in the record agrees with its narrow rows. An inconsistent record could be
            // turned away by the bitmap server, and the camera server's own check would not be
            // reached.
            m->object->header.bitmap_size = m->object->header.header_len + static_cast<u32>(checked);
            ASSERT_TRUE(w.fbs->bitmap_memory(*bmp)) << "the record passes the server's own check";
        }
        ASSERT_GT(real_size, checked);
        // Marks all real bytes behind the checked rows, so that any write there can be found
        // afterwards.
        std::memset(data + checked, 0x5A, real_size - checked);
        const auto frame = pattern(normal_bytes, 6);
        if (asked) {
            const s32 st = w.capture_into(bmp->id);
            EXPECT_EQ(st, -10);
            // Should the request be accepted after all, a frame is sent, so the search below can
            // show whether it was written too far.
            if (st == static_cast<s32>(pending)) {
                cam.push_frame({frame, 0});
            }
        } else {
            auto cap = std::make_shared<service::camera_session::capture_state>();
            cap->kern = w.kern.get();
            cap->request = kernel::notify_info(w.base + 8, w.thr);
            cap->bitmap_handle = bmp->id;
            cap->frame_size = cap->bitmap_size = {640, 480};
            cap->display_mode = epoc::display_mode_color16m;
            cap->frame_row_bytes = static_cast<u32>(epoc::get_byte_width(640, 24));
            cap->bitmap_row_bytes = narrow_row;
            cap->bytes_per_pixel = 3;
            w.put(8, pending);
            const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
            service::camera_session::deliver_frame(cap, frame.data(), frame.size(), 0);
            EXPECT_EQ(w.status(1), -10);
        }
        const auto past = std::find_if(data + checked, data + real_size, [](u8 b) { return b != 0x5A; });
        EXPECT_EQ(past, data + real_size) << "written " << (past - data - checked) << " bytes past the checked rows";
    }
}

TEST(camera_server, turn_off_cancels_a_pending_capture_and_frees_the_bitmap_it_made) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    camera_world w;
    ASSERT_EQ(w.connect(), 0);
    ASSERT_EQ(w.call(turn_on), 0);
    const auto [st, des] = w.capture_new();
    ASSERT_EQ(st, static_cast<s32>(pending));
    const u32 made = w.word(des + 8);
    // The bitmap exists from the request on, before any frame, so a cancelled capture has
    // something to free.
    EXPECT_FALSE(w.pixels(made).empty());
    EXPECT_EQ(w.call(turn_off), 0);
    EXPECT_EQ(w.status(1), -3);
    EXPECT_TRUE(w.pixels(made).empty());
    // Turning off gives the camera back completely: released once, no instance left and no feed
    // running.
    EXPECT_EQ(cam.releases.load(), 1);
    EXPECT_EQ(cam.instances_alive.load(), 0);
    EXPECT_FALSE(cam.feed_running());
}

TEST(camera_server, a_state_load_forgets_the_pending_capture) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    camera_world w;
    ASSERT_EQ(w.connect(), 0);
    ASSERT_EQ(w.call(turn_on), 0);
    kernel::state_archive archive;
    // Saved with no capture pending; the load below has to return the session to that state.
    w.svr->snapshot_state(archive);
    ASSERT_EQ(w.capture_new(1).first, static_cast<s32>(pending));
    // One function both saves and loads. The archive is switched to loading and set back to its
    // start before the second call reads what the first wrote.
    archive.set_loading(true);
    archive.rewind();
    w.svr->snapshot_state(archive);
    // The frame completes nothing into the restored guest's request.
    cam.push_frame({pattern(normal_bytes, 1), 0});
    // Only the server's state was loaded, so the word in slot 1 still reads pending. A frame
    // completing the forgotten capture would have changed it.
    EXPECT_EQ(static_cast<u32>(w.status(1)), pending);
    // The session takes a new capture, which the next frame completes.
    ASSERT_EQ(w.capture_new(2).first, static_cast<s32>(pending));
    cam.push_frame({pattern(normal_bytes, 1), 0});
    EXPECT_EQ(w.status(2), 0);
    EXPECT_TRUE(w.guards_intact());
}

// A capture pending at the save is the restored guest's again: after a load
// the next frame answers it, even when the guest that was got its frame
// since; with the camera turned off since it is answered -3.
TEST(camera_server, a_state_load_brings_back_the_capture_pending_at_the_save) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    for (const bool turned_off : {false, true}) {
        SCOPED_TRACE(turned_off ? "camera turned off since" : "frame delivered since");
        camera_world w;
        ASSERT_EQ(w.connect(), 0);
        ASSERT_EQ(w.call(turn_on), 0);
        ASSERT_EQ(w.capture_new(1).first, static_cast<s32>(pending));
        kernel::state_archive archive;
        w.svr->snapshot_state(archive);
        if (turned_off) {
            // Sent in slot 2, so the -3 that the turn-off writes into slot 1 can be read.
            ASSERT_EQ(w.call(turn_off, ipc_arg(), 2), 0);
            EXPECT_EQ(w.status(1), -3);
        } else {
            cam.push_frame({pattern(normal_bytes, 1), 0});
            EXPECT_EQ(w.status(1), 0);
        }
        archive.set_loading(true);
        archive.rewind();
        w.svr->snapshot_state(archive);
        // The restored guest's memory: its request waits again.
        w.put(8, pending);
        const s32 signals = w.signals();
        // Runs after the guest memory is back, because it may answer the restored request at once,
        // as it does here with the camera off.
        w.svr->on_snapshot_restored();
        if (turned_off) {
            EXPECT_EQ(w.status(1), -3);
            EXPECT_EQ(w.signals(), signals + 1);
            continue;
        }
        EXPECT_EQ(static_cast<u32>(w.status(1)), pending);
        EXPECT_EQ(w.capture_new(2).first, -14) << "the restored capture is the pending one";
        const auto frame = pattern(normal_bytes, 8);
        cam.push_frame({frame, 0});
        EXPECT_EQ(w.status(1), 0);
        // One signal for the capture refused in slot 2 and one for the frame that answers slot 1.
        EXPECT_EQ(w.signals(), signals + 2);
        EXPECT_TRUE(w.guards_intact());
    }
}

TEST(camera_server, a_capture_whose_thread_died_completes_nobody) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    camera_world w;
    ASSERT_EQ(w.connect(), 0);
    ASSERT_EQ(w.call(turn_on), 0);
    // Turned on by the main thread; the capture asked by another one.
    kernel::thread *other = w.kern->create<kernel::thread>(w.mem.get(), &w.timing, w.pr,
        kernel::access_type::local_access, "Other", 0x10000, 0x1000, 0x1000, 0x100000, false, 0, 0, 0);
    // A request belongs to the thread that is current when it is sent, so the capture is now owed
    // to `other`.
    w.run_as(other);
    const auto [st, des] = w.capture_new();
    ASSERT_EQ(st, static_cast<s32>(pending));
    const u32 made = w.word(des + 8);
    // The main thread becomes current again first, so the thread destroyed below is not the
    // running one.
    w.run_as(w.thr);
    {
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        ASSERT_TRUE(w.kern->destroy(other));
    }
    cam.push_frame({pattern(normal_bytes, 5), 0});
    // Unchanged: the request's owner is gone, so the frame writes no status, although the client's
    // memory is still there.
    EXPECT_EQ(w.status(1), static_cast<s32>(pending));
    // The bitmap made for it went with it.
    EXPECT_TRUE(w.pixels(made).empty());
    // The next capture is taken.
    EXPECT_EQ(w.capture_new(2).first, static_cast<s32>(pending));
}

// Turn-off on the OS thread against frames sent without pause from the
// camera's thread: each capture completes once, with the frame or -3.
TEST(camera_server, turn_off_raced_against_frame_delivery_completes_each_capture_once) {
    drivers::test::test_camera_collection cams(1);
    drivers::test::installed_cameras installed(&cams);
    auto &cam = *cams.cameras[0];
    // With this set the camera's thread keeps sending frames by itself. Small low quality frames
    // keep each delivery short.
    cam.auto_frame = {pattern(low_bytes, 4), 0};
    camera_world w;
    ASSERT_EQ(w.connect(), 0);
    ASSERT_EQ(w.call_value(low_quality, 1), 0);
    fbsbitmap *bmp = w.make_bitmap({160, 120}, epoc::display_mode_color4k);
    int delivered = 0;
    int cancelled = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(w.call(turn_on), 0);
        const s32 before = w.signals();
        const s32 st = w.capture_into(bmp->id);
        // A frame can arrive before the status is read, so a finished capture is as valid here as
        // a waiting one.
        ASSERT_TRUE(st == static_cast<s32>(pending) || st == 0) << st;
        // From at once to after the frame: the window moves over the race.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((i % 40) * 10);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        ASSERT_EQ(w.call(turn_off), 0);
        // Waits for the camera's thread to finish what it is delivering, so a late second
        // completion would already be counted below.
        cam.settle();
        const s32 code = w.status(1);
        ASSERT_TRUE(code == 0 || code == -3) << i << ": " << code;
        ++(code == 0 ? delivered : cancelled);
        // One signal for the capture, one for the turn-off.
        ASSERT_EQ(w.signals(), before + 2) << i;
    }
    EXPECT_EQ(delivered + cancelled, 1000);
    // Both ends of the race, whichever the rounds above met (a loaded
    // machine may keep the frame thread from ever winning): no frame before
    // the turn-off, then one before it.
    const drivers::test::test_frame frame = cam.auto_frame;
    // Stops the automatic frames, so the two rounds below decide the order themselves.
    cam.auto_frame = {};
    for (const bool frame_first : {false, true}) {
        SCOPED_TRACE(frame_first);
        ASSERT_EQ(w.call(turn_on), 0);
        const s32 before = w.signals();
        ASSERT_EQ(w.capture_into(bmp->id), static_cast<s32>(pending));
        if (frame_first) {
            cam.push_frame(frame);
        }
        ASSERT_EQ(w.call(turn_off), 0);
        cam.settle();
        EXPECT_EQ(w.status(1), frame_first ? 0 : -3);
        // Again one signal for the capture and one for the turn-off. Turning off after the frame
        // must not complete the finished capture a second time.
        EXPECT_EQ(w.signals(), before + 2);
    }
    EXPECT_EQ(cam.instances_alive.load(), 0);
}

} // namespace
} // namespace tavrin
