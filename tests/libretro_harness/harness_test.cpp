#include <support/config_test_support.h>
#include "frontend.h"
#include "../../src/emu/services/tests/ws_draw_mbm.h"

#include <guestkit/built_programs.h>
#include <guestkit/device.h>
#include <guestkit/e32.h>
#include <guestkit/elf.h>
#include <guestkit/rom.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace tavrin;
using namespace tavrin::harness;

// The kit's devices carry the guest programs: only a missing cross compiler
// skips, and a device that cannot be written fails the test.
#define REQUIRE_KIT_DEVICES(...)                                                                                 \
    do {                                                                                                          \
        TAVRIN_REQUIRE_GUEST_PROGRAMS(                                                                            \
            TAVRIN_GUEST_DIR, ::tavrin::guestkit::device_program_files({"epoc94", "epoc80"}));                    \
        ASSERT_TRUE((__VA_ARGS__)) << "the kit's devices could not be written";                                  \
    } while (0)

namespace fs = std::filesystem;

namespace {


// Thread ids and their names.
std::map<int, std::string> named_threads() {
    std::map<int, std::string> out;
    for (int id : process_threads()) {
        std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
        std::string name;
        std::getline(in, name);
        out[id] = name;
    }
    return out;
}

// The middle pixel of the last frame that was drawn.
drivers::test::rgba middle_of_last_drawn(const std::vector<video_frame> &frames) {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->valid && !it->pixels.empty()) {
            return drivers::test::pixel_at(it->pixels, static_cast<int>(it->width), static_cast<int>(it->width / 2),
                                           static_cast<int>(it->height / 2));
        }
    }
    return {};
}

const drivers::test::rgba green{0, 255, 0, 255};

