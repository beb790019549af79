// The registry on its drive: registration and controller files, the index
// rules of reinstalls, augmentations and partial upgrades, loading hostile
// files, uninstall, and the legacy list.
#include <package/interpreter.h>
#include <package/manager.h>
#include <package/registry.h>

#include "support/package_world.h"

#include <common/cvt.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace tavrin;

namespace {

// Its registry folder is the UID as eight lower-case hex digits, e0001001. Several tests use the
// same UID without clashing because each builds its own package_world.
constexpr u32 uid_a = 0xE0001001;
const std::string reg_folder = "c/sys/install/sisregistry/";

package::file_description entry_file(const std::u16string &target, u64 length = 3, u32 sid = 0, u32 op = 0) {
    package::file_description f;
    f.target = guest_path(target);
    f.operation = op;
    f.length = length;
    f.sid = sid;
    return f;
}

package::object record(
    u32 uid, u32 type, const std::u16string &name, std::vector<package::file_description> files = {}) {
    package::object o;
    o.uid = uid;
    o.install_type = type;
    o.package_name = name;
    o.vendor_name = u"Vendor";
    o.format_minor = 4;
    o.removable = 1;
    o.version = {1, 2, 3};
    // The single controller entry sits at offset 0. A partial upgrade merged into a record made
    // here therefore lands at offset 1.
    o.controller_infos.push_back({{1, 2, 3}, 0, {}});
    o.file_descriptions = std::move(files);
    return o;
}

loader::sis_registry_tree tree_of(package::object obj, const std::vector<u8> *controller = nullptr) {
    loader::sis_registry_tree t;
    t.package_info = std::move(obj);
    if (controller) {
        // The tree only borrows the bytes, so the caller's vector has to outlive the returned tree
        // and must not be resized while the tree is in use.
        t.raw_controller = controller->data();
        t.raw_controller_size = controller->size();
    }
    return t;
}

std::string hex_name(const char *fmt_text, u32 a, u32 b = 0) {
    char buf[64];
    // Both numbers are passed whatever the format asks for. A format with one conversion, such as
    // "%08x.reg", ignores the second, so 2 gives "00000002.reg". Longer output is cut to fit the
    // buffer.
    std::snprintf(buf, sizeof buf, fmt_text, a, b);
    return buf;
}

// A file that can't be opened yields an empty vector rather than an error, so a comparison of two
// reads needs a separate check that there was something to read.
std::vector<u8> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string &path, const std::vector<u8> &bytes) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so a
    // registry may load the file straight afterwards. It does not create folders; callers make the
    // folder first.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

TEST(package_manager, registration_files_reload_equal_and_rewrite_byte_identical) {
    test::package_world w;
    package::object obj = record(uid_a, package::install_type_normal, u"Racer \u00dc",
        {entry_file(u"E:\\sys\\bin\\racer.exe", 10, 0xE0001001), entry_file(u"E:\\data\\racer.dat", 5000000000ull)});
    obj.index = 7; // a full installation always takes index 0
    obj.localized_vendor_names = {u"Vendor", u"Vendeur"};
    const std::vector<u8> controller = {1, 2, 3, 4, 5};
    const manager::controller_info ctl{controller.data(), controller.size()};
    ASSERT_TRUE(w.reg->add_package(obj, &ctl));

    const std::string folder = reg_folder + "e0001001/";
    const auto reg_bytes = read_bytes(w.host(folder + "00000000.reg"));
    // Guards the byte comparison at the end of the test: two unreadable files would both come back
    // empty and compare equal.
    ASSERT_FALSE(reg_bytes.empty());
    // The controller file is a four-byte little-endian size followed by the raw controller bytes.
    // Five bytes give 5, 0, 0, 0 and then 1 to 5.
    EXPECT_EQ(read_bytes(w.host(folder + "00000000_0000.ctl")), (std::vector<u8>{5, 0, 0, 0, 1, 2, 3, 4, 5}));
    // The controller entry holds the packed 1.2.3 three times.
    const std::vector<u8> packed = {1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0};
    EXPECT_NE(std::search(reg_bytes.begin(), reg_bytes.end(), packed.begin(), packed.end()), reg_bytes.end());

    // A second registry over the same drive knows nothing of the first one's memory, so whatever
    // it returns has come through the files.
    manager::package_registry fresh(&w.io, &w.conf, drive_c);
    fresh.load_registries();
    package::object *loaded = fresh.package(uid_a, 0);
    ASSERT_NE(loaded, nullptr);
    package::object *kept = w.reg->package(uid_a, 0);
    ASSERT_NE(kept, nullptr);
    kept->current_drives = 0; // not stored
    EXPECT_EQ(*loaded, *kept);
    // 10 + 5000000000 is above 2^32 (4294967296), so this fails if either the stored length or the
    // sum is cut to 32 bits.
    EXPECT_EQ(loaded->total_size(), 5000000010ull);

    ASSERT_TRUE(fresh.save_package(*loaded));
    // The save went to the same path, while reg_bytes was read before it. This catches a field
    // that loads correctly but is written back differently.
    EXPECT_EQ(read_bytes(w.host(folder + "00000000.reg")), reg_bytes);
}

