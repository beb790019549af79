// Old-format packages from the fixture builder: language and conditions,
// per-language data, components as records of their own, ROM stubs, and
// every failure leaving no file and no registration.
#include <package/manager.h>
#include <package/old_installer.h>

#include "support/package_world.h"

#include <common/cvt.h>
#include <support/address_space_limit.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// Equals 268440116 in decimal, the form tree_model writes, and lies below the component uid
// 268443000, which fixes the order in the uid lists compared later.
constexpr u32 uid_old = 0x10001234;

// Escapes text for a JSON string: !:\data\a.txt becomes !:\\data\\a.txt. Only the backslash and
// '\x01' are handled, so a destination must hold no quotes or other control characters.
std::string escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        // '\x01' stands for a NUL unit in the written string.
        out += c == '\\' ? std::string("\\\\") : c == '\x01' ? std::string("\\u0000") : std::string(1, c);
    }
    return out;
}

// Builds one file statement as JSON. dest is escaped here, but content is spliced in raw, so it
// has to be a JSON object already. The result ends in the statement's own closing brace; the
// lambdas undeclared and shared rely on that when they cut the last character to append a field.
std::string file_stmt(const std::string &dest, const std::string &content, int file_type = 0) {
    return "{\"file_type\": " + std::to_string(file_type) + ", \"source\": \"src\\\\" + "f.bin" + "\", \"dest\": \"" +
           escape(dest) + "\", \"content\": " + content + "}";
}

// One world with its own drives and registry, plus the package built last. Tests that need a clean
// registry make a new instance; tests about reinstalling or recovering keep the same one.
struct old_installer {
    test::package_world w;
    std::string sis_path;
    // Each (done, total) report, in order. install() appends and does not clear, so the reports of
    // several installations run together unless a test empties it.
    std::vector<std::pair<u64, u64>> progress;

    // Points sis_path at the new package, so the next install() takes whichever was built last. A
    // second name keeps the earlier package on disk beside it.
    bool build(const std::string &model, const std::string &name = "old.sis") {
        sis_path = w.host("data/" + name);
        return test::build_old_sis(model, sis_path);
    }
    // Installs onto E:, so a "!:" destination shows up under e/ in the tree. An empty cancel means
    // the installation is never asked to stop.
    s32 install(manager::packages::cancel_callback cancel = {}, bool rom_stub = false) {
        return w.reg->install_package(
            common::utf8_to_ucs2(sis_path), drive_e,
            [this](u64 done, u64 total) { progress.emplace_back(done, total); }, std::move(cancel), false, rom_stub);
    }
    // Keeps the part of each manifest line before its first space, which is the path; a line
    // without a space is kept whole. Paths holding spaces would be cut short, so the models avoid
    // them.
    std::vector<std::string> names_in(const std::string &folder) const {
        std::vector<std::string> names;
        for (const auto &line : w.manifest(folder)) {
            if (!line.empty()) {
                names.push_back(line.substr(0, line.find(' ')));
            }
        }
        return names;
    }
};

// Drops the folders from a listing, so that two snapshots compare equal even if an installation
// left an empty folder behind.
std::map<std::string, std::string> files_of(const std::map<std::string, std::string> &listing) {
    std::map<std::string, std::string> out;
    for (const auto &[path, what] : listing) {
        if (what != "folder") {
            out.emplace(path, what);
        }
    }
    return out;
}

// Skips only when python3 or the builders are missing; a model the builder
// refuses fails the test.
#define BUILD_OR_SKIP(inst, ...)                                                                                       \
    if (!test::have_sis_builders()) {                                                                                  \
        GTEST_SKIP() << "python3 or the SIS fixture builders are not available";                                       \
    }                                                                                                                  \
    ASSERT_TRUE((inst).build(__VA_ARGS__)) << "the builder refused the model"

// Wraps statements, already joined by commas, into a model with two languages. extra is spliced in
// straight after the names, so it must bring its own leading comma, as in ', "options": 8'.
std::string tree_model(const std::string &statements, const std::string &extra = "") {
    return "{\"uid\": " + std::to_string(uid_old) + ", \"langs\": [1, 2], \"names\": [\"Pkg\", \"Paquet\"]" + extra +
           ", \"tree\": [" + statements + "]}";
}

} // namespace

