// The .cre codec against bytes written out by hand, the real repository
// files of the fixture folder, damaged files, and the write through a
// temporary file on an emulated drive, failures included.
#include <services/centralrepo/repo.h>

#include <config/config.h>
#include <utils/device.h>
#include <vfs/vfs.h>

#include <common/chunkyseri.h>

#include "support/config_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// Skips everything that isn't a hex digit, so the byte strings can be spaced into fields: "22 0a"
// gives 0x22, 0x0a. Digits are paired across the gaps, and an odd one at the end is dropped.
std::vector<u8> hex(const std::string &text) {
    std::vector<u8> out;
    std::string digits;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits.push_back(c);
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<u8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<u8> operator+(std::vector<u8> a, const std::vector<u8> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A file that can't be opened gives an empty vector, so a missing file shows up as a mismatch in
// the caller's comparison.
std::vector<u8> read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path &p, const std::vector<u8> &bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Compares raw bytes, so slots the policy type leaves unused count too, such as the 0xFF filler
// after the capabilities.
bool same_policy(const epoc::security_policy &a, const epoc::security_policy &b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

void expect_same_policies(const std::vector<central_repo_entry_access_policy> &a,
    const std::vector<central_repo_entry_access_policy> &b) {
    // A size mismatch leaves only this helper, before the loop could index past the end of b; the
    // calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].low_key, b[i].low_key);
        EXPECT_EQ(a[i].high_key, b[i].high_key);
        EXPECT_EQ(a[i].key_mask, b[i].key_mask);
        EXPECT_TRUE(same_policy(a[i].policy_a, b[i].policy_a)) << i;
        EXPECT_TRUE(same_policy(a[i].policy_b, b[i].policy_b)) << i;
    }
}

// Every field the file holds, for the version's layout.
void expect_same_repo(const central_repo &a, const central_repo &b) {
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.uid, b.uid);
    EXPECT_EQ(a.owner_uid, b.owner_uid);
    // The flag is stored from version 3 on. For older versions both sides become 0, so a value set
    // only in memory doesn't count as a difference.
    EXPECT_EQ(a.version >= 3 ? a.is_protected : 0, b.version >= 3 ? b.is_protected : 0);
    expect_same_policies(a.access_policies_a, b.access_policies_a);
    expect_same_policies(a.access_policies_b, b.access_policies_b);
    EXPECT_TRUE(same_policy(a.default_policy_a, b.default_policy_a));
    EXPECT_TRUE(same_policy(a.default_policy_b, b.default_policy_b));
    if (a.version >= 2) {
        EXPECT_EQ(a.v2_word_a, b.v2_word_a);
        EXPECT_EQ(a.v2_word_b, b.v2_word_b);
    }
    EXPECT_EQ(a.default_meta, b.default_meta);
    EXPECT_EQ(a.meta_ranges, b.meta_ranges);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.entries, b.entries);
    // Version 0 ends after the settings, so words set in memory have no counterpart after reading
    // back.
    if (a.version != 0) {
        EXPECT_EQ(a.trailing_words, b.trailing_words);
    }
}

// A repository that uses every field, and its bytes written out by hand for
// each version.
central_repo sample_repo(u8 version) {
    central_repo r;
    r.version = version;
    r.uid = 5;
    r.owner_uid = 6;
    r.is_protected = 1;
    central_repo_entry_access_policy p;
    p.low_key = 0x10;
    p.high_key = 0xFF;
    p.policy_a = epoc::security_policy({epoc::capability::read_user_data, epoc::capability::write_user_data});
    r.access_policies_a.push_back(p);
    r.default_policy_b = epoc::security_policy({epoc::capability::read_user_data});
    r.v2_word_a = 7;
    r.v2_word_b = 8;
    r.default_meta = 0x10;
    r.meta_ranges.push_back({0x100, 0x1FF, 0, 0x20});
    r.timestamp = 0x0807060504030201ull;
    r.add_new_entry(1, central_repo_entry_variant::integer(-5), 0);
    r.add_new_entry(2, central_repo_entry_variant::real(1.5), 0x30);
    r.add_new_entry(3, central_repo_entry_variant::string("ab"), 0);
    // Marked settings stay out of the file.
    r.add_new_entry(4, central_repo_entry_variant::integer(9), 0);
    // The marked entry is the last one added. The round-trip test relies on that when it drops it
    // with pop_back.
    r.entries.back().skip_persist = 1;
    r.trailing_words = {0xDEADBEEF};
    return r;
}

