// The core's built-in patch libraries (src/patch) as the build made them:
// their maps read back route by route, and on the test kit's epoc94 and
// epoc80 devices, whose ROMs carry stand-ins of the phone's libraries, the
// patch lands on them and a phone program's calls reach the dispatch rows and
// the core's servers: audio streams through the test audio driver's own
// thread, a video clip into windows of a screen composed on a headless GL
// driver, cameras of the test cameras' threads, a direct screen bitmap into a
// screen whose redraws run on the timing thread. The programs run on the
// system loop.
#include "recording_graphics.h"
#include "system_world.h"

#include <dispatch/dispatcher.h>

#include <common/buffer.h>
#include <common/cvt.h>
#include <common/ini.h>
#include <common/path.h>
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/libmanager.h>
#include <kernel/process.h>
#include <ldd/neighbours.h>
#include <loader/e32img.h>
#include <graphics/backend/ogl/graphics_ogl.h>
#include <services/init.h>
#include <services/window/screen.h>
#include <services/window/window.h>
#include <support/log_capture.h>
#include <support/ogl_driver_harness.h>
#include <support/rle_clip.h>
#include <support/test_audio.h>
#include <support/test_camera.h>
#include <support/test_vibrator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::dispatch::test {
namespace {

namespace fs = std::filesystem;

// What each built map must hold: the patch library's base name, the route
// count of each section (no other section), and the export count of the
// phone's library it patches (the EABI list). Export n of the target leads
// to export n + offset of the library, which is <source>_general.dll unless
// named.
struct map_expectation {
    const char *source;
    std::map<std::string, std::size_t> sections;
    u32 target_exports;
    u32 offset = 0;
    const char *dll = nullptr;

    std::string library() const { return dll ? dll : std::string(source) + "_general.dll"; }
};

// Every version from 8.1b on takes ecam.dll's 25 exports, every one from
// 9.3 on mediaclientvideo.dll's 165.
std::map<std::string, std::size_t> each_of(std::initializer_list<const char *> sections, std::size_t routes) {
    std::map<std::string, std::size_t> out;
    for (const char *s : sections) {
        out[s] = routes;
    }
    return out;
}

const std::map<std::string, map_expectation> built_maps = {
    {"mediaclientaudiostream.dll.map",
     {"mediaclientaudiostream",
      {{"epoc93fp1", 15}, {"epoc93fp2", 15}, {"epoc94", 15}, {"epoc95", 15}, {"epoc100", 15}},
      21}},
    {"mediaclientaudioinputstream.dll.map",
     {"mediaclientaudiostream", {{"epoc93fp1", 24}, {"epoc93fp2", 24}, {"epoc94", 24}, {"epoc95", 24}}, 28, 21}},
    {"ecam.dll.map",
     {"ecam", each_of({"epoc81b", "epoc91", "epoc93fp1", "epoc93fp2", "epoc94", "epoc95", "epoc100"}, 25), 25}},
    {"mediaclientvideo.dll.map",
     {"mediaclientvideo", each_of({"epoc93fp1", "epoc93fp2", "epoc94", "epoc95", "epoc100"}, 165), 165, 0,
      "mediaclientvideo_v100.dll"}},
    {"mediaclientaudio.dll.map",
     {"mediaclientaudio",
      {{"epoc93fp1", 97}, {"epoc93fp2", 106}, {"epoc94", 106}, {"epoc95", 106}, {"epoc100", 106}},
      165}},
    {"audiooutputrouting.dll.map", {"audiooutputrouting", {{"shared", 10}}, 10}},
    {"scdv.dll.map",
     {"scdv", {{"epoc91", 3}, {"epoc93fp1", 5}, {"epoc93fp2", 5}, {"epoc94", 5}, {"epoc95", 5}, {"epoc100", 5}}, 45}},
    {"vibractrl.dll.map",
     {"vibractrl", each_of({"epoc6", "epoc7", "epoc80", "epoc81a"}, 7), 7, 0, "vibractrl_v81a.dll"}},
};

std::vector<std::string> files_of(const std::string &suffix) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(TAVRIN_PATCH_DIR)) {
        const std::string name = e.path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out.push_back(name);
        }
    }
    return out;
}

u32 export_count(const std::string &dll) {
    common::ro_std_file_stream in(host_path(std::string(TAVRIN_PATCH_DIR) + "/" + dll));
    const auto image = loader::parse_e32img(&in, true);
    return image ? static_cast<u32>(image->exports.size()) : 0;
}