TEST(old_sis_install, language_conditions_and_per_language_data) {
    // lang == 2: fr.txt; 0xFFFFFFFF > 1 unsigned: big.txt; NOT(lang == 1):
    // not1.txt; a per-language file takes the chosen language's data.
    const std::string lang_is_2 =
        "{\"type\": 0, \"left\": {\"type\": 13, \"value\": 4096}, \"right\": {\"type\": 14, \"value\": 2}}";
    // Read as signed, 4294967295 would be -1 and the comparison false, and big.txt would be absent
    // from all three rows.
    const std::string unsigned_gt =
        "{\"type\": 2, \"left\": {\"type\": 14, \"value\": 4294967295}, \"right\": {\"type\": 14, \"value\": 1}}";
    // Also true for an answer the package does not list: with 7, lang == 1 is false, so not1.txt
    // is installed.
    const std::string not_lang_1 = "{\"type\": 11, \"operand\": {\"type\": 0, \"left\": {\"type\": 13, \"value\": "
                                   "4096}, \"right\": {\"type\": 14, \"value\": 1}}}";
    // lang.txt is written out by hand because file_stmt knows only a single "content", while a
    // per-language file needs "contents" with one entry per language, in the order of "langs".
    const std::string statements =
        file_stmt("!:\\data\\plain.txt", "{\"text\": \"plain\"}") +
        ", {\"file_type\": 0, \"source\": \"l\", \"dest\": \"!:\\\\data\\\\lang.txt\", \"contents\": [{\"text\": "
        "\"en\"}, {\"text\": \"fr\"}]}" +
        ", {\"if\": " + lang_is_2 + ", \"then\": [" + file_stmt("!:\\data\\fr.txt", "{\"text\": \"fr only\"}") +
        "], \"else\": [" + file_stmt("!:\\data\\other.txt", "{\"text\": \"other\"}") + "]}" +
        ", {\"if\": " + unsigned_gt + ", \"then\": [" + file_stmt("!:\\data\\big.txt", "{\"pattern\": 100000}") + "]}" +
        ", {\"if\": " + not_lang_1 + ", \"then\": [" + file_stmt("!:\\data\\not1.txt", "{\"text\": \"n\"}") + "]}";
    struct row {
        s32 answer;
        // Kept in alphabetical order, because the list is compared element by element with the
        // manifest.
        std::vector<std::string> files;
        const char *lang_text;
    };
    // The row for 7 separates two rules. Conditions see the answer itself, so both lang == 2 and
    // lang == 1 are false, giving other.txt and not1.txt; per-language data falls back to the
    // first entry, "en". Were 7 turned into language 1 beforehand, not1.txt would be gone.
    const row rows[] = {
        {2, {"data/big.txt", "data/fr.txt", "data/lang.txt", "data/not1.txt", "data/plain.txt"}, "fr"},
        {1, {"data/big.txt", "data/lang.txt", "data/other.txt", "data/plain.txt"}, "en"},
        // Not listed: the first entry of every per-language file.
        {7, {"data/big.txt", "data/lang.txt", "data/not1.txt", "data/other.txt", "data/plain.txt"}, "en"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.answer);
        old_installer inst;
        BUILD_OR_SKIP(inst, tree_model(statements));
        std::vector<s32> offered;
        // The offered languages are copied out so they can be checked once the installation has
        // returned.
        inst.w.reg->choose_language = [&](const s32 *l, s32 n) {
            offered.assign(l, l + n);
            return r.answer;
        };
        ASSERT_EQ(inst.install(), manager::install_done);
        EXPECT_EQ(offered, (std::vector<s32>{1, 2}));
        EXPECT_EQ(inst.names_in("e"), r.files);
        EXPECT_EQ(inst.w.tree.read("e/data/lang.txt"), r.lang_text);
        EXPECT_EQ(inst.w.tree.read("e/data/big.txt").size(), 100000u);
        const package::object *obj = inst.w.reg->package(uid_old, 0);
        ASSERT_NE(obj, nullptr);
        // The first name is recorded whatever the answer: even with 2 it is "Pkg", not "Paquet".
        EXPECT_EQ(obj->package_name, u"Pkg");
        EXPECT_EQ(obj->vendor_name, u"Unknown");
        EXPECT_EQ(obj->languages, (std::vector<u32>{1, 2}));
        // Only files whose branch was taken are recorded: five, four and five for the three rows.
        EXPECT_EQ(obj->file_descriptions.size(), r.files.size());
        // drives is a bit mask with one bit per drive number, so only the bit of E: may be set.
        EXPECT_EQ(obj->drives, 1u << drive_e);
        // back() on an empty vector is undefined, so the test stops here if nothing was reported.
        // The last report must then say that all of the total is done.
        ASSERT_FALSE(inst.progress.empty());
        EXPECT_EQ(inst.progress.back().first, inst.progress.back().second);
    }
}