// Builds the file field by field, numbers low byte first. The five header words take 20 bytes,
// which puts the version at offset 20 and the UID at 21. Length-prefixed data of n bytes starts
// with the count byte 4 * n + 2: 0x22 for an 8-byte policy, 0x0a for the string "ab".
std::vector<u8> sample_bytes(u8 version) {
    std::vector<u8> b = hex("37000010 00000000 e92b2010 856977cc 14000000");
    b.push_back(version);
    b = b + hex("05000000");
    // The flag sits between the UID and the owner UID, so in version 3 each later field lies one
    // byte further on.
    if (version >= 3) {
        b = b + hex("01");
    }
    b = b + hex("06000000");
    // One policy for keys 0x10 to 0xFF with mask 0. Its first policy holds type 2, the two
    // capabilities and 0xFF filler; the second was never set and is written as a default-built
    // policy.
    b = b + hex("01000000 10000000 ff000000 00000000 22 020f10ffffffffff 22 0100000000000000");
    b = b + hex("00000000");
    b = b + hex("22 0100000000000000 22 020fffffffffffff");
    // The two extra words of versions 2 and 3 come after the default policies and before the
    // default metadata.
    if (version >= 2) {
        b = b + hex("07000000 08000000");
    }
    b = b + hex("10000000 01000000 00010000 ff010000 00000000 20000000");
    b = b + hex("0102030405060708");
    b = b + hex("03000000");
    // Each setting is key, metadata, a type code and the value. Code 0 is an integer, here -5 as
    // fbffffff; code 1 is a real, with 1.5 as eight bytes; code 2 is a counted string. They take
    // 13, 17 and 12 bytes, sizes the damaged-file test uses to find its offsets.
    b = b + hex("01000000 00000000 00 fbffffff");
    b = b + hex("02000000 30000000 01 000000000000f83f");
    b = b + hex("03000000 00000000 02 0a 6162");
    if (version != 0) {
        b = b + hex("01000000 efbeadde");
    }
    return b;
}

TEST(central_repo_cre, versions_0_to_3_match_their_bytes_and_read_back) {
    for (u8 version = 0; version <= 3; version++) {
        // The cast makes the trace print a number; a u8 would be printed as a character.
        SCOPED_TRACE(static_cast<int>(version));
        const central_repo original = sample_repo(version);
        const std::vector<u8> expected = sample_bytes(version);
        EXPECT_EQ(cre_bytes(original), expected);

        central_repo back;
        ASSERT_EQ(read_cre(expected, back), 0);
        // The writer leaves the marked fourth setting out, so the reader can only return the first
        // three. The copy is trimmed to match before comparing.
        central_repo persisted = original;
        persisted.entries.pop_back();
        expect_same_repo(persisted, back);
        // Fields the version does not store keep what a new repository holds.
        EXPECT_EQ(back.is_protected, version >= 3 ? 1 : 0);
        EXPECT_EQ(back.v2_word_a, version >= 2 ? 7u : 0u);
        EXPECT_EQ(back.trailing_words.size(), version != 0 ? 1u : 0u);
        // Writing the read-back repository again must give the same bytes, so nothing is lost or
        // reordered between reader and writer.
        EXPECT_EQ(cre_bytes(back), expected);
    }
}