TEST(builtin_patch_maps, every_section_routes_distinct_exports_of_the_target_to_exports_of_its_library) {
    const std::vector<std::string> maps = files_of(".map");
    ASSERT_FALSE(maps.empty()) << "no maps in " << TAVRIN_PATCH_DIR;
    for (const std::string &name : maps) {
        SCOPED_TRACE(name);
        const auto expected = built_maps.find(name);
        ASSERT_NE(expected, built_maps.end()) << "a map this test does not know";
        common::ini_file ini;
        ASSERT_NE(ini.load(host_path(std::string(TAVRIN_PATCH_DIR) + "/" + name)), -1);
        // Without "source" the library is named after the target.
        std::vector<std::string> source(1);
        if (ini.get("source", source) < 1) {
            source[0] = name.substr(0, name.find('.'));
        }
        EXPECT_EQ(source[0], expected->second.source);
        const u32 patch_exports = export_count(expected->second.library());
        ASSERT_GT(patch_exports, 0u) << "its patch library is not built";

        std::map<std::string, std::size_t> counts;
        for (const auto &child : ini.children()) {
            auto *section = child->get_as<common::ini_section>();
            // The requirements are no routes.
            if (!section || std::string(section->name()) == "requirements") {
                continue;
            }
            std::set<u32> targets;
            for (const auto &line : section->children()) {
                auto *pair = line->get_as<common::ini_pair>();
                ASSERT_NE(pair, nullptr);
                ASSERT_EQ(pair->get_value_count(), 1u);
                const u32 patch = pair->key_as<u32>();
                const u32 target = pair->values()[0]->get_as<common::ini_value>()->get_as_native<u32>();
                EXPECT_GE(patch, 1u);
                EXPECT_LE(patch, patch_exports) << section->name();
                EXPECT_GE(target, 1u);
                EXPECT_LE(target, expected->second.target_exports) << section->name();
                EXPECT_EQ(patch, target + expected->second.offset) << section->name();
                EXPECT_TRUE(targets.insert(target).second) << section->name() << " routes " << target << " twice";
            }
            counts[section->name()] = targets.size();
        }
        EXPECT_EQ(counts, expected->second.sections);
    }
}

// A system on a kit device (epoc94 unless named) with the real dispatcher,
// the test audio driver and the built patch folder where the front end
// unpacks it. Given a GL driver (which outlives it), it has every server and
// a screen that the window server composes on that driver; with `servers`,
// every server and the core's HAL and device drivers, without a GL driver.
struct patch_world {
    drivers::test::test_audio_driver audio{44100};
    system_test::world w;
    window_server *ws = nullptr;
    bool ready = false;
    // Where the device keeps its programs.
    std::string bin;

    explicit patch_world(drivers::test::ogl_driver_harness *gl = nullptr, const char *preset = "epoc94",
                         bool servers = false)
        : w(system_test::world_options{{preset}, true, false}),
          bin(std::string(preset) == "epoc80" ? "C:\\system\\programs\\" : "C:\\sys\\bin\\") {
        const fs::path folder = fs::path(w.dir.path()) / "patch";
        fs::create_directories(folder);
        for (const char *suffix : {".map", ".dll"}) {
            for (const std::string &name : files_of(suffix)) {
                fs::copy_file(fs::path(TAVRIN_PATCH_DIR) / name, folder / name);
            }
        }
        set_runtime_resource_root(host_path(w.dir.path()));
        w.neighbours.make_dispatcher = [](kernel_system *k, ntimer *t) { return make_dispatcher(k, t); };
        if (gl) {
            // The driver's built-in 2D programs load their shaders from the
            // resource root.
            fs::copy(gl->resource_root() / "resources", fs::path(w.dir.path()) / "resources",
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
        if (gl || servers) {
            w.neighbours.init_services = [](tavrin::system *s) { service::init_services(s); };
            w.neighbours.screen_size = [](service::server *server, int n) {
                return window_server_screen_size(server, n);
            };
        }
        if (servers) {
            ldd::add_to_neighbours(w.neighbours);
        }
        w.sys->startup();
        ready = w.sys->set_device(0);
        if (!ready) {
            return;
        }
        w.sys->mount_device_drives();
        w.mount_rom_drive();
        w.sys->set_audio_driver(&audio);
        w.sys->initialize_user_parties();
        if (gl) {
            w.sys->set_graphics_driver(gl->driver());
            ws = dynamic_cast<window_server *>(w.sys->get_window_server());
            ready = ws != nullptr;
            if (ws) {
                // As the front end has it before the first frame.
                ws->do_base_init_from_host_thread();
            }
        }
    }

    ~patch_world() {
        audio.stop_pulling();
        w.sys.reset();
    }

    // What a kit program left: whether it ended and with what, and what the
    // test driver's outputs played meanwhile.
    struct program_run {
        bool ended = false;
        s32 reason = -1;
        std::string category;
        std::vector<s16> heard;
    };

    // Runs <name>.exe of the kit's program folder to its end (30 seconds at most)
    // on the system loop, feeding the test driver's input from its source
    // and taking what its outputs play (the driver's own thread pulls them);
    // `step` runs between loop steps.
    program_run run(const std::string &name, const std::function<void()> &step = {}) {
        program_run r;
        const std::size_t id = w.kern()->register_process_exit_callback([&](kernel::process *pr) {
            if (pr->name().find(name) != std::string::npos) {
                r.ended = true;
                r.reason = pr->exit_reason;
                r.category = common::ucs2_to_utf8(pr->exit_category);
            }
        });
        const auto take = [&] {
            const std::vector<s16> more = audio.take_all_heard();
            r.heard.insert(r.heard.end(), more.begin(), more.end());
        };
        if (w.sys->load(common::utf8_to_ucs2(bin + name + ".exe"), u"")) {
            audio.start_pulling(64, 512, 2000);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!r.ended && std::chrono::steady_clock::now() < give_up) {
                if (step) {
                    step();
                }
                // Streams go only inside a loop step, on this thread.
                take();
                w.sys->loop();
                audio.push_input(160);
            }
            audio.stop_pulling();
            take();
        }
        w.kern()->unregister_process_exit_callback(id);
        return r;
    }

    // The host file behind a path of the device's C: drive.
    std::string host_file(const std::u16string &guest) {
        const std::optional<host_path> p = w.sys->get_io_system()->get_raw_path(guest_path(guest));
        return p ? p->string() : std::string();
    }

    kernel::codeseg *segment(const std::string &name) {
        for (const auto &obj : w.kern()->list(kernel::object_type::codeseg)) {
            auto *cs = static_cast<kernel::codeseg *>(obj.get());
            if (cs->name() == name) {
                return cs;
            }
        }
        return nullptr;
    }
};

TEST(builtin_patches, the_kit_device_takes_every_map_with_its_library_and_the_rom_stand_ins_lead_into_it) {
    REQUIRE_GUEST_PROGRAMS();
    tavrin::test::log_capture logs;
    patch_world p;
    ASSERT_TRUE(p.ready) << logs.text();
    EXPECT_FALSE(logs.contains("Can't find suitable patch DLL")) << logs.text();
    const std::vector<std::string> lines = logs.lines();
    for (const auto &entry : built_maps) {
        // Named: clang 14 cannot capture a structured binding.
        const std::string &map = entry.first;
        const map_expectation &expected = entry.second;
        if (!expected.sections.count("epoc94") && !expected.sections.count("shared")) {
            continue;
        }
        SCOPED_TRACE(map);
        const std::string dll = expected.library();
        // A library for the running version, else the general one.
        const std::string chose = expected.dll ? "Using dll " : "Using general DLL ";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(chose) != std::string::npos && l.find(dll) != std::string::npos &&
                   l.find(map) != std::string::npos;
        })) << logs.text();

        kernel::codeseg *patch = p.segment(dll);
        ASSERT_NE(patch, nullptr) << logs.text();
        const std::string target = map.substr(0, map.size() - 4);
        kernel::codeseg *cs = p.segment(target);
        ASSERT_NE(cs, nullptr) << "the stand-in was not loaded";
        EXPECT_TRUE(cs->is_code_fixed()) << "the stand-in runs in place, as the phone's ROM library does";
        EXPECT_TRUE(cs->is_patched());
        common::ini_file ini;
        ASSERT_NE(ini.load(host_path(std::string(TAVRIN_PATCH_DIR) + "/" + map)), -1);
        auto *section = ini.find(expected.sections.count("epoc94") ? "epoc94" : "shared")->get_as<common::ini_section>();
        ASSERT_NE(section, nullptr);
        for (const auto &line : section->children()) {
            auto *pair = line->get_as<common::ini_pair>();
            const u32 from = pair->key_as<u32>();
            const u32 ordinal = pair->values()[0]->get_as<common::ini_value>()->get_as_native<u32>();
            EXPECT_EQ(cs->lookup(nullptr, ordinal), patch->lookup(nullptr, from)) << ordinal;
        }
    }
}

