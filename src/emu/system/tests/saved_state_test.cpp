// In-memory saved states on the real kernel snapshot of the kit's epoc94
// device: the list and its ids, loads that go back, loads that are refused
// or fail and roll back, thumbnails against a numpy reference.
#include "system_world.h"

#include <drivers/graphics/commands.h>
#include <drivers/graphics/graphics.h>
#include <guestkit/e32.h>
#include <kernel/snapshot.h>
#include <mem/chunk.h>
#include <mem/memory_system.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

using namespace tavrin;
using tavrin::kernel::snapshot_error;
using tavrin::system_test::world;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr u64 screen_bitmap = 0x51;

// A driver with one 32-bit bitmap, answering reads of it at once.
class bitmap_driver : public drivers::graphics_driver {
public:
    vec2 size;
    std::vector<u8> pixels; // 4 bytes a pixel, rows top to bottom
    int reads = 0;

    bitmap_driver()
        : graphics_driver(drivers::graphic_api::opengl) {}

    void fill(int width, int height, u32 seed) {
        size = vec2(width, height);
        pixels.resize(static_cast<std::size_t>(width) * height * 4);
        std::mt19937 gen(seed);
        for (auto &b : pixels) {
            b = static_cast<u8>(gen());
        }
    }

    void submit_command_list(drivers::command_list &list) override {
        drivers::command_list taken = std::move(list);
        for (u64 i = 0; i < taken.size_; ++i) {
            dispatch(taken.commands_[i]);
        }
    }

    void dispatch(drivers::command &cmd) override {
        if (cmd.opcode_ != drivers::graphics_driver_read_bitmap) {
            complete_status(cmd.status_, -1);
            return;
        }
        const auto unpack = [](u64 w) { return vec2(static_cast<s32>(w & 0xFFFFFFFF), static_cast<s32>(w >> 32)); };
        const vec2 at = unpack(cmd.data_[1]);
        const vec2 want = unpack(cmd.data_[2]);
        auto *out = reinterpret_cast<u8 *>(cmd.data_[4]);
        ++reads;
        if (cmd.data_[0] != screen_bitmap || cmd.data_[3] != 32 || at.x != 0 || at.y != 0 || want.x > size.x ||
            want.y > size.y) {
            complete_status(cmd.status_, 0);
            return;
        }
        complete_status(cmd.status_, 1, [&] {
            for (int y = 0; y < want.y; ++y) {
                std::memcpy(out + static_cast<std::size_t>(y) * want.x * 4,
                            pixels.data() + static_cast<std::size_t>(y) * size.x * 4,
                            static_cast<std::size_t>(want.x) * 4);
            }
        });
    }

    void run() override {}
    void abort() override {}
    void update_bitmap(u64, std::size_t, const vec2 &, const vec2 &, const void *, std::size_t) override {}
    void set_viewport(const rect &) override {}
    void update_surface(void *) override {}
    void update_surface_size(const vec2 &) override {}
    void set_upscale_shader(const std::string &) override {}
    std::string get_active_upscale_shader() const override { return {}; }
    bool support_extension(drivers::graphics_driver_extension) override { return false; }
    bool query_extension_value(drivers::graphics_driver_extension_query, void *) override { return false; }
    void bind_swapchain_framebuf() override {}
};

// The guest: 64 phases, each 16,384 rounds of load, mix into r6, store, step
// r7 through four pages below the stack pointer (some three slices on
// epoc94); then it waits for a request that never comes.
std::vector<u8> phases_program() {
    constexpr std::array<u32, 21> words = {
        0xE3A06000, //        mov r6, #0
        0xE3A07000, //        mov r7, #0
        0xE3A08000, //        mov r8, #0
        0xE24D4901, //        sub r4, sp, #0x4000
        0xE3A05901, // phase: mov r5, #0x4000
        0xE7940007, // loop:  ldr r0, [r4, r7]
        0xE0800005, //        add r0, r0, r5
        0xE02663E0, //        eor r6, r6, r0, ror #7
        0xE2866001, //        add r6, r6, #1
        0xE7840007, //        str r0, [r4, r7]
        0xE2877F41, //        add r7, r7, #0x104
        0xE1A07907, //        lsl r7, r7, #18
        0xE1A07927, //        lsr r7, r7, #18
        0xE3C77003, //        bic r7, r7, #3
        0xE2555001, //        subs r5, r5, #1
        0x1AFFFFF4, //        bne loop
        0xE2888001, //        add r8, r8, #1
        0xE3580040, //        cmp r8, #64
        0xBAFFFFF0, //        blt phase
        0xEF800000, // done:  svc wait_for_any_request
        0xEAFFFFFD, //        b done
    };
    guestkit::e32_content c;
    c.uid1 = 0x1000007A;
    c.uid2 = 0x100039CE;
    c.uid3 = 0xE0009029;
    for (u32 word : words) {
        for (int i = 0; i < 4; ++i) {
            c.code.push_back(static_cast<u8>(word >> (8 * i)));
        }
    }
    c.entry = c.code_base;
    guestkit::e32_options opts;
    opts.stack = 0x8000;
    return guestkit::write_e32(c, opts).bytes;
}

