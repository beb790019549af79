// Service creation at each reset: every server under its guest-visible name
// in creation order, the system properties, the POSIX servers of old phones
// and the boot servers of UIQ 3 phones.
#include "applist_world.h"
#include "support/log_capture.h"

#include <services/centralrepo/centralrepo.h>
#include <services/bt/btman.h>
#include <services/notifier/notifier.h>
#include <services/ui/skin/server.h>

#include <kernel/property.h>
#include <mem/mem.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>

using namespace tavrin;
using applist_test::world;

namespace {

// Keeps the order of the kernel's object list, which the tests compare as creation order; sorting
// here would hide a server created too early or too late.
std::vector<std::string> server_names(world &w) {
    std::vector<std::string> names;
    for (const auto &obj : w.kern()->list(kernel::object_type::server)) {
        names.push_back(obj->full_name());
    }
    return names;
}

// Starts from a preset and replaces just the platform version and firmware code, so a version
// without a preset of its own can be tested with an existing kit.
guestkit::device_spec kit_device(const char *preset, const char *platver, const char *code) {
    guestkit::device_spec plan = guestkit::device_preset(preset);
    plan.platver = platver;
    plan.firmware_code = code;
    return plan;
}

// The expected lists of the neighbouring versions are made from this one by position, so adding or
// removing a name here shifts the indices used in the test below.
const std::vector<std::string> epoc94_servers = {"!FileServer", "!Loader", "!ShutdownServer", "!Fontbitmapserver",
    "!Windowserver", "!CentralRepository", "!FeatMgrServer", "SAServer", "!AppListServer",
    "101fdfae_10207218_AppServer", "!HWRMServer", "!hwrmhapticsserver", "!ViewServer", "!RemConSrv", "!EtelServer",
    "!Notifier", "!MsvServer", "!SensorServer", "PosServer", "!ConnectionMonitorServer", "NifmanServer",
    "!SisRegistryServer", "!AlarmServer", "!SocketServer", "!CommServer", "BTServer", "!BTManServer", "!AccServer",
    "KeySoundServer", "!EikAppUiServer", "!AknSkinServer", "SystemAgent", "GOomMonitorServer", "alfstreamerserver",
    "!DmDomainServer", "!MMFDevServer", "!MMFAudioServer"};

} // namespace