// A kit program that ended with 0: each of them ends otherwise when a
// callback came on another thread, or its process was ended.
testing::AssertionResult ended_with_zero(const patch_world::program_run &run) {
    if (!run.ended) {
        return testing::AssertionFailure() << "the program did not end";
    }
    if (run.reason != 0) {
        return testing::AssertionFailure() << "the program ended with " << run.category << " " << run.reason;
    }
    return testing::AssertionSuccess();
}

// The lines a kit program printed, in order, that start with one of the heads.
std::vector<std::string> steps_of(const tavrin::test::log_capture &logs, std::initializer_list<const char *> heads) {
    std::vector<std::string> steps;
    for (const std::string &m : logs.messages("trace")) {
        for (const char *head : heads) {
            if (m.rfind(head, 0) == 0) {
                steps.push_back(m);
            }
        }
    }
    return steps;
}

// FNV-1a over bytes, as the kit program hashes what it recorded.
u32 fnv1a(const std::vector<s16> &samples) {
    u32 hash = 2166136261u;
    for (const s16 s : samples) {
        for (const u8 b : {static_cast<u8>(s & 0xFF), static_cast<u8>((s >> 8) & 0xFF)}) {
            hash = (hash ^ b) * 16777619u;
        }
    }
    return hash;
}

// The kit's sample pattern: never 0, so it stands out of the silence.
s16 kit_sample(int i) { return static_cast<s16>(1000 + (i * 7919) % 20000); }

// The test driver's input: 500 Hz at 8,000 Hz mono, from the given phase.
std::vector<s16> input_sine(std::size_t count, double phase) {
    std::vector<s16> sine(count);
    for (std::size_t i = 0; i < count; ++i) {
        sine[i] = static_cast<s16>(8000.0 * std::sin(2.0 * M_PI * 500.0 * static_cast<double>(i) / 8000.0 + phase));
    }
    return sine;
}

// The samples that are not 0: what a stream played without the silence it
// plays before, between and after its sound.
std::vector<s16> sounding(const std::vector<s16> &heard) {
    std::vector<s16> out;
    std::copy_if(heard.begin(), heard.end(), std::back_inserter(out), [](s16 s) { return s != 0; });
    return out;
}