TEST(central_repo_cre, long_strings_take_a_two_byte_count) {
    central_repo r;
    r.version = 1;
    r.add_new_entry(7, central_repo_entry_variant::string(std::string(200, 'x')), 0);
    const std::vector<u8> bytes = cre_bytes(r);
    // Key 7, metadata 0, string code 2, then the count. The two-byte form holds 8 * n + 5: for 200
    // characters that is 1605, or 0x0645, stored as 45 06.
    const std::vector<u8> setting = hex("07000000 00000000 02 4506");
    const auto at = std::search(bytes.begin(), bytes.end(), setting.begin(), setting.end());
    ASSERT_NE(at, bytes.end());
    // Only the zero count of trailing words follows the string in this version 1 file, so each 'x'
    // found up to the end belongs to the string.
    EXPECT_EQ(std::count(at + static_cast<long>(setting.size()), bytes.end(), 'x'), 200);

    central_repo back;
    ASSERT_EQ(read_cre(bytes, back), 0);
    expect_same_repo(r, back);
}

TEST(central_repo_cre, policies_of_other_lengths_read_their_first_bytes) {
    // A 4-byte policy string fills the first four bytes; a 12-byte one gives
    // its first eight and the reader goes on after all twelve.
    const auto with_default_policies = [](const std::string &a, const std::string &b) {
        // A version 0 file with no access policies, ranges or settings, so the two default
        // policies are its only variable part. Version 0 also needs no trailing words.
        return hex("37000010 00000000 e92b2010 856977cc 14000000 00 05000000 05000000 00000000 00000000") + hex(a) +
               hex(b) + hex("00000000 00000000 0000000000000000 00000000");
    };
    central_repo r;
    // 0x12 is 4 * 4 + 2 and 0x32 is 4 * 12 + 2, the count bytes for 4 and 12 bytes of policy.
    ASSERT_EQ(read_cre(with_default_policies("12 02030405", "32 030102030405060708090a0b"), r), 0);
    const epoc::security_policy pass;
    EXPECT_EQ(r.default_policy_a.type, 2);
    // The first byte is the type, the next three are caps and the last four extra. The short
    // string ends with caps[2] = 5, so extra must keep its default-built value.
    EXPECT_EQ(r.default_policy_a.caps[2], 5);
    EXPECT_EQ(std::memcmp(r.default_policy_a.extra, pass.extra, 4), 0);
    EXPECT_EQ(r.default_policy_b.type, 3);
    EXPECT_EQ(r.default_policy_b.extra[3], 7);
    EXPECT_TRUE(r.entries.empty());
}