TEST(old_sis_install, components_get_records_of_their_own) {
    old_installer inst;
    // The component is built first and carried as a file of type 2.
    BUILD_OR_SKIP(inst,
        "{\"uid\": 268443000, \"names\": [\"Component\"], \"tree\": [" +
            file_stmt("!:\\data\\inner.txt", "{\"text\": \"inner\"}") + "]}",
        "inner.sis");
    // The model is text, so the component's bytes are carried in it as two hex digits each.
    std::string inner_hex;
    {
        std::ifstream in(inst.sis_path, std::ios::binary);
        for (char c; in.get(c);) {
            char buf[3];
            // Without the cast, a platform with signed char would widen byte 0x90 to ffffff90, and
            // the three-byte buffer would keep "ff" instead of "90".
            std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
            inner_hex += buf;
        }
    }
    // This build moves sis_path on to old.sis, so inner.sis has to be read before it. The
    // component has an empty destination, as it is installed as a package and not kept as a file.
    BUILD_OR_SKIP(inst, tree_model(file_stmt("!:\\data\\outer.txt", "{\"text\": \"outer\"}") + ", " +
                                   file_stmt("", "{\"hex\": \"" + inner_hex + "\"}", 2)));
    ASSERT_EQ(inst.install(), manager::install_done);
    EXPECT_EQ(inst.names_in("e"), (std::vector<std::string>{"data/inner.txt", "data/outer.txt"}))
        << "the component's temporary copy is removed";
    EXPECT_EQ(inst.w.reg->installed_uids(), (std::vector<u32>{uid_old, 268443000}));
    const package::object *outer = inst.w.reg->package(uid_old, 0);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->package_name, u"Pkg");
    ASSERT_EQ(outer->embedded_packages.size(), 1u);
    // The outer record only refers to the component by uid; the component's file is listed in the
    // component's own record, checked next.
    EXPECT_EQ(outer->embedded_packages[0].uid, 268443000u);
    EXPECT_EQ(inst.w.reg->package(268443000, 0)->file_descriptions.size(), 1u);

    // Only the outer package is uninstalled, yet the component's record and inner.txt must go as
    // well.
    ASSERT_TRUE(inst.w.reg->uninstall_package(*outer));
    EXPECT_TRUE(inst.w.reg->installed_uids().empty());
    EXPECT_TRUE(inst.names_in("e").empty());
}

// Installing an old-format package again replaces its entry, as a SIS v9
// package does, where it wrote the files again and then failed with 1.
TEST(old_sis_install, a_reinstall_replaces_the_entry) {
    old_installer inst;
    BUILD_OR_SKIP(inst, tree_model(file_stmt("!:\\data\\a.txt", "{\"text\": \"a\"}")));
    ASSERT_EQ(inst.install(), manager::install_done);
    ASSERT_EQ(inst.install(), manager::install_done);
    EXPECT_EQ(inst.w.reg->installed_uids(), (std::vector<u32>{uid_old}));
    // Checked beside the uid list so that a second entry for the same package would show up as a
    // count of 2.
    EXPECT_EQ(inst.w.reg->package_count(), 1u);
    EXPECT_EQ(inst.names_in("e"), (std::vector<std::string>{"data/a.txt"}));
}

TEST(old_sis_install, rom_stubs_record_without_writing) {
    old_installer inst;
    BUILD_OR_SKIP(inst, tree_model(file_stmt("!:\\sys\\bin\\a.exe", "{\"text\": \"a\"}") + ", " +
                                   file_stmt("Z:\\data\\b.txt", "{\"text\": \"bb\"}")));
    const auto before = inst.w.listing();
    ASSERT_EQ(inst.install({}, true), manager::install_done);
    const package::object *obj = inst.w.reg->package(uid_old, 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->in_rom, 1u);
    ASSERT_EQ(obj->file_descriptions.size(), 2u);
    // A stub keeps the target as the package wrote it, with "!:" not replaced by a drive letter.
    EXPECT_EQ(obj->file_descriptions[0].target.text(), u"!:\\sys\\bin\\a.exe");
    // The length comes from the package, 2 for "bb", although no such file was written.
    EXPECT_EQ(obj->file_descriptions[1].length, 2u);
    // The only new paths allowed are the registration under c/sys/install and its parent folder. A
    // file written for either target, on E: or Z:, would fail here.
    for (const auto &[path, what] : inst.w.listing()) {
        EXPECT_TRUE(before.count(path) || path.rfind("c/sys/install", 0) == 0 || path == "c/sys") << path;
    }
}