// The thread count settles back after deinit (ten seconds at most).
bool threads_back_to(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        if (process_threads().size() <= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

class harness_test : public ::testing::Test {
protected:
    test::data_dir dir;
    std::unique_ptr<frontend> fe;
    std::string content;

    void SetUp() override {
        fe = std::make_unique<frontend>(dir.path());
        TAVRIN_REQUIRE_GL(fe->gl());
        std::string error;
        ASSERT_TRUE(fe->open(TAVRIN_CORE_PATH, error)) << error;
    }

    // The test kit's epoc94 device under <system>/tavrin as it comes, its
    // shortcut naming the program that fills the screen green; false when a
    // program it carries is missing.
    bool install_device() {
        const fs::path guests(TAVRIN_GUEST_DIR);
        if (!fs::exists(guests / "screen_v94.e32")) {
            return false;
        }
        const fs::path data = fs::path(dir.path()) / "tavrin";
        guestkit::write_device(guestkit::device_preset("epoc94"), data.string(), guests.string());
        content = (data / "content" / "syn-94.tavrin").string();
        return fs::exists(content);
    }

    std::string make_shortcut(const std::string &text, const std::string &name = "app.tavrin") {
        const fs::path p = fs::path(dir.path()) / name;
        std::ofstream(p) << text;
        return p.string();
    }

    fs::path data() const { return fs::path(dir.path()) / "tavrin"; }

    // The kit's devices under <system>/tavrin, devices.yml listing them in
    // order; false when a program they carry is missing.
    bool install_devices(const std::vector<guestkit::device_spec> &presets) {
        const fs::path guests(TAVRIN_GUEST_DIR);
        if (!fs::exists(guests / "screen_v94.e32")) {
            return false;
        }
        std::string yml;
        for (const auto &preset : presets) {
            const fs::path staging = fs::path(dir.path()) / "staging";
            guestkit::write_device(preset, staging.string(), guests.string());
            fs::copy(staging, data(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            std::ifstream in(staging / "devices.yml");
            yml.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            fs::remove_all(staging);
        }
        std::ofstream(data() / "devices.yml") << yml;
        return true;
    }

    // Frames until the log holds the text, for at most ten seconds.
    bool run_until_logged(const std::string &text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fe->log_contains(text) && std::chrono::steady_clock::now() < until) {
            fe->run_frames(1);
        }
        return fe->log_contains(text);
    }
};


void write_bytes(const fs::path &p, const std::vector<std::uint8_t> &bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

// The first bytes of a SIS v9 package.
std::vector<std::uint8_t> sis_v9_head() {
    return {0x7A, 0x1A, 0x20, 0x10, 0, 0, 0, 0, 0x78, 0x3B, 0x00, 0x20, 'x', 'x', 'x', 'x'};
}


} // namespace

TEST_F(harness_test, without_a_device_the_core_loads_but_does_not_start) {
    const std::size_t threads_before = process_threads().size();
    fe->init();
    EXPECT_TRUE(fe->log_contains("TAVRIN 0.1.0 libretro core\n"));
    EXPECT_TRUE(fe->log_contains("Data directory: " + (fs::path(dir.path()) / "tavrin").string() + "\n"));
    EXPECT_TRUE(fe->log_contains("Devices installed: 0\n"));
    const std::string no_device = "No device installed. Put a firmware dump in " +
                                  (fs::path(dir.path()) / "tavrin").string() + "/firmware and load content again.";
    EXPECT_TRUE(fe->log_contains(no_device + "\n"));
    // On the screen as well: a new user does not read the log.
    EXPECT_EQ(fe->messages(), std::vector<std::string>{no_device});
    // No device: the options are never declared.
    EXPECT_TRUE(fe->declared_variables().empty());
    // The built-in shaders are unpacked.
    EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "tavrin" / "resources" / "sprite_norm.vert"));

    ASSERT_TRUE(fe->load_game(make_shortcut("uid: 0xE0001001\n")));
    EXPECT_TRUE(fe->hw_render_requested());
    fe->context_reset();
    EXPECT_TRUE(fe->log_contains("Frontend GL context ready\n"));
    EXPECT_TRUE(fe->log_contains("No device installed - not starting the emulator.\n"));

    fe->run_frames(3);
    const auto frames = fe->frames();
    ASSERT_EQ(frames.size(), 3u);
    for (const auto &f : frames) {
        EXPECT_FALSE(f.valid);
        EXPECT_EQ(f.width, 176u);
        EXPECT_EQ(f.height, 208u);
    }
    EXPECT_EQ(fe->audio_frames(), 3u * 735u);
    // Nothing plays yet: the batches the harness kept are silence.
    const std::vector<std::int16_t> samples = fe->audio_samples();
    EXPECT_EQ(samples.size(), 3u * 735u * 2u);
    EXPECT_EQ(std::count(samples.begin(), samples.end(), std::int16_t{0}), static_cast<long>(samples.size()));
    EXPECT_EQ(fe->core().serialize_size(), 0u);
    EXPECT_FALSE(fe->core().serialize(nullptr, 0));

    fe->unload_game();
    fe->deinit();
    EXPECT_TRUE(threads_back_to(threads_before));
}

TEST_F(harness_test, two_full_cycles_join_every_thread) {
    REQUIRE_KIT_DEVICES(install_device());
    const std::size_t threads_before = process_threads().size();
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        fe->init();
        ASSERT_TRUE(fe->log_contains("Devices installed: 1\n")) << fe->log();
        EXPECT_TRUE(fe->log_contains("Device: Synthetic 9.4 (SYN-94)"));
        const auto options = fe->declared_variables();
        EXPECT_EQ(options.at("tavrin_device_choice"), "Device (Restart Required); Automatic|Synthetic 9.4 (SYN-94)");
        EXPECT_EQ(options.count("tavrin_internal_resolution"), 1u);

        ASSERT_TRUE(fe->load_game(content));
        fe->context_reset();
        // Keys, the pointer and the stick go in while it runs.
        std::vector<input_frame> script(4);
        script[1].joypad = {RETRO_DEVICE_ID_JOYPAD_A};
        script[2].keys = {'5'};
        script[3].pointer_pressed = true;
        script[3].pointer_x = -32767;
        script[3].analog_x = 20000;
        fe->run_frames(120, script);
        EXPECT_EQ(fe->core().serialize_size(), 0u);
        EXPECT_EQ(middle_of_last_drawn(fe->frames()), green) << fe->log();
        fe->unload_game();
        fe->deinit();
        EXPECT_TRUE(threads_back_to(threads_before)) << process_threads().size() << " threads, " << threads_before
                                                     << " before";
    }
    EXPECT_FALSE(fe->log_contains("Could not start")) << fe->log();
    EXPECT_GT(fe->valid_frames(), 0u) << fe->log();
    EXPECT_EQ(fe->audio_frames(), 2u * 120u * 735u);
}

