// SIS v9 packages from the fixture builder installed onto the test drives:
// what lands on the drives (sha256 of every file), the registry files, the
// script's choices, cancellation, progress, and hostile packages.
#include <package/interpreter.h>
#include <package/manager.h>

#include "support/package_world.h"

#include <common/cvt.h>
#include <guestkit/e32.h>
#include <loader/sis_fields.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// Tests installation from end to end. The JSON helpers compose a model, installer::build has the
// external builder turn it into data/pkg.sis, and installer::install runs that file through
// package_registry on the drives of a package_world. The tests then compare the manifest of drive
// E:, the registered objects, the files under c/sys/install/sisregistry and the recorded progress
// with what the model should give. Each installer holds its own world, so tests that need an
// earlier installation in place reuse one instance and build again over the same path.
constexpr u32 uid_pkg = 0xE0001234;

// The name and the block go into the JSON unescaped, so they must already be valid JSON text.
// extra has to bring its own leading comma, as in ", \"data_index\": 1". The fixed version 1, 2, 3
// and language list [1] are relied on by tests further down.
std::string controller_json(u32 uid, const std::string &name, const std::string &block, const std::string &extra = "") {
    return "{\"uid\": " + std::to_string(uid) + ", \"names\": [\"" + name +
           "\"], \"vendor\": \"Vendor\", \"version\": [1, 2, 3], \"langs\": [1]" + extra +
           ", \"install_block\": " + block + "}";
}

// data is a list of lists: the outer position is the data unit, the inner one the file within it.
// A controller reads unit 0 unless its data_index names another, as the embedded packages below
// do.
std::string package_json(const std::string &controller, const std::string &data, const std::string &extra = "") {
    return "{\"controller\": " + controller + ", \"data\": " + data + extra + "}";
}

// idx selects the stored content within the controller's data unit, and several descriptions may
// share one idx. Each backslash of the target is doubled for JSON, so the path !:\a is written as
// !:\\a.
std::string file_json(const std::string &target, int idx, int operation = 0, const std::string &extra = "") {
    std::string escaped;
    for (char c : target) {
        // '\x01' stands for a NUL unit in the written string.
        escaped += c == '\\' ? std::string("\\\\") : c == '\x01' ? std::string("\\u0000") : std::string(1, c);
    }
    return "{\"target\": \"" + escaped + "\", \"idx\": " + std::to_string(idx) +
           ", \"operation\": " + std::to_string(operation) + extra + "}";
}

// The drives and the registry live as long as the instance. progress is appended to and not
// cleared between installations, so after a second install() back() belongs to the latest run
// while the front still holds the first.
struct installer {
    test::package_world w;
    std::string sis_path;
    std::vector<std::pair<u64, u64>> progress;

    // Writes to the same path each time, so a second build replaces the package while the registry
    // and the drives keep what the first one installed.
    bool build(const std::string &model) {
        sis_path = w.host("data/pkg.sis");
        return test::build_sis(model, sis_path);
    }
    // Installs whatever build() wrote last. The drive passed here replaces the "!" of a target, so
    // "!:\data\a.txt" lands on E: by default. An empty cancel callback lets the installation run
    // to its end.
    s32 install(manager::packages::cancel_callback cancel = {}, drive_number drive = drive_e) {
        return w.reg->install_package(
            common::utf8_to_ucs2(sis_path), drive, [this](u64 done, u64 total) { progress.emplace_back(done, total); },
            std::move(cancel), false, false);
    }
    // The expected manifest lines for [[path below the root, CONTENT], ...].
    std::vector<std::string> expect(const std::string &items) const {
        const std::string list = w.host("data/expect.json");
        // The stream is a temporary, closed at the end of this statement, so the list is
        // completely on disk before the tool is started to read it.
        std::ofstream(list) << items;
        const auto out = test::package_tool({"expect", list});
        std::vector<std::string> lines;
        std::string line;
        // If the tool fails, the one line "<expect failed>" is returned. It matches no manifest,
        // so the comparison fails and shows the reason. A line is added when its newline is met,
        // so the tool's output has to end with one.
        for (char c : out.value_or("<expect failed>\n")) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
};

// Skips only when python3 or the builders are missing; a model the builder
// refuses fails the test.
#define BUILD_OR_SKIP(inst, ...)                                                                                       \
    if (!test::have_sis_builders()) {                                                                                  \
        GTEST_SKIP() << "python3 or the SIS fixture builders are not available";                                       \
    }                                                                                                                  \
    ASSERT_TRUE((inst).build(__VA_ARGS__)) << "the builder refused the model"

} // namespace