// The kit's stream program plays six blocks to their end (one larger than
// the library hands the core's stream at once), then writes three and stops
// at once; then it records two buffers from the test driver's sine and
// stops while a third is with the core, and reads a fourth. Every callback
// comes in the phone's order on the program's own thread, the driver hears
// the six blocks sample for sample, the program recorded the sine's first
// samples, and after the stop the recording went into the fourth buffer,
// none of it into the third.
TEST(builtin_patches, a_phone_program_streams_and_records_through_the_patched_libraries) {
    REQUIRE_GUEST_PROGRAMS();
    tavrin::test::log_capture logs;
    patch_world p;
    ASSERT_TRUE(p.ready) << logs.text();
    const std::vector<s16> sine = input_sine(16000, 0.0);
    p.audio.set_input_source(sine);

    const patch_world::program_run run = p.run("stream_calls");
    ASSERT_TRUE(ended_with_zero(run)) << logs.text();

    std::vector<std::string> steps = steps_of(logs, {"open ", "copied ", "done ", "recorded ", "untouched "});
    // The buffer read after the stop holds 800 samples of the input in a row.
    const std::string after_stop = "recorded 01: ";
    const auto last = std::find_if(steps.begin(), steps.end(),
                                   [&](const std::string &step) { return step.rfind(after_stop, 0) == 0; });
    ASSERT_NE(last, steps.end()) << logs.text();
    bool in_a_row = false;
    for (std::size_t at = 0; at + 800 <= sine.size() && !in_a_row; ++at) {
        const std::vector<s16> window(sine.begin() + static_cast<std::ptrdiff_t>(at),
                                      sine.begin() + static_cast<std::ptrdiff_t>(at + 800));
        in_a_row = *last == after_stop + std::to_string(static_cast<s32>(fnv1a(window)));
    }
    EXPECT_TRUE(in_a_row) << "the buffer read after the stop is not the recording";
    *last = after_stop + "(the input)";
    const std::vector<s16> recorded(sine.begin(), sine.begin() + 1600);
    const std::vector<std::string> expected = {
        "open 00: 0", "copied 00: 0", "copied 01: 0", "copied 02: 0", "copied 03: 0", "copied 04: 0",
        "copied 05: 0", "done 00: -10", "copied 06: -39", "copied 07: -39", "copied 08: -39", "done 01: -3",
        "open 00: 0", "copied 00: 0", "copied 01: 0",
        "recorded 00: " + std::to_string(static_cast<s32>(fnv1a(recorded))), "copied 02: -39", "done 00: -3",
        "copied 03: 0", after_stop + "(the input)", "untouched 02: 1", "done 01: -3"};
    EXPECT_EQ(steps, expected) << logs.text();

    // The six blocks, sample for sample, then at most the start of the
    // stopped ones. The kit's samples are never 0: the silence the stream
    // plays before, between and after them (the test driver pulls far
    // faster than real time, and a loaded machine may leave it short) is
    // left out.
    const std::vector<s16> sounded = sounding(run.heard);
    // Five blocks of 1,600 samples and one of 20,000, which goes in pieces.
    const std::size_t played = 5 * 1600 + 20000;
    ASSERT_GE(sounded.size(), played) << "the driver heard " << sounded.size() << " samples";
    ASSERT_LE(sounded.size(), played + 3 * 1600);
    std::vector<s16> want(sounded.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        want[i] = kit_sample(static_cast<int>(i));
    }
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + played, sounded.begin()))
        << "the blocks were not heard in order";
    EXPECT_TRUE(std::equal(want.begin() + played, want.end(), sounded.begin() + played))
        << "after the played blocks only the start of the stopped ones may come";
}

// The kit's leaving program: each callback of an output stream (the open,
// both buffers copied, the end of the play), of a tone utility (the
// preparation, the end of the play) and of a camera (the reserve, to each
// kind of observer) leaves with a code of its own after it has reported
// itself. As from the phone's library, whose active objects' RunL call the
// observers, each leave reaches the program's own scheduler's Error through
// the library's RunError, and the library goes on to its next callback: no
// frame of the patch library lies between a callback and the scheduler for
// the leave to cross.
TEST(builtin_patches, an_observer_that_leaves_reaches_the_programs_scheduler_and_the_library_goes_on) {
    REQUIRE_GUEST_PROGRAMS();
    tavrin::test::log_capture logs;
    patch_world p;
    ASSERT_TRUE(p.ready) << logs.text();
    const patch_world::program_run run = p.run("leave_calls");
    ASSERT_TRUE(ended_with_zero(run)) << logs.text();
    const std::vector<std::string> expected = {"open 00: 0", "error 00: -21", "copied 00: 0", "error 01: -2",
        "copied 01: 0", "error 02: -2", "done 00: -10", "error 03: -22", "prepared 00: 0", "error 04: -23",
        "played 00: 0", "error 05: -24", "reserve 00: -2", "error 06: -25", "reserve 01: -2", "error 07: -26"};
    EXPECT_EQ(steps_of(logs, {"open ", "copied ", "done ", "prepared ", "played ", "reserve ", "error "}), expected)
        << logs.text();
}

// Under a scheduler of the plain class, whose Error is CActiveScheduler's own,
// an observer's leave panics the program's thread as on the phone.
TEST(builtin_patches, an_observer_that_leaves_under_the_plain_scheduler_panics_as_the_phones_does) {
    REQUIRE_GUEST_PROGRAMS();
    tavrin::test::log_capture logs;
    patch_world p;
    ASSERT_TRUE(p.ready) << logs.text();
    const patch_world::program_run run = p.run("leave_unhandled");
    ASSERT_TRUE(run.ended) << logs.text();
    EXPECT_EQ(run.category, "E32USER-CBase") << logs.text();
    EXPECT_EQ(run.reason, 47);
    EXPECT_EQ(steps_of(logs, {"open "}), std::vector<std::string>{"open 00: 0"}) << logs.text();
}

