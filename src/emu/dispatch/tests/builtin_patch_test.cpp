// The core's built-in patch libraries (src/patch) as the build made them:
// their maps read back route by route, and on the test kit's epoc94 device,
// whose ROM carries stand-ins of the phone's libraries, the patch lands on
// them and a phone program's calls reach the dispatch rows: audio streams
// through the test audio driver's own thread, a video clip into windows of
// a screen composed on a headless GL driver, cameras of the test cameras'
// threads. The programs run on the system loop.
#include "system_world.h"

#include <dispatch/dispatcher.h>

#include <common/buffer.h>
#include <common/cvt.h>
#include <common/ini.h>
#include <common/path.h>
#include <kernel/codeseg.h>
#include <kernel/libmanager.h>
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

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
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
            if (!section) {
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

// A system on the kit's epoc94 device with the real dispatcher, the test
// audio driver and the built patch folder where the front end unpacks it.
// Given a GL driver (which outlives it), it has every server and a screen
// that the window server composes on that driver.
struct patch_world {
    drivers::test::test_audio_driver audio{44100};
    system_test::world w{system_test::world_options{{"epoc94"}, true, false}};
    window_server *ws = nullptr;
    bool ready = false;

    explicit patch_world(drivers::test::ogl_driver_harness *gl = nullptr) {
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
            w.neighbours.init_services = [](tavrin::system *s) { service::init_services(s); };
            w.neighbours.screen_size = [](service::server *server, int n) {
                return window_server_screen_size(server, n);
            };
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

    kernel::codeseg *segment(const std::string &name) {
        for (const auto &obj : w.kern()->list(kernel::object_type::codeseg)) {
            auto *cs = static_cast<kernel::codeseg *>(obj.get());
            if (cs->name() == name) {
                return cs;
            }
        }
        return nullptr;
    }

    // Starts the kit program; then `step` runs between loop steps until the
    // program has ended or half a minute has passed. Its exit reason, or
    // none when it did not end.
    std::optional<s32> run(const std::u16string &path, const std::function<void()> &step = {}) {
        std::optional<s32> reason;
        const std::string stem = common::ucs2_to_utf8(path.substr(path.rfind(u'\\') + 1));
        const std::string name = stem.substr(0, stem.find('.'));
        const std::size_t callback = w.kern()->register_process_exit_callback([&](kernel::process *pr) {
            if (pr->name().find(name) != std::string::npos) {
                reason = pr->exit_reason;
            }
        });
        if (w.sys->load(path, u"")) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!reason && std::chrono::steady_clock::now() < give_up) {
                if (step) {
                    step();
                }
                w.sys->loop();
            }
        }
        w.kern()->unregister_process_exit_callback(callback);
        return reason;
    }
};

// The kit programs' lines "<head>NN: code" of the heads given, in order.
std::vector<std::string> steps_of(tavrin::test::log_capture &logs, std::initializer_list<const char *> heads) {
    std::vector<std::string> out;
    for (const std::string &m : logs.messages("trace")) {
        for (const char *head : heads) {
            if (m.rfind(head, 0) == 0) {
                out.push_back(m);
            }
        }
    }
    return out;
}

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
        if (!expected.sections.count("epoc94")) {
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
        auto *section = ini.find("epoc94")->get_as<common::ini_section>();
        ASSERT_NE(section, nullptr);
        for (const auto &line : section->children()) {
            auto *pair = line->get_as<common::ini_pair>();
            const u32 from = pair->key_as<u32>();
            const u32 ordinal = pair->values()[0]->get_as<common::ini_value>()->get_as_native<u32>();
            EXPECT_EQ(cs->lookup(nullptr, ordinal), patch->lookup(nullptr, from)) << ordinal;
        }
    }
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

