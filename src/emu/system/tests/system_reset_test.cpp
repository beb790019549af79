// Construction, start-up, reset onto the test kit's devices, and the device
// services that depend on the current device.
#include "system_world.h"

#include <common/log.h>
#include <cpu/arm.h>
#include <kernel/ntimer.h>
#include <loader/rom.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace tavrin;
using tavrin::system_test::world;
using tavrin::system_test::world_options;

namespace {

namespace fs = std::filesystem;

// A file system that answers nothing, to see which id the next one gets.
struct probe_fs final : abstract_file_system {
    // The return values are the refusals of the interface: false, null, an empty optional, or -1
    // where a number is expected. A lookup that reaches the probe therefore finds nothing, and
    // adding it to an I/O system serves to read back the id it was given.
    bool exists(const guest_path &) override { return false; }
    bool replace(const guest_path &, const guest_path &) override { return false; }
    bool mount_volume_from_path(drive_number, drive_media, u32, const host_path &) override { return false; }
    bool unmount(drive_number) override { return false; }
    std::unique_ptr<file> open_file(const guest_path &, int) override { return nullptr; }
    std::unique_ptr<directory> open_directory(const guest_path &, epoc::uid_type, u32) override { return nullptr; }
    std::optional<entry_info> get_entry_info(const guest_path &) override { return std::nullopt; }
    int is_entry_in_rom(const guest_path &) override { return -1; }
    bool delete_entry(const guest_path &) override { return false; }
    bool create_directory(const guest_path &) override { return false; }
    bool create_directories(const guest_path &) override { return false; }
    std::optional<drive> get_drive_entry(drive_number) override { return std::nullopt; }
    void set_product_code(const std::string &) override {}
    void set_epoc_ver(epocver) override {}
    std::optional<host_path> get_raw_path(const guest_path &) override { return std::nullopt; }
    s64 watch_directory(const guest_path &, watch_callback, void *, u32) override { return -1; }
    bool unwatch_directory(s64) override { return false; }
    bool install_memory(memory_system *) override { return false; }
    void validate_for_host() override {}
};

// Gives the host folder behind a mounted drive, or an empty string when the drive has no entry.
// Comparing the result with a real folder then fails as an ordinary mismatch instead of
// dereferencing an empty optional.
std::string drive_folder(drive_number drv, io_system *io) {
    auto entry = io->get_drive_entry(drv);
    return entry ? entry->real_path.string() : std::string();
}

} // namespace

// Fixes which getters may return null between construction and startup(). Callers that run that
// early can use the device manager, disassembler and I/O system, but must not touch the kernel,
// timer, CPU or drivers.
TEST(system_object, before_startup_only_the_construction_components_exist) {
    world w;
    tavrin::system &s = *w.sys;
    EXPECT_NE(s.get_device_manager(), nullptr);
    EXPECT_NE(s.get_disasm(), nullptr);
    EXPECT_NE(s.get_io_system(), nullptr);
    EXPECT_NE(s.get_gdb_stub(), nullptr);
    EXPECT_NE(s.get_packages(), nullptr);
    EXPECT_EQ(s.get_kernel_system(), nullptr);
    EXPECT_EQ(s.get_ntimer(), nullptr);
    EXPECT_EQ(s.get_cpu(), nullptr);
    EXPECT_EQ(s.get_memory_system(), nullptr);
    EXPECT_EQ(s.get_dispatcher(), nullptr);
    EXPECT_EQ(s.get_lib_manager(), nullptr);
    EXPECT_EQ(s.get_graphics_driver(), nullptr);
    EXPECT_EQ(s.get_audio_driver(), nullptr);
    EXPECT_EQ(s.get_sensor_driver(), nullptr);
    // Compared by address: the system works on the world's own config object. That is why tests
    // can change w.conf after the world is made and still have the system see it.
    EXPECT_EQ(s.get_config(), &w.conf);
    // Nothing to reset onto yet, and no loop step can run.
    EXPECT_FALSE(s.reset());
    EXPECT_TRUE(s.loop());
    // Destroying it now must touch only what exists.
    w.sys.reset();
}