TEST(sis_install, manifest_is_exactly_the_packaged_files) {
    struct row {
        const char *what;
        std::string content;
        bool compress;
    };
    // Crosses stored with deflated data and a few bytes with 3 MiB (3145728 = 3 * 1024 * 1024), so
    // both the short case and one that takes many progress steps go through each way of reading.
    const row rows[] = {
        {"stored text", "{\"text\": \"hello, world\"}", false},
        {"deflated text", "{\"text\": \"hello, deflated world\"}", true},
        {"3 MiB deflated", "{\"pattern\": 3145728, \"seed\": 3}", true},
        {"3 MiB stored", "{\"pattern\": 3145728, \"seed\": 4}", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        installer inst;
        const std::string block =
            "{\"files\": [" + file_json("!:\\data\\pkg\\a.bin", 0) + ", " + file_json("!:\\sys\\bin\\b.txt", 1) + "]}";
        const std::string data = std::string("[[{\"content\": ") + r.content +
                                 ", \"compress\": " + (r.compress ? "true" : "false") +
                                 "}, {\"content\": {\"text\": \"second\"}}]]";
        BUILD_OR_SKIP(inst, package_json(controller_json(uid_pkg, "Pkg", block), data));
        ASSERT_EQ(inst.install(), manager::install_done);
        // The whole manifest is compared, so a file too many fails the test just as a missing or
        // damaged one does.
        EXPECT_EQ(inst.w.manifest("e"),
            inst.expect("[[\"data/pkg/a.bin\", " + r.content + "], [\"sys/bin/b.txt\", {\"text\": \"second\"}]]"));
        EXPECT_EQ(inst.w.reg->installed_uids(), std::vector<u32>{uid_pkg});
        const package::object *obj = inst.w.reg->package(uid_pkg, 0);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->drives, 1u << drive_e);
        EXPECT_EQ(obj->file_descriptions.size(), 2u);
        ASSERT_FALSE(inst.progress.empty());
        const u64 total = obj->total_size();
        // The last report must have both numbers equal to the total size of the registered object:
        // progress ends at exactly the full amount, not near it.
        EXPECT_EQ(inst.progress.back(), std::make_pair(total, total));
        EXPECT_EQ(inst.w.tree.read("outside/sentinel.txt"), "keep me");
    }
}

TEST(sis_install, language_choice_and_conditions_pick_the_files) {
    // if lang == 2: two.txt; else if lang == 1: one.txt. Then if the system's
    // variable 0x10 is 0x1234: hal.txt; else if NOT(1): never; else nothing.
    const auto var_is = [](int var, int value) {
        return "{\"op\": 1, \"left\": {\"op\": 15, \"int\": " + std::to_string(var) +
               "}, \"right\": {\"op\": 16, \"int\": " + std::to_string(value) + "}}";
    };
    const std::string block = "{\"files\": [], \"ifs\": [{\"expr\": " + var_is(4096, 2) + ", \"block\": {\"files\": [" +
                              file_json("!:\\data\\two.txt", 0) + "]}, \"else_ifs\": [{\"expr\": " + var_is(4096, 1) +
                              ", \"block\": {\"files\": [" + file_json("!:\\data\\one.txt", 1) +
                              "]}}]}, {\"expr\": " + var_is(0x10, 0x1234) + ", \"block\": {\"files\": [" +
                              file_json("!:\\data\\hal.txt", 2) +
                              "]}, \"else_ifs\": [{\"expr\": {\"op\": 9, \"left\": {\"op\": 16, \"int\": 1}}, "
                              "\"block\": {\"files\": [" +
                              file_json("!:\\data\\never.txt", 0) + "]}}]}]}";
    const std::string data = "[[{\"content\": {\"text\": \"2\"}}, {\"content\": {\"text\": \"1\"}}, "
                             "{\"content\": {\"text\": \"hal\"}}]]";
    // Offers three languages in place of the helper's one. The 12 is the length of "langs": [1]
    // with its quotes, and the text is built a second time just to find where it starts. If
    // controller_json ever wrote that part differently, find would give npos and replace would
    // throw.
    const std::string model = package_json(
        controller_json(uid_pkg, "Lang", block, "")
            .replace(controller_json(uid_pkg, "Lang", block, "").find("\"langs\": [1]"), 12, "\"langs\": [1, 2, 3]"),
        data);
    struct row {
        s32 answer;
        s32 hal;
        std::vector<std::string> files;
    };
    // Answer 2 takes the first branch and answer 1 the else-if. Answer 3 matches neither, and with
    // the system value 0 the second condition fails as well; its else-if is NOT(1), which is
    // false, so nothing is installed.
    const std::vector<row> rows = {
        {2, 0x1234, {"data/hal.txt", "data/two.txt"}},
        {1, 0x1234, {"data/hal.txt", "data/one.txt"}},
        {3, 0, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.answer);
        installer inst;
        BUILD_OR_SKIP(inst, model);
        std::vector<s32> offered;
        inst.w.reg->choose_language = [&](const s32 *langs, s32 count) {
            offered.assign(langs, langs + count);
            return r.answer;
        };
        // Records each question put to the system. The expected list has a single 0x10, so the
        // variable must be asked for once and the language must not be asked for here at all.
        std::vector<u32> asked;
        inst.w.reg->hal_value = [&](u32 var) {
            asked.push_back(var);
            return r.hal;
        };
        ASSERT_EQ(inst.install(), manager::install_done);
        EXPECT_EQ(offered, (std::vector<s32>{1, 2, 3}));
        EXPECT_EQ(asked, std::vector<u32>{0x10}) << "4096 is answered by the installer itself";
        std::vector<std::string> got;
        for (const auto &line : inst.w.manifest("e")) {
            if (!line.empty()) {
                // A manifest line is the path, a space and the rest, so cutting at the first space
                // leaves the path. This holds as long as test paths contain no spaces.
                got.push_back(line.substr(0, line.find(' ')));
            }
        }
        EXPECT_EQ(got, r.files);
        if (r.files.empty()) {
            // With no file to write there are no bytes to count, and the closing report is 1 of 1
            // rather than 0 of 0.
            EXPECT_EQ(inst.progress.back(), std::make_pair(u64{1}, u64{1}));
        }
    }

    // An aborted choice installs and registers nothing.
    installer aborted;
    BUILD_OR_SKIP(aborted, model);
    // A negative answer stands for a dialog the user closed. It must end the installation as a
    // whole, not fall back to some language.
    aborted.w.reg->choose_language = [](const s32 *, s32) { return -1; };
    EXPECT_EQ(aborted.install(), manager::install_interpreter_failed);
    EXPECT_TRUE(aborted.w.reg->installed_uids().empty());
    // The manifest of an empty drive is one empty string, not an empty list. That is also why the
    // loops that collect paths skip empty lines.
    EXPECT_EQ(aborted.w.manifest("e"), std::vector<std::string>{""});
}