// The epoc94 device reset; with `booted` its drives mounted and the user
// parties up, as the front end leaves it.
struct state_world : world {
    bool ready = false;

    explicit state_world(bool booted = false) {
        sys->startup();
        ready = sys->set_device(0);
        if (ready && booted) {
            sys->mount_device_drives();
            mount_rom_drive();
            sys->initialize_user_parties();
        }
    }

    std::vector<u64> ids() {
        std::vector<u64> out;
        for (const auto &info : sys->list_states()) {
            out.push_back(info.id);
        }
        return out;
    }
};

// What a continuation ends with.
struct outcome {
    std::array<u32, 16> regs{};
    u32 cpsr = 0;
    u64 hash = 0;
    bool operator==(const outcome &) const = default;
};

struct guest_run {
    state_world &w;
    kernel::thread *thr = nullptr;

    explicit guest_run(state_world &world)
        : w(world) {}

    bool start() {
        const std::string bin = w.dir.path() + "/drives/c/sys/bin";
        std::filesystem::create_directories(bin);
        const auto bytes = phases_program();
        std::ofstream(bin + "/phases.exe", std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!w.sys->load(u"C:\\sys\\bin\\phases.exe", u"")) {
            return false;
        }
        for (const auto &obj : w.kern()->list(kernel::object_type::process)) {
            auto *pr = static_cast<kernel::process *>(obj.get());
            if (pr->name().find("phases") != std::string::npos) {
                thr = pr->primary_thread;
            }
        }
        return thr != nullptr;
    }

    bool done() const { return thr->state == kernel::thread_state::wait_fast_sema; }

    // Loop steps until the program waits at its end, for a few seconds at most.
    bool run_to_end() {
        const auto give_up = clock_type::now() + std::chrono::seconds(20);
        while (!done() && clock_type::now() < give_up) {
            w.sys->loop();
        }
        return done();
    }

    // Loop steps until the program has had a slice.
    bool run_a_little() {
        const auto give_up = clock_type::now() + std::chrono::seconds(20);
        while (w.kern()->crr_thread() != thr && clock_type::now() < give_up) {
            w.sys->loop();
        }
        w.sys->loop();
        return !done();
    }

    // FNV-1a over every committed page of the kernel's chunks.
    u64 memory_hash() {
        u64 h = 1469598103934665603ull;
        const auto mix = [&h](const void *p, std::size_t n) {
            const auto *b = static_cast<const u8 *>(p);
            for (std::size_t i = 0; i < n; ++i) {
                h = (h ^ b[i]) * 1099511628211ull;
            }
        };
        const u32 page = w.sys->get_memory_system()->get_page_size();
        for (const auto &obj : w.kern()->list(kernel::object_type::chunk)) {
            auto *c = static_cast<kernel::chunk *>(obj.get());
            if (!c->imageable()) {
                continue;
            }
            for (u32 p = 0; p < c->max_size() / page; ++p) {
                if (c->model_chunk()->is_page_committed(p)) {
                    mix(&p, sizeof(p));
                    mix(static_cast<u8 *>(c->host_base()) + u64{p} * page, page);
                }
            }
        }
        return h;
    }

    outcome observe() {
        outcome o;
        std::copy(std::begin(thr->ctx.cpu_registers), std::end(thr->ctx.cpu_registers), o.regs.begin());
        o.cpsr = thr->ctx.cpsr;
        o.hash = memory_hash();
        return o;
    }
};

} // namespace