// The components hold a config and nothing else, so there is no debugger stub and no package
// manager. Their getters must give null, and install_package must answer -1 rather than call
// through a missing manager. startup() still has to build the kernel, timer and CPU without them.
TEST(system_object, without_neighbours_the_later_components_never_exist) {
    test::data_dir dir;
    config::state conf;
    conf.data_storage = host_path(dir.path());
    system_create_components comps;
    comps.conf = &conf;
    tavrin::system s(comps);
    EXPECT_EQ(s.get_gdb_stub(), nullptr);
    EXPECT_EQ(s.get_packages(), nullptr);
    EXPECT_EQ(s.install_package(u"/nowhere.sis", drive_c), -1);
    s.startup();
    EXPECT_NE(s.get_kernel_system(), nullptr);
    EXPECT_NE(s.get_ntimer(), nullptr);
    EXPECT_NE(s.get_cpu(), nullptr);
}

// Sets each version directly, with no device chosen, so the clock rate has to follow from the
// version number alone.
TEST(system_object, cpu_clock_follows_the_os_version) {
    world w;
    w.sys->startup();
    // Pairs of the numeric epocver value and the expected rate in hertz. The numbers are cast
    // straight to the enum, so inserting an enumerator in the middle would shift the rows after
    // it. The rates do not rise steadily: 7 gives 434 MHz, while its neighbours 6 and 8 give 220
    // MHz.
    const std::vector<std::pair<int, u32>> table = {
        {0, 434000000},  {1, 104000000},  {2, 104000000},  {3, 220000000},  {4, 220000000}, {5, 220000000},
        {6, 220000000},  {7, 434000000},  {8, 220000000},  {9, 369000000},  {10, 369000000}, {11, 369000000},
        {12, 434000000}, {13, 680000000}, {14, 1200000000}, {15, 434000000}};
    for (const auto &[ver, hz] : table) {
        w.sys->set_symbian_version_use(static_cast<epocver>(ver));
        EXPECT_EQ(w.kern()->get_cpu_clock_rate(), hz) << "epocver " << ver;
        EXPECT_EQ(static_cast<int>(w.sys->get_symbian_version_use()), ver);
        // The memory system is still null before startup; by this point setting the version must
        // have provided one, even though no device was selected.
        ASSERT_NE(w.sys->get_memory_system(), nullptr);
    }
}

// set_device does the whole reset: no separate reset() call is needed before the ROM header,
// dispatcher, scripts and window server can be read. startup() has to come first, because a reset
// before it fails.
TEST(system_reset, resets_onto_the_device_and_loads_its_rom) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    w.sys->startup();
    ASSERT_TRUE(w.sys->set_device(0));
    EXPECT_EQ(w.sys->get_symbian_version_use(), epocver::epoc94);
    EXPECT_EQ(w.kern()->get_cpu_clock_rate(), 434000000u);
    EXPECT_EQ(w.sys->get_rom_info()->header.rom_base, 0x80000000u);
    EXPECT_NE(w.sys->get_dispatcher(), nullptr);
    EXPECT_NE(w.sys->get_scripts(), nullptr);
    EXPECT_NE(w.sys->get_window_server(), nullptr);
    EXPECT_TRUE(w.log.has("init_services"));
    // The ROM file system serves the ROM's files on Z:.
    w.mount_rom_drive();
    EXPECT_TRUE(w.sys->get_io_system()->exist(guest_path(std::u16string(u"Z:\\sys\\bin\\rom_hello.exe"))));
}

// Ids are handed out in sequence, so the id of a newly added file system tells how many were
// registered before it. If the two later calls each added another ROM file system, the probe would
// get 5 instead of 3.
TEST(system_reset, a_second_reset_registers_no_second_rom_file_system) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    w.sys->startup();
    ASSERT_TRUE(w.sys->set_device(0));
    ASSERT_TRUE(w.sys->reset());
    ASSERT_TRUE(w.sys->set_device(0));
    // The host file system took id 1 and the ROM file system id 2.
    std::shared_ptr<abstract_file_system> probe = std::make_shared<probe_fs>();
    EXPECT_EQ(w.sys->get_io_system()->add_filesystem(probe), std::optional<std::size_t>(3));
}