TEST_F(harness_test, a_lost_context_is_replaced_without_restarting_threads) {
    REQUIRE_KIT_DEVICES(install_device());
    fe->init();
    ASSERT_TRUE(fe->load_game(content));
    fe->context_reset();
    fe->run_frames(60);
    const std::size_t valid_before = fe->valid_frames();
    ASSERT_GT(valid_before, 0u) << fe->log();
    const std::map<int, std::string> threads = named_threads();
    int os_thread = 0;
    for (const auto &[id, name] : threads) {
        if (name.rfind("TAVRIN Symbian", 0) == 0) {
            os_thread = id;
        }
    }
    ASSERT_NE(os_thread, 0) << "no OS thread";

    fe->context_destroy();
    // Frames without a context: duplicates and sound, and the core never
    // touches the frontend's framebuffer.
    const std::size_t frames_before = fe->frames().size();
    const std::size_t requests_before = fe->framebuffer_requests();
    fe->run_frames(20);
    const auto frames = fe->frames();
    ASSERT_EQ(frames.size(), frames_before + 20);
    for (std::size_t i = frames_before; i < frames.size(); ++i) {
        EXPECT_FALSE(frames[i].valid) << "frame " << i << " was drawn without a context";
    }
    EXPECT_EQ(fe->framebuffer_requests(), requests_before);
    EXPECT_EQ(fe->audio_frames(), (frames_before + 20) * 735u);

    ASSERT_TRUE(fe->recreate_context()) << fe->error();
    fe->context_reset();
    fe->run_frames(60);

    // Redraws are events of the guest's timer: frames after the new context
    // mean the unpaused clock goes on.
    EXPECT_GT(fe->valid_frames(), valid_before) << "frames did not resume";
    // The screen bitmap came back with the new context: still the program's colour.
    EXPECT_EQ(middle_of_last_drawn(fe->frames()), green);
    // Every thread of the core lives on; only Mesa's may come and go with
    // the context.
    const std::map<int, std::string> after = named_threads();
    for (const auto &[id, name] : threads) {
        if (name.rfind("llvmpipe", 0) == 0 || name.rfind("gallium", 0) == 0) {
            continue;
        }
        EXPECT_TRUE(after.count(id)) << "thread " << id << " (" << name << ") ended";
    }
    fe->unload_game();
    fe->deinit();
}

TEST_F(harness_test, a_symbian9_package_picks_the_epoc93fp1_device) {
    REQUIRE_KIT_DEVICES(install_devices({guestkit::device_preset("epoc94"),
                          guestkit::device_variant("epoc94", "epoc93fp1", "SYN-93", "Synthetic 9.3")}));
    fe->init();
    ASSERT_TRUE(fe->log_contains("Devices installed: 2\n")) << fe->log();
    const fs::path package = fs::path(dir.path()) / "app.sisx";
    write_bytes(package, sis_v9_head());
    ASSERT_TRUE(fe->load_game(package.string()));
    fe->context_reset();
    EXPECT_TRUE(fe->log_contains("Device Automatic: Synthetic 9.3 (SYN-93)\n")) << fe->log();
    // A package that is only its head does not parse.
    EXPECT_TRUE(run_until_logged("Installation failed for " + package.string())) << fe->log();
    fe->unload_game();
    fe->deinit();
}