TEST(package_manager, index_rules_of_reinstall_augmentation_and_partial_upgrade) {
    test::package_world w;
    auto &reg = *w.reg;
    // The first step lists both files and the later reinstall lists only both.txt, so the
    // reinstall has to delete old_only.txt and leave both.txt alone.
    w.tree.file("e/data/old_only.txt", "old");
    w.tree.file("e/data/both.txt", "old");
    const std::vector<u8> ctl = {9, 9, 9, 9};

    struct step {
        const char *what;
        package::object obj;
        // The order matters as well as the values: a replaced record leaves its place and its
        // successor is appended at the end.
        std::vector<s32> indexes_after; // of the UID, in registry order
    };
    std::vector<step> steps;
    steps.push_back({"full install",
        record(uid_a, 0, u"Base", {entry_file(u"E:\\data\\old_only.txt"), entry_file(u"E:\\data\\both.txt")}), {0}});
    steps.push_back({"augmentation 1", record(uid_a, 1, u"Aug One"), {0, 1}});
    steps.push_back({"augmentation 2", record(uid_a, 1, u"Aug Two"), {0, 1, 2}});
    steps.push_back({"augmentation 3", record(uid_a, 1, u"Aug Three"), {0, 1, 2, 3}});
    // The name matches "Aug Two" without regard to case, so index 2 is dropped, leaving 0, 1, 3.
    // The smallest free index is 2 again, and the new record goes to the back: 0, 1, 3, 2.
    steps.push_back({"augmentation 2 again, other case: replaced, smallest free index", record(uid_a, 1, u"AUG TWO"),
        {0, 1, 3, 2}});
    // Index 0 is taken out of 0, 1, 3, 2 and added again at the back, which gives 1, 3, 2, 0. The
    // augmentations keep both their indexes and their order.
    steps.push_back({"reinstall: stale file removed, augmentations stay",
        record(uid_a, 0, u"Base", {entry_file(u"E:\\data\\both.txt"), entry_file(u"E:\\data\\new.txt")}),
        {1, 3, 2, 0}});
    // The steps share one registry and build on each other, so they can't be reordered or run
    // alone. A failed ASSERT ends the whole test, and the trace names the step.
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        auto t = tree_of(s.obj, &ctl);
        ASSERT_TRUE(reg.traverse_tree_and_add_packages(t));
        std::vector<s32> got;
        // No filter by UID is needed here, because uid_a is the only UID registered until the loop
        // is done.
        for (package::object *o : reg.all_packages()) {
            got.push_back(o->index);
        }
        EXPECT_EQ(got, s.indexes_after);
        for (s32 i : s.indexes_after) {
            EXPECT_TRUE(w.tree.exists(reg_folder + "e0001001/" + hex_name("%08x.reg", static_cast<u32>(i))));
        }
    }
    EXPECT_FALSE(w.tree.exists("e/data/old_only.txt"));
    EXPECT_TRUE(w.tree.exists("e/data/both.txt"));
    EXPECT_EQ(reg.package(uid_a, 2)->package_name, u"AUG TWO");

    // Removing index 2 frees it for the next augmentation.
    ASSERT_TRUE(reg.remove_registeration(*reg.package(uid_a, 2)));
    // Removing a registration takes its controller file along with the record. That file exists
    // because the steps above passed ctl.
    EXPECT_FALSE(w.tree.exists(reg_folder + "e0001001/00000002.reg"));
    EXPECT_FALSE(w.tree.exists(reg_folder + "e0001001/00000002_0000.ctl"));
    package::object aug = record(uid_a, 1, u"Aug Four");
    ASSERT_TRUE(reg.add_package(aug, nullptr));
    // The indexes in use were 1, 3 and 0, so the smallest free one is 2, not the next after the
    // highest.
    EXPECT_EQ(reg.package(uid_a, u"Aug Four", u"")->index, 2);

    // An augmentation of a UID with no entry takes index 0.
    package::object lone = record(0xE0002002, 1, u"Lone");
    ASSERT_TRUE(reg.add_package(lone, nullptr));
    EXPECT_NE(reg.package(0xE0002002, 0), nullptr);

    // A partial upgrade merges into index 0 and stores its controller next.
    const std::size_t base_files = reg.package(uid_a, 0)->file_descriptions.size();
    // Type 2 is the partial upgrade. The base lists two files after the reinstall, at 0 and 1, so
    // the patch file is expected at index 2.
    auto up = tree_of(record(uid_a, 2, u"Patch", {entry_file(u"E:\\data\\patch.txt")}), &ctl);
    up.package_info.properties.push_back({5, 6});
    up.package_info.drives = 1u << drive_c;
    ASSERT_TRUE(reg.traverse_tree_and_add_packages(up));
    const package::object &base = *reg.package(uid_a, 0);
    // The upgrade gets no record of its own. It is remembered in the base's embedded packages with
    // index -1.
    EXPECT_EQ(reg.package(uid_a, -1), nullptr);
    ASSERT_EQ(base.file_descriptions.size(), base_files + 1);
    EXPECT_EQ(base.file_descriptions.back().target.text(), u"E:\\data\\patch.txt");
    EXPECT_EQ(base.file_descriptions.back().index, base_files);
    ASSERT_FALSE(base.embedded_packages.empty());
    EXPECT_EQ(base.embedded_packages.back(), (package::package{uid_a, u"Patch", u"Vendor", -1}));
    EXPECT_EQ(base.properties.back(), (package::property{5, 6}));
    EXPECT_TRUE(base.drives & (1u << drive_c));
    // One entry came with the base and one with the patch. The new entry's offset, 1, is also the
    // suffix of its controller file, 00000000_0001.ctl.
    ASSERT_EQ(base.controller_infos.size(), 2u);
    EXPECT_EQ(base.controller_infos[1].offset, 1);
    EXPECT_TRUE(w.tree.exists(reg_folder + "e0001001/00000000_0001.ctl"));
    // Index -1 printed as an unsigned hex number would be ffffffff. A file of that name would mean
    // the upgrade had been saved as a separate record.
    EXPECT_FALSE(w.tree.exists(reg_folder + "e0001001/ffffffff.reg"));

    // A second full installation straight through add_package is refused.
    package::object again = record(uid_a, 0, u"Base");
    // Replacing an existing index 0 is the work of traverse_tree_and_add_packages, as in the
    // reinstall step. add_package alone does not replace it and returns false.
    EXPECT_FALSE(reg.add_package(again, nullptr));

    // Each UID once, ascending.
    EXPECT_EQ(reg.installed_uids(), (std::vector<u32>{uid_a, 0xE0002002}));
}