TEST(sis_install, embedded_controllers_register_their_own_entries) {
    const std::string inner_block = "{\"files\": [" + file_json("!:\\data\\inner.txt", 0) + "]}";
    // Both packages describe their file with idx 0. data_index 1 sends the inner one to the second
    // data unit, so mixed-up units would show as "outer" inside inner.txt.
    const std::string inner = controller_json(0xE0005678, "Inner", inner_block, ", \"data_index\": 1");
    const std::string block =
        "{\"files\": [" + file_json("!:\\data\\outer.txt", 0) + "], \"embedded\": [" + inner + "]}";
    const std::string data = "[[{\"content\": {\"text\": \"outer\"}}], [{\"content\": {\"text\": \"inner\"}}]]";
    installer inst;
    BUILD_OR_SKIP(inst, package_json(controller_json(uid_pkg, "Outer", block), data));
    ASSERT_EQ(inst.install(), manager::install_done);
    EXPECT_EQ(inst.w.manifest("e"), inst.expect("[[\"data/outer.txt\", {\"text\": \"outer\"}], "
                                                "[\"data/inner.txt\", {\"text\": \"inner\"}]]"));
    EXPECT_EQ(inst.w.reg->installed_uids(), (std::vector<u32>{uid_pkg, 0xE0005678}));
    const package::object *outer = inst.w.reg->package(uid_pkg, 0);
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(outer->embedded_packages.size(), 1u);
    // The outer record keeps the inner package's UID, name, vendor and index. uninstall_package on
    // the outer entry has to take the inner one with it, which the checks after it confirm on both
    // the registry and the drive.
    EXPECT_EQ(outer->embedded_packages[0], (package::package{0xE0005678, u"Inner", u"Vendor", 0}));

    ASSERT_TRUE(inst.w.reg->uninstall_package(*outer));
    EXPECT_TRUE(inst.w.reg->installed_uids().empty());
    EXPECT_EQ(inst.w.manifest("e"), std::vector<std::string>{""});
}

// Two embedded packages of one outer package: the outer record names each
// by the index it registered with, so uninstalling the outer one removes
// both, where it left every sibling after the first.
TEST(sis_install, embedded_siblings_all_go_with_their_outer_package) {
    std::string embedded;
    std::string data = "[[{\"content\": {\"text\": \"outer\"}}]";
    // Data unit 0 belongs to the outer package, so sibling i uses unit i + 1. The UIDs come out as
    // 0xE0005678 and 0xE0005679, each with one file of its own.
    for (int i = 0; i < 2; i++) {
        const std::string name = "inner" + std::to_string(i);
        const std::string inner_block = "{\"files\": [" + file_json("!:\\data\\" + name + ".txt", 0) + "]}";
        embedded += (i ? ", " : "") + controller_json(0xE0005678 + i, "Inner" + std::to_string(i), inner_block,
                                                      ", \"data_index\": " + std::to_string(i + 1));
        data += ", [{\"content\": {\"text\": \"" + name + "\"}}]";
    }
    data += "]";
    const std::string block =
        "{\"files\": [" + file_json("!:\\data\\outer.txt", 0) + "], \"embedded\": [" + embedded + "]}";
    installer inst;
    BUILD_OR_SKIP(inst, package_json(controller_json(uid_pkg, "Outer", block), data));
    ASSERT_EQ(inst.install(), manager::install_done);
    EXPECT_EQ(inst.w.reg->installed_uids(), (std::vector<u32>{uid_pkg, 0xE0005678, 0xE0005679}));
    const package::object *outer = inst.w.reg->package(uid_pkg, 0);
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(outer->embedded_packages.size(), 2u);
    // Looks each sibling up by exactly the pair the outer record holds. A wrong index would give
    // null here, before the uninstallation is tried.
    for (const package::package &p : outer->embedded_packages) {
        ASSERT_NE(inst.w.reg->package(p.uid, p.index), nullptr) << std::hex << p.uid;
    }
    ASSERT_TRUE(inst.w.reg->uninstall_package(*outer));
    EXPECT_TRUE(inst.w.reg->installed_uids().empty());
    EXPECT_EQ(inst.w.manifest("e"), std::vector<std::string>{""});
}