// Uses two devices so that keeping the current one can be told apart from falling back to index 0.
// Valid indices are 0 and 1, which makes 2 the first one past the end.
TEST(system_reset, index_minus_one_keeps_the_device_and_index_count_fails) {
    REQUIRE_GUEST_PROGRAMS();
    world w(world_options{{"epoc94", "epoc80"}});
    w.sys->startup();
    ASSERT_EQ(w.devices()->total(), 2u);
    ASSERT_TRUE(w.sys->set_device(1));
    EXPECT_EQ(w.sys->get_symbian_version_use(), epocver::epoc80);
    EXPECT_EQ(w.kern()->get_cpu_clock_rate(), 220000000u);
    EXPECT_EQ(w.sys->get_rom_info()->header.rom_base, 0x50000000u);

    // Registered after the first set_device, so the counter starts with the explicit reset()
    // below. It must still read 1 after the refused index, which shows that the refusal comes
    // before the callbacks run.
    int resets = 0;
    w.sys->add_system_reset_callback([&](tavrin::system *) { ++resets; });
    ASSERT_TRUE(w.sys->reset());
    EXPECT_EQ(w.devices()->get_current_index(), 1);
    EXPECT_EQ(w.sys->get_symbian_version_use(), epocver::epoc80);
    EXPECT_EQ(resets, 1);

    EXPECT_FALSE(w.sys->set_device(2));
    EXPECT_EQ(w.devices()->get_current_index(), 1);
    EXPECT_EQ(w.sys->get_symbian_version_use(), epocver::epoc80);
    EXPECT_EQ(resets, 1);
    // A refused index must not leave the system paused, or the loop would stop running guest code
    // after a failed device change.
    EXPECT_FALSE(w.sys->is_paused());

    ASSERT_TRUE(w.sys->set_device(0));
    EXPECT_EQ(w.sys->get_symbian_version_use(), epocver::epoc94);
}

// The language is checked against the device during set_device, so the setting has to be in place
// before that call. Both the unset value -1 and the unsupported 9 turn into 2, while 3 is offered
// and stays.
TEST(system_reset, language_outside_the_device_becomes_its_default_and_is_written) {
    REQUIRE_GUEST_PROGRAMS();
    struct language_case {
        int setting;
        int expected;
    };
    // The epoc94 kit device offers 1, 2 (its default) and 3.
    for (const language_case c : {language_case{-1, 2}, language_case{9, 2}, language_case{3, 3}}) {
        // A new world for each case gives it its own data directory. With a shared one, the
        // config.yml written for -1 would still be there for 3, and the test for an unwritten file
        // would fail.
        world w;
        w.conf.language = c.setting;
        w.sys->startup();
        ASSERT_TRUE(w.sys->set_device(0));
        EXPECT_EQ(w.conf.language, c.expected) << c.setting;
        EXPECT_EQ(w.sys->get_system_language(), c.expected) << c.setting;
        const bool written = fs::exists(w.dir.file("config.yml"));
        EXPECT_EQ(written, c.setting != c.expected) << c.setting;
        if (written) {
            // Reading into a separate state shows that the corrected language reached the file,
            // and not just the config object in memory.
            config::state reread;
            reread.deserialize(false);
            EXPECT_EQ(reread.language, c.expected);
        }
    }
}

// A reset that fails on the ROM must stop before scripts and dispatcher exist, and later steps
// have to cope with that half-built state.
TEST(system_reset, a_rom_that_is_missing_fails_the_reset_and_says_so) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    // Removed after the world has set up its devices, so the index is still valid and set_device
    // gets as far as looking for the ROM image.
    fs::remove(w.dir.file("roms/syn-94/SYM.ROM"));
    test::log_capture logs;
    w.sys->startup();
    EXPECT_FALSE(w.sys->set_device(0));
    EXPECT_TRUE(logs.contains("ROM file not present: "));
    EXPECT_EQ(w.sys->get_scripts(), nullptr);
    EXPECT_EQ(w.sys->get_dispatcher(), nullptr);
    // Nothing to initialise on.
    w.sys->initialize_user_parties();
    EXPECT_TRUE(logs.logged("error", "No device has been set up, skipping user-side initialisation"));
    EXPECT_FALSE(w.log.has("post_bootup"));
}

// The pause flag and the timer's own pause are checked separately, because a reset that restarted
// the timer while is_paused() stayed true would let timer events fire in a paused system.
TEST(system_reset, a_paused_system_stays_paused_through_a_reset) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    w.sys->startup();
    ASSERT_TRUE(w.sys->set_device(0));
    w.sys->pause();
    ASSERT_TRUE(w.sys->reset());
    EXPECT_TRUE(w.sys->is_paused());
    EXPECT_TRUE(w.sys->get_ntimer()->is_paused());
    w.sys->unpause();
    EXPECT_FALSE(w.sys->get_ntimer()->is_paused());
}