// The kit's video program plays an RLE clip of 64 x 48 pictures of one
// colour twice: through CVideoPlayerUtility into its window just off the
// screen's origin, then through CVideoPlayerUtility2 into a second window
// lower down, each time into the rectangle it gives (in the screen's
// coordinates, then in the window's). The screen the window server composes shows the
// colour filling each rectangle and not beside it; the callbacks come in
// the API's order, on the program's thread.
TEST(builtin_patches, a_phone_program_plays_a_clip_into_its_windows_through_the_patched_video_library) {
    REQUIRE_GUEST_PROGRAMS();
    // The driver outlives the world, whose timing thread composes on it.
    drivers::test::ogl_driver_harness gl;
    TAVRIN_REQUIRE_GL(gl.gl());
    ASSERT_TRUE(gl.ready());
    tavrin::test::log_capture logs;
    patch_world p(&gl);
    ASSERT_TRUE(p.ready) << logs.text();
    drivers::test::rle_clip clip;
    clip.size = vec2(64, 48);
    clip.pictures = 15;
    const fs::path data = fs::path(p.w.dir.path()) / "drives" / "c" / "Data";
    fs::create_directories(data);
    ASSERT_TRUE(drivers::test::write_rle_avi((data / "clip.avi").string(), clip));
    const std::array<u8, 3> colour = clip.palette[clip.colour];

    // Each rectangle on the screen (in windows at (8, 10) and (100, 110),
    // with room around it), and whether the picture filled it.
    struct placement {
        rect picture;
        bool seen = false;
    } placements[] = {{rect(vec2(16, 12), vec2(64, 48))}, {rect(vec2(105, 116), vec2(56, 40))}};
    epoc::screen &scr = *p.ws->get_screens();
    std::vector<u8> pixels;
    auto look = [&] {
        u64 texture = 0;
        vec2 size;
        float scale = 1.0f;
        {
            const std::lock_guard guard(scr.screen_mutex);
            texture = scr.screen_texture;
            size = scr.bitmap_size();
            scale = scr.display_scale_factor;
        }
        pixels.resize(static_cast<std::size_t>(size.x) * size.y * 4);
        if (!texture || !drivers::read_bitmap(gl.driver(), texture, vec2(0, 0), size, 32, pixels.data())) {
            return;
        }
        auto shows = [&](s32 x, s32 y) {
            const s32 sx = static_cast<s32>(x * scale), sy = static_cast<s32>(y * scale);
            if (sx < 0 || sy < 0 || sx >= size.x || sy >= size.y) {
                return false;
            }
            const u8 *at = &pixels[(static_cast<std::size_t>(sy) * size.x + sx) * 4];
            for (int c = 0; c < 3; ++c) {
                if (std::abs(static_cast<int>(at[c]) - colour[static_cast<std::size_t>(c)]) > 4) {
                    return false;
                }
            }
            return true;
        };
        for (placement &pl : placements) {
            const rect &r = pl.picture;
            const s32 right = r.top.x + r.size.x - 1, bottom = r.top.y + r.size.y - 1;
            const bool inside = shows(r.top.x + 1, r.top.y + 1) && shows(right - 1, bottom - 1) &&
                                shows(r.top.x + r.size.x / 2, r.top.y + r.size.y / 2);
            // Within the window, two pixels off the rectangle's edges.
            const bool beside = shows(r.top.x - 2, r.top.y + 5) || shows(right + 2, bottom - 5) ||
                                shows(r.top.x + 5, bottom + 2);
            pl.seen = pl.seen || (inside && !beside);
        }
    };
    auto next_look = std::chrono::steady_clock::now();
    const patch_world::program_run run = p.run("video_play", [&] {
        if (std::chrono::steady_clock::now() >= next_look) {
            look();
            next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        }
    });
    ASSERT_TRUE(ended_with_zero(run)) << "a callback came on another thread (1) or an unexpected one came (2)\n"
                                      << logs.text();
    const std::vector<std::string> expected = {"open 00: 0", "prepare 00: 0", "width 00: 64", "height 00: 48",
                                               "done 00: 0", "open 01: 0", "prepare 01: 0", "width 01: 64",
                                               "height 01: 48", "done 01: 0"};
    EXPECT_EQ(steps_of(logs, {"open ", "prepare ", "width ", "height ", "done "}), expected) << logs.text();
    // 15 pictures at 25 a second.
    for (const std::string &d : steps_of(logs, {"duration "})) {
        EXPECT_NEAR(std::stod(d.substr(d.find(": ") + 2)), 600.0, 45.0) << d;
    }
    EXPECT_TRUE(placements[0].seen) << "CVideoPlayerUtility's picture did not reach its rectangle";
    EXPECT_TRUE(placements[1].seen) << "CVideoPlayerUtility2's picture did not reach its rectangle";
}

// FNV-1a over bytes, as the kit programs hash what they received.
s32 fnv1a(const std::vector<u8> &bytes) {
    u32 hash = 2166136261u;
    for (const u8 b : bytes) {
        hash = (hash ^ b) * 16777619u;
    }
    return static_cast<s32>(hash);
}