// A package built by the fixture builders: the kit's green-screen program as
// \sys\bin\h76app.exe and its registration resource in the import folder.
TEST_F(harness_test, a_built_package_installs_registers_and_launches) {
    REQUIRE_KIT_DEVICES(install_devices({guestkit::device_preset("epoc94")}));
    const fs::path builders = fs::path(TAVRIN_SOURCE_ROOT) / "tests/fixtures/builders";
    if (!have_python() || !fs::exists(builders / "sis_v9.py")) {
        GTEST_SKIP() << "python3 or the fixture builders are missing";
    }
    constexpr std::uint32_t app_uid = 0xE000A076;
    const fs::path work = fs::path(dir.path()) / "build";
    fs::create_directories(work);
    const fs::path reg_rsc = work / "h76app_reg.rsc";
    std::ofstream(work / "reg.json") << "[{\"kind\": \"registration\", \"out\": \"" << reg_rsc.string()
                                     << "\", \"uid3\": " << app_uid << ", \"app_file\": \"h76app\"}]";
    ASSERT_TRUE(test::run_python((builders / "applist.py").string(), {(work / "reg.json").string()})) << "applist.py failed";

    guestkit::e32_content exe =
        guestkit::content_from_elf(guestkit::read_elf(std::string(TAVRIN_GUEST_DIR) + "/screen_v94.elf"), {}, {});
    exe.uid3 = app_uid;
    const auto hex = [](const std::vector<std::uint8_t> &bytes) {
        std::string out;
        for (const std::uint8_t b : bytes) {
            out += fmt::format("{:02x}", b);
        }
        return out;
    };
    std::ifstream rsc_in(reg_rsc, std::ios::binary);
    const std::vector<std::uint8_t> rsc((std::istreambuf_iterator<char>(rsc_in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(rsc.empty());
    const std::string model = fmt::format(
        R"({{"uid3": {0}, "controller": {{"uid": {0}, "names": ["H76 App"], "vendor_names": ["Tavrin"],
             "version": [1, 2, 3], "install_block": {{"files": [
               {{"target": "!:\\sys\\bin\\h76app.exe", "idx": 0, "operation": 0}},
               {{"target": "!:\\private\\10003a3f\\import\\apps\\h76app_reg.rsc", "idx": 1, "operation": 0}}]}}}},
           "data": [[{{"content": {{"hex": "{1}"}}}}, {{"content": {{"hex": "{2}"}}, "compress": false}}]]}})",
        app_uid, hex(guestkit::write_e32(exe, {}).bytes), hex(rsc));
    std::ofstream(work / "pkg.json") << model;
    const fs::path package = fs::path(dir.path()) / "h76app.sisx";
    ASSERT_TRUE(test::run_python((builders / "sis_v9.py").string(),
                           {"build", (work / "pkg.json").string(), package.string()}))
        << "sis_v9.py failed";

    fe->init();
    ASSERT_TRUE(fe->load_game(package.string()));
    fe->context_reset();
    const std::string uid_text = fmt::format("{:08x}", app_uid);
    ASSERT_TRUE(run_until_logged("Installed as " + uid_text + "\n")) << fe->log();
    EXPECT_TRUE(fe->log_contains("Installing " + package.string() + "\n"));
    fe->run_frames(120);
    EXPECT_FALSE(fe->log_contains("No application registered with UID")) << fe->log();
    EXPECT_FALSE(fe->log_contains("Failed to launch UID")) << fe->log();
    // The program it launched filled the screen.
    EXPECT_EQ(middle_of_last_drawn(fe->frames()), green) << fe->log();
    // Its files on E:, its registration on C: and the content index naming it.
    EXPECT_TRUE(fs::is_regular_file(data() / "drives/e/sys/bin/h76app.exe"));
    EXPECT_TRUE(fs::is_regular_file(data() / "drives/e/private/10003a3f/import/apps/h76app_reg.rsc"));
    EXPECT_TRUE(fs::is_regular_file(data() / "drives/c/sys/install/sisregistry" / uid_text / "00000000.reg"));
    std::ifstream index_in(data() / "libretro-content.txt");
    const std::string index((std::istreambuf_iterator<char>(index_in)), std::istreambuf_iterator<char>());
    EXPECT_NE(index.find(uid_text), std::string::npos) << index;
    fe->unload_game();
    fe->deinit();

    // Loaded again it is known: the registry reloaded at start-up lists it and it launches without installing.
    fe->init();
    ASSERT_TRUE(fe->load_game(package.string()));
    fe->context_reset();
    EXPECT_TRUE(run_until_logged("Already installed as " + uid_text + "\n")) << fe->log();
    fe->run_frames(120);
    EXPECT_EQ(middle_of_last_drawn(fe->frames()), green) << fe->log();
    fe->unload_game();
    fe->deinit();
}

TEST_F(harness_test, the_legacy_package_list_migrates_at_start_up) {
    REQUIRE_KIT_DEVICES(install_devices({guestkit::device_preset("epoc94")}));
    write_bytes(data() / "drives/e/data/legacy.dat", {'1', '2', '3'});
    std::ofstream(data() / "apps_registry.yml") << "- drive: 4\n  uid: 0xE000B076\n  name: Legacy\n  vendor: Old\n";
    fs::create_directories(data() / "packages");
    std::ofstream(data() / "packages/e000b076.txt") << "E:\\data\\legacy.dat\n";
    fe->init();
    ASSERT_TRUE(fe->load_game(content));
    fe->context_reset();
    const fs::path reg = data() / "drives/c/sys/install/sisregistry/e000b076/00000000.reg";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::exists(data() / "apps_registry.yml") && std::chrono::steady_clock::now() < until) {
        fe->run_frames(1);
    }
    EXPECT_FALSE(fs::exists(data() / "apps_registry.yml")) << fe->log();
    EXPECT_FALSE(fs::exists(data() / "packages"));
    EXPECT_TRUE(fs::is_regular_file(reg)) << fe->log();
    // The listed file stays where it is: only the list moved into the registry.
    EXPECT_TRUE(fs::is_regular_file(data() / "drives/e/data/legacy.dat"));
    fe->unload_game();
    fe->deinit();
}