// Ids are slot positions counted from 1, so 0 is never valid and 3 lies past the two slots in use.
// Callbacks may be added and removed before startup().
TEST(system_reset, callbacks_get_ids_from_one_and_run_at_every_reset) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    std::vector<std::string> ran;
    tavrin::system *seen = nullptr;
    const auto first = w.sys->add_system_reset_callback([&](tavrin::system *s) {
        ran.push_back("first");
        seen = s;
    });
    const auto second = w.sys->add_system_reset_callback([&](tavrin::system *) { ran.push_back("second"); });
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_FALSE(w.sys->remove_system_reset_callback(0));
    EXPECT_FALSE(w.sys->remove_system_reset_callback(3));
    EXPECT_TRUE(w.sys->remove_system_reset_callback(first));
    // Removing an id twice succeeds both times: what counts is that the slot exists, not that it
    // is occupied. Callers cannot use the result to learn whether a callback was still registered.
    EXPECT_TRUE(w.sys->remove_system_reset_callback(first));
    w.sys->startup();
    ASSERT_TRUE(w.sys->set_device(0));
    // One reset has happened so far, and the first callback was removed before it, so a single
    // entry is expected.
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
    // The freed slot is taken again.
    EXPECT_EQ(w.sys->add_system_reset_callback([&](tavrin::system *s) {
        ran.push_back("third");
        seen = s;
    }),
        1u);
    ASSERT_TRUE(w.sys->reset());
    // Callbacks run in slot order, not in order of registration. The set_device above gave
    // "second"; this reset runs slot 1, now "third", and then slot 2, "second" again.
    EXPECT_EQ(ran, (std::vector<std::string>{"second", "third", "second"}));
    EXPECT_EQ(seen, w.sys.get());
}

// add_new_hal takes the pointer by reference and moves from it only when the category is free. The
// caller can tell the outcome from its own pointer: null means the registry took ownership,
// non-null means the category was already filled.
TEST(system_reset, hal_registry_keeps_the_first_of_a_category_and_empties_at_reset) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    // The registry already works before startup(); the lookup of an empty category gives null.
    EXPECT_EQ(w.sys->get_hal(1), nullptr);
    auto a = std::make_unique<epoc::hal>();
    epoc::hal *a_raw = a.get();
    w.sys->add_new_hal(1, a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(w.sys->get_hal(1), a_raw);
    auto b = std::make_unique<epoc::hal>();
    w.sys->add_new_hal(1, b);
    EXPECT_NE(b, nullptr); // left with the caller
    EXPECT_EQ(w.sys->get_hal(1), a_raw);
    // Asking for a missing category does not stop a later registration.
    EXPECT_EQ(w.sys->get_hal(2), nullptr);
    // The object refused for category 1 is still owned here, so it can be registered again under
    // another category.
    w.sys->add_new_hal(2, b);
    EXPECT_NE(w.sys->get_hal(2), nullptr);

    w.sys->startup();
    // The reset inside set_device drops the registered objects, so a_raw must not be dereferenced
    // from here on.
    ASSERT_TRUE(w.sys->set_device(0));
    EXPECT_EQ(w.sys->get_hal(1), nullptr);
    EXPECT_EQ(w.sys->get_hal(2), nullptr);
}

