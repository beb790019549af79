// Language variants of resource files looked up on a drive of host folders.
#include <utils/lang_file.h>

#include <common/cvt.h>
#include <vfs/vfs.h>

#include "support/vfs_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// `tree` is declared before `io` so that the folders are removed only after the file system using
// them is gone.
struct drives {
    test::temp_tree tree;
    io_system io;

    explicit drives(const std::vector<std::string> &z_files, const std::vector<std::string> &e_files = {}) {
        // Both folders are created even when no files are listed, so each drive has something to
        // mount. Drive C is never mounted, and one lookup below relies on that.
        tree.dir("z/resource/apps");
        tree.dir("e/resource/apps");
        for (const auto &f : z_files) {
            tree.file("z/resource/apps/" + f, std::string("x"));
        }
        for (const auto &f : e_files) {
            tree.file("e/resource/apps/" + f, std::string("x"));
        }
        auto fs = create_physical_filesystem(epocver::epoc94, "");
        io.add_filesystem(fs);
        EXPECT_TRUE(io.mount_physical_path(drive_z, drive_media::physical, 0, host_path(tree.path("z"))));
        EXPECT_TRUE(io.mount_physical_path(drive_e, drive_media::physical, 0, host_path(tree.path("e"))));
    }

    // An empty string means that nothing was found.
    std::string find(const std::u16string &path, language lang, drive_number drive) {
        return utils::get_nearest_lang_file(&io, guest_path(path), lang, drive).utf8();
    }
};

TEST(lang_file, the_language_variant_then_the_neutral_file_then_any_variant) {
    const std::u16string foo = u"\\resource\\apps\\foo.rsc";
    drives both({"foo.r01", "foo.rsc"});
    // Language 1 is padded to two digits, which gives .r01, and it wins over the neutral .rsc.
    EXPECT_EQ(both.find(foo, 1, drive_z), "Z:\\resource\\apps\\foo.r01");
    EXPECT_EQ(both.find(foo, 2, drive_z), "Z:\\resource\\apps\\foo.rsc");

    // With neither .r01 nor .rsc present for foo, the variant of another language is taken.
    // other.r01 has the right language but the wrong name and must not be picked.
    drives only_five({"foo.r05", "other.r01"});
    EXPECT_EQ(only_five.find(foo, 1, drive_z), "Z:\\resource\\apps\\foo.r05");
    EXPECT_EQ(only_five.find(u"\\resource\\apps\\none.rsc", 1, drive_z), "");

    // Two or more digits: language 31 is .r31, 123 is .r123.
    drives wide({"foo.r31", "foo.r123", "foo.rsc"});
    EXPECT_EQ(wide.find(foo, 31, drive_z), "Z:\\resource\\apps\\foo.r31");
    EXPECT_EQ(wide.find(foo, 123, drive_z), "Z:\\resource\\apps\\foo.r123");
}

TEST(lang_file, a_path_on_another_drive_is_looked_up_on_the_given_one) {
    // The two drives hold different variants, so the extension of the result also shows which
    // drive was searched.
    drives d({"foo.r01"}, {"foo.rsc"});
    EXPECT_EQ(d.find(u"Z:\\resource\\apps\\foo.rsc", 1, drive_e), "E:\\resource\\apps\\foo.rsc");
    // The drive letter in the path is replaced by the requested drive, whatever its case.
    EXPECT_EQ(d.find(u"e:\\resource\\apps\\foo.rsc", 1, drive_z), "Z:\\resource\\apps\\foo.r01");
    EXPECT_EQ(d.find(u"\\resource\\apps\\foo.rsc", 1, drive_c), "");
    // Without an I/O system the lookup returns an empty path.
    EXPECT_TRUE(utils::get_nearest_lang_file(nullptr, guest_path(u"\\a.rsc"), 1, drive_z).empty());
}

TEST(lang_file, compatibility_of_a_name_with_a_language) {
    struct row {
        const char16_t *path;
        language lang;
        bool compatible;
    } rows[] = {
        {u"z:\\foo.r10", 10, true},
        {u"z:\\foo.r10", 1, false},
        {u"z:\\foo.rsc", 1, true},
        {u"z:\\foo.rsc", 77, true},
        {u"z:\\foo.r01", 1, true},
        {u"z:\\foo", 0, false},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(utils::is_file_compatible_with_language(guest_path(r.path), ".rsc", r.lang), r.compatible)
            << common::ucs2_to_utf8(r.path) << " " << r.lang;
    }
}

} // namespace
} // namespace tavrin