TEST(package_manager, queries_by_name_file_and_executable) {
    test::package_world w;
    auto &reg = *w.reg;
    package::object a =
        record(5, 0, u"Five", {entry_file(u"C:\\sys\\bin\\five.exe", 1, 0x55), entry_file(u"C:\\data\\shared.dat")});
    package::object b =
        record(3, 0, u"Three", {entry_file(u"C:\\data\\three.dat"), entry_file(u"E:\\other\\shared.dat")});
    package::object c = record(5, 1, u"Five+", {entry_file(u"E:\\misc\\only.dat")});
    ASSERT_TRUE(reg.add_package(a, nullptr));
    ASSERT_TRUE(reg.add_package(b, nullptr));
    ASSERT_TRUE(reg.add_package(c, nullptr));
    // The packages were added as 5, 3, 5, so this result needs both sorting and the removal of the
    // duplicate.
    EXPECT_EQ(reg.installed_uids(), (std::vector<u32>{3, 5}));
    EXPECT_TRUE(reg.installed(5));
    EXPECT_EQ(reg.augmentations(5).size(), 1u);
    EXPECT_EQ(reg.augmentation(5, u"FIVE+", u"vendor")->index, 1);
    EXPECT_EQ(reg.dependents(5).size(), 1u);
    EXPECT_EQ(reg.package_owning_executable(0x55)->uid, 5u);
    // Data entries carry SID 0 because entry_file defaults to it. A lookup of 0 must not return
    // the first package that has such an entry.
    EXPECT_EQ(reg.package_owning_executable(0), nullptr);
    // Neither letter case nor the direction of the slashes matters: c:/DATA/three.dat finds
    // C:\data\three.dat.
    EXPECT_EQ(reg.package_owning_file(guest_path(u"c:/DATA/three.dat"))->uid, 3u);
    // Same drive, same name, another folder: the one owner.
    EXPECT_EQ(reg.package_owning_file(guest_path(u"E:\\elsewhere\\only.dat"))->index, 1);
    // Two owners of that name on C:? Only one has it there; on no drive: none.
    EXPECT_EQ(reg.package_owning_file(guest_path(u"C:\\x\\shared.dat"))->uid, 5u);
    EXPECT_EQ(reg.package_owning_file(guest_path(u"shared.dat")), nullptr);
    // A record that exists gives a list, here an empty one: the 0x55 on the file entry does not
    // appear in it. An index that does not exist gives no list at all, which tests false.
    EXPECT_EQ(reg.package_sids(5, 0), std::vector<u32>{});
    EXPECT_FALSE(reg.package_sids(5, 9));
}