// Covers which drives belong to the device. C: and E: map to folders under the data directory,
// with a trailing slash that callers can append to; Z: has no such folder, so its path is empty
// and mounting it this way is refused.
TEST(system_drives, device_drive_paths_and_the_mounts_the_system_makes) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    w.sys->startup();
    io_system *io = w.sys->get_io_system();
    ASSERT_TRUE(w.sys->set_device(0));
    EXPECT_EQ(w.sys->get_device_drive_path(drive_c), w.dir.path() + "/drives/c/");
    EXPECT_EQ(w.sys->get_device_drive_path(drive_e), w.dir.path() + "/drives/e/");
    EXPECT_EQ(w.sys->get_device_drive_path(drive_z), "");
    EXPECT_FALSE(w.sys->mount_device_drive(drive_z));

    w.sys->mount_device_drives();
    for (drive_number drv : {drive_c, drive_d, drive_e}) {
        auto entry = io->get_drive_entry(drv);
        ASSERT_TRUE(entry) << drv;
        EXPECT_EQ(entry->media_type, drive_media::physical);
        EXPECT_EQ(entry->flags, drv == drive_e ? 32u : 16u);
        EXPECT_TRUE(fs::is_directory(w.sys->get_device_drive_path(drv)));
    }

    // The front end mounts D: itself; a reset leaves that mount alone and the
    // system's own ones in place.
    const std::string own = w.dir.path() + "/frontend-d/";
    fs::create_directories(own);
    // D: is already held by the system's mount, so it is released before the other folder goes in.
    // The check after the mount makes sure the swap took effect; without it, the comparison after
    // the reset would prove nothing.
    io->unmount(drive_d);
    w.sys->mount(drive_d, drive_media::physical, own, 16);
    ASSERT_EQ(drive_folder(drive_d, io), own);
    const std::string c_before = drive_folder(drive_c, io);
    ASSERT_TRUE(w.sys->reset());
    EXPECT_EQ(drive_folder(drive_d, io), own);
    EXPECT_EQ(drive_folder(drive_c, io), c_before);
    // The remount found nothing to change, so the registries were not reloaded.
    EXPECT_FALSE(w.log.has("load_registries"));
}

// With no device there is no folder to mount, so mount_device_drive must fail before it touches
// the drive. If it unmounted first and then failed, the caller's own C: would be lost.
TEST(system_drives, without_a_current_device_nothing_is_unmounted) {
    test::data_dir dir;
    config::state conf;
    conf.data_storage = host_path(dir.path());
    system_create_components comps;
    comps.conf = &conf;
    tavrin::system s(comps);
    s.startup();
    ASSERT_EQ(s.get_device_manager()->total(), 0u);
    const std::string own = dir.path() + "/own-c/";
    fs::create_directories(own);
    s.mount(drive_c, drive_media::physical, own, 16);
    ASSERT_EQ(drive_folder(drive_c, s.get_io_system()), own);
    EXPECT_EQ(s.get_device_drive_path(drive_c), "");
    EXPECT_FALSE(s.mount_device_drive(drive_c));
    EXPECT_EQ(drive_folder(drive_c, s.get_io_system()), own);
}

// Builds a device that is listed and has a Z: folder, but whose ROM folder holds just a readme.
// The rescan must drop it from the list while leaving its files, and those of the unknown folder,
// on disk.
TEST(system_devices, rescan_skips_a_device_folder_without_its_rom_and_deletes_nothing) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    // A second installed device whose ROM image went missing.
    std::string yml = world::read(w.dir.file("devices.yml"));
    yml += "GHOST-1:\n  platver: epoc94\n  manufacturer: Tavrin\n  firmcode: GHOST-1\n  model: Ghost\n"
           "  machine-uid: 0\n  isolated-drives: false\n";
    world::write(w.dir.file("devices.yml"), yml);
    world::write(w.dir.file("drives/z/ghost-1/resource/bootdata/languages.txt"), "01\r\n");
    world::write(w.dir.file("roms/ghost-1/readme.txt"), "kept");
    // And a folder nothing knows about.
    world::write(w.dir.file("drives/z/stray/keep.txt"), "kept");
    // The system is made again because the changed devices.yml has to be read from the start. The
    // count of 2 that follows shows that loading the list accepts GHOST-1 even without its ROM; it
    // is the rescan that leaves it out.
    w.make_system();
    ASSERT_EQ(w.devices()->total(), 2u);
    w.sys->startup();

    int resets = 0;
    w.sys->add_system_reset_callback([&](tavrin::system *) { ++resets; });
    test::log_capture logs;
    ASSERT_TRUE(w.sys->rescan_devices(drive_z));
    ASSERT_EQ(w.devices()->total(), 1u);
    EXPECT_EQ(w.devices()->get(u8(0))->firmware_code, "SYN-94");
    EXPECT_TRUE(logs.contains("Found a device: Synthetic 9.4 (SYN-94)"));
    EXPECT_TRUE(logs.contains("GHOST-1"));
    EXPECT_TRUE(fs::exists(w.dir.file("drives/z/ghost-1/resource/bootdata/languages.txt")));
    EXPECT_TRUE(fs::exists(w.dir.file("roms/ghost-1/readme.txt")));
    EXPECT_TRUE(fs::exists(w.dir.file("drives/z/stray/keep.txt")));
    // The list is written back, and the system was reset onto its first device.
    const std::string written = world::read(w.dir.file("devices.yml"));
    EXPECT_NE(written.find("SYN-94"), std::string::npos);
    EXPECT_EQ(written.find("GHOST-1"), std::string::npos);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(w.conf.device, 0);
    EXPECT_EQ(w.sys->get_symbian_version_use(), epocver::epoc94);
    EXPECT_FALSE(w.sys->is_paused());
}