TEST(old_sis_install, every_failure_leaves_no_file_and_no_registration) {
    // Comes first in the package, so there is a valid file ahead of the bad one that must not be
    // left behind.
    const std::string good = file_stmt("!:\\data\\good.txt", "{\"text\": \"good\"}");
    // In order: climbing out of the drive, the ROM drive, no drive at all, a name ending in a dot,
    // an empty path component, a NUL inside a name, and a folder that is a link. The NUL target is
    // split into two literals because "\x01b" would be read as the single character 0x1b.
    for (const char *target :
        {"E:\\..\\outside\\x.txt", "Z:\\sys\\bin\\x.exe", "x.txt", "E:\\data\\x.", "E:\\data\\\\x",
            "E:\\data\\a\x01"
            "b",
            "E:\\evil\\x.txt"}) {
        SCOPED_TRACE(target);
        old_installer inst;
        // Leads out of the drive. The path E:\evil\x.txt looks ordinary as text, so only a check
        // that notices the link can refuse it.
        inst.w.tree.link("e/evil", inst.w.host("outside"));
        BUILD_OR_SKIP(inst, tree_model(good + ", " + file_stmt(target, "{\"text\": \"bad\"}")));
        // Taken after the link and the package are in place, so both belong to the expected state.
        const auto before = inst.w.listing();
        EXPECT_EQ(inst.install(), manager::install_unknown_or_old_failed);
        EXPECT_TRUE(inst.w.reg->installed_uids().empty());
        // A folder made on the way may stay; no file does.
        EXPECT_EQ(files_of(inst.w.listing()), files_of(before));
    }

    // Cancelled after some chunks of a large stored file.
    for (int after : {0, 1, 3}) {
        SCOPED_TRACE(after);
        old_installer inst;
        BUILD_OR_SKIP(inst,
            tree_model(good + ", " + file_stmt("!:\\data\\big.bin", "{\"pattern\": 200000}"), ", \"options\": 8"));
        const auto before = inst.w.listing();
        int polls = 0;
        // The first `after` polls let the work go on and the next one cancels: with 3, polls one
        // to three return false and the fourth returns true. With 0 the very first poll cancels.
        EXPECT_EQ(inst.install([&] { return ++polls > after; }), manager::install_unknown_or_old_failed);
        EXPECT_TRUE(inst.w.reg->installed_uids().empty());
        auto now = inst.w.listing();
        // good.txt precedes big.bin in the package, so this covers a file already finished as well
        // as one cut off halfway.
        EXPECT_FALSE(now.count("e/data/good.txt"));
        EXPECT_FALSE(now.count("e/data/big.bin"));
    }

    // Cut at every offset.
    old_installer inst;
    BUILD_OR_SKIP(inst, tree_model(good + ", " + file_stmt("!:\\data\\two.txt", "{\"text\": \"two\"}")));
    std::string whole;
    {
        std::ifstream in(inst.sis_path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string cut_path = inst.w.host("data/cut.sis");
    // Starts with an empty file and ends one byte short of the whole package.
    for (std::size_t cut = 0; cut < whole.size(); cut++) {
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the installer opens the file.
        std::ofstream(cut_path, std::ios::binary | std::ios::trunc)
            .write(whole.data(), static_cast<std::streamsize>(cut));
        const s32 result = inst.w.reg->install_package(common::utf8_to_ucs2(cut_path), drive_e, {}, {}, false, false);
        // Dropping only trailing zero bytes reads the same package.
        if (whole.find_first_not_of('\0', cut) == std::string::npos) {
            // For a package ending in three zero bytes, these are the last three cuts.
            EXPECT_EQ(result, manager::install_done) << "cut at " << cut;
            // The registry is shared by all cuts, so a successful one must be undone or the
            // emptiness check of a later cut would fail.
            ASSERT_TRUE(inst.w.reg->uninstall_package(*inst.w.reg->package(uid_old, 0)));
            continue;
        }
        // Both failure codes are accepted: the loop pins down that a cut package fails and leaves
        // nothing, not which code it gives.
        ASSERT_TRUE(result == 1 || result == 2) << "cut at " << cut;
        ASSERT_TRUE(inst.w.reg->installed_uids().empty()) << cut;
        ASSERT_FALSE(inst.w.tree.exists("e/data/good.txt")) << cut;
    }
}

// An entry that declares no inflated length is bounded by the package's own
// size: a deflate bomb of 64 MiB in a package of 64 KiB fails before any of
// it reaches the drive, within an address space of 4 GiB; an honest small
// entry without a length still installs.
TEST(old_sis_install, an_entry_without_a_length_inflates_no_further_than_its_package) {
    const std::string good = file_stmt("!:\\data\\good.txt", "{\"text\": \"good\"}");
    // Cuts the closing brace off the statement and adds a declared length of 0 before closing it
    // again.
    const auto undeclared = [](const std::string &dest, const std::string &content) {
        std::string stmt = file_stmt(dest, content);
        return stmt.substr(0, stmt.size() - 1) + ", \"uncompressed_length\": 0}";
    };
    {
        old_installer inst;
        BUILD_OR_SKIP(inst, tree_model(good + ", " + undeclared("!:\\data\\bomb.bin", "{\"zeros\": 67108864}")));
        // Makes sure the 64 MiB of zeros were really compressed; a package that stored them in
        // full would not exercise the bound.
        ASSERT_LT(std::filesystem::file_size(inst.sis_path), 1u << 20);
        const auto before = files_of(inst.w.listing());
        const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
            // The expected failure maps to 0, so a successful installation gives 1 and any other
            // outcome shows in the result too.
            return inst.install() == manager::install_unknown_or_old_failed ? 0 : 1;
        });
        EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
        EXPECT_EQ(files_of(inst.w.listing()), before);
    }
    old_installer inst;
    BUILD_OR_SKIP(inst, tree_model(good + ", " + undeclared("!:\\data\\small.txt", "{\"text\": \"small\"}")));
    EXPECT_EQ(inst.install(), manager::install_done);
    EXPECT_EQ(inst.w.tree.read("e/data/small.txt"), "small");
}