// Without a camera (the host's null collection) both kinds of camera object
// are made, and the reserve of each answers what the camera rows give for a
// camera they could not make.
TEST(builtin_patches, a_camera_reserve_answers_the_no_camera_result_of_the_camera_rows) {
    REQUIRE_GUEST_PROGRAMS();
    tavrin::test::log_capture logs;
    patch_world p;
    ASSERT_TRUE(p.ready) << logs.text();
    const patch_world::program_run run = p.run("camera_calls");
    ASSERT_TRUE(ended_with_zero(run)) << logs.text();
    const std::vector<std::string> expected = {"cameras 00: 0", "reserve 00: -2", "reserve 01: -2"};
    EXPECT_EQ(steps_of(logs, {"cameras ", "reserve ", "power "}), expected) << logs.text();
}

// The kit's clip program plays C:\\clip.wav (the kit's samples, 500 ms at
// 8,000 Hz mono) from a file, after a file that is not there, and then a
// 250 ms clip of its own from its memory, each to its completion callback;
// between them a CAudioOutput of the player reads back the output it was
// set to. The driver hears both clips sample for sample, in that order.
TEST(builtin_patches, a_phone_program_plays_clips_from_a_file_and_from_memory_to_their_end) {
    REQUIRE_GUEST_PROGRAMS();
    tavrin::test::log_capture logs;
    patch_world p;
    ASSERT_TRUE(p.ready) << logs.text();
    drivers::test::wav_data clip{8000, 1, {}};
    for (int i = 0; i < 4000; ++i) {
        clip.samples.push_back(kit_sample(i));
    }
    const std::string clip_file = p.host_file(u"C:\\clip.wav");
    ASSERT_FALSE(clip_file.empty());
    ASSERT_TRUE(drivers::test::write_wav(clip_file, clip));

    const patch_world::program_run run = p.run("clip_play");
    ASSERT_TRUE(ended_with_zero(run)) << logs.text();
    const std::vector<std::string> expected = {"init 00: -1", "init 01: 0", "duration 01: 500", "output 01: 4",
        "volume 01: 0", "played 01: 0", "init 02: 0", "duration 02: 250", "played 02: 0"};
    EXPECT_EQ(steps_of(logs, {"init ", "duration ", "output ", "volume ", "played "}), expected) << logs.text();

    // The program's clip: 1 kHz, eight samples a period, none of them 0.
    static constexpr s16 period[8] = {3000, 7000, 9000, 7000, -3000, -7000, -9000, -7000};
    std::vector<s16> want = clip.samples;
    for (int i = 0; i < 2000; ++i) {
        want.push_back(period[i % 8]);
    }
    EXPECT_EQ(sounding(run.heard), want) << "the driver heard " << sounding(run.heard).size() << " samples";
}

// The kit's tone program plays before preparing (KErrNotReady), prepares a
// string with a character that is no key (KErrCorrupt), then plays
// "123A*#" to its end, its start reported to the observer it registered.
// What the driver heard decodes as those keys.
TEST(builtin_patches, a_phone_program_plays_a_dtmf_string_through_the_patched_tone_utility) {
    REQUIRE_GUEST_PROGRAMS();
    tavrin::test::log_capture logs;
    patch_world p;
    ASSERT_TRUE(p.ready) << logs.text();
    const patch_world::program_run run = p.run("tone_dtmf");
    ASSERT_TRUE(ended_with_zero(run)) << logs.text();
    const std::vector<std::string> expected = {
        "played 00: -18", "prepared 00: -20", "prepared 01: 0", "started 00: 0", "played 01: 0"};
    EXPECT_EQ(steps_of(logs, {"played ", "prepared ", "started "}), expected) << logs.text();
    // Six keys of 100 ms with 50 ms after each, mono at the driver's rate.
    const std::vector<s16> sounded = sounding(run.heard);
    EXPECT_GE(sounded.size(), 6u * 4400u) << "the driver heard " << sounded.size() << " samples";

    const std::optional<std::string> keys =
        drivers::test::dtmf_keys_by_multimon(run.heard, 44100, p.w.dir.path());
    if (!keys) {
        GTEST_SKIP() << "multimon-ng or sox is not installed: the DTMF decoder check is skipped";
    }
    EXPECT_EQ(*keys, "123A*#");
}

