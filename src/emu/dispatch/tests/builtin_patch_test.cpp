// The core's built-in patch libraries (src/patch) as the build made them:
// their maps read back route by route, and on the test kit's epoc94 and
// epoc80 devices, whose ROMs carry stand-ins of the phone's libraries, the
// patch lands on them and a phone program's calls reach the dispatch rows
// and the core's servers. The program runs on the system loop; the test
// audio driver's own thread plays its streams, and the window server's
// redraws run on the timing thread.
#include "recording_graphics.h"
#include "system_world.h"

#include <dispatch/dispatcher.h>

#include <common/buffer.h>
#include <common/ini.h>
#include <common/path.h>
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/libmanager.h>
#include <kernel/process.h>
#include <ldd/neighbours.h>
#include <loader/e32img.h>
#include <services/init.h>
#include <services/window/screen.h>
#include <services/window/window.h>
#include <support/log_capture.h>
#include <support/test_audio.h>
#include <support/test_vibrator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tavrin::dispatch::test {
namespace {

namespace fs = std::filesystem;

// What each built map must hold: the patch library's base name, the route
// count of each section (no other section), and the export count of the
// phone's library it patches (the EABI list).
struct map_expectation {
    const char *source;
    std::map<std::string, std::size_t> sections;
    u32 target_exports;
};

const std::map<std::string, map_expectation> built_maps = {
    {"mediaclientaudiostream.dll.map",
     {"mediaclientaudiostream",
      {{"epoc93fp1", 15}, {"epoc93fp2", 15}, {"epoc94", 15}, {"epoc95", 15}, {"epoc100", 15}},
      21}},
    {"mediaclientaudioinputstream.dll.map",
     {"mediaclientaudiostream", {{"epoc93fp1", 24}, {"epoc93fp2", 24}, {"epoc94", 24}, {"epoc95", 24}}, 28}},
    {"scdv.dll.map",
     {"scdv", {{"epoc91", 3}, {"epoc93fp1", 5}, {"epoc93fp2", 5}, {"epoc94", 5}, {"epoc95", 5}, {"epoc100", 5}}, 45}},
    {"vibractrl.dll.map",
     {"vibractrl", {{"epoc6", 7}, {"epoc7", 7}, {"epoc80", 7}, {"epoc81a", 7}}, 7}},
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
        // A map of the old phones only has its library for the first generation.
        const u32 patch_exports = std::max(export_count(source[0] + "_general.dll"), export_count(source[0] + "_v81a.dll"));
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
                EXPECT_TRUE(targets.insert(target).second) << section->name() << " routes " << target << " twice";
            }
            counts[section->name()] = targets.size();
        }
        EXPECT_EQ(counts, expected->second.sections);
    }
}

// A system on the kit's epoc94 device with the real dispatcher, the test
// audio driver and the built patch folder where the front end unpacks it.
struct patch_world {
    drivers::test::test_audio_driver audio{44100};
    system_test::world w;
    bool ready = false;

    // With `servers`, the core's own servers and HAL instead of the world's
    // fakes: the window server's screens, the device servers.
    explicit patch_world(const char *preset = "epoc94", bool servers = false)
        : w(system_test::world_options{{preset}, true, false}) {
        if (servers) {
            w.neighbours.init_services = [](tavrin::system *s) { service::init_services(s); };
            w.neighbours.screen_size = &window_server_screen_size;
            ldd::add_to_neighbours(w.neighbours);
        }
        const fs::path folder = fs::path(w.dir.path()) / "patch";
        fs::create_directories(folder);
        for (const char *suffix : {".map", ".dll"}) {
            for (const std::string &name : files_of(suffix)) {
                fs::copy_file(fs::path(TAVRIN_PATCH_DIR) / name, folder / name);
            }
        }
        set_runtime_resource_root(host_path(w.dir.path()));
        w.neighbours.make_dispatcher = [](kernel_system *k, ntimer *t) { return make_dispatcher(k, t); };
        w.sys->startup();
        ready = w.sys->set_device(0);
        if (!ready) {
            return;
        }
        w.sys->mount_device_drives();
        w.mount_rom_drive();
        w.sys->set_audio_driver(&audio);
        w.sys->initialize_user_parties();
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
};

TEST(builtin_patches, the_kit_device_takes_every_map_with_its_library_and_the_rom_stand_ins_lead_into_it) {
    REQUIRE_GUEST_PROGRAMS();
    tavrin::test::log_capture logs;
    patch_world p;
    ASSERT_TRUE(p.ready) << logs.text();
    EXPECT_FALSE(logs.contains("Can't find suitable patch DLL")) << logs.text();
    for (const auto &entry : built_maps) {
        // Named: clang 14 cannot capture a structured binding.
        const std::string &map = entry.first;
        const map_expectation &expected = entry.second;
        if (!expected.sections.count("epoc94")) {
            continue;
        }
        SCOPED_TRACE(map);
        const std::string dll = std::string(expected.source) + "_general.dll";
        const std::vector<std::string> lines = logs.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find("Using general DLL ") != std::string::npos && l.find(dll) != std::string::npos &&
                   l.find("as patch DLL for map file") != std::string::npos && l.find(map) != std::string::npos;
        })) << logs.text();
    }
    kernel::codeseg *patch = p.segment("mediaclientaudiostream_general.dll");
    ASSERT_NE(patch, nullptr) << logs.text();
    for (const auto &[target, offset, count] :
         {std::tuple{"mediaclientaudiostream.dll", 0u, 21u}, std::tuple{"mediaclientaudioinputstream.dll", 21u, 28u}}) {
        SCOPED_TRACE(target);
        kernel::codeseg *cs = p.segment(target);
        ASSERT_NE(cs, nullptr) << "the stand-in was not loaded";
        EXPECT_TRUE(cs->is_code_fixed()) << "the stand-in runs in place, as the phone's ROM library does";
        EXPECT_TRUE(cs->is_patched());
        common::ini_file ini;
        ASSERT_NE(ini.load(host_path(std::string(TAVRIN_PATCH_DIR) + "/" + target + ".map")), -1);
        auto *section = ini.find("epoc94")->get_as<common::ini_section>();
        ASSERT_NE(section, nullptr);
        for (const auto &line : section->children()) {
            auto *pair = line->get_as<common::ini_pair>();
            const u32 from = pair->key_as<u32>();
            const u32 ordinal = pair->values()[0]->get_as<common::ini_value>()->get_as_native<u32>();
            EXPECT_EQ(from, ordinal + offset);
            EXPECT_EQ(cs->lookup(nullptr, ordinal), patch->lookup(nullptr, from)) << ordinal;
            EXPECT_LE(ordinal, count);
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

    std::vector<std::string> steps;
    for (const std::string &m : logs.messages("trace")) {
        for (const char *head : {"open ", "copied ", "done ", "recorded "}) {
            if (m.rfind(head, 0) == 0) {
                steps.push_back(m);
            }
        }
    }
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

// Runs a kit program on the system loop until its process ends: its exit
// reason, or -1 when it did not end within a generous bound.
s32 run_program(patch_world &p, const std::u16string &path, const std::string &name) {
    struct outcome {
        bool ended = false;
        s32 reason = -1;
    };
    auto seen = std::make_shared<outcome>();
    const std::size_t watch = p.w.kern()->register_process_exit_callback([seen, name](kernel::process *pr) {
        if (pr->name().find(name) != std::string::npos) {
            seen->ended = true;
            seen->reason = pr->exit_reason;
        }
    });
    if (p.w.sys->load(path, u"")) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!seen->ended && std::chrono::steady_clock::now() < give_up) {
            p.w.sys->loop();
        }
    }
    p.w.kern()->unregister_process_exit_callback(watch);
    return seen->ended ? seen->reason : -1;
}