// A reinstall cancelled while it writes puts back the files of the
// installation that stays registered, and a file of nobody's that it wrote
// over, where both were deleted.
TEST(sis_install, a_cancelled_reinstall_puts_back_what_it_wrote_over) {
    // Gives two versions of one package under the same UID. The tag goes into the text of both
    // small files, so reading them back tells which version stands. The big file exists only in
    // the second version, as the last one written, and its 1 MiB gives the cancel callback enough
    // polls.
    const auto version = [](const std::string &tag, bool big) {
        std::string files = file_json("!:\\data\\a.txt", 0) + ", " + file_json("!:\\data\\mine.txt", 1);
        std::string data = "[[{\"content\": {\"text\": \"" + tag + " a\"}}, {\"content\": {\"text\": \"" + tag +
                           " mine\"}}";
        if (big) {
            files += ", " + file_json("!:\\data\\big.bin", 2);
            data += ", {\"content\": {\"pattern\": 1048576}, \"compress\": false}";
        }
        return package_json(controller_json(uid_pkg, "Pkg", "{\"files\": [" + files + "]}"), data + "]]");
    };
    installer inst;
    BUILD_OR_SKIP(inst, version("one", false));
    ASSERT_EQ(inst.install(), manager::install_done);
    // mine.txt belongs to nobody once the user has replaced it.
    std::ofstream(inst.w.host("e/data/mine.txt"), std::ios::trunc) << "the user's";
    const auto read = [&](const std::string &relative) {
        std::ifstream in(inst.w.host(relative), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    BUILD_OR_SKIP(inst, version("two", true));
    // The first ten polls answer no and the eleventh cancels, with the two small files listed
    // ahead of the big one.
    int polls = 0;
    EXPECT_EQ(inst.install([&] { return ++polls > 10; }), manager::install_interpreter_failed);
    EXPECT_EQ(read("e/data/a.txt"), "one a");
    EXPECT_EQ(read("e/data/mine.txt"), "the user's");
    // No big.bin stood there before, so going back means removing it, whereas the two small files
    // return from their kept copies.
    EXPECT_FALSE(inst.w.tree.exists("e/data/big.bin"));
    EXPECT_EQ(inst.w.reg->installed_uids(), (std::vector<u32>{uid_pkg}));
    // Nothing of the kept copies is left beside them.
    std::vector<std::string> names;
    for (const auto &line : inst.w.manifest("e")) {
        names.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"data/a.txt", "data/mine.txt"}));

    // Finished, the new files stand and nothing is kept aside.
    ASSERT_EQ(inst.install(), manager::install_done);
    EXPECT_EQ(read("e/data/a.txt"), "two a");
    // The list is cleared before it is filled again. It must now name three files: a leftover kept
    // copy, whose name starts with .tavrin-kept-, would appear as a fourth.
    names.clear();
    for (const auto &line : inst.w.manifest("e")) {
        names.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"data/a.txt", "data/big.bin", "data/mine.txt"}));
}

TEST(sis_install, registry_files_reread_equal_and_the_controller_reads_back) {
    installer inst;
    const std::string block = "{\"files\": [" + file_json("!:\\data\\a.txt", 0) + "]}";
    BUILD_OR_SKIP(inst, package_json(controller_json(uid_pkg, "Pkg", block), "[[{\"content\": {\"text\": \"a\"}}]]"));
    ASSERT_EQ(inst.install(), manager::install_done);

    // The folder is the UID in eight hex digits. The record is named by the entry's index, and its
    // controllers by index and number: index 0 with controller 0 gives 00000000_0000.ctl.
    const std::string folder = "c/sys/install/sisregistry/e0001234/";
    const std::string reg_bytes = inst.w.tree.read(folder + "00000000.reg");
    const std::string ctl_bytes = inst.w.tree.read(folder + "00000000_0000.ctl");
    auto parsed = loader::parse_sis(host_path(inst.sis_path), false);
    ASSERT_TRUE(parsed);
    const auto &raw = parsed->controller.raw_data;
    // The stored controller is four bytes followed by the raw controller data of the package,
    // unchanged. The next check skips those four and compares the rest byte for byte.
    ASSERT_EQ(ctl_bytes.size(), raw.size() + 4);
    EXPECT_EQ(std::string(ctl_bytes.begin() + 4, ctl_bytes.end()), std::string(raw.begin(), raw.end()));

    // A second registry over the same drives starts with nothing in memory, so what it finds can
    // only have come from the files.
    manager::package_registry fresh(&inst.w.io, &inst.w.conf, drive_c);
    fresh.load_registries();
    package::object *again = fresh.package(uid_pkg, 0);
    ASSERT_NE(again, nullptr);
    package::object *first = inst.w.reg->package(uid_pkg, 0);
    // Cleared in the live entry before comparing, as the reread entry is expected to hold no
    // current drives. The other compared fields have to survive the way through the file.
    first->current_drives = 0;
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(again->version, (package::packed_version{1, 2, 3}));
    // The version packs its first part into the lowest byte, the second into the next and the
    // third above them: 1, 2, 3 gives 1 + 0x200 + 0x30000 = 0x00030201.
    EXPECT_EQ(again->controller_infos.at(0).version.word(), 0x00030201u);
    ASSERT_TRUE(fresh.save_package(*again));
    // Reading and saving again must reproduce the file exactly, so that repeated loads and saves
    // do not change a record bit by bit.
    EXPECT_EQ(inst.w.tree.read(folder + "00000000.reg"), reg_bytes);

    loader::sis_controller back;
    ASSERT_TRUE(fresh.controller(uid_pkg, 0, 0, back));
    EXPECT_EQ(back.info.uid.uid, uid_pkg);
    // Only controller 0 was stored. Asking for number 1 finds no file and must answer false rather
    // than give back the first.
    EXPECT_FALSE(fresh.controller(uid_pkg, 0, 1, back));
}