// The kit's recorder program opens C:\\rec.wav, which is not there yet,
// records the test driver's sine into it for at least 300 ms, stops, and
// plays it back. The file holds the sine from its first sample on, at the
// clip's 8,000 Hz mono, and the driver hears the playback sample for sample.
TEST(builtin_patches, a_phone_program_records_the_hosts_input_and_plays_it_back) {
    REQUIRE_GUEST_PROGRAMS();
    tavrin::test::log_capture logs;
    patch_world p;
    ASSERT_TRUE(p.ready) << logs.text();
    // Shifted so that no sample is 0.
    const std::vector<s16> sine = input_sine(80000, 0.3);
    p.audio.set_input_source(sine);

    const patch_world::program_run run = p.run("clip_record");
    ASSERT_TRUE(ended_with_zero(run)) << logs.text();
    const std::optional<drivers::test::wav_data> clip = drivers::test::read_wav(p.host_file(u"C:\\rec.wav"));
    ASSERT_TRUE(clip) << "no WAV file was recorded";
    EXPECT_EQ(clip->sample_rate, 8000u);
    EXPECT_EQ(clip->channels, 1u);
    ASSERT_GE(clip->samples.size(), 2400u) << "less than 300 ms";
    ASSERT_LE(clip->samples.size(), sine.size());
    EXPECT_TRUE(std::equal(clip->samples.begin(), clip->samples.end(), sine.begin()))
        << "the clip is not the input from its start";
    // The clip's format as the recorder reads it (a WAV clip takes nine
    // sample rates), its changes of state, its length when it plays.
    const std::vector<std::string> expected = {"state 01: 0", "rate 00: 8000", "rates 00: 9", "state 13: 0",
        "state 31: 0", "state 12: 0", "duration 00: " + std::to_string(clip->samples.size() / 8), "state 21: 0"};
    EXPECT_EQ(steps_of(logs, {"state ", "rate ", "rates ", "duration "}), expected) << logs.text();
    EXPECT_EQ(sounding(run.heard), clip->samples) << "the playback is not the clip";
}

// With a test camera: the program reserves and powers it through each
// observer kind, captures a JPEG image into an HBufC8 and takes a view
// finder frame in a camera buffer; the bytes are the camera's, and every
// reserve is released again.
TEST(builtin_patches, a_phone_program_reserves_captures_and_views_through_the_patched_camera_library) {
    REQUIRE_GUEST_PROGRAMS();
    drivers::test::test_camera_collection cameras(1);
    drivers::test::camera_control &camera = *cameras.cameras[0];
    camera.description.still_image_formats = 0x10;
    camera.still_sizes[0x10] = {vec2(64, 48)};
    camera.still.bytes.resize(300);
    for (std::size_t i = 0; i < camera.still.bytes.size(); ++i) {
        camera.still.bytes[i] = static_cast<u8>(i * 37 + 11);
    }
    camera.auto_frame.bytes.resize(8 * 6 * 4);
    for (std::size_t i = 0; i < camera.auto_frame.bytes.size(); ++i) {
        camera.auto_frame.bytes[i] = static_cast<u8>(255 - i * 3);
    }
    const drivers::test::installed_cameras installed(&cameras);
    tavrin::test::log_capture logs;
    patch_world p;
    ASSERT_TRUE(p.ready) << logs.text();
    const patch_world::program_run run = p.run("camera_calls");
    ASSERT_TRUE(ended_with_zero(run)) << "a callback came on another thread (1) or an unexpected one came (2)\n"
                                      << logs.text();
    const std::vector<std::string> expected = {
        "cameras 00: 1", "reserve 00: 0", "power 00: 0", "formats 00: 16", "image 00: 0", "bytes 00: 300",
        "hash 00: " + std::to_string(fnv1a(camera.still.bytes)), "reserve 01: 0", "power 01: 0", "frame 01: 0",
        "bytes 01: 192", "hash 01: " + std::to_string(fnv1a(camera.auto_frame.bytes))};
    EXPECT_EQ(steps_of(logs, {"cameras ", "reserve ", "power ", "formats ", "image ", "bytes ", "hash ", "frame "}),
              expected)
        << logs.text();
    camera.settle();
    EXPECT_EQ(camera.reserves.load(), 2);
    EXPECT_EQ(camera.releases.load(), 2);
    EXPECT_EQ(camera.images_taken.load(), 1);
    EXPECT_EQ(camera.feeds_started.load(), 1);
    EXPECT_GE(camera.feeds_stopped.load(), 1);
    EXPECT_FALSE(camera.feed_running());
}