TEST(package_manager, hostile_registration_files_are_skipped) {
    test::package_world w;
    // Must exist before load_registries runs, since the reasons for skipping files are checked
    // through the captured log.
    test::log_capture logs;
    auto bytes_of = [](package::object o) { return package::write_object(o); };

    // A good one, one in a folder that is not its UID, one named by another
    // index, and one whose list count claims 2^32-1 entries.
    w.tree.dir(reg_folder + "00000005");
    write_bytes(w.host(reg_folder + "00000005/00000000.reg"), bytes_of(record(5, 0, u"good")));
    w.tree.dir(reg_folder + "00000006");
    write_bytes(w.host(reg_folder + "00000006/00000000.reg"), bytes_of(record(7, 0, u"elsewhere")));
    write_bytes(w.host(reg_folder + "00000005/00000003.reg"), bytes_of(record(5, 1, u"misnamed")));
    package::object counted = record(8, 0, u"counted");
    counted.reserved_list = {1};
    auto lying = bytes_of(counted);
    // A list is written as a 32-bit count and then its items, so a reserved list holding one 1
    // appears as these eight bytes.
    const std::vector<u8> one = {1, 0, 0, 0, 1, 0, 0, 0};
    auto at = std::search(lying.begin(), lying.end(), one.begin(), one.end());
    ASSERT_NE(at, lying.end());
    // Overwrites only the count and leaves the item in place. The log check for a list longer than
    // its bytes confirms that the match really was a list count.
    std::memset(&*at, 0xFF, 4);
    w.tree.dir(reg_folder + "00000008");
    write_bytes(w.host(reg_folder + "00000008/00000000.reg"), lying);

    // Sizes either side of the 2 MiB cap: trailing bytes are not read.
    auto padded = [&](u32 uid, std::size_t size) {
        auto b = bytes_of(record(uid, 0, u"big"));
        // Zeros pad the valid record to the exact size wanted, so the size is the only thing that
        // can decide whether it loads.
        b.resize(size, 0);
        w.tree.dir(reg_folder + hex_name("%08x", uid));
        write_bytes(w.host(reg_folder + hex_name("%08x", uid) + "/00000000.reg"), b);
    };
    // The cap is inclusive: a file of exactly the maximum size loads, and one byte more is
    // refused.
    padded(9, manager::max_registry_file_size);
    padded(10, manager::max_registry_file_size + 1);

    w.reg->load_registries();
    EXPECT_EQ(w.reg->installed_uids(), (std::vector<u32>{5, 9}));
    // UID 5 would be listed once even if its misnamed second record had been accepted. Only the
    // count shows that it was skipped: one record for 5 and one for 9.
    EXPECT_EQ(w.reg->package_count(), 2u);
    EXPECT_TRUE(logs.contains("Registry file is too large")) << logs.text();
    EXPECT_TRUE(logs.contains("does not hold the entry its name gives"));
    EXPECT_TRUE(logs.contains("holds a list longer than its bytes"));
}