TEST(sis_install, cancel_after_some_chunks_leaves_no_file) {
    const std::string block =
        "{\"files\": [" + file_json("!:\\data\\first.bin", 0) + ", " + file_json("!:\\data\\big.bin", 1) + "]}";
    const std::string data =
        "[[{\"content\": {\"text\": \"first\"}}, {\"content\": {\"pattern\": 1048576}, \"compress\": false}]]";
    // Cancels at the second, third and fifty-first poll, so early stops and one deep inside the 1
    // MiB file are covered.
    for (int after : {1, 2, 50}) {
        SCOPED_TRACE(after);
        installer inst;
        BUILD_OR_SKIP(inst, package_json(controller_json(uid_pkg, "Pkg", block), data));
        int polls = 0;
        EXPECT_EQ(inst.install([&] { return ++polls > after; }), manager::install_interpreter_failed);
        // Exactly one poll may answer yes: the installer must stop at it and not ask again while
        // it cleans up.
        EXPECT_EQ(polls, after + 1);
        EXPECT_EQ(inst.w.manifest("e"), std::vector<std::string>{""});
        EXPECT_TRUE(inst.w.reg->installed_uids().empty());
        // Not even the package's registry folder may appear, so nothing of the entry is written
        // before the files are complete.
        EXPECT_FALSE(inst.w.tree.exists("c/sys/install/sisregistry/e0001234"));
    }
}

TEST(sis_install, stub_controllers_in_rom_register_once) {
    installer inst;
    const std::string block = "{\"files\": [" + file_json("Z:\\sys\\bin\\stub.exe", 0) + "]}";
    // The "controller" kind builds a bare controller without file data, as its target is already
    // part of the ROM drive.
    BUILD_OR_SKIP(inst, "{\"kind\": \"controller\", \"controller\": " + controller_json(uid_pkg, "Stub", block) + "}");
    inst.w.tree.dir("z/system/install");
    // Moves the file to where install_sis_stubs looks on Z:. The load below then finds no marker,
    // installs the stub and creates z/stubcached.
    std::rename(inst.sis_path.c_str(), inst.w.host("z/system/install/stub.sis").c_str());

    inst.w.reg->load_registries();
    const package::object *stub = inst.w.reg->package(uid_pkg, 0);
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->in_rom, 1u);
    EXPECT_EQ(stub->removable, 0u);
    EXPECT_EQ(stub->drives, 1u << drive_z);
    EXPECT_TRUE(inst.w.tree.exists("z/stubcached"));
    // An entry from ROM is not removable, so the uninstallation must be refused.
    EXPECT_FALSE(inst.w.reg->uninstall_package(*stub));

    // The marker keeps the stubs from being installed a second time.
    std::remove(inst.w.host("c/sys/install/sisregistry/e0001234/00000000.reg").c_str());
    // With its record deleted, the entry could only come back through another stub installation.
    // The empty list shows that the marker prevented one.
    inst.w.reg->load_registries();
    EXPECT_TRUE(inst.w.reg->installed_uids().empty());
}

TEST(sis_install, hostile_targets_install_nothing_outside_the_drives) {
    struct row {
        const char *target;
        bool installs; // the package goes in without the hostile file
    };
    // Rows marked true have a target that is refused by its text or its drive; that file is left
    // out and the rest goes in. The last row is well formed but leads through a link, so the whole
    // installation fails. One literal is split after \x01 because a hex escape would take the
    // following b as another digit.
    const row rows[] = {
        {"E:\\..\\outside\\x.txt", true}, {"!:\\data\\..\\..\\outside\\x.txt", true}, {"E:\\data\\\\x.txt", true},
        {"Z:\\sys\\bin\\x.exe", true}, {"\\data\\x.txt", true}, {"x.txt", true}, {"E:\\data\\x.txt.", true},
        {"E:\\data\\a:b.txt", true},
        {"E:\\data\\a\x01"
         "b.txt",
            true},
        {"E:\\evil\\x.txt", false}, // a planted link to the outside
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.target);
        installer inst;
        // The link exists in each row, so the listing before the installation already contains it
        // and the comparison covers it too.
        inst.w.tree.link("e/evil", inst.w.host("outside"));
        const std::string block =
            "{\"files\": [" + file_json("!:\\data\\good.txt", 0) + ", " + file_json(r.target, 1) + "]}";
        const std::string data = "[[{\"content\": {\"text\": \"good\"}}, {\"content\": {\"text\": \"bad\"}}]]";
        BUILD_OR_SKIP(inst, package_json(controller_json(uid_pkg, "Pkg", block), data));
        const auto before = inst.w.listing();
        const s32 result = inst.install();
        auto after = inst.w.listing();
        if (r.installs) {
            EXPECT_EQ(result, manager::install_done);
            const package::object *obj = inst.w.reg->package(uid_pkg, 0);
            ASSERT_NE(obj, nullptr);
            // Only the good file may be recorded, with "!" already replaced by the drive letter; a
            // recorded target that was never written would mislead a later uninstallation.
            ASSERT_EQ(obj->file_descriptions.size(), 1u) << "the refused target is not registered";
            EXPECT_EQ(obj->file_descriptions[0].target.text(), u"E:\\data\\good.txt");
        } else {
            EXPECT_EQ(result, manager::install_interpreter_failed);
            EXPECT_TRUE(inst.w.reg->installed_uids().empty());
        }
        // Only new files of E:'s data folder and of the registry appear.
        for (const auto &[path, what] : after) {
            if (!before.count(path)) {
                EXPECT_TRUE(path.rfind("e/data", 0) == 0 || path.rfind("c/sys", 0) == 0) << path;
                // After a failed installation the empty folder e/data may remain, but no file in
                // it, not even good.txt, which was written before the failure. Files below c/sys
                // are allowed in both cases.
                EXPECT_TRUE(r.installs || path.rfind("c/sys", 0) == 0 || path == "e/data") << path;
            } else {
                // What existed before must be listed with the same content, so overwriting a file
                // outside is caught as well as creating one.
                EXPECT_EQ(before.at(path), what) << path;
            }
        }
        EXPECT_EQ(inst.w.tree.read("outside/sentinel.txt"), "keep me");
    }
}