// The kit's stream program plays six blocks to their end (one larger than
// the library hands the core's stream at once), then writes three and stops
// at once; then it records two buffers from the test driver's sine
// and stops. Every callback comes in the phone's order on the program's own
// thread, the driver hears the six blocks sample for sample, and the program
// recorded the sine's first samples.
TEST(builtin_patches, a_phone_program_streams_and_records_through_the_patched_libraries) {
    REQUIRE_GUEST_PROGRAMS();
    tavrin::test::log_capture logs;
    patch_world p;
    ASSERT_TRUE(p.ready) << logs.text();
    std::vector<s16> sine(16000);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        sine[i] = static_cast<s16>(8000.0 * std::sin(2.0 * M_PI * 500.0 * static_cast<double>(i) / 8000.0));
    }
    p.audio.set_input_source(sine);

    bool ended = false;
    s32 reason = -1;
    p.w.kern()->register_process_exit_callback([&](kernel::process *pr) {
        if (pr->name().find("stream_calls") != std::string::npos) {
            ended = true;
            reason = pr->exit_reason;
        }
    });
    ASSERT_TRUE(p.w.sys->load(u"C:\\sys\\bin\\stream_calls.exe", u"")) << logs.text();
    p.audio.start_pulling(64, 512, 2000);
    std::vector<s16> heard;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < give_up) {
        // Streams go only inside a loop step, on this thread.
        if (drivers::test::test_output_stream *out = p.audio.last_output()) {
            const std::vector<s16> more = out->take_heard();
            heard.insert(heard.end(), more.begin(), more.end());
        }
        p.w.sys->loop();
        p.audio.push_input(160);
    }
    p.audio.stop_pulling();
    ASSERT_TRUE(ended) << "the program did not end\n" << logs.text();
    EXPECT_EQ(reason, 0) << "a callback came on another thread (1), or the process ended otherwise\n" << logs.text();

    const std::vector<std::string> steps = steps_of(logs, {"open ", "copied ", "done ", "recorded "});
    const std::vector<s16> recorded(sine.begin(), sine.begin() + 1600);
    const std::vector<std::string> expected = {
        "open 00: 0", "copied 00: 0", "copied 01: 0", "copied 02: 0", "copied 03: 0", "copied 04: 0",
        "copied 05: 0", "done 00: -10", "copied 06: -39", "copied 07: -39", "copied 08: -39", "done 01: -3",
        "open 00: 0", "copied 00: 0", "copied 01: 0",
        "recorded 00: " + std::to_string(static_cast<s32>(fnv1a(recorded))), "done 00: -3"};
    EXPECT_EQ(steps, expected) << logs.text();

    // The six blocks, sample for sample, then at most the start of the
    // stopped ones. The kit's samples are never 0: the silence the stream
    // plays before, between and after them (the test driver pulls far
    // faster than real time, and a loaded machine may leave it short) is
    // left out.
    std::vector<s16> sounded;
    std::copy_if(heard.begin(), heard.end(), std::back_inserter(sounded), [](s16 s) { return s != 0; });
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

// The kit's video program plays an RLE clip of 64 x 48 pictures of one
// colour twice: through CVideoPlayerUtility into its window at the screen's
// origin, then through CVideoPlayerUtility2 into a second window lower
// down, each time into the rectangle it gives (in the screen's coordinates,
// then in the window's). The screen the window server composes shows the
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

    // Each rectangle on the screen (in windows at (0, 0) and (100, 110),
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
    const std::optional<s32> reason = p.run(u"C:\\sys\\bin\\video_play.exe", [&] {
        if (std::chrono::steady_clock::now() >= next_look) {
            look();
            next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        }
    });
    ASSERT_TRUE(reason.has_value()) << "the program did not end\n" << logs.text();
    EXPECT_EQ(*reason, 0) << "a callback came on another thread (1) or an unexpected one came (2)\n" << logs.text();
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
    const std::optional<s32> reason = p.run(u"C:\\sys\\bin\\camera_calls.exe");
    ASSERT_TRUE(reason.has_value()) << "the program did not end\n" << logs.text();
    EXPECT_EQ(*reason, 0) << logs.text();
    const std::vector<std::string> expected = {"cameras 00: 0", "reserve 00: -2", "reserve 01: -2"};
    EXPECT_EQ(steps_of(logs, {"cameras ", "reserve ", "power "}), expected) << logs.text();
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
    const std::optional<s32> reason = p.run(u"C:\\sys\\bin\\camera_calls.exe");
    ASSERT_TRUE(reason.has_value()) << "the program did not end\n" << logs.text();
    EXPECT_EQ(*reason, 0) << "a callback came on another thread (1) or an unexpected one came (2)\n" << logs.text();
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

} // namespace
} // namespace tavrin::dispatch::test