TEST(package_manager, uninstall_removes_files_private_folders_and_embedded_packages) {
    test::package_world w;
    test::log_capture logs;
    auto &reg = *w.reg;
    // Every drive is a host folder named by its letter, and a SID's private data lies in private/
    // under eight hex digits, so 0xA1 owns private/000000a1 on both C: and E:.
    w.tree.file("e/sys/bin/game.exe", "exe");
    w.tree.file("e/sys/bin/shared.exe", "exe");
    w.tree.file("e/sys/bin/inrom.exe", "exe");
    w.tree.file("z/sys/bin/inrom.exe", "rom");
    w.tree.file("e/data/game.dat", "dat");
    w.tree.file("c/private/000000a1/save", "s");
    w.tree.file("e/private/000000a1/save", "s");
    w.tree.file("c/private/000000a2/save", "s");
    w.tree.file("c/private/000000a3/save", "s");
    w.tree.file("e/data/child.dat", "c");

    package::object game = record(uid_a, 0, u"Game",
        {entry_file(u"E:\\sys\\bin\\game.exe", 3, 0xA1), entry_file(u"E:\\sys\\bin\\shared.exe", 3, 0xA2),
            entry_file(u"E:\\sys\\bin\\inrom.exe", 3, 0xA3), entry_file(u"E:\\data\\game.dat"),
            entry_file(u"E:\\..\\outside\\sentinel.txt"), entry_file(u"Z:\\sys\\bin\\rom.dll")});
    // Links the child to the game, so uninstalling the game is expected to take the child's file
    // and registration with it.
    game.embedded_packages.push_back({0xE0003003, u"Child", u"Vendor", 0});
    package::object other = record(0xE0004004, 0, u"Other", {entry_file(u"C:\\sys\\bin\\shared.exe", 3, 0xA2)});
    package::object child = record(0xE0003003, 0, u"Child", {entry_file(u"E:\\data\\child.dat")});
    package::object stub = record(0xE0005005, 0, u"Stub");
    stub.in_rom = 1;
    package::object fixed = record(0xE0006006, 0, u"Fixed");
    fixed.removable = 0;
    // A target off its drive is refused on registration, so the record comes
    // from a registration file written elsewhere.
    EXPECT_FALSE(reg.add_package(game, nullptr));
    w.tree.dir(reg_folder + "e0001001");
    write_bytes(w.host(reg_folder + "e0001001/00000000.reg"), package::write_object(game));
    reg.load_registries();
    ASSERT_NE(reg.package(uid_a, 0), nullptr);
    // Added only after the load, through the normal path, since these four records name no target
    // that registration would refuse.
    for (auto *o : {&other, &child, &stub, &fixed}) {
        ASSERT_TRUE(reg.add_package(*o, nullptr));
    }
    // Compared again after the two refusals, to show that a refused uninstall changes nothing on
    // the drives.
    const auto before = w.listing();

    EXPECT_FALSE(reg.uninstall_package(*reg.package(0xE0005005, 0)));
    EXPECT_TRUE(logs.contains("Refusing to uninstall package 0xE0005005: it is in ROM")) << logs.text();
    EXPECT_FALSE(reg.uninstall_package(*reg.package(0xE0006006, 0)));
    EXPECT_TRUE(logs.contains("Refusing to uninstall package 0xE0006006: it is marked non-removable"));
    EXPECT_EQ(w.listing(), before);

    // One bad target does not stop the uninstall. It is logged and skipped, the remaining files
    // are removed, and the call still returns true.
    ASSERT_TRUE(reg.uninstall_package(*reg.package(uid_a, 0)));
    EXPECT_TRUE(logs.contains("claims an invalid target, not removing: E:\\..\\outside\\sentinel.txt"));
    for (const char *gone : {"e/sys/bin/game.exe", "e/sys/bin/shared.exe", "e/sys/bin/inrom.exe", "e/data/game.dat",
             "c/private/000000a1", "e/private/000000a1", "e/data/child.dat", "c/sys/install/sisregistry/e0001001"}) {
        EXPECT_FALSE(w.tree.exists(gone)) << gone;
    }
    // Owned by another package, or carried by the ROM: the private data stays.
    EXPECT_TRUE(w.tree.exists("c/private/000000a2/save"));
    EXPECT_TRUE(w.tree.exists("c/private/000000a3/save"));
    // Deleting E:\sys\bin\inrom.exe leaves the file with the same path on Z: as it was.
    EXPECT_EQ(w.tree.read("z/sys/bin/inrom.exe"), "rom");
    // E: is the host folder e, so E:\..\outside\sentinel.txt followed literally would lead to this
    // file next to the drive folders.
    EXPECT_EQ(w.tree.read("outside/sentinel.txt"), "keep me");
    EXPECT_EQ(reg.installed_uids(), (std::vector<u32>{0xE0004004, 0xE0005005, 0xE0006006}));
    // Uses the local object, because the registry no longer has a record to point to:
    // package(uid_a, 0) would be null here.
    EXPECT_FALSE(reg.uninstall_package(game)) << "gone already";
}