// A game's direct screen bitmap through the patched scdv.dll: drawn into the
// screen's own buffer, then double-buffered into an area of which only the
// left half is shown; an update presents from inside the program's call, on
// the thread that runs it.
TEST(builtin_patches, a_direct_screen_bitmap_draws_into_the_screen_and_shows_what_each_update_names) {
    REQUIRE_GUEST_PROGRAMS();
    tavrin::test::log_capture logs;
    // Presents need a driver; this one keeps what it is given. It and the
    // count outlive the system.
    recording_graphics graphics;
    int presented_in_call = 0;
    patch_world p(nullptr, "epoc94", true);
    ASSERT_TRUE(p.ready) << logs.text();
    p.w.sys->set_graphics_driver(&graphics);
    auto *winserv = dynamic_cast<window_server *>(p.w.sys->get_window_server());
    ASSERT_NE(winserv, nullptr);
    const std::thread::id os_thread = std::this_thread::get_id();
    epoc::screen *scr = nullptr;
    kernel::chunk *buffer = nullptr;
    {
        // As the guest's calls reach the screens: under the kernel lock,
        // which the redraw tick takes too.
        const std::lock_guard<std::mutex> guard(p.w.kern()->kern_lock);
        scr = winserv->get_screen(0);
        ASSERT_NE(scr, nullptr);
        buffer = scr->screen_buffer_chunk;
        // Counted by this thread only; the redraw tick's own presents are not.
        scr->add_screen_redraw_callback(nullptr, [&presented_in_call, os_thread](void *, epoc::screen *, bool) {
            if (std::this_thread::get_id() == os_thread) {
                ++presented_in_call;
            }
        });
    }
    ASSERT_NE(buffer, nullptr);
    // A present draws into the screen's composed bitmap, which the window
    // server's redraw tick makes: the program starts once it is there.
    const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            const std::lock_guard<std::mutex> guard(scr->screen_mutex);
            if (scr->screen_texture) {
                break;
            }
        }
        ASSERT_LT(std::chrono::steady_clock::now(), ready_by) << "no redraw made the screen's bitmap";
        p.w.sys->loop();
    }

    ASSERT_TRUE(ended_with_zero(p.run("screen_direct"))) << logs.text();
    const std::vector<std::string> expected = {"mode16m 00: 11", "hwbitmap 00: -5", "create 00: 0", "begin 00: 0",
        "mode 00: 12", "width 00: 240", "height 00: 320", "pitch 00: 960", "end 00: 0", "create 01: 0",
        "begin 01: 0", "pitch 01: 640", "apart 01: 1", "end 01: 0", "early 02: -18", "create 02: -5"};
    EXPECT_EQ(steps_of(logs, {"mode16m ", "hwbitmap ", "create ", "begin ", "mode ", "width ", "height ", "pitch ",
                              "end ", "apart ", "early "}),
              expected)
        << logs.text();

    const u8 *pixels = static_cast<const u8 *>(buffer->host_base()) +
                       epoc::screen::screen_buffer_header_size;
    const auto pixel = [&](int x, int y) {
        u32 v = 0;
        std::memcpy(&v, pixels + y * 960 + x * 4, 4);
        return v;
    };
    struct probe {
        int x, y;
        u32 colour;
    };
    // The double-buffered area is (40, 60)-(200, 160); its right half, never
    // shown, leaves the first colour on the screen.
    for (const probe &at : {probe{0, 0, 0xFF102030u}, probe{239, 319, 0xFF102030u}, probe{40, 60, 0xFF405060u},
                            probe{119, 159, 0xFF405060u}, probe{120, 60, 0xFF102030u}, probe{39, 100, 0xFF102030u},
                            probe{100, 160, 0xFF102030u}}) {
        EXPECT_EQ(pixel(at.x, at.y), at.colour) << at.x << ", " << at.y;
    }
    // An update whose present meets the redraw tick remaking the screen's
    // bitmaps leaves it to the tick; the others present in the call.
    EXPECT_GE(presented_in_call, 1) << "no update presented before the program's call returned";
}

// goommonitor.dll as the bring-up puts it over the firmware's from 9.4 on:
// a phone program's session and plug-in calls answer as a monitor with
// plenty of memory, the asynchronous ones on the program's own thread.
TEST(builtin_patches, the_replaced_monitor_library_grants_every_request) {
    REQUIRE_GUEST_PROGRAMS();
    tavrin::test::log_capture logs;
    patch_world p;
    ASSERT_TRUE(p.ready) << logs.text();
    const fs::path rom_file = fs::path(p.w.dir.path()) / "drives/z/syn-94/sys/bin/goommonitor.dll";
    ASSERT_TRUE(fs::is_directory(rom_file.parent_path()));
    fs::copy_file(fs::path(TAVRIN_PATCH_DIR) / "goommonitor_general.dll", rom_file);

    ASSERT_TRUE(ended_with_zero(p.run("goom_client"))) << logs.text();
    const std::vector<std::string> expected = {"connect 00: 0", "connected 00: 1", "free 00: 0", "free 01: 0",
        "optional 00: 0", "available 00: 8192", "optional 01: 8192", "connect 01: 0", "starting 00: 0",
        "plugin 00: 1"};
    EXPECT_EQ(steps_of(logs, {"connect ", "connected ", "free ", "optional ", "available ", "starting ", "plugin "}),
              expected)
        << logs.text();
}

// A first-generation program of the old ABI vibrates through the patched
// vibractrl.dll: the core's hardware resource manager drives the host's
// vibrator, and the observer hears of each request.
TEST(builtin_patches, an_old_phone_program_vibrates_through_the_patched_vibration_control) {
    REQUIRE_GUEST_PROGRAMS();
    drivers::test::vibrator_recorder vibrations;
    tavrin::test::log_capture logs;
    patch_world p(nullptr, "epoc80", true);
    ASSERT_TRUE(p.ready) << logs.text();
    const std::vector<std::string> lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("Using dll ") != std::string::npos && l.find("vibractrl_v81a.dll") != std::string::npos &&
               l.find("vibractrl.dll.map") != std::string::npos;
    })) << logs.text();
    // A map of every version (audiooutputrouting's) has no library of the
    // first generation; vibractrl's must.
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("No ZUV1 patch DLL") != std::string::npos && l.find("vibractrl.dll.map") != std::string::npos;
    })) << logs.text();
    kernel::codeseg *target = p.segment("vibractrl.dll");
    ASSERT_NE(target, nullptr) << "the stand-in was not loaded";
    EXPECT_TRUE(target->is_patched());

    ASSERT_TRUE(ended_with_zero(p.run("vibra"))) << logs.text();
    using drivers::test::stopped;
    using drivers::test::vibrated;
    EXPECT_EQ(vibrations.take(), (std::vector<drivers::test::vibration_call>{vibrated(500, 0), vibrated(250, 60),
                                     stopped(), vibrated(300, 0), stopped()}))
        << logs.text();
}

} // namespace
} // namespace tavrin::dispatch::test