TEST_F(harness_test, old_content_picks_the_n_gage_model) {
    REQUIRE_KIT_DEVICES(install_devices({guestkit::device_variant("epoc80", "epoc6", "SYN-6A", "Phone A"),
                          guestkit::device_variant("epoc80", "epoc6", "SYN-6B", "N-Gage B")}));
    fe->init();
    ASSERT_TRUE(fe->log_contains("Devices installed: 2\n")) << fe->log();
    const fs::path card = fs::path(dir.path()) / "card";
    fs::create_directories(card / "system");
    ASSERT_TRUE(fe->load_game(card.string()));
    fe->context_reset();
    EXPECT_TRUE(fe->log_contains("Device Automatic: N-Gage B (SYN-6B)\n")) << fe->log();
    EXPECT_TRUE(run_until_logged(card.string() + " is not an installed game card")) << fe->log();
    fe->unload_game();
    fe->deinit();
}

TEST_F(harness_test, shortcut_lines_name_the_application) {
    REQUIRE_KIT_DEVICES(install_devices({guestkit::device_preset("epoc94")}));
    // The kit's screen program as the N-Gage 2.0 application's UID on C:.
    guestkit::e32_content exe =
        guestkit::content_from_elf(guestkit::read_elf(std::string(TAVRIN_GUEST_DIR) + "/screen_v94.elf"), {}, {});
    exe.uid3 = 0x20003B78;
    write_bytes(data() / "drives/c/sys/bin/ngage.exe", guestkit::write_e32(exe, {}).bytes);

    struct row {
        const char *text;
        const char *name;
        const char *error; // after the shortcut's path; none: it launches
    };
    const row rows[] = {
        {"u i d : 0x2000 3b78\n", "spaced.tavrin", nullptr},
        {"U I D : 0x20003B78\n", "upper.tavrin", " is neither a package nor a shortcut naming a uid"},
        {"uid: 0x100000000\n", "wide.tavrin", " names an unreadable UID: 0x100000000"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string shortcut = make_shortcut(r.text, r.name);
        fe->init();
        ASSERT_TRUE(fe->load_game(shortcut));
        fe->context_reset();
        if (r.error) {
            EXPECT_TRUE(run_until_logged(shortcut + r.error)) << fe->log();
            EXPECT_TRUE(run_until_logged("Could not start " + shortcut)) << fe->log();
            // The screen shows the failure with its cause, a frame later.
            fe->run_frames(1);
            const std::string shown = "Could not start " + shortcut + ": " + shortcut + r.error;
            const auto messages = fe->messages();
            EXPECT_NE(std::find(messages.begin(), messages.end(), shown), messages.end())
                << shown << " not among " << messages.size() << " messages";
        } else {
            fe->run_frames(120);
            EXPECT_EQ(middle_of_last_drawn(fe->frames()), green) << fe->log();
            EXPECT_FALSE(fe->log_contains("Could not start " + shortcut)) << fe->log();
        }
        fe->unload_game();
        fe->deinit();
    }
}

TEST_F(harness_test, a_nameless_package_uri_is_imported_and_removed) {
    REQUIRE_KIT_DEVICES(install_devices({guestkit::device_preset("epoc94")}));
    const fs::path package = fs::path(dir.path()) / "shelf" / "stored.bin";
    write_bytes(package, sis_v9_head());
    const std::string uri = "test://shelf/.sisx";
    fe->vfs_uris[uri] = package.string();
    fe->init();
    ASSERT_TRUE(fe->load_game(uri));
    fe->context_reset();
    EXPECT_TRUE(run_until_logged("Installation failed for " + uri)) << fe->log();
    EXPECT_TRUE(fe->log_contains("Installing " + uri + "\n"));
    // The import went through libretro-import/ and left nothing there.
    EXPECT_TRUE(fs::is_directory(data() / "libretro-import"));
    EXPECT_TRUE(fs::is_empty(data() / "libretro-import"));
    fe->unload_game();
    fe->deinit();
}

TEST_F(harness_test, a_firmware_folder_installs_from_its_vpl) {
    const fs::path generator = fs::path(TAVRIN_SOURCE_ROOT) / "tests/firmware/firmware_gen.py";
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    const fs::path firmware = data() / "firmware";
    const auto text = [](const std::string &t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
    std::vector<guestkit::rom_item> items;
    for (const auto &[path, bytes] :
         std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{
             {"Z:\\resource\\versions\\sw.txt", text("V 20.0.016\\n28-09-07\\nRM-505\\n(c) Nokia\n")},
             {"Z:\\resource\\versions\\platform.txt", text("SymbianOSMajorVersion=9\nSymbianOSMinorVersion=4\n")},
             {"Z:\\resource\\bootdata\\languages.txt", text("1\n2,d\n")}}) {
        guestkit::rom_item item;
        item.guest_path = path;
        item.bytes = bytes;
        items.push_back(std::move(item));
    }
    write_bytes(firmware / "core.img", guestkit::write_rom(items, {}).bytes);
    // A ROM image beside the VPL is not what installs.
    write_bytes(firmware / "other.rom", std::vector<std::uint8_t>(4096, 0x5A));
    const std::string run = "python3 '" + generator.string() + "' ";
    ASSERT_EQ(std::system((run + "fpsx-core '" + (firmware / "core.fpsx").string() + "' --rom '" +
                           (firmware / "core.img").string() + "'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system((run + "vpl '" + (firmware / "fw.vpl").string() + "' --file core.fpsx=Mcu").c_str()), 0);
    fs::remove(firmware / "core.img");

    fe->init();
    EXPECT_TRUE(fe->log_contains("Installing device from " + (firmware / "fw.vpl").string() + "\n")) << fe->log();
    EXPECT_TRUE(fe->log_contains("Device installed\n")) << fe->log();
    EXPECT_TRUE(fe->log_contains("Devices installed: 1\n")) << fe->log();
    std::ifstream yml(data() / "devices.yml");
    const std::string listed((std::istreambuf_iterator<char>(yml)), std::istreambuf_iterator<char>());
    EXPECT_NE(listed.find("RM-505"), std::string::npos) << listed;
    fe->deinit();
}

// The window server seen from the guest through the whole core, on both
// generations: the kit's window-server application, launched by the
// shortcut, paints the screen white once its group has focus and green when
// the frontend's touch at the screen's middle reaches its window as a
// pointer event at window-relative coordinates (magenta for a pointer event
// anywhere else).
TEST_F(harness_test, a_touch_reaches_the_focused_application_window_at_window_coordinates) {
    struct row {
        const char *preset;
        const char *program;
        u32 uid;
        const char *content;
    } rows[] = {
        {"epoc94", "ws_app_v94.e32", 0xE0001060, "syn-94.tavrin"},
        {"epoc80", "ws_app_v80.e32", 0x10001060, "syn-80.tavrin"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.preset);
        TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {r.program});
        fs::remove_all(data());
        guestkit::device_spec plan = guestkit::device_preset(r.preset);
        plan.programs.push_back({r.program, "", "ws_app.exe", r.uid});
        plan.shortcut_program = "ws_app.exe";
        guestkit::write_device(plan, data().string(), TAVRIN_GUEST_DIR);
        content = (data() / "content" / r.content).string();
        ASSERT_TRUE(fs::exists(content));

        fe->init();
        ASSERT_TRUE(fe->load_game(content)) << fe->log();
        fe->context_reset();
        const drivers::test::rgba white{255, 255, 255, 255};
        const auto run_until_middle_is = [&](const drivers::test::rgba &want, const std::vector<input_frame> &script) {
            // Sanitizer builds under a full parallel run draw their first frames slowly.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
            fe->run_frames(static_cast<int>(script.size()), script);
            while (middle_of_last_drawn(fe->frames()) != want && std::chrono::steady_clock::now() < until) {
                fe->run_frames(1);
            }
            return middle_of_last_drawn(fe->frames());
        };
        ASSERT_EQ(run_until_middle_is(white, {}), white) << fe->log();

        // Inside the window but away from the middle: a pointer event of the
        // window, at other coordinates.
        std::vector<input_frame> off(4);
        off[1].pointer_pressed = true;
        off[1].pointer_x = 16384;
        off[1].pointer_y = 1;
        const drivers::test::rgba magenta{255, 0, 255, 255};
        EXPECT_EQ(run_until_middle_is(magenta, off), magenta) << fe->log();

        // (1, 1) of the pointer's -32767..32767 range is the middle pixel (120, 160).
        std::vector<input_frame> touch(4);
        touch[1].pointer_pressed = true;
        touch[1].pointer_x = 1;
        touch[1].pointer_y = 1;
        EXPECT_EQ(run_until_middle_is(green, touch), green) << fe->log();
        fe->unload_game();
        fe->deinit();
    }
}

// The kit's drawing program through the whole core: the frame shows the
// picture of the window server's own drawing test, the masked bitmaps it
// loads from C: included, each screen pixel at the frame's scale, the alpha
// fill within one level. The device's screen blits an offscreen bitmap, as
// every screen past epoc81a does: its blank window is not drawn and the
// screen's black shows there.
TEST_F(harness_test, a_drawing_program_shows_the_reference_picture) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"ws_draw_v94.e32"});
    if (!fs::exists("/usr/bin/python3") || std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) {
        GTEST_SKIP() << "/usr/bin/python3 with numpy is absent: install python3-numpy";
    }
    guestkit::device_spec plan = guestkit::device_preset("epoc94");
    plan.programs.push_back({"ws_draw_v94.e32", "", "ws_draw.exe", 0xE0001063});
    plan.shortcut_program = "ws_draw.exe";
    guestkit::write_device(plan, data().string(), TAVRIN_GUEST_DIR);
    content = (data() / "content" / "syn-94.tavrin").string();
    ASSERT_TRUE(fs::exists(content));
    ASSERT_TRUE(test::ws_draw::write_masked_bitmaps(data() / "drives" / "c"));

    fe->init();
    ASSERT_TRUE(fe->load_game(content)) << fe->log();
    fe->context_reset();
    // The last frame drawn, rows top first, and its scale; until the
    // backed-up window's lower half, drawn last, shows.
    std::vector<std::uint8_t> picture;
    int scale = 0;
    const auto take_last = [&] {
        const auto frames = fe->frames();
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            if (!it->valid || it->pixels.empty() || it->width % 240 || it->height != it->width / 240 * 320) {
                continue;
            }
            scale = static_cast<int>(it->width / 240);
            const std::size_t row = static_cast<std::size_t>(it->width) * 4;
            picture.resize(it->pixels.size());
            for (unsigned y = 0; y < it->height; ++y) {
                std::copy_n(&it->pixels[(it->height - 1 - y) * row], row, &picture[y * row]);
            }
            return;
        }
        picture.clear();
    };
    const drivers::test::rgba lower{0x20, 0x80, 0x40, 255};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        fe->run_frames(1);
        take_last();
    } while ((picture.empty() ||
              !drivers::test::close_to(drivers::test::pixel_at(picture, 240 * scale, 180 * scale, 125 * scale), lower)) &&
             std::chrono::steady_clock::now() < until);
    fe->run_frames(3);
    take_last();
    const std::string log = fe->log();
    // The core goes before anything is asserted.
    fe->unload_game();
    fe->deinit();
    ASSERT_FALSE(picture.empty()) << log;

    const fs::path out = fs::path(dir.path()) / "draw_reference.bin";
    const std::string command = std::string("/usr/bin/python3 ") + TAVRIN_SOURCE_ROOT +
                                "src/emu/services/tests/data/draw_reference.py " + std::to_string(scale) + " 1 0 " +
                                out.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    const std::vector<std::uint8_t> ref{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(ref.size(), picture.size() / 4 * 5);
    std::size_t wrong = 0;
    std::string first;
    for (std::size_t i = 0; i < picture.size() / 4; ++i) {
        const std::uint8_t *got = &picture[i * 4];
        const std::uint8_t *want = &ref[i * 5];
        if (want[4] == 0) {
            continue;
        }
        const int slack = want[4] == 2 ? 0 : 1;
        bool ok = true;
        for (int c = 0; c < 3; ++c) {
            ok = ok && std::abs(int(got[c]) - int(want[c])) <= slack;
        }
        if (!ok && wrong++ < 5) {
            first += fmt::format(" ({}, {}): {} {} {} for {} {} {};", i % (240 * scale), i / (240 * scale), got[0],
                                 got[1], got[2], want[0], want[1], want[2]);
        }
    }
    EXPECT_EQ(wrong, 0u) << first;
}