TEST(package_manager, legacy_list_migrates_and_is_deleted) {
    test::package_world w;
    w.tree.file("e/data/legacy.dat", "12345");
    // The UID may be written in hex or decimal; 3758129160 is 0xE0008008. The name is UTF-8, where
    // the bytes C3 9C stand for U+00DC.
    w.tree.file("data/apps_registry.yml",
        "- drive: 4\n  uid: 0xE0007007\n  name: \"Old \xC3\x9C\"\n  vendor: Somebody\n"
        "- drive: 2\n  uid: 3758129160\n  name: Second\n  vendor: V\n");
    // The file is named by the UID in hex and holds one target per line. The second package has no
    // such file and is still registered.
    w.tree.file("data/packages/e0007007.txt", "E:\\data\\legacy.dat\nE:\\data\\missing.dat\n");
    w.reg->migrate_legacy_registries();
    const package::object *a = w.reg->package(0xE0007007, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->package_name, u"Old \u00dc");
    // The list stores a drive number, the record a bit mask: drive 4 becomes 1 << 4, which is 16.
    EXPECT_EQ(a->drives, 1u << 4);
    EXPECT_EQ(a->languages, std::vector<u32>{1});
    EXPECT_EQ(a->removable, 1u);
    ASSERT_EQ(a->file_descriptions.size(), 2u);
    // The lengths come from the drive, as the legacy list holds only paths. legacy.dat has five
    // bytes, and missing.dat does not exist and counts as 0.
    EXPECT_EQ(a->file_descriptions[0].length, 5u);
    EXPECT_EQ(a->file_descriptions[1].length, 0u);
    EXPECT_EQ(a->file_descriptions[1].index, 1u);
    EXPECT_NE(w.reg->package(0xE0008008, 0), nullptr);
    EXPECT_TRUE(w.tree.exists(reg_folder + "e0007007/00000000.reg"));
    EXPECT_FALSE(w.tree.exists("data/apps_registry.yml"));
    EXPECT_FALSE(w.tree.exists("data/packages"));

    // A broken list keeps what it registered before and its files.
    test::package_world broken;
    // The second entry has no uid, which breaks the list after UID 5 has already been registered.
    broken.tree.file("data/apps_registry.yml", "- drive: 4\n  uid: 5\n  name: a\n  vendor: b\n- drive: 4\n  name: x\n");
    broken.reg->migrate_legacy_registries();
    EXPECT_EQ(broken.reg->installed_uids(), std::vector<u32>{5});
    EXPECT_TRUE(broken.tree.exists("data/apps_registry.yml"));
}