TEST(init_services, every_server_in_creation_order_under_its_version_name) {
    std::vector<std::string> epoc93fp1 = epoc94_servers;
    // Position 30 lies between !EikAppUiServer and !AknSkinServer. For epoc95, entry 18 is
    // PosServer, renamed with a leading mark, and position 32 puts !TzServer right after
    // SystemAgent. Entry 7, erased for the last row, is SAServer.
    epoc93fp1.insert(epoc93fp1.begin() + 30, "!AknIconServer");
    std::vector<std::string> epoc95 = epoc94_servers;
    epoc95[18] = "!PosServer";
    epoc95.insert(epoc95.begin() + 32, "!TzServer");
    std::vector<std::string> no_sa = epoc94_servers;
    no_sa.erase(no_sa.begin() + 7);

    // The epoc6 and epoc80 lists are equal but for one name: Notifier gains its leading mark in
    // epoc80. They are written out in full because they differ from the epoc94 list in too many
    // places to derive.
    struct row {
        const char *what;
        guestkit::device_spec plan;
        bool sa;
        std::vector<std::string> names;
    } rows[] = {
        {"epoc6", kit_device("epoc80", "epoc6", "SYN-6"), true,
            {"FileServer", "Loader", "ShutdownServer", "CameraServer", "Fontbitmapserver", "Windowserver",
                "!CentralRepository", "!FeatMgrServer", "SAServer", "AppListServer", "101fdfae_10207218_AppServer",
                "!HWRMServer", "ViewServer", "!RemConSrv", "EtelServer", "Notifier", "MsvServer", "!SensorServer",
                "!ConnectionMonitorServer", "NifmanServer", "!SisRegistryServer", "!AlarmServer", "SocketServer",
                "CommServer", "BTServer", "BTManServer", "!AccServer", "KeySoundServer", "EikAppUiServer",
                "!AknSkinServer", "SystemAgent", "RedirServer", "BackupServer"}},
        {"epoc80", guestkit::device_preset("epoc80"), true,
            {"FileServer", "Loader", "ShutdownServer", "CameraServer", "Fontbitmapserver", "Windowserver",
                "!CentralRepository", "!FeatMgrServer", "SAServer", "AppListServer", "101fdfae_10207218_AppServer",
                "!HWRMServer", "ViewServer", "!RemConSrv", "EtelServer", "!Notifier", "MsvServer", "!SensorServer",
                "!ConnectionMonitorServer", "NifmanServer", "!SisRegistryServer", "!AlarmServer", "SocketServer",
                "CommServer", "BTServer", "BTManServer", "!AccServer", "KeySoundServer", "EikAppUiServer",
                "!AknSkinServer", "SystemAgent", "RedirServer", "BackupServer"}},
        {"epoc93fp1", kit_device("epoc94", "epoc93fp1", "SYN-93"), true, epoc93fp1},
        {"epoc94", guestkit::device_preset("epoc94"), true, epoc94_servers},
        {"epoc95", kit_device("epoc94", "epoc95", "SYN-95"), true, epoc95},
        {"epoc94, enable-srv-sa off", guestkit::device_preset("epoc94"), false, no_sa},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The edited plans are built on the epoc80 or epoc94 preset, so one of these two kits
        // serves every row.
        REQUIRE_KIT(r.plan.first_generation ? "epoc80" : "epoc94");
        // The switch goes in through the configuration hook because the first comparison below
        // looks at the servers made at start-up, before any reset of the test's own.
        world w(r.plan, {}, [&](config::state &conf) { conf.enable_srv_sa = r.sa; });
        ASSERT_TRUE(w.ready);
        // The same list again after a second reset: the first one's servers
        // went with the kernel's objects.
        for (int reset = 0; reset < 2; ++reset) {
            EXPECT_EQ(server_names(w), r.names);
            // The last pass resets as well, so the lookups after the loop see servers made by the
            // second reset. A pointer taken before a reset must not be used after it.
            ASSERT_TRUE(w.sys->reset());
        }
        // The real servers sit under their rows' names.
        EXPECT_NE(dynamic_cast<window_server *>(w.sys->get_window_server()), nullptr);
        EXPECT_NE(w.applist(), nullptr);
        EXPECT_NE(w.kern()->get_by_name_and_type<central_repo_server>("!CentralRepository",
                      kernel::object_type::server),
            nullptr);
        // The notifier and Bluetooth manager names vary with the version, so the lookups use the
        // same name helpers instead of a fixed string.
        const int ver = w.kern()->get_epoc_version();
        EXPECT_NE(w.kern()->get_by_name_and_type<notifier_server>(get_notifier_server_name_by_epocver(ver),
                      kernel::object_type::server),
            nullptr);
        EXPECT_NE(w.kern()->get_by_name_and_type<btman_server>(get_btman_server_name_by_epocver(ver),
                      kernel::object_type::server),
            nullptr);
        EXPECT_NE(w.kern()->get_by_name_and_type<akn_skin_server>("!AknSkinServer", kernel::object_type::server),
            nullptr);
    }
}