TEST(sis_install, broken_packages_fail_with_nothing_registered) {
    installer inst;
    const std::string block =
        "{\"files\": [" + file_json("!:\\data\\a.txt", 0) + ", " + file_json("!:\\data\\b.txt", 1) + "]}";
    BUILD_OR_SKIP(inst, package_json(controller_json(uid_pkg, "Pkg", block),
                            "[[{\"content\": {\"text\": \"aaaa\"}}, {\"content\": {\"text\": \"bbbbbbbb\"}}]]"));
    std::string whole;
    {
        std::ifstream in(inst.sis_path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(whole.size(), 64u);
    const auto before = inst.w.listing();
    const std::string cut_path = inst.w.host("data/cut.sis");
    // Tries each length from nothing to one byte short of the whole, so a cut falls inside every
    // field of the format at least once. The complete file is left out because it would install.
    for (std::size_t cut = 0; cut < whole.size(); cut++) {
        // The stream is a temporary that is closed at the end of the statement, so the shortened
        // file is fully written before it is installed. Truncating on open keeps bytes of an
        // earlier cut out.
        std::ofstream(cut_path, std::ios::binary | std::ios::trunc)
            .write(whole.data(), static_cast<std::streamsize>(cut));
        const s32 result = inst.w.reg->install_package(common::utf8_to_ucs2(cut_path), drive_e, {}, {}, false, false);
        ASSERT_TRUE(result == 1 || result == 2) << "cut at " << cut << " gave " << result;
        ASSERT_TRUE(inst.w.reg->installed_uids().empty()) << cut;
    }
    auto after = inst.w.listing();
    // The cut file is the test's own and was made after the first listing, so it is taken out
    // before the two are compared.
    after.erase("data/cut.sis");
    EXPECT_EQ(after, before);

    // A declared size of 4 GiB for a few bytes, and a nest of 100,000 expressions.
    for (const std::string &model :
        {package_json(controller_json(uid_pkg, "Pkg",
                          "{\"files\": [" +
                              file_json("!:\\data\\huge.bin", 0, 0, ", \"uncompressed_length\": 4294967296") + "]}"),
             "[[{\"content\": {\"text\": \"tiny\"}}]]"),
            package_json(controller_json(uid_pkg, "Pkg", "{\"files\": []}"), "[[]]",
                ", \"mutate\": {\"nest_expressions\": 100000}")}) {
        // 4294967296 is 2^32, one more than 32 bits can hold, so a size narrowed to 32 bits would
        // pass as 0. The deep nest would exhaust the stack if each level took a call without a
        // limit.
        installer bad;
        BUILD_OR_SKIP(bad, model);
        // Taken after the build, so the package file itself is in both listings and any difference
        // comes from the installation.
        const auto listed = bad.w.listing();
        const s32 result = bad.install();
        EXPECT_TRUE(result == 1 || result == 2) << result;
        EXPECT_TRUE(bad.w.reg->installed_uids().empty());
        EXPECT_EQ(bad.w.listing(), listed);
    }
}

TEST(sis_install, reinstall_augmentation_and_partial_upgrade_through_packages) {
    installer inst;
    // Builds a package of the same UID each time; what differs is the name, the install type and
    // the files. Each text contains the package name, so equal file names still get different
    // content.
    const auto package_with = [&](const std::string &name, int install_type, const std::vector<std::string> &files) {
        std::string list, data;
        for (std::size_t i = 0; i < files.size(); i++) {
            list += (i ? ", " : "") + file_json("!:\\data\\" + files[i], static_cast<int>(i));
            data += std::string(i ? ", " : "") + "{\"content\": {\"text\": \"" + name + " " + files[i] + "\"}}";
        }
        return package_json(controller_json(uid_pkg, name, "{\"files\": [" + list + "]}",
                                ", \"install_type\": " + std::to_string(install_type)),
            "[[" + data + "]]");
    };
    // indexes lists the entries in the order all_packages gives them, which need not be ascending.
    struct step {
        const char *what;
        std::string model;
        std::vector<s32> indexes;
        std::vector<std::string> files;
    };
    // The steps build on each other in one registry. Type 1 adds an entry with the next index, 1.
    // Type 0 replaces the entry with index 0, which then comes after the augmentation, hence 1, 0.
    // Type 2 adds its file to index 0 and creates no entry.
    const std::vector<step> steps = {
        {"first", package_with("Base", 0, {"a.txt", "b.txt"}), {0}, {"data/a.txt", "data/b.txt"}},
        {"augmentation", package_with("Extra", 1, {"extra.txt"}), {0, 1},
            {"data/a.txt", "data/b.txt", "data/extra.txt"}},
        {"reinstall drops a.txt", package_with("Base", 0, {"b.txt", "c.txt"}), {1, 0},
            {"data/b.txt", "data/c.txt", "data/extra.txt"}},
        {"partial upgrade merges", package_with("Patch", 2, {"patch.txt"}), {1, 0},
            {"data/b.txt", "data/c.txt", "data/extra.txt", "data/patch.txt"}},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        BUILD_OR_SKIP(inst, s.model);
        ASSERT_EQ(inst.install(), manager::install_done);
        std::vector<s32> indexes;
        for (package::object *o : inst.w.reg->all_packages()) {
            indexes.push_back(o->index);
        }
        EXPECT_EQ(indexes, s.indexes);
        std::vector<std::string> got;
        for (const auto &line : inst.w.manifest("e")) {
            if (!line.empty()) {
                got.push_back(line.substr(0, line.find(' ')));
            }
        }
        EXPECT_EQ(got, s.files);
    }
    const package::object *base = inst.w.reg->package(uid_pkg, 0);
    ASSERT_NE(base, nullptr);
    // The base entry now holds b.txt and c.txt from the reinstallation and patch.txt from the
    // upgrade. extra.txt belongs to index 1 and is not counted here.
    EXPECT_EQ(base->file_descriptions.size(), 3u);
    // The merged upgrade is listed among the embedded packages with index -1, as it has no entry
    // of its own. Its controller is kept as number 1 beside the base's number 0, and no record
    // with index 2 may exist.
    EXPECT_EQ(base->embedded_packages.back().index, -1);
    EXPECT_TRUE(inst.w.tree.exists("c/sys/install/sisregistry/e0001234/00000000_0001.ctl"));
    EXPECT_FALSE(inst.w.tree.exists("c/sys/install/sisregistry/e0001234/00000002.reg"));
}

TEST(sis_install, executables_register_their_secure_ids_and_uninstall_their_private_data) {
    guestkit::e32_content content;
    content.uid2 = 0x100039CE;
    content.uid3 = 0xE0009999; // the default secure id
    content.code = {0x1E, 0xFF, 0x2F, 0xE1};
    content.entry = content.code_base;
    const auto exe = guestkit::write_e32(content, guestkit::e32_options{});
    std::string hex;
    // Each byte becomes two hex digits; the third place in the buffer is for the terminating zero
    // that snprintf writes.
    for (u8 b : exe.bytes) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    // Only the .exe description carries capabilities. The .dll has none, so the two files reach
    // the reading of the secure id by different ways, though both hold the same bytes.
    const std::string block = "{\"files\": [" + file_json("!:\\sys\\bin\\game.exe", 0, 0, ", \"caps\": \"00000000\"") +
                              ", " + file_json("!:\\sys\\bin\\helper.dll", 1) + "]}";
    installer inst;
    BUILD_OR_SKIP(
        inst, package_json(controller_json(uid_pkg, "Game", block),
                  "[[{\"content\": {\"hex\": \"" + hex + "\"}}, {\"content\": {\"hex\": \"" + hex + "\"}}]]"));
    ASSERT_EQ(inst.install(), manager::install_done);
    const package::object *obj = inst.w.reg->package(uid_pkg, 0);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(obj->file_descriptions.size(), 2u);
    // Read after extraction: the executable by its capabilities, the DLL by its name.
    EXPECT_EQ(obj->file_descriptions[0].sid, 0xE0009999u);
    EXPECT_EQ(obj->file_descriptions[1].sid, 0xE0009999u);
    EXPECT_EQ(inst.w.reg->package_owning_executable(0xE0009999), obj);

    // Private data is made on both C: and E: under the secure id in eight hex digits. Uninstalling
    // must clear both folders, although the package itself was installed on E: only.
    inst.w.tree.file("c/private/e0009999/save.dat", "progress");
    inst.w.tree.file("e/private/e0009999/cache.dat", "cache");
    ASSERT_TRUE(inst.w.reg->uninstall_package(*obj));
    EXPECT_FALSE(inst.w.tree.exists("c/private/e0009999"));
    EXPECT_FALSE(inst.w.tree.exists("e/private/e0009999"));
    EXPECT_FALSE(inst.w.tree.exists("e/sys/bin/game.exe"));
}

TEST(sis_install, text_files_shown_and_their_answers) {
    struct row {
        int options;
        bool answer;
        s32 result;
        std::vector<std::string> files;
    };
    // The option decides what a refusal does: 0x400 leaves out just the next file, a.txt, while
    // 0x800 and 0x1000 end the installation with nothing left. For 0x200 the answer does not
    // matter, and both files go in even on false.
    const row rows[] = {
        {0x400, false, manager::install_done, {"data/b.txt"}}, // refused: the next file is skipped
        {0x400, true, manager::install_done, {"data/a.txt", "data/b.txt"}},
        {0x800, false, manager::install_interpreter_failed, {}},
        {0x1000, false, manager::install_interpreter_failed, {}},
        {0x200, false, manager::install_done, {"data/a.txt", "data/b.txt"}}, // acknowledge only
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.options);
        installer inst;
        // The text is the first description, with an empty target and operation 4: it is shown and
        // not written, so no row expects a file for it.
        const std::string block = "{\"files\": [" + file_json("", 0, 4, ", \"options\": " + std::to_string(r.options)) +
                                  ", " + file_json("!:\\data\\a.txt", 1) + ", " + file_json("!:\\data\\b.txt", 2) +
                                  "]}";
        // "Hi!" as UTF-16 after its byte-order mark.
        const std::string data = "[[{\"content\": {\"hex\": \"fffe480069002100\"}}, {\"content\": {\"text\": \"a\"}}, "
                                 "{\"content\": {\"text\": \"b\"}}]]";
        BUILD_OR_SKIP(inst, package_json(controller_json(uid_pkg, "Pkg", block), data));
        std::vector<std::pair<std::string, bool>> shown;
        inst.w.reg->show_text = [&](const char *text, bool acknowledge_only) {
            shown.emplace_back(text, acknowledge_only);
            return r.answer;
        };
        EXPECT_EQ(inst.install(), r.result);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].first, "Hi!");
        // The dialog is told that it needs only an acknowledgement for 0x200 and for none of the
        // other options.
        EXPECT_EQ(shown[0].second, r.options == 0x200);
        std::vector<std::string> got;
        for (const auto &line : inst.w.manifest("e")) {
            if (!line.empty()) {
                got.push_back(line.substr(0, line.find(' ')));
            }
        }
        EXPECT_EQ(got, r.files);
        // Both sides must agree: the registry is empty exactly when the installation did not
        // succeed.
        EXPECT_EQ(inst.w.reg->installed_uids().empty(), r.result != manager::install_done);
    }
}