TEST(saved_states, capacity_keeps_the_newest_and_a_load_drops_the_later_ones) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    state_world w;
    ASSERT_TRUE(w.ready) << logs.text();
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(w.sys->save_state(), snapshot_error::none) << logs.text();
    }
    EXPECT_EQ(w.ids(), (std::vector<u64>{2, 3, 4}));
    EXPECT_TRUE(logs.contains("State saved, ")) << logs.text();
    for (const auto &info : w.sys->list_states()) {
        EXPECT_GT(info.time, 1'700'000'000);
        // No graphics driver: no thumbnail.
        EXPECT_FALSE(info.thumbnail);
        EXPECT_EQ(info.width, 0);
    }

    ASSERT_EQ(w.sys->load_state(2), snapshot_error::none) << logs.text();
    EXPECT_EQ(w.ids(), (std::vector<u64>{2}));
    ASSERT_EQ(w.sys->save_state(), snapshot_error::none);
    EXPECT_EQ(w.ids(), (std::vector<u64>{2, 5}));
    // The loaded state stays loadable.
    EXPECT_EQ(w.sys->load_state(2), snapshot_error::none);
    EXPECT_FALSE(w.sys->is_paused());

    // A capacity of 0 or 1 keeps one.
    w.sys->set_state_capacity(0);
    ASSERT_EQ(w.sys->save_state(), snapshot_error::none);
    EXPECT_EQ(w.ids(), (std::vector<u64>{6}));
}

// Saved states hold at most the guests' total of host memory together; the
// newest is always kept.
TEST(saved_states, the_older_states_go_when_together_they_pass_the_guests_total) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    state_world w;
    ASSERT_TRUE(w.ready) << logs.text();
    w.sys->set_state_capacity(8);
    ASSERT_EQ(w.sys->save_state(), snapshot_error::none) << logs.text();
    const std::string text = logs.text();
    const std::size_t at = text.rfind("State saved, ");
    ASSERT_NE(at, std::string::npos) << text;
    const u64 one = std::stoull(text.substr(at + 13)) * 1024;
    ASSERT_GT(one, 0u);

    auto &ledger = w.kern()->host_memory();
    const u64 per_process = ledger.limits().per_process;
    const struct {
        double states;
        std::size_t kept;
    } cases[] = {{2.6, 2}, {1.6, 1}, {0.0, 1}, {4.6, 4}};
    u64 saved = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.states);
        ledger.set_limits({per_process, static_cast<u64>(c.states * static_cast<double>(one))});
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(w.sys->save_state(), snapshot_error::none) << logs.text();
            ++saved;
        }
        const std::vector<u64> ids = w.ids();
        ASSERT_EQ(ids.size(), c.kept);
        // The newest stay, a budget of nothing keeping the last one.
        EXPECT_EQ(ids.back(), saved);
        for (std::size_t i = 1; i < ids.size(); ++i) {
            EXPECT_EQ(ids[i], ids[i - 1] + 1);
        }
        EXPECT_EQ(w.sys->load_state(ids.front()), snapshot_error::none);
    }
}

TEST(saved_states, an_unknown_id_gives_stale_and_keeps_the_pause_as_it_was) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    state_world w;
    ASSERT_TRUE(w.ready) << logs.text();
    w.sys->set_state_capacity(1);
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        if (paused) {
            w.sys->pause();
        }
        // A paused system is saved without being unpaused.
        ASSERT_EQ(w.sys->save_state(), snapshot_error::none);
        EXPECT_EQ(w.sys->is_paused(), paused);
        const auto kept = w.ids();
        ASSERT_EQ(kept.size(), 1u);
        const s32 pauses = w.sys->get_pause_count();
        EXPECT_EQ(w.sys->load_state(kept[0] + 1), snapshot_error::stale);
        EXPECT_EQ(w.sys->is_paused(), paused);
        EXPECT_EQ(w.sys->get_pause_count(), pauses + (paused ? 0 : 1));
        EXPECT_EQ(w.ids(), kept);
    }
}

TEST(saved_states, without_a_kernel_nothing_is_saved) {
    world w;
    EXPECT_EQ(w.sys->save_state(), snapshot_error::busy);
    EXPECT_EQ(w.sys->load_state(1), snapshot_error::busy);
    EXPECT_TRUE(w.sys->list_states().empty());
    EXPECT_FALSE(w.sys->is_paused());
}