TEST(central_repo_cre, damaged_files_are_refused) {
    const std::vector<u8> whole = sample_bytes(3);
    // Every cut, down to an empty file, ends before the last field.
    for (std::size_t size = 0; size < whole.size(); size++) {
        central_repo r;
        EXPECT_EQ(read_cre(std::vector<u8>(whole.begin(), whole.begin() + static_cast<long>(size)), r), -1) << size;
    }
    // A named patch: bytes overwrites the whole sample from offset at.
    struct row {
        const char *what;
        std::size_t at;
        std::vector<u8> bytes;
    };
    // Counted back from the end: 8 bytes of trailing words, the string, real and integer settings
    // of 12, 17 and 13 bytes, and the 4-byte count itself. A change to the last fields of
    // sample_bytes has to be carried over here and into the rows below.
    const std::size_t settings_count = whole.size() - 8 - 12 - 17 - 13 - 4;
    // The first type code follows the count (4 bytes) and the first setting's key and metadata (8
    // bytes).
    const std::size_t first_code = settings_count + 4 + 8;
    // Offset 30 is the policy count: 20 header bytes, version, UID, flag and owner UID make 20 + 1
    // + 4 + 1 + 4. The string's count byte lies 3 bytes before the trailing words; there 0xfe asks
    // for 63 bytes, as 4 * 63 + 2 = 254, while only 10 remain.
    const std::vector<row> rows = {
        {"first UID", 0, hex("38000010")},
        {"third UID", 8, hex("ea2b2010")},
        {"unknown type code", first_code, hex("03")},
        {"settings count beyond the data", settings_count, hex("ffffffff")},
        {"policy count beyond the data", 30, hex("00000010")},
        {"string running past the end", whole.size() - 8 - 3, hex("fe")},
        {"count of a form no writer makes", whole.size() - 8 - 3, hex("ff")},
        {"trailing count beyond the data", whole.size() - 8, hex("02000000")},
    };
    // Checks the computed offsets first. A patch in the wrong place could still be refused, for a
    // reason other than the row's.
    ASSERT_EQ(whole[first_code], 0x00);
    ASSERT_EQ(whole[settings_count], 0x03);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<u8> bytes = whole;
        // Patches in place, so the length stays the same and the changed value alone has to cause
        // the refusal.
        std::copy(r.bytes.begin(), r.bytes.end(), bytes.begin() + static_cast<long>(r.at));
        central_repo repo;
        EXPECT_EQ(read_cre(bytes, repo), -1);
        // A refused read may leave some settings behind, but a claimed count of 0xffffffff must
        // not make the list grow beyond what the data holds.
        EXPECT_LE(repo.entries.size(), 3u);
    }
}