namespace {

// The bytes of a built package as a hex string for a content field.
std::string hex_of_file(const std::string &path) {
    std::string hex;
    std::ifstream in(path, std::ios::binary);
    // get() takes each byte as it is, whitespace included, which the >> operator would skip.
    for (char c; in.get(c);) {
        char buf[3];
        // The cast matters where char is signed: byte 0x80 would otherwise print as ffffff80, of
        // which the buffer keeps "ff".
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
        hex += buf;
    }
    return hex;
}

} // namespace

TEST(sis_install, an_extracted_sis_package_is_installed_after_its_carrier) {
    // These two only build the packages to be carried and are never installed themselves, so the
    // inner entries checked below can only come from the carrier.
    installer first, second;
    BUILD_OR_SKIP(first,
        package_json(controller_json(0xE0007777, "Inner", "{\"files\": [" + file_json("!:\\data\\inner.txt", 0) + "]}"),
            "[[{\"content\": {\"text\": \"inner\"}}]]"));
    BUILD_OR_SKIP(second,
        package_json(controller_json(0xE0008888, "Other", "{\"files\": [" + file_json("!:\\data\\other.txt", 0) + "]}"),
            "[[{\"content\": {\"text\": \"other\"}}]]"));
    installer inst;
    const std::string block =
        "{\"files\": [" + file_json("!:\\data\\carried.sis", 0) + ", " + file_json("!:\\data\\carried.bin", 1) + "]}";
    BUILD_OR_SKIP(inst, package_json(controller_json(uid_pkg, "Carrier", block),
                            "[[{\"content\": {\"hex\": \"" + hex_of_file(first.sis_path) +
                                "\"}}, {\"content\": {\"hex\": \"" + hex_of_file(second.sis_path) + "\"}}]]"));
    ASSERT_EQ(inst.install(), manager::install_done);
    // Only the file named .sis is taken for a package.
    EXPECT_EQ(inst.w.reg->installed_uids(), (std::vector<u32>{uid_pkg, 0xE0007777}));
    EXPECT_TRUE(inst.w.tree.exists("e/data/inner.txt"));
    // The second package was written to the drive as carried.bin but not opened, so its own file
    // must be missing.
    EXPECT_FALSE(inst.w.tree.exists("e/data/other.txt"));
    EXPECT_TRUE(inst.w.tree.exists("e/data/carried.bin"));
}