TEST(saved_states, a_guest_continued_after_a_load_repeats_the_first_continuation) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    // The driver outlives the system, whose servers hand their bitmaps back.
    bitmap_driver driver;
    state_world w(true);
    ASSERT_TRUE(w.ready) << logs.text();
    w.sys->set_graphics_driver(&driver);
    guest_run g(w);
    ASSERT_TRUE(g.start()) << logs.text();
    ASSERT_TRUE(g.run_a_little()) << "the program ended within its first slice: state "
                                   << static_cast<int>(g.thr->state) << " r8 " << g.thr->ctx.cpu_registers[8]
                                   << " pc " << std::hex << g.thr->ctx.cpu_registers[15] << "\n"
                                   << logs.text();

    ASSERT_EQ(w.sys->save_state(), snapshot_error::none) << logs.text();
    ASSERT_TRUE(g.run_to_end()) << logs.text();
    const outcome first = g.observe();
    EXPECT_EQ(first.regs[8], 64u);

    // A refused copy (4) and a failed graphics restore (5) leave the guest
    // where it was; in the second the kernel went back and forth.
    struct failing_load {
        const char *what;
        bool refuse;
        int failing_restores;
        snapshot_error result;
        bool backup_fails;
    };
    const failing_load failing[] = {
        {"refused copy", true, 0, snapshot_error::objects_changed, false},
        {"graphics restore fails", false, 1, snapshot_error::unsupported, false},
        {"the backup's graphics restore fails too", false, 2, snapshot_error::unsupported, true},
    };
    for (const auto &c : failing) {
        SCOPED_TRACE(c.what);
        test::log_capture case_logs;
        w.dispatcher->refuse_restore = c.refuse;
        w.dispatcher->failing_graphics_restores = c.failing_restores;
        EXPECT_EQ(w.sys->load_state(1), c.result);
        EXPECT_EQ(w.dispatcher->failing_graphics_restores, 0);
        EXPECT_EQ(case_logs.logged("error", "The graphics state can't be restored, going back"),
                  c.failing_restores > 0);
        EXPECT_EQ(case_logs.logged("error", "The state before the load can't be restored either"), c.backup_fails);
        EXPECT_EQ(w.ids(), (std::vector<u64>{1}));
        // The kernel went back to the backup even when its graphics did not.
        EXPECT_TRUE(g.done());
        EXPECT_EQ(g.observe(), first);
    }
    w.dispatcher->refuse_restore = false;

    ASSERT_EQ(w.sys->load_state(1), snapshot_error::none) << logs.text();
    EXPECT_FALSE(g.done());
    EXPECT_NE(g.observe(), first);
    ASSERT_TRUE(g.run_to_end()) << logs.text();
    EXPECT_EQ(g.observe(), first);
}

TEST(saved_states, saves_and_loads_from_another_thread_while_the_os_thread_loops) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    state_world w(true);
    ASSERT_TRUE(w.ready) << logs.text();
    guest_run g(w);
    ASSERT_TRUE(g.start()) << logs.text();
    std::atomic<bool> stop{false};
    std::thread os_thread([&] {
        while (!stop) {
            w.sys->loop();
        }
    });
    std::vector<snapshot_error> results;
    for (int i = 0; i < 4; ++i) {
        results.push_back(w.sys->save_state());
    }
    results.push_back(w.sys->load_state(2));
    results.push_back(w.sys->save_state());
    stop = true;
    os_thread.join();
    EXPECT_EQ(results, std::vector<snapshot_error>(6, snapshot_error::none)) << logs.text();
    EXPECT_EQ(w.ids(), (std::vector<u64>{2, 5}));
    EXPECT_FALSE(w.sys->is_paused());
}

TEST(saved_states, a_driver_change_abandons_the_graphics_copies_and_a_reset_frees_them) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    bitmap_driver first, second;
    state_world w;
    ASSERT_TRUE(w.ready) << logs.text();
    w.sys->set_graphics_driver(&first);
    ASSERT_EQ(w.sys->save_state(), snapshot_error::none);
    ASSERT_EQ(w.sys->save_state(), snapshot_error::none);
    w.sys->set_graphics_driver(&first);
    EXPECT_EQ(w.ids(), (std::vector<u64>{1, 2}));
    EXPECT_EQ(w.log.count("graphics_copy_abandoned") + w.log.count("graphics_copy_freed"), 0);

    w.sys->set_graphics_driver(&second);
    EXPECT_TRUE(w.ids().empty());
    EXPECT_EQ(w.log.count("graphics_copy_abandoned"), 2);
    EXPECT_EQ(w.log.count("graphics_copy_freed"), 0);

    ASSERT_EQ(w.sys->save_state(), snapshot_error::none);
    ASSERT_TRUE(w.sys->reset());
    EXPECT_TRUE(w.ids().empty());
    EXPECT_EQ(w.log.count("graphics_copy_freed"), 1);
    // Ids go on after a reset.
    ASSERT_EQ(w.sys->save_state(), snapshot_error::none);
    EXPECT_EQ(w.ids(), (std::vector<u64>{4}));
}

