#include <common/fileutils.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir(const fs::path &where) {
    std::string templ = (where / "tavrin_fu_XXXXXX").string();
    const char *made = mkdtemp(templ.data());
    return made ? fs::path(made) : fs::path();
}

void write_bytes(const fs::path &p, const std::string &bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

std::string read_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class fileutils_test : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        dir = make_temp_dir(fs::temp_directory_path());
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    host_path at(const std::string &name) const {
        return host_path((dir / name).string());
    }
};

std::set<std::string> list_names(const host_path &folder, const std::string &filter) {
    std::set<std::string> names;
    auto it = common::make_directory_iterator(folder, filter);
    common::dir_entry e;
    while (it->is_valid()) {
        EXPECT_EQ(it->next_entry(e), 0);
        names.insert(e.name.string());
    }
    return names;
}

} // namespace

TEST_F(fileutils_test, status_queries) {
    write_bytes(dir / "file.bin", "12345");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "file.bin", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct row {
        const char *name;
        bool exists;
        bool is_dir;
        common::file_type type;
    };
    const row rows[] = {
        {"file.bin", true, false, common::file_type::regular},
        {"sub", true, true, common::file_type::directory},
        {"link", true, false, common::file_type::regular}, // followed
        {"dangling", false, false, common::file_type::invalid},
        {"fifo", true, false, common::file_type::unknown},
        {"missing", false, false, common::file_type::invalid},
    };
    for (const auto &r : rows) {
        const host_path p = at(r.name);
        EXPECT_EQ(common::exists(p), r.exists) << r.name;
        EXPECT_EQ(common::is_dir(p), r.is_dir) << r.name;
        EXPECT_EQ(common::get_file_type(p), r.type) << r.name;
        common::file_type found = static_cast<common::file_type>(99);
        EXPECT_EQ(common::is_file(p, r.type, &found), true) << r.name;
        EXPECT_EQ(found, r.type) << r.name;
    }

    common::file_type t = common::file_type::unknown;
    EXPECT_FALSE(common::is_file(at("sub"), common::file_type::regular, &t));
    EXPECT_EQ(t, common::file_type::directory);
    EXPECT_FALSE(common::is_file(at("missing"), common::file_type::regular, &t));
    EXPECT_EQ(t, common::file_type::invalid);
    EXPECT_TRUE(common::is_file(at("file.bin"), common::file_type::regular, nullptr));

    EXPECT_EQ(common::file_size(at("file.bin")), 5u);
    EXPECT_EQ(common::file_size(at("link")), 5u);
    EXPECT_EQ(static_cast<s64>(common::file_size(at("missing"))), -1);
}

TEST_F(fileutils_test, modification_time_counts_from_year_zero) {
    write_bytes(dir / "t", "x");
    const timespec times[2] = {{1000000000, 0}, {1000000000, 999999999}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "t").c_str(), times, 0), 0);
    // Whole seconds only: the nanoseconds are dropped.
    EXPECT_EQ(common::get_last_modifiy_since_ad(at("t")), 1000000000ULL * 1000000ULL + 62168256000000000ULL);
    EXPECT_EQ(common::get_last_modifiy_since_ad(at("missing")), ~0ULL);
}

TEST_F(fileutils_test, current_directory_round_trip) {
    host_path before;
    ASSERT_TRUE(common::get_current_directory(before));
    EXPECT_EQ(before.string(), fs::current_path().string());

    ASSERT_TRUE(common::set_current_directory(host_path(dir.string())));
    host_path now;
    ASSERT_TRUE(common::get_current_directory(now));
    EXPECT_EQ(fs::path(now.string()), fs::canonical(dir));
    EXPECT_FALSE(common::set_current_directory(at("missing")));
    ASSERT_TRUE(common::set_current_directory(before));

    // A working directory longer than 512 bytes does not fit: false, out kept.
    fs::path deep = dir;
    while (deep.string().size() < 600) {
        deep /= std::string(100, 'd');
    }
    fs::create_directories(deep);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    host_path kept("unchanged");
    EXPECT_FALSE(common::get_current_directory(kept));
    EXPECT_EQ(kept.string(), "unchanged");
    ASSERT_TRUE(common::set_current_directory(before));
}