// An absent folder gives an empty list instead of an exception. The result is sorted because
// directory iteration has no set order.
std::vector<fs::path> fixture_files(const char *folder) {
    std::vector<fs::path> out;
    const fs::path dir = fs::path(TAVRIN_FIXTURES_DIR) / folder;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return out;
    }
    for (const auto &e : fs::directory_iterator(dir)) {
        if (e.is_regular_file()) {
            out.push_back(e.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(central_repo_cre, every_fixture_reads_and_its_rewrite_reads_back_equal) {
    const fs::path folder = fs::path(TAVRIN_FIXTURES_DIR) / "cre";
    std::error_code ec;
    // An absent folder skips the test, while a folder that exists without files fails it below.
    if (!fs::is_directory(folder, ec)) {
        GTEST_SKIP() << "fixture folder " << folder << " is absent";
    }
    const auto files = fixture_files("cre");
    ASSERT_FALSE(files.empty()) << "no files in " << folder;
    for (const auto &file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::vector<u8> bytes = read_file(file);
        central_repo r;
        ASSERT_EQ(read_cre(bytes, r), 0);
        EXPECT_NE(r.uid, 0u);
        // The rewrite has to be a prefix of the file, which may go on after the last field the
        // reader keeps. A rewrite longer than the file fails, because the four-iterator std::equal
        // compares lengths too.
        const std::vector<u8> rewritten = cre_bytes(r);
        ASSERT_FALSE(rewritten.empty());
        // Every field the reader keeps is written where it was read from.
        EXPECT_TRUE(std::equal(rewritten.begin(), rewritten.end(), bytes.begin(),
            bytes.begin() + static_cast<long>(std::min(bytes.size(), rewritten.size()))));
        central_repo back;
        ASSERT_EQ(read_cre(rewritten, back), 0);
        expect_same_repo(r, back);
    }
}

// An emulated C: and a write-protected D:, both empty but for the
// repository folders, and a current device with firmware code XY-01.
class central_repo_write : public ::testing::Test {
protected:
    test::data_dir dir;
    // The device manager is given this object's address. Members are destroyed in reverse order,
    // so conf has to stay declared before devices.
    config::state conf;
    std::unique_ptr<device_manager> devices;
    io_system io;
    std::shared_ptr<abstract_file_system> physical;
    fs::path persists;
    test::log_capture log;

    void SetUp() override {
        conf.data_storage = host_path(dir.file("data"));
        fs::create_directories(dir.file("data"));
        devices = std::make_unique<device_manager>(&conf);
        ASSERT_EQ(devices->add_new_device("XY-01", "Model", "Maker", epocver::epoc94, 0, false),
            device_manager::add_ok);
        ASSERT_TRUE(devices->set_current("XY-01"));
        physical = create_physical_filesystem(epocver::epoc94, "XY-01");
        io.add_filesystem(physical);
        // The host folders are in lower case, while persist_path spells them Private and 10202BE9.
        // The writes must still land here, where the tests look for them.
        for (const char *drive : {"c", "d"}) {
            fs::create_directories(dir.file(std::string(drive) + "/private/10202be9/persists/xy-01"));
        }
        ASSERT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal,
            host_path(dir.file("c"))));
        // The folder itself stays writable on the host; the drive attribute alone makes D: refuse
        // the write.
        ASSERT_TRUE(io.mount_physical_path(drive_d, drive_media::physical,
            drive_attr_internal | drive_attr_write_protected, host_path(dir.file("d"))));
        persists = dir.file("c/private/10202be9/persists/xy-01");
    }

    // Lists whatever is in the folder, so a temporary file left behind changes the result as much
    // as a missing target does. Sorting makes two listings comparable.
    static std::vector<std::string> names(const fs::path &folder) {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(folder)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(central_repo_write, a_first_write_and_a_rewrite_replace_the_named_file) {
    const struct {
        u32 uid;
        const char *name;
    } rows[] = {{0x101F876D, "101f876d.cre"}, {5, "5.cre"}, {0x10202BE9, "10202be9.cre"}};
    central_repo named;
    named.uid = 0x101F876D;
    // The file name is the UID in lower-case hex without leading zeros, which is why UID 5 gives
    // 5.cre. The folder takes the firmware code in lower case.
    EXPECT_EQ(named.persist_path(devices.get()), u"C:\\Private\\10202BE9\\persists\\xy-01\\101f876d.cre");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        central_repo r = sample_repo(2);
        r.uid = row.uid;
        ASSERT_TRUE(r.write_changes(&io, devices.get()));
        EXPECT_EQ(read_file(persists / row.name), cre_bytes(r));

        // The second write finds the file already there and must replace it. Three stored settings
        // and the new one make four; key 4 is still in memory but marked, so it stays out.
        r.add_new_entry(9, central_repo_entry_variant::integer(1), 0);
        ASSERT_TRUE(r.write_changes(&io, devices.get()));
        central_repo back;
        ASSERT_EQ(read_cre(read_file(persists / row.name), back), 0);
        ASSERT_EQ(back.entries.size(), 4u);
        EXPECT_EQ(back.entries.back().key, 9u);
    }
    // Six writes leave exactly three names, so neither a first write nor a rewrite leaves its
    // temporary file behind.
    EXPECT_EQ(names(persists), (std::vector<std::string>{"101f876d.cre", "10202be9.cre", "5.cre"}));
}

TEST_F(central_repo_write, a_link_at_the_target_is_replaced_not_written_through) {
    const fs::path outside = dir.file("outside.bin");
    write_file(outside, hex("0102"));
    // Opening the target for writing would follow the link and change outside.bin. A rename over
    // the name replaces the link itself, and the checks below tell the two apart.
    fs::create_symlink(outside, persists / "7.cre");
    central_repo r = sample_repo(1);
    r.uid = 7;
    ASSERT_TRUE(r.write_changes(&io, devices.get()));
    EXPECT_FALSE(fs::is_symlink(persists / "7.cre"));
    EXPECT_EQ(read_file(persists / "7.cre"), cre_bytes(r));
    EXPECT_EQ(read_file(outside), hex("0102"));
}

TEST_F(central_repo_write, a_failed_write_keeps_the_old_file_and_leaves_no_temporary_one) {
    const std::vector<u8> old_bytes = hex("0102030405");
    // Lowers only the soft limit. The hard limit stays as it was, so the caller can raise the soft
    // one again with the returned value.
    const auto limit_file_size = [](rlim_t size) {
        rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        const rlimit previous = lim;
        lim.rlim_cur = size;
        setrlimit(RLIMIT_FSIZE, &lim);
        return previous;
    };
    struct row {
        const char *what;
        drive_number drive;
        bool target_is_folder;
        bool file_system_full;
        const char *reason;
    };
    // The rows stop the write at different stages: at the drive check, while the bytes are
    // written, and at the final rename. One log serves all rows, so each expects a reason text of
    // its own.
    const row rows[] = {
        {"the drive is write-protected", drive_d, false, false, "on a drive that can't be written"},
        {"the file system refuses the bytes", drive_c, false, true, "File too large"},
        {"the rename is refused: a folder holds the name", drive_c, true, false, "Is a directory"},
    };
    // Passing the size limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write call fails with "File too large" instead, and the code under test can
    // report it.
    std::signal(SIGXFSZ, SIG_IGN);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const fs::path folder = dir.file(std::string(r.drive == drive_d ? "d" : "c") +
                                         "/private/10202be9/persists/xy-01");
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path target = folder / "101f876d.cre";
        if (r.target_is_folder) {
            // The folder has a file in it, so the check afterwards can also show that its contents
            // were left alone.
            fs::create_directories(target);
            write_file(target / "kept", old_bytes);
        } else {
            write_file(target, old_bytes);
        }
        const auto before = names(folder);

        central_repo repo = sample_repo(1);
        repo.uid = 0x101F876D;
        repo.persist_drive = r.drive;
        // With 4096 characters the file is far larger than the 64 bytes the limit allows.
        repo.add_new_entry(10, central_repo_entry_variant::string(std::string(4096, 'y')), 0);
        rlimit previous{};
        if (r.file_system_full) {
            previous = limit_file_size(64);
        }
        const bool written = repo.write_changes(&io, devices.get());
        // The limit applies to the whole process, test output included, so it covers the one call
        // only and is lifted before any check can report.
        if (r.file_system_full) {
            setrlimit(RLIMIT_FSIZE, &previous);
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(names(folder), before);
        EXPECT_EQ(read_file(r.target_is_folder ? target / "kept" : target), old_bytes);
        EXPECT_TRUE(log.contains("Can't write CRE changes")) << log.text();
        EXPECT_TRUE(log.contains(r.reason)) << log.text();
    }
    std::signal(SIGXFSZ, SIG_DFL);
}

TEST_F(central_repo_write, without_a_current_device_nothing_is_written) {
    // The file's folder is named after the current device's firmware code, so without a device
    // there is no path to write to. The folder must stay empty, temporary files included.
    devices->clear();
    central_repo r = sample_repo(0);
    EXPECT_FALSE(r.write_changes(&io, devices.get()));
    EXPECT_TRUE(names(persists).empty());
}

TEST(central_repo_model, operations_on_settings) {
    central_repo r;
    r.default_meta = 0x1;
    // Each range is low key, high key, mask and metadata. With mask 0 a key must lie between the
    // two, ends included. With a mask, the masked key must equal the low key: 0x1ABC & 0xF000 is
    // 0x1000 and matches, 0x2000 doesn't and gets the default 0x1. 0x155 fits the first and third
    // range, and the first one wins.
    r.meta_ranges = {{0x100, 0x1FF, 0, 0x10}, {0x1000, 0, 0xF000, 0x20}, {0x150, 0x160, 0, 0x30}};
    const struct {
        u32 key;
        u32 meta;
    } metas[] = {{0x100, 0x10}, {0x1FF, 0x10}, {0x155, 0x10}, {0x1ABC, 0x20}, {0x2000, 0x1}, {0x99, 0x1}};
    for (const auto &m : metas) {
        EXPECT_EQ(r.get_default_meta_for_new_key(m.key), m.meta) << std::hex << m.key;
    }

    // Without a metadata argument the setting takes the default for its key, 0x20 from the masked
    // range. Adding the same key again returns false and leaves both value and metadata alone.
    EXPECT_TRUE(r.add_new_entry(0x1ABC, central_repo_entry_variant::integer(1)));
    EXPECT_FALSE(r.add_new_entry(0x1ABC, central_repo_entry_variant::integer(2), 5));
    ASSERT_NE(r.find_entry(0x1ABC), nullptr);
    EXPECT_EQ(r.find_entry(0x1ABC)->data.int_value, 1);
    EXPECT_EQ(r.find_entry(0x1ABC)->metadata, 0x20u);
    EXPECT_EQ(r.find_entry(0x1ABD), nullptr);

    r.add_new_entry(0x00FFFFFF, central_repo_entry_variant::integer(3));
    r.add_new_entry(0x01FFFFFF, central_repo_entry_variant::integer(4));
    r.add_new_entry(0x02FFFFFF, central_repo_entry_variant::string("s"));
    r.add_new_entry(0x00FFFFFE, central_repo_entry_variant::integer(5));
    std::vector<central_repo_entry *> found;
    // The second argument is a mask: a key matches when its low 24 bits equal those of the first
    // argument. 0x01FFFFFF therefore matches and 0x00FFFFFE doesn't; 0x02FFFFFF would, but it is a
    // string and the query asks for integers. Results come in the order of adding.
    r.query_entries(0x00FFFFFF, 0x00FFFFFF, found, central_repo_entry_type::integer);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->key, 0x00FFFFFFu);
    EXPECT_EQ(found[1]->key, 0x01FFFFFFu);
}

// Time moves only when a test sets this value, so the last-use stamps, and with them the eviction
// order, are fixed.
u64 fake_now = 0;
u64 fake_clock() {
    return fake_now;
}

TEST(central_repo_model, the_cache_evicts_the_least_recently_used_repository_nobody_holds) {
    central_repos_cacher cache(&fake_clock);
    for (u32 uid = 1; uid <= central_repos_cacher::max_entries; uid++) {
        fake_now = uid;
        central_repo r;
        r.uid = uid;
        // A newly added repository starts with an access count of 1, so it counts as held until
        // the test sets that to 0.
        ASSERT_NE(cache.add_repo(uid, std::move(r)), nullptr);
    }
    // All held: nothing may go.
    EXPECT_EQ(cache.add_repo(100, central_repo{}), nullptr);
    // A UID that is already cached is refused as well; the call doesn't hand back the existing
    // repository.
    EXPECT_EQ(cache.add_repo(1, central_repo{}), nullptr);

    // Released 3, then 2 (stamped later by a hit): 3 is the older.
    fake_now = 50;
    // A hit raises the access count to 2 and stamps the repository with the current time.
    central_repo *two = cache.get_cached_repo(2);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->access_count, 2);
    two->access_count = 0;
    cache.get_cached_repo(3)->access_count = 0;
    fake_now = 60;
    // This lookup at time 60 restamps 2, while 3 keeps its stamp of 50. Both are then released, so
    // the next add has to evict 3.
    cache.get_cached_repo(2)->access_count = 0;

    central_repo *added = cache.add_repo(100, central_repo{});
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->access_count, 1);
    EXPECT_EQ(cache.size(), central_repos_cacher::max_entries);
    EXPECT_EQ(cache.get_cached_repo(3), nullptr);
    EXPECT_NE(cache.get_cached_repo(2), nullptr);
    // The lookup just before raised the count of 2 to 1 again, so remove_repo also drops a
    // repository that is held; only eviction looks at the count.
    EXPECT_TRUE(cache.remove_repo(2));
    EXPECT_FALSE(cache.remove_repo(2));
    // The repositories still cached all have a count above 0, so there is nothing to free.
    EXPECT_FALSE(cache.free_oldest());
}

} // namespace