TEST(package_manager, a_registration_that_cannot_be_written_registers_nothing) {
    test::package_world w;
    // A file where the UID's folder would go.
    w.tree.file(reg_folder + "e0001001", "in the way");
    package::object obj = record(uid_a, 0, u"Blocked");
    EXPECT_FALSE(w.reg->add_package(obj, nullptr));
    // The failed write must leave no trace in memory either, or the registry would list a package
    // that is gone after the next load.
    EXPECT_TRUE(w.reg->installed_uids().empty());
    auto t = tree_of(record(uid_a, 0, u"Blocked"));
    EXPECT_FALSE(w.reg->traverse_tree_and_add_packages(t));
    EXPECT_TRUE(w.reg->installed_uids().empty());
}

TEST(package_manager, unknown_files_are_refused_with_2) {
    test::package_world w;
    w.tree.file("data/not_a_package.bin", "just some bytes, no package");
    bool progressed = false;
    EXPECT_EQ(w.reg->install_package(
                  common::utf8_to_ucs2(w.host("data/not_a_package.bin")), drive_e, [&](u64, u64) { progressed = true; },
                  {}, false, false),
        manager::install_unknown_or_old_failed);
    // A path that can't be opened gives the same result as a file with unknown content, so callers
    // can't tell the two apart by the code.
    EXPECT_EQ(w.reg->install_package(u"/nonexistent/file.sis", drive_e, {}, {}, false, false),
        manager::install_unknown_or_old_failed);
    EXPECT_FALSE(progressed);
    EXPECT_TRUE(w.reg->installed_uids().empty());
}

TEST(package_manager, records_naming_files_off_their_drive_are_refused) {
    struct row {
        const char16_t *target;
        bool kept;
    };
    // The rule looks at the form of the path, not at where it ends up: C:/x/../a stays on its
    // drive and is still refused. So are a missing drive, a drive without a root, and an empty
    // component between two separators.
    const row rows[] = {
        {u"C:\\sys\\bin\\a.exe", true},
        {u"!:\\sys\\bin\\a.exe", true}, // a ROM stub's target as written
        {u"", true},                    // data counted but written nowhere
        {u"C:\\sys\\..\\..\\a.exe", false},
        {u"C:\\x\\.\\a", false},
        {u"C:/x/../a", false},
        {u"\\sys\\bin\\a.exe", false},
        {u"C:a.exe", false},
        {u"C:\\x\\\\a", false},
    };
    test::package_world w;
    // Every row gets its own UID. With a shared one, a second full installation would be refused
    // for its taken index, whatever its target.
    u32 uid = 1;
    for (const row &r : rows) {
        package::object o = record(uid++, 0, u"P");
        package::file_description f;
        if (*r.target) {
            f.target = guest_path(r.target);
        }
        o.file_descriptions.push_back(f);
        EXPECT_EQ(w.reg->add_package(o, nullptr), r.kept) << common::ucs2_to_utf8(r.target);
        // uid has already moved on, so uid - 1 is the row's own: the first row registers 1 and
        // leaves uid at 2. The registry has to agree with the return value.
        EXPECT_EQ(w.reg->package(uid - 1, 0) != nullptr, r.kept);
    }
}