namespace {

// The numpy reference thumbnail of a bitmap; skipped is set when python3 or
// numpy is missing.
std::vector<u8> reference_thumbnail(const std::vector<u8> &pixels, int width, int height, bool &skipped) {
    const auto dir = std::filesystem::temp_directory_path() / ("tavrin_thumb_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "in.raw", std::ios::binary)
        .write(reinterpret_cast<const char *>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    const std::string cmd = "/usr/bin/python3 " + std::string(TAVRIN_TEST_DATA_DIR) + "/thumbnail_reference.py " +
                            (dir / "in.raw").string() + " " + std::to_string(width) + " " +
                            std::to_string(height) + " " + (dir / "out.raw").string();
    const int status = std::system(cmd.c_str());
    // 77: numpy is missing, 127: python3 is; anything else that went wrong fails the comparison.
    skipped = WIFEXITED(status) && (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127);
    std::vector<u8> out;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::ifstream in(dir / "out.raw", std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(dir);
    return out;
}

} // namespace

TEST(saved_states, thumbnails_equal_a_numpy_box_average_of_the_screen_bitmap) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    bitmap_driver driver;
    state_world w;
    ASSERT_TRUE(w.ready) << logs.text();
    w.sys->set_graphics_driver(&driver);

    struct thumbnail_case {
        const char *what;
        vec2 mode;
        float scale;
        int width, height; // the thumbnail's
    };
    const thumbnail_case cases[] = {
        {"640 x 360 in blocks of 2", vec2(640, 360), 1.0f, 320, 180},
        {"176 x 208 at full size", vec2(176, 208), 1.0f, 176, 208},
        {"1000 x 10 in blocks of 4", vec2(1000, 10), 1.0f, 250, 2},
        {"320 x 180 at display scale 2", vec2(320, 180), 2.0f, 320, 180},
        {"120 x 90 at display scale 2.5", vec2(120, 90), 2.5f, 300, 225},
    };
    u32 seed = 1;
    // Only the pixels need numpy: the sizes and the saves are checked without.
    bool numpy_missing = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int width = static_cast<int>(c.mode.x * c.scale), height = static_cast<int>(c.mode.y * c.scale);
        driver.fill(width, height, seed++);
        w.screen_facts.mode_size = c.mode;
        w.screen_facts.display_scale = c.scale;
        w.screen_facts.bitmap = screen_bitmap;
        ASSERT_EQ(w.sys->save_state(), snapshot_error::none) << logs.text();
        const auto info = w.sys->list_states().back();
        ASSERT_TRUE(info.thumbnail);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        bool skipped = false;
        const auto want = reference_thumbnail(driver.pixels, width, height, skipped);
        if (skipped) {
            numpy_missing = true;
            continue;
        }
        ASSERT_EQ(want.size(), static_cast<std::size_t>(c.width) * c.height * 4);
        EXPECT_TRUE(*info.thumbnail == want);
    }

    // No thumbnail, and the state saved still, for a screen without a bitmap
    // or one too narrow for its blocks.
    const std::pair<vec2, u64> without[] = {{vec2(176, 208), 0}, {vec2(1000, 1), screen_bitmap}};
    for (const auto &[mode, bitmap] : without) {
        driver.fill(mode.x, mode.y, seed++);
        w.screen_facts.mode_size = mode;
        w.screen_facts.display_scale = 1.0f;
        w.screen_facts.bitmap = bitmap;
        ASSERT_EQ(w.sys->save_state(), snapshot_error::none);
        const auto info = w.sys->list_states().back();
        EXPECT_FALSE(info.thumbnail);
        EXPECT_EQ(info.width, 0);
        EXPECT_EQ(info.height, 0);
    }
    if (numpy_missing) {
        GTEST_SKIP() << "python3-numpy not installed: the thumbnails' pixels were not compared";
    }
}