TEST_F(fileutils_test, create_open_remove) {
    EXPECT_EQ(common::open_c_file(at("none"), "rb"), nullptr);
    FILE *f = common::open_c_file(at("new.txt"), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("hi", f);
    std::fclose(f);
    EXPECT_EQ(read_bytes(dir / "new.txt"), "hi");

    common::create_directory(at("made"));
    EXPECT_TRUE(fs::is_directory(dir / "made"));
    struct stat st {};
    ASSERT_EQ(stat((dir / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0775 & ~[] { mode_t m = umask(0); umask(m); return m; }());
    common::create_directory(at("made")); // already there: nothing to report
    common::create_directory(at("no/parents"));
    EXPECT_FALSE(fs::exists(dir / "no"));

    write_bytes(dir / "made" / "inside", "x");
    EXPECT_FALSE(common::remove(at("made"))); // not empty
    EXPECT_TRUE(common::remove(at("made/inside")));
    EXPECT_TRUE(common::remove(at("made")));
    EXPECT_TRUE(common::remove(at("new.txt")));
    EXPECT_FALSE(common::remove(at("new.txt")));
}

TEST_F(fileutils_test, copy_file_cases) {
    std::string big(16384 * 3 + 123, '\0');
    for (std::size_t i = 0; i < big.size(); i++) {
        big[i] = static_cast<char>(i * 31 + 7);
    }
    write_bytes(dir / "big", big);
    write_bytes(dir / "empty", "");
    write_bytes(dir / "exact", std::string(16384, 'e'));
    write_bytes(dir / "longer", std::string(100000, 'z'));

    EXPECT_TRUE(common::copy_file(at("big"), at("big.copy"), false));
    EXPECT_EQ(read_bytes(dir / "big.copy"), big);
    EXPECT_TRUE(common::copy_file(at("exact"), at("exact.copy"), false));
    EXPECT_EQ(read_bytes(dir / "exact.copy"), std::string(16384, 'e'));
    EXPECT_TRUE(common::copy_file(at("empty"), at("empty.copy"), false));
    EXPECT_TRUE(fs::exists(dir / "empty.copy"));
    EXPECT_EQ(fs::file_size(dir / "empty.copy"), 0u);

    // An existing destination is replaced whatever the flag says.
    EXPECT_TRUE(common::copy_file(at("big"), at("longer"), false));
    EXPECT_EQ(read_bytes(dir / "longer"), big);

    // Onto itself, directly or through a link: refused, the file intact.
    EXPECT_FALSE(common::copy_file(at("big"), at("big"), true));
    fs::create_symlink(dir / "big", dir / "biglink");
    EXPECT_FALSE(common::copy_file(at("big"), at("biglink"), true));
    EXPECT_EQ(read_bytes(dir / "big"), big);

    EXPECT_FALSE(common::copy_file(at("missing"), at("x"), true));
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(common::copy_file(at("big"), at("nodir/x"), true));
    // A folder cannot be read as a file, and an existing destination is
    // left as it was.
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(common::copy_file(at("folder"), at("folder.copy"), true));
    EXPECT_FALSE(fs::exists(dir / "folder.copy"));
    EXPECT_FALSE(common::copy_file(at("folder"), at("longer"), true));
    EXPECT_EQ(read_bytes(dir / "longer"), big);

    // A link as destination is not written through, wherever it points.
    write_bytes(dir / "elsewhere", "keep");
    fs::create_symlink(dir / "elsewhere", dir / "dlink");
    EXPECT_FALSE(common::copy_file(at("exact"), at("dlink"), true));
    EXPECT_EQ(read_bytes(dir / "elsewhere"), "keep");
    fs::create_symlink(dir / "not_yet", dir / "dangling");
    EXPECT_FALSE(common::copy_file(at("exact"), at("dangling"), true));
    EXPECT_FALSE(fs::exists(dir / "not_yet"));
}

TEST_F(fileutils_test, move_file_within_and_across_volumes) {
    write_bytes(dir / "a", "alpha");
    EXPECT_TRUE(common::move_file(at("a"), at("b")));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(read_bytes(dir / "b"), "alpha");
    EXPECT_FALSE(common::move_file(at("a"), at("c")));

    // A refused rename on one volume is final: a folder onto a link to a
    // file neither copies nor empties what the link points at.
    fs::create_directory(dir / "folder");
    write_bytes(dir / "target", "target");
    fs::create_symlink(dir / "target", dir / "flink");
    EXPECT_FALSE(common::move_file(at("folder"), at("flink")));
    EXPECT_EQ(read_bytes(dir / "target"), "target");
    EXPECT_TRUE(fs::is_directory(dir / "folder"));

    const fs::path other_volume_root = "/dev/shm";
    struct stat here {};
    struct stat there {};
    if (stat(dir.c_str(), &here) != 0 || stat(other_volume_root.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second volume to move across";
    }
    const fs::path other = make_temp_dir(other_volume_root);
    ASSERT_FALSE(other.empty());
    const host_path target((other / "moved").string());
    EXPECT_TRUE(common::move_file(at("b"), target));
    EXPECT_FALSE(fs::exists(dir / "b"));
    EXPECT_EQ(read_bytes(other / "moved"), "alpha");

    // The copy fails (no such folder there): the source stays.
    EXPECT_FALSE(common::move_file(target, at("nodir/back")));
    EXPECT_TRUE(fs::exists(other / "moved"));
    fs::remove_all(other);
}

TEST_F(fileutils_test, resize) {
    write_bytes(dir / "r", "0123456789");
    EXPECT_EQ(common::resize(at("r"), 4), 0);
    EXPECT_EQ(read_bytes(dir / "r"), "0123");
    EXPECT_EQ(common::resize(at("r"), 6), 0);
    EXPECT_EQ(read_bytes(dir / "r"), std::string("0123\0\0", 6));
    EXPECT_EQ(common::resize(at("missing"), 6), -2);
}

TEST_F(fileutils_test, directory_iterator_lists_and_filters) {
    for (const char *name : {"config.ini", "OTHER.INI", "a(1)+.ini", "readme.txt", "ini", "x.ini.bak"}) {
        write_bytes(dir / name, "12");
    }
    fs::create_directory(dir / "Sub.Ini");

    EXPECT_EQ(list_names(host_path(dir.string()), ""),
              (std::set<std::string>{".", "..", "config.ini", "OTHER.INI", "a(1)+.ini", "readme.txt", "ini",
                                     "x.ini.bak", "Sub.Ini"}));
    // Case-insensitive, whole-name, "." and ".." filtered out too.
    EXPECT_EQ(list_names(host_path(dir.string()), "*.ini"),
              (std::set<std::string>{"config.ini", "OTHER.INI", "a(1)+.ini", "Sub.Ini"}));
    EXPECT_EQ(list_names(host_path(dir.string()), "???"), (std::set<std::string>{"ini"}));
    EXPECT_EQ(list_names(host_path(dir.string()), "A(1)+.INI"), (std::set<std::string>{"a(1)+.ini"}));
    EXPECT_EQ(list_names(host_path(dir.string()), "*.none"), (std::set<std::string>{}));
    // The folder given with a trailing separator, and the filter carrying a folder.
    EXPECT_EQ(list_names(host_path(dir.string() + "/"), "").size(), 9u);
    write_bytes(dir / "Sub.Ini" / "deep.INI", "");
    EXPECT_EQ(list_names(host_path(dir.string()), "Sub.Ini\\*.ini"), (std::set<std::string>{"deep.INI"}));
}

TEST_F(fileutils_test, directory_iterator_detail_and_end) {
    write_bytes(dir / "only.dat", "1234567");
    fs::create_directory(dir / "folder.dat");

    auto it = common::make_directory_iterator(host_path(dir.string()), "*.DAT");
    ASSERT_TRUE(it->is_valid());
    EXPECT_FALSE(it->detail);

    // Without detail, type and size keep what the caller left.
    common::dir_entry e;
    e.type = common::file_type::unknown;
    e.size = 4242;
    ASSERT_EQ(it->next_entry(e), 0);
    EXPECT_EQ(e.type, common::file_type::unknown);
    EXPECT_EQ(e.size, 4242u);

    it->detail = true;
    ASSERT_TRUE(it->is_valid());
    common::dir_entry d;
    ASSERT_EQ(it->next_entry(d), 0);
    if (d.name.string() == "only.dat") {
        EXPECT_EQ(d.type, common::file_type::regular);
        EXPECT_EQ(d.size, 7u);
    } else {
        EXPECT_EQ(d.name.string(), "folder.dat");
        EXPECT_EQ(d.type, common::file_type::directory);
    }
    EXPECT_FALSE(it->is_valid());
    EXPECT_EQ(it->next_entry(d), -1);

    auto missing = common::make_directory_iterator(host_path((dir / "missing").string()), "");
    EXPECT_FALSE(missing->is_valid());
    EXPECT_EQ(missing->next_entry(d), -2);

    auto with_nul = common::make_directory_iterator(host_path(dir.string()), std::string("a\0b", 3));
    EXPECT_FALSE(with_nul->is_valid());
}

TEST_F(fileutils_test, text_reader_detects_encoding) {
    struct row {
        std::string bytes;
        int encoding;
        std::vector<std::string> lines;
    };
    const row rows[] = {
        {std::string("\xFF\xFE" "A\0\n\0B\0", 8), 0, {"A", "B"}},
        {std::string("\xFF\xFE" "A\0\n\0B\0\n\0", 10), 0, {"A", "B", ""}},
        {std::string("\xFE\xFF\0A\0\n\0B", 8), 1, {"A", "B"}},
        {std::string("\xFF\xFE" "A\0B", 5), 0, {"A"}}, // half unit dropped
        {std::string("\xFF\xFE" "\x3D\xD8\x00\xDE\r\0\n\0", 10), 0, {"\xF0\x9F\x98\x80\r", ""}},
        {std::string("A\0\n\0B\0", 6), -1, {std::string("A\0", 2), std::string("\0B\0", 3)}},
        {"one\r\ntwo\n", -1, {"one\r", "two"}},
        {"last", -1, {"last"}},
        {"", -1, {}},
        {"\xFF", -1, {"\xFF"}},
    };
    int n = 0;
    for (const auto &r : rows) {
        const fs::path p = dir / ("t" + std::to_string(n++));
        write_bytes(p, r.bytes);
        common::dynamic_ifile file(host_path(p.string()));
        EXPECT_EQ(file.encoding(), r.encoding) << n;
        std::vector<std::string> got;
        std::string line;
        while (file.getline(line)) {
            got.push_back(line);
            ASSERT_LT(got.size(), 10u);
        }
        EXPECT_EQ(got, r.lines) << n;
        EXPECT_FALSE(file.getline(line));
    }

    common::dynamic_ifile missing(at("missing"));
    EXPECT_EQ(missing.encoding(), -1);
    std::string s;
    EXPECT_FALSE(missing.getline(s));
}

TEST_F(fileutils_test, text_reader_utf16_lines) {
    write_bytes(dir / "u8", "caf\xC3\xA9\nLatin \xE9\n");
    common::dynamic_ifile u8file(at("u8"));
    std::u16string line;
    ASSERT_TRUE(u8file.getline(line));
    EXPECT_EQ(line, u"caf\u00E9");
    // Bytes that are no UTF-8 are kept one unit each instead of failing.
    ASSERT_TRUE(u8file.getline(line));
    EXPECT_EQ(line, u"Latin \u00E9");
    EXPECT_FALSE(u8file.getline(line));

    write_bytes(dir / "u16", std::string("\xFE\xFF\xD8\x3D\xDE\x00\0\n\xDC\x00", 10));
    common::dynamic_ifile u16file(at("u16"));
    ASSERT_TRUE(u16file.getline(line));
    EXPECT_EQ(line, u"\U0001F600");
    ASSERT_TRUE(u16file.getline(line));
    EXPECT_EQ(line, std::u16string(1, static_cast<char16_t>(0xDC00)));
    EXPECT_FALSE(u16file.getline(line));
}