// Many descriptions of one stored file write it no more often than the
// package's own sizes allow: 5,000 descriptions of a 1 MiB file fail after a
// few MiB with nothing left behind, and the next installation, which
// describes its one file twice, goes through.
TEST(sis_install, descriptions_of_one_file_stop_at_what_the_package_holds) {
    // All descriptions use idx 0, so the package holds the 1 MiB file once however many targets
    // name it. Its own size stays about the same for 2 and for 5000 descriptions.
    const auto descriptions = [](int count) {
        std::string files;
        for (int i = 0; i < count; i++) {
            files += (i ? ", " : "") + file_json("!:\\data\\f" + std::to_string(i) + ".bin", 0);
        }
        return package_json(
            controller_json(uid_pkg, "Pkg", "{\"files\": [" + files + "]}"), "[[{\"content\": {\"pattern\": 1048576}}]]");
    };
    installer inst;
    BUILD_OR_SKIP(inst, descriptions(5000));
    const auto before = inst.w.manifest("e");
    u64 written = 0;
    // An installation without a bound would go on for 5 GB: it is cut short
    // well past what a bounded one may write.
    EXPECT_EQ(inst.install(test::cut_past(inst.progress, 256u << 20, written)), manager::install_interpreter_failed);
    // The cut at 256 MiB ends with the same result code as the installer's own limit, so the
    // result alone proves nothing. At most 8 MiB written shows that the limit stopped it and not
    // the cut.
    EXPECT_LE(written, 8u << 20);
    EXPECT_TRUE(inst.w.reg->installed_uids().empty());
    EXPECT_EQ(inst.w.manifest("e"), before);

    // Uses the same registry as the failed attempt, so anything that attempt left behind would
    // show here. Two descriptions write 2 MiB from 1 MiB of stored data, which the limit must
    // still allow.
    ASSERT_TRUE(inst.build(descriptions(2)));
    ASSERT_EQ(inst.install(), manager::install_done);
    EXPECT_EQ(inst.w.tree.read("e/data/f0.bin").size(), 1048576u);
    EXPECT_EQ(inst.w.tree.read("e/data/f1.bin"), inst.w.tree.read("e/data/f0.bin"));
}