// What the kit programs printed through the debug print call, in order.
std::vector<std::string> printed(const tavrin::test::log_capture &logs) {
    const std::string tag = " [Emulated.Stdout]: ";
    std::vector<std::string> out;
    for (const std::string &line : logs.lines()) {
        const auto at = line.find(tag);
        if (at != std::string::npos) {
            out.push_back(line.substr(at + tag.size()));
        }
    }
    return out;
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
    patch_world p("epoc94", true);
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

    EXPECT_EQ(run_program(p, u"C:\\sys\\bin\\screen_direct.exe", "screen_direct"), 0) << logs.text();
    const std::vector<std::string> expected = {"mode16m 00: 11", "hwbitmap 00: -5", "create 00: 0", "begin 00: 0",
        "mode 00: 12", "width 00: 240", "height 00: 320", "pitch 00: 960", "end 00: 0", "create 01: 0",
        "begin 01: 0", "pitch 01: 640", "apart 01: 1", "end 01: 0", "early 02: -18", "create 02: -5"};
    EXPECT_EQ(printed(logs), expected) << logs.text();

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

    EXPECT_EQ(run_program(p, u"C:\\sys\\bin\\goom_client.exe", "goom_client"), 0) << logs.text();
    const std::vector<std::string> expected = {"connect 00: 0", "connected 00: 1", "free 00: 0", "free 01: 0",
        "optional 00: 0", "available 00: 8192", "optional 01: 8192", "connect 01: 0", "starting 00: 0",
        "plugin 00: 1"};
    EXPECT_EQ(printed(logs), expected) << logs.text();
}

// A first-generation program of the old ABI vibrates through the patched
// vibractrl.dll: the core's hardware resource manager drives the host's
// vibrator, and the observer hears of each request.
TEST(builtin_patches, an_old_phone_program_vibrates_through_the_patched_vibration_control) {
    REQUIRE_GUEST_PROGRAMS();
    drivers::test::vibrator_recorder vibrations;
    tavrin::test::log_capture logs;
    patch_world p("epoc80", true);
    ASSERT_TRUE(p.ready) << logs.text();
    const std::vector<std::string> lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("Using dll ") != std::string::npos && l.find("vibractrl_v81a.dll") != std::string::npos &&
               l.find("vibractrl.dll.map") != std::string::npos;
    })) << logs.text();
    EXPECT_FALSE(logs.contains("Can't find suitable patch DLL")) << logs.text();
    EXPECT_FALSE(logs.contains("No ZUV1 patch DLL")) << logs.text();
    kernel::codeseg *target = p.segment("vibractrl.dll");
    ASSERT_NE(target, nullptr) << "the stand-in was not loaded";
    EXPECT_TRUE(target->is_patched());

    EXPECT_EQ(run_program(p, u"C:\\system\\programs\\vibra.exe", "vibra"), 0) << logs.text();
    using drivers::test::stopped;
    using drivers::test::vibrated;
    EXPECT_EQ(vibrations.take(), (std::vector<drivers::test::vibration_call>{vibrated(500, 0), vibrated(250, 60),
                                     stopped(), vibrated(300, 0), stopped()}))
        << logs.text();
}

} // namespace
} // namespace tavrin::dispatch::test