namespace {

// Reads UTF-16 from guest memory up to a zero, an unreadable address or 64 characters. A bad
// pointer therefore gives a short or empty string, which shows up as a mismatch in the caller's
// comparison and not as a crash.
std::u16string guest_string(memory_system *mem, address at) {
    std::u16string out;
    for (int i = 0; i < 64; ++i) {
        u16 ch = 0;
        if (!mem->read(at + 2 * i, &ch, 2) || ch == 0) {
            break;
        }
        out.push_back(static_cast<char16_t>(ch));
    }
    return out;
}

// The table is a row of 32-bit guest addresses, each pointing to a string. The caller gives the
// count, since nothing in the table is read as an end mark.
std::vector<std::u16string> guest_table(memory_system *mem, address table, int count) {
    std::vector<std::u16string> out;
    for (int i = 0; i < count; ++i) {
        u32 at = 0;
        EXPECT_TRUE(mem->read(table + 4 * i, &at, 4));
        out.push_back(guest_string(mem, at));
    }
    return out;
}

// memcpy avoids an unaligned read at odd offsets. There is no bounds check, so offset + 4 must not
// pass the end of the vector.
u32 word_at(const std::vector<u8> &bytes, std::size_t offset) {
    u32 v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

} // namespace

TEST(init_services, defines_the_system_properties) {
    REQUIRE_KIT("epoc94");
    world w("epoc94");
    ASSERT_TRUE(w.ready);
    struct int_row {
        u32 category;
        u32 key;
        s32 value;
    } ints[] = {{0x101F75B6, 0x1020E34E, 0xFFFF}, {0x101F75B6, 0x100052C5, 1}, {0x101F75B6, 0x102047B7, 0},
        {0x101F75B6, 0x10272C8E, 0}, {0x101F75B6, 0x10202792, 1}, {0x1020E406, 0x250, 0},
        {0x10205065, 1, 0x10000}, {0x10205065, 2, 0x40000}};
    for (const int_row &r : ints) {
        // The trace prints the key in decimal, so a failure for 0x250 is labelled 592.
        SCOPED_TRACE(r.key);
        service::property *prop =
            service::get_prop(w.kern(), static_cast<s32>(r.category), static_cast<s32>(r.key));
        ASSERT_NE(prop, nullptr);
        EXPECT_EQ(prop->data_type, service::property_type::int_data);
        EXPECT_EQ(prop->get_int(), r.value);
    }

    service::property *locale = service::get_prop(w.kern(), 0x101F75B6, 0x10208904);
    ASSERT_NE(locale, nullptr);
    std::vector<u8> expected_locale(208, 0);
    // Spelling out the first pair fixes the element type, so the rest can be plain braces. Each
    // value is a 32-bit unsigned word, matching the four bytes copied. The whole 208-byte record
    // is compared, so a stray value at an unlisted offset fails too.
    for (const auto &[offset, value] : {std::pair{4, 0xFFFFC7C0u}, {12, 1u}, {36, 0x2Cu}, {40, 0x2Eu}, {48, 0x2Fu},
             {52, 0x2Fu}, {64, 0x3Au}, {68, 0x3Au}, {100, 1u}}) {
        std::memcpy(expected_locale.data() + offset, &value, 4);
    }
    EXPECT_EQ(locale->get_bin(), expected_locale);
    // The record handed out by the function and the one stored in the property must agree, or a
    // program would see different settings depending on which it reads.
    const auto record = epoc::get_locale_info();
    EXPECT_EQ(std::vector<u8>(record.begin(), record.end()), expected_locale);

    service::property *third = service::get_prop(w.kern(), 0x101F75B6, 0x10208905);
    ASSERT_NE(third, nullptr);
    std::vector<u8> expected_third(24, 0);
    expected_third[0] = 36;
    EXPECT_EQ(third->get_bin(), expected_third);

    service::property *language = service::get_prop(w.kern(), 0x101F75B6, 0x10208903);
    ASSERT_NE(language, nullptr);
    const std::vector<u8> bytes = language->get_bin();
    ASSERT_EQ(bytes.size(), 32u);
    // The kit's epoc94 device names language 2 as its default.
    EXPECT_EQ(word_at(bytes, 0), 2u);
    EXPECT_EQ(word_at(bytes, 28), 0u);
    // The words at offsets 4 to 24 are guest addresses of pointer tables, so the names have to be
    // followed through guest memory.
    memory_system *mem = w.kern()->get_memory_system();
    // Every day starts as "th" and the exceptions overwrite it, which leaves 11, 12 and 13 correct
    // without a special case. Days count from 1 and the vector from 0, so day 21 is entry 20.
    std::vector<std::u16string> suffixes(31, u"th");
    for (int day : {1, 21, 31}) {
        suffixes[day - 1] = u"st";
    }
    for (int day : {2, 22}) {
        suffixes[day - 1] = u"nd";
    }
    for (int day : {3, 23}) {
        suffixes[day - 1] = u"rd";
    }
    EXPECT_EQ(guest_table(mem, word_at(bytes, 4), 31), suffixes);
    EXPECT_EQ(guest_table(mem, word_at(bytes, 8), 7),
        (std::vector<std::u16string>{u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday",
            u"Sunday"}));
    EXPECT_EQ(guest_table(mem, word_at(bytes, 12), 7),
        (std::vector<std::u16string>{u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat", u"Sun"}));
    EXPECT_EQ(guest_table(mem, word_at(bytes, 16), 12),
        (std::vector<std::u16string>{u"January", u"February", u"March", u"April", u"May", u"June", u"July",
            u"August", u"September", u"October", u"November", u"December"}));
    EXPECT_EQ(guest_table(mem, word_at(bytes, 20), 12),
        (std::vector<std::u16string>{u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep",
            u"Oct", u"Nov", u"Dec"}));
    EXPECT_EQ(guest_table(mem, word_at(bytes, 24), 2), (std::vector<std::u16string>{u"am", u"pm"}));
    // Placed in their order: the day names first, their table after them.
    EXPECT_LT(word_at(bytes, 8), word_at(bytes, 12));
    // The suffix table has the first address in the record, at offset 4, yet it lies in memory
    // after the short month names and before the am/pm table. Record order and memory order are
    // thus not the same.
    EXPECT_LT(word_at(bytes, 20), word_at(bytes, 4));
    EXPECT_LT(word_at(bytes, 4), word_at(bytes, 24));
}

TEST(init_services, the_language_word_follows_the_settings) {
    REQUIRE_KIT("epoc94");
    // A language of -1 leaves the choice to the device, whose default is 2. With device index 1
    // there is no device to ask, and the word is 1 even though the setting says 3.
    struct row {
        const char *what;
        int device;
        int language;
        u32 word;
    } rows[] = {
        {"the device's default", 0, -1, 2},
        {"the setting", 0, 3, 3},
        {"no such device", 1, 3, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        world w(guestkit::device_preset("epoc94"), {}, [&](config::state &conf) { conf.language = r.language; });
        ASSERT_TRUE(w.ready);
        // Chosen after start-up, as a device change would.
        w.conf.device = r.device;
        // The property is filled when the services are created, so the changed device index shows
        // only after a reset.
        ASSERT_TRUE(w.sys->reset());
        service::property *language = service::get_prop(w.kern(), 0x101F75B6, 0x10208903);
        ASSERT_NE(language, nullptr);
        EXPECT_EQ(word_at(language->get_bin(), 0), r.word);
    }
}

TEST(init_services, first_generation_processes_get_a_posix_server_each) {
    REQUIRE_KIT("epoc80");
    world w("epoc80");
    ASSERT_TRUE(w.ready);
    // A second reset replaces the first one's callbacks rather than adding
    // to them: one server per process still.
    ASSERT_TRUE(w.sys->reset());
    // Counted after the reset and before the program loads, so the difference is what the new
    // process brought. A callback registered twice would add two servers instead of one.
    const auto before = w.kern()->list(kernel::object_type::server).size();
    ASSERT_TRUE(w.sys->load(u"C:\\system\\programs\\ticks.exe", u""));
    kernel::process *pr = nullptr;
    for (const auto &obj : w.kern()->list(kernel::object_type::process)) {
        // Processes without a code segment are passed over, which leaves the loaded program as the
        // one found.
        if (auto *p = dynamic_cast<kernel::process *>(obj.get()); p && p->get_codeseg()) {
            pr = p;
        }
    }
    ASSERT_NE(pr, nullptr);
    EXPECT_EQ(w.kern()->list(kernel::object_type::server).size(), before + 1);
    // The name ends in the process's unique id, which ties the new server to this process and
    // keeps the names of several apart.
    EXPECT_EQ(w.count_servers("Posix-" + std::to_string(pr->unique_id())), 1);
}

namespace {

// Copies of a kit program under the boot servers' names in Z:'s folder.
void add_boot_servers(const std::string &root, const std::string &code, const std::vector<std::string> &names) {
    const std::string bin = root + "/drives/z/" + code + "/sys/bin/";
    std::ifstream image(std::string(TAVRIN_GUEST_DIR) + "/ticks_v10.e32", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
    // without the files and fails at its own checks.
    ASSERT_FALSE(bytes.empty());
    std::filesystem::create_directories(bin);
    for (const std::string &name : names) {
        // The temporary stream closes at the end of the statement, so each file is complete on
        // disk before the next one is written.
        std::ofstream(bin + name, std::ios::binary) << bytes;
    }
}

// Follows the kernel's list order, so the last name is the process started most recently; the boot
// server test reads it through back().
std::vector<std::string> process_names(world &w) {
    std::vector<std::string> names;
    for (const auto &obj : w.kern()->list(kernel::object_type::process)) {
        names.push_back(obj->name());
    }
    return names;
}

} // namespace

TEST(init_services, a_uiq3_phone_starts_the_boot_servers_it_has) {
    REQUIRE_KIT("epoc91");
    // linshell.exe is missing.
    world w(guestkit::device_preset("epoc91"), [](const std::string &root) {
        add_boot_servers(root, "syn-91", {"thmsrv.exe", "memorymanagerserver.exe", "tisrvs.exe"});
    });
    ASSERT_TRUE(w.ready);
    ASSERT_TRUE(w.sys->is_uiq_3_device_active());
    const auto before = process_names(w).size();
    // The user bring-up's step of the services, which this world (having no
    // dispatcher) does not reach through the system.
    service::init_services_post_bootup(w.sys.get());
    auto names = process_names(w);
    // One new process and no more: the other programs are present as well, but must not start yet.
    ASSERT_EQ(names.size(), before + 1);
    // A position of 0 means the name begins with this text, so whatever the kernel appends to a
    // process name does not matter.
    EXPECT_EQ(names.back().find("thmsrv"), 0u);
    // Each waits for the one before it to signal readiness.
    std::size_t expected = before + 1;
    for (const char *next : {"memorymanagerserver", "tisrvs"}) {
        SCOPED_TRACE(next);
        // The newest process is the one being waited for. The test reports it ready on its behalf,
        // which starts the next: the count goes to before + 2, then before + 3. The absent
        // linshell.exe does not hold up tisrvs.
        auto *ready = dynamic_cast<kernel::process *>(w.kern()->list(kernel::object_type::process).back().get());
        w.kern()->boot_server_settled(ready);
        names = process_names(w);
        ASSERT_EQ(names.size(), ++expected);
        EXPECT_EQ(names.back().find(next), 0u);
    }
}

TEST(init_services, other_phones_start_no_boot_server) {
    REQUIRE_KIT("epoc94");
    world w(guestkit::device_preset("epoc94"), [](const std::string &root) {
        // All four programs are put in place, so if nothing starts, the reason is the kind of
        // phone and not a missing file.
        add_boot_servers(root, "syn-94", {"thmsrv.exe", "memorymanagerserver.exe", "linshell.exe", "tisrvs.exe"});
    });
    ASSERT_TRUE(w.ready);
    EXPECT_FALSE(w.sys->is_uiq_3_device_active());
    const auto before = process_names(w).size();
    service::init_services_post_bootup(w.sys.get());
    EXPECT_EQ(process_names(w).size(), before);
}

TEST(init_services, without_a_kernel_makes_nothing) {
    service::init_services(nullptr);
    service::init_services_post_bootup(nullptr);
    // The components hold a pointer to this configuration, so it is declared before the system and
    // outlives it.
    config::state conf;
    system_create_components comps;
    comps.conf = &conf;
    tavrin::system never_started(comps);
    // A system that was built but not started has no kernel yet. Both calls have to return without
    // touching it, just as they do for a null system.
    service::init_services(&never_started);
    service::init_services_post_bootup(&never_started);
    EXPECT_EQ(never_started.get_kernel_system(), nullptr);
}