// Records that all name one stored entry write it no more often than the
// package's own sizes allow: 30,000 records on one entry of 2 MiB (60 GiB in
// all) fail after a few MiB with nothing left behind, and the next
// installation, whose two records share an entry, goes through.
TEST(old_sis_install, records_sharing_one_entry_stop_at_what_the_package_holds) {
    // Gives every statement the same "share" key, so that the records point at one stored entry
    // while their destinations differ by number.
    const auto shared = [](int i, const std::string &content) {
        std::string stmt = file_stmt("!:\\data\\f" + std::to_string(i) + ".bin", content);
        return stmt.substr(0, stmt.size() - 1) + ", \"share\": \"one\"}";
    };
    std::string statements;
    for (int i = 0; i < 30000; i++) {
        statements += (i ? ", " : "") + shared(i, "{\"pattern\": 2097152}");
    }
    old_installer inst;
    BUILD_OR_SKIP(inst, tree_model(statements));
    // Two entries of 2 MiB would already reach this limit, so it shows that the 30,000 records do
    // share one.
    ASSERT_LT(std::filesystem::file_size(inst.sis_path), 4u << 20);
    const auto before = files_of(inst.w.listing());
    u64 written = 0;
    // An installation without a bound would go on for 60 GiB: it is cut
    // short well past what a bounded one may write.
    EXPECT_EQ(
        inst.install(test::cut_past(inst.progress, 256u << 20, written)), manager::install_unknown_or_old_failed);
    // At most eight copies of the 2 MiB entry. This check matters because the cut at 256 MiB ends
    // in the same result code as the installer's own bound.
    EXPECT_LE(written, 16u << 20);
    EXPECT_TRUE(inst.w.reg->installed_uids().empty());
    EXPECT_EQ(files_of(inst.w.listing()), before);

    // Built in the same world, so it also shows that the failed installation left the registry
    // usable.
    ASSERT_TRUE(inst.build(tree_model(shared(0, "{\"pattern\": 2097152}") + ", " + shared(1, "{\"text\": \"x\"}")),
        "next.sis"));
    inst.progress.clear();
    ASSERT_EQ(inst.install(), manager::install_done);
    EXPECT_EQ(inst.w.tree.read("e/data/f0.bin").size(), 2097152u);
    // The second record asked for "x" but shares the first one's entry, so it receives those 2
    // MiB.
    EXPECT_EQ(inst.w.tree.read("e/data/f1.bin"), inst.w.tree.read("e/data/f0.bin"));
}