// A failed rescan leaves the device list in memory empty but keeps the one on disk. After a false
// result, callers must not rely on the devices they knew before; the entries survive in
// devices.yml.
TEST(system_devices, rescan_of_a_drive_without_a_folder_fails) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    w.sys->startup();
    EXPECT_FALSE(w.sys->rescan_devices(drive_y));
    EXPECT_EQ(w.devices()->total(), 0u);
    // devices.yml is not rewritten.
    EXPECT_NE(world::read(w.dir.file("devices.yml")).find("SYN-94"), std::string::npos);
}

// None of the three special device kinds may match the epoc94 kit device. The default install
// drive is E: here even though the test never calls mount_device_drives.
TEST(system_devices, kind_tests_and_default_install_drive) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    w.sys->startup();
    ASSERT_TRUE(w.sys->set_device(0));
    w.mount_rom_drive();
    EXPECT_FALSE(w.sys->is_s80_device_active());
    EXPECT_FALSE(w.sys->is_uiq_2_device_active());
    EXPECT_FALSE(w.sys->is_uiq_3_device_active());
    EXPECT_EQ(w.sys->get_default_install_drive(), drive_e);
}

// Covers both directions between system and package manager: install_package forwards path and
// drive and hands the manager's 7 back unchanged, while the manager gets callbacks for HAL values
// and for the language choice.
TEST(system_packages, the_package_manager_asks_the_system_for_hal_values_and_languages) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    w.sys->startup();
    ASSERT_NE(w.packages, nullptr);
    EXPECT_EQ(w.sys->install_package(u"/x/game.sis", drive_e), 7);
    EXPECT_EQ(w.packages->last_path, u"/x/game.sis");
    EXPECT_EQ(w.packages->last_drive, drive_e);

    // Set before set_device, and 3 is among the languages of the kit device, so the reset keeps it
    // and the choices below start from 3.
    w.conf.language = 3;
    ASSERT_TRUE(w.sys->set_device(0));
    auto &hal = w.packages->hal_value;
    auto &choose = w.packages->choose_language;
    ASSERT_TRUE(hal);
    ASSERT_TRUE(choose);
    EXPECT_EQ(static_cast<u32>(hal(0)), 0x101F7E7Bu);
    EXPECT_EQ(static_cast<u32>(hal(5)), 0x2000F001u);
    EXPECT_EQ(hal(31), 240);
    EXPECT_EQ(hal(32), 320);
    // Keys without an answer give 0 instead of an error, so a caller cannot tell an unknown key
    // from a value that really is 0.
    EXPECT_EQ(hal(33), 0);
    EXPECT_EQ(hal(1), 0);

    struct choice {
        std::vector<s32> offered;
        s32 expected;
    };
    // The setting is 3 and the device's default is 2.
    for (const auto &c : {choice{{5, 3, 2}, 3}, choice{{5, 2}, 2}, choice{{5, 7}, 5}}) {
        // The order of preference is setting, device default, first offered. From {5, 3, 2} the
        // setting 3 wins although 5 comes first; {5, 2} lacks 3 and gives the default 2; {5, 7}
        // has neither and gives 5.
        EXPECT_EQ(choose(c.offered.data(), static_cast<s32>(c.offered.size())), c.expected);
    }
    // An empty offer has no first entry to fall back on, so the answer is -1 and the null pointer
    // must not be read.
    EXPECT_EQ(choose(nullptr, 0), -1);
}

// The callbacks can outlive what they read from, so they must check for the window server and the
// current device at the time of the call.
TEST(system_packages, without_a_winserv_the_screen_size_is_zero_and_without_a_device_the_first_language) {
    REQUIRE_GUEST_PROGRAMS();
    world_options opts;
    opts.winserv = false;
    world w(opts);
    w.sys->startup();
    ASSERT_TRUE(w.sys->set_device(0));
    EXPECT_EQ(w.sys->get_window_server(), nullptr);
    EXPECT_EQ(w.packages->hal_value(31), 0);

    // The device list empties; the callbacks stay installed.
    w.devices()->clear();
    test::log_capture logs;
    const s32 offered[] = {2, 1};
    // The first offered language is also the kit device's default, so the value alone does not
    // show which path was taken. The warning checked below does.
    EXPECT_EQ(w.packages->choose_language(offered, 2), 2);
    EXPECT_EQ(w.packages->hal_value(5), 0);
    // The capture spans both callback calls. Exactly one warning means that the language choice
    // reports the missing device while the HAL lookup returns its 0 quietly.
    EXPECT_EQ(logs.messages("warning").size(), 1u);
    EXPECT_TRUE(logs.contains("No device is currently available, language choosen for package is: "));
}

TEST(system_bringup, user_parties_come_up_in_order_after_a_reset) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    w.sys->startup();
    ASSERT_TRUE(w.sys->set_device(0));
    w.mount_rom_drive();
    // Drops what the reset logged, so that the order below comes from initialize_user_parties
    // alone.
    w.log.calls.clear();
    w.sys->initialize_user_parties();
    std::vector<std::string> order;
    for (const auto &c : w.log.calls) {
        // Other calls may come in between without failing the test. The three named ones must each
        // appear once, since the whole list is compared.
        if (c == "register_functions" || c == "post_bootup" || c == "import_all_modules") {
            order.push_back(c);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"register_functions", "post_bootup", "import_all_modules"}));
}

// The stub is started during the reset, so the settings in each block are made before set_device.
// Two resets with the stub enabled must still give a single gdb_init.
TEST(system_bringup, the_gdb_stub_starts_once_and_only_when_asked) {
    REQUIRE_GUEST_PROGRAMS();
    {
        world w;
        w.sys->startup();
        ASSERT_TRUE(w.sys->set_device(0));
        EXPECT_FALSE(w.log.has("gdb_init"));
        EXPECT_FALSE(w.gdb->enabled);
    }
    {
        world w;
        w.conf.enable_gdb_stub = true;
        w.sys->startup();
        ASSERT_TRUE(w.sys->set_device(0));
        ASSERT_TRUE(w.sys->reset());
        EXPECT_EQ(w.log.count("gdb_init"), 1);
        EXPECT_TRUE(w.gdb->enabled);
    }
    {
        // A stub that cannot listen stays off, so the loop does not wait on it.
        world w;
        w.conf.enable_gdb_stub = true;
        w.sys->startup();
        w.gdb->listens = false;
        test::log_capture logs;
        // A stub that fails to listen does not fail the reset: the device comes up, and the
        // trouble shows as an error in the log.
        ASSERT_TRUE(w.sys->set_device(0));
        EXPECT_FALSE(w.gdb->enabled);
        EXPECT_FALSE(logs.messages("error").empty());
    }
}

// After a second startup() the kernel is a new object, and the dispatcher and memory system are
// null until the next set_device. Pointers fetched from the system earlier must be fetched again.
TEST(system_reset, a_second_startup_replaces_the_components_and_resets_again) {
    REQUIRE_GUEST_PROGRAMS();
    world w;
    w.sys->startup();
    ASSERT_TRUE(w.sys->set_device(0));
    // Kept for the address comparison alone; the object it points to is replaced by the next
    // startup() and must not be used after that.
    const kernel_system *first = w.kern();
    w.sys->startup();
    EXPECT_NE(w.kern(), first);
    EXPECT_EQ(w.sys->get_dispatcher(), nullptr);
    EXPECT_EQ(w.sys->get_memory_system(), nullptr);
    ASSERT_TRUE(w.sys->set_device(0));
    // The I/O system already exists before the first startup(), so this checks that ROM files can
    // still be reached through it once the other components have been replaced.
    w.mount_rom_drive();
    EXPECT_TRUE(w.sys->get_io_system()->exist(guest_path(std::u16string(u"Z:\\sys\\bin\\rom_hello.exe"))));
}
