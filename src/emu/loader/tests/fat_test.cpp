/*
 * Checks the FAT reader and the folder extraction on images made by outside tools, with the source
 * tree and mcopy's copy as references. A test builds an image in a scratch folder, then extracts
 * it from the file or loads its bytes, patches the FAT or the boot sector and opens a new reader
 * over them. Directory walks start from a default entry, which stands for the place before the
 * root's first entry. Tests that need the tools skip when one is missing; the name test builds its
 * entries by hand.
 */
#include <loader/fat.h>
#include <loader/fat_extract.h>

#include "support/firmware_tools.h"
#include "support/log_capture.h"

#include <common/buffer.h>
#include <common/byte_reader.h>

#include <support/address_space_limit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>

using namespace tavrin;
using namespace tavrin::test;

namespace {

const std::vector<std::string> fat_tools = {"python3", "mkfs.fat", "mcopy"};

// Member order matters: the stream points into bytes and the image points at the stream, and
// members are built in the order declared. A copy would still point into the object it came from.
// Taking the vector by value leaves the caller's bytes free for later patches.
struct image_over_bytes {
    std::vector<u8> bytes;
    common::ro_buf_stream stream;
    Fat::Image image;

    explicit image_over_bytes(std::vector<u8> b)
        : bytes(std::move(b))
        , stream(bytes.data(), bytes.size())
        , image(&stream, Fat::stream_read, Fat::stream_seek) {}
};

// The generator's tree as a folder and a FAT image made from it by mcopy.
struct fat_case {
    const char *name;
    int bits;
    const char *tree; // "tree" or "wide-tree"
    int root_entries; // 0: mkfs.fat's choice
    const char *variant = "";
};

// Runs the generator twice, since the image is filled from the tree that the first run writes. The
// tree stays in the scratch folder for later comparison. An empty string means that either run
// failed.
std::string make_image(const scratch &s, const fat_case &c, const std::string &hostile = {}) {
    const std::string tree = s.work("tree");
    const std::string image = s.work("image.img");
    if (!run_generator({c.tree, tree})) {
        return {};
    }
    std::vector<std::string> args = {"fat", image, "--bits", std::to_string(c.bits), "--tree", tree};
    if (c.root_entries) {
        args.insert(args.end(), {"--root-entries", std::to_string(c.root_entries)});
    }
    if (!hostile.empty()) {
        args.insert(args.end(), {"--hostile", hostile});
    }
    return run_generator(args) ? image : std::string();
}

// The default entry asks for the root, so the whole volume is copied. False means refused or
// stopped early, and files written before that may remain.
bool extract(const std::string &image_file, const std::string &folder) {
    common::ro_std_file_stream stream{host_path(image_file)};
    Fat::Image image(&stream, Fat::stream_read, Fat::stream_seek);
    return Fat::extract_directory(image, Fat::Entry{}, host_path(folder));
}

// The entry at a path below the root, found by walking the directories.
std::optional<Fat::Entry> walk_to(Fat::Image &image, const std::vector<std::u16string> &path) {
    Fat::Entry at;
    for (std::size_t level = 0; level < path.size(); level++) {
        bool have = false;
        // The call moves on before the name is compared, so the entry that get_first_entry_dir put
        // in child is not itself compared. The match is exact, including case.
        while (!have && image.get_next_entry(at)) {
            have = at.get_filename() == path[level];
        }
        if (!have) {
            return std::nullopt;
        }
        if (level + 1 < path.size()) {
            Fat::Entry child;
            if (!image.get_first_entry_dir(at, child)) {
                return std::nullopt;
            }
            at = child;
        }
    }
    return at;
}

class fat_tree_test : public ::testing::TestWithParam<fat_case> {};

// FAT12, FAT16 with a root of 16 entries and a sub-directory of 41, and
// FAT32 (root cluster, 28-bit clusters): the copy equals both the source
// tree and what mcopy -s makes of the image.
TEST_P(fat_tree_test, copy_equals_mcopy_and_source) {
    if (const auto missing = missing_tools(fat_tools); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const fat_case &c = GetParam();
    scratch s;
    const std::string image = make_image(s, c, c.variant);
    ASSERT_FALSE(image.empty()) << "the generator failed";

    {
        const auto bytes = read_file(image);
        image_over_bytes over(bytes);
        ASSERT_TRUE(over.image.valid());
        EXPECT_EQ(over.image.boot_block().fat_type(), c.bits == 12 ? Fat::fat12 : c.bits == 16 ? Fat::fat16 : Fat::fat32);
    }
    ASSERT_TRUE(extract(image, s.target()));
    const std::string by_mcopy = s.work("mcopy");
    // The quotes around ::* keep the shell from expanding it, so mcopy sees the pattern itself.
    // MTOOLS_SKIP_CHECK stops mtools from rejecting the image through its own sanity checks.
    ASSERT_EQ(run_shell("mkdir -p '" + by_mcopy + "' && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i '" + image + "' '::*' '" +
                        by_mcopy + "/'"),
        0);
    const auto ours = read_tree(s.target());
    EXPECT_EQ(ours, read_tree(by_mcopy));
    EXPECT_EQ(ours, read_tree(s.work("tree")));
    // Guards against a hollow pass, since empty trees would also compare equal.
    EXPECT_GT(ours.size(), 5u);
    EXPECT_TRUE(s.outside_unchanged());
}

INSTANTIATE_TEST_SUITE_P(kinds, fat_tree_test,
    ::testing::Values(fat_case{"fat12", 12, "tree", 0}, fat_case{"fat16_small_root", 16, "wide-tree", 16},
        fat_case{"fat32", 32, "wide-tree", 0}, fat_case{"fat32_high_clusters", 32, "wide-tree", 0, "high-clusters"}),
    [](const auto &info) { return std::string(info.param.name); });

// Hostile long names and a looping chain: refused, nothing outside written.
TEST(fat_hostile, refused_and_confined) {
    if (const auto missing = missing_tools(fat_tools); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    for (const char *kind : {"long-name-dotdot", "long-name-slash", "long-name-backslash", "loop"}) {
        SCOPED_TRACE(kind);
        scratch s;
        const std::string image = make_image(s, {"fat16", 16, "wide-tree", 16}, kind);
        ASSERT_FALSE(image.empty()) << "the generator failed";
        log_capture log;
        EXPECT_FALSE(extract(image, s.target()));
        EXPECT_TRUE(s.outside_unchanged());
        // A refusal may come after some files were written, so whatever did land in the target is
        // checked for names with dots that climb.
        for (const auto &[path, bytes] : read_tree(s.target())) {
            EXPECT_EQ(path.find(".."), std::string::npos) << path;
        }
    }
}

// 512 root files on one 1 MiB cluster chain would write 512 MiB from a
// 4 MiB image: the extraction stops at four times the image plus 64 MiB,
// within an address space of 4 GiB.
TEST(fat_hostile, files_sharing_one_chain_stop_at_the_output_budget) {
    if (const auto missing = missing_tools(fat_tools); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    scratch s;
    const std::string image = s.work("cross.img");
    ASSERT_TRUE(run_generator({"fat-cross-linked", image, "--copies", "512"}));
    const u64 image_size = std::filesystem::file_size(image);
    log_capture log;
    const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
        return extract(image, s.target()) ? 1 : 0;
    });
    EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
    RecordProperty("seconds", std::to_string(outcome.seconds));
    // For a 4 MiB image the bound is 4 * 4 + 64 = 80 MiB, far below the 512 MiB that the entries
    // ask for. The check after it shows that copying had begun, so the stop came from the budget
    // and not from the start.
    EXPECT_LE(folder_bytes(s.target()), 4 * image_size + (64ull << 20));
    EXPECT_GT(folder_bytes(s.target()), 0u);
    EXPECT_TRUE(s.outside_unchanged());
}

// Boot sectors that describe no FAT volume leave a reader that answers
// failure everywhere.
TEST(fat_boot_sector, refused_layouts) {
    if (const auto missing = missing_tools(fat_tools); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    scratch s;
    const std::string image = make_image(s, {"fat12", 12, "tree", 0});
    ASSERT_FALSE(image.empty());
    const auto good = read_file(image);
    struct patch {
        const char *what;
        std::size_t at;
        std::vector<u8> bytes;
    };
    // Sector sizes are little-endian at offset 11: {0, 3} is 3 * 256 = 768 and {0, 0x20} is 32 *
    // 256 = 8192. FAT allows powers of two from 512 to 4096, so 256 and 8192 fall outside and 768
    // lies between two valid sizes. Sectors per cluster must be a power of two as well, which
    // rules out 0 and 3.
    const std::vector<patch> patches = {{"bytes per sector 0", 11, {0, 0}}, {"bytes per sector 256", 11, {0, 1}},
        {"bytes per sector 768", 11, {0, 3}}, {"bytes per sector 8192", 11, {0, 0x20}},
        {"sectors per cluster 0", 13, {0}}, {"sectors per cluster 3", 13, {3}}, {"no FAT", 16, {0}}};
    for (const auto &p : patches) {
        SCOPED_TRACE(p.what);
        auto bytes = good;
        std::copy(p.bytes.begin(), p.bytes.end(), bytes.begin() + p.at);
        image_over_bytes over(bytes);
        EXPECT_FALSE(over.image.valid());
        Fat::Entry e;
        EXPECT_FALSE(over.image.get_next_entry(e));
        u8 buffer[64];
        EXPECT_EQ(over.image.read_from_cluster(buffer, 0, 2, sizeof(buffer)), 0u);
        EXPECT_EQ(over.image.get_successor_cluster(2), 0u);
        EXPECT_FALSE(Fat::extract_directory(over.image, Fat::Entry{}, host_path(s.target())));
    }
    // 20 bytes end inside the boot sector. The unpatched image after it is the control: it shows
    // that the refusals come from the patches.
    image_over_bytes cut(std::vector<u8>(good.begin(), good.begin() + 20));
    EXPECT_FALSE(cut.image.valid());
    image_over_bytes fine(good);
    EXPECT_TRUE(fine.image.valid());
}

// Reads answer the bytes read: a 70,000-byte file comes in pieces of 65,536
// and 4,464 bytes, and a read past its chain answers what the chain holds.
// FAT12 successors of clusters 2 and 3 share three bytes of the FAT.
TEST(fat_chain, reads_answer_bytes_read) {
    if (const auto missing = missing_tools(fat_tools); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    scratch s;
    const std::string image = make_image(s, {"fat12", 12, "tree", 0});
    ASSERT_FALSE(image.empty());
    const auto bytes = read_file(image);
    image_over_bytes over(bytes);
    ASSERT_TRUE(over.image.valid());

    const auto &boot = over.image.boot_block();
    const u64 fat = boot.fat_region_start();
    // A FAT12 entry takes 12 bits, so cluster 2 starts at byte 3 and cluster 3 in the upper half
    // of byte 4. With bytes 03 40 00 the low nibble of 40 is 0 and gives successor 3, and its high
    // nibble gives successor 4.
    const u32 two = bytes[fat + 3] | ((bytes[fat + 4] & 0x0F) << 8);
    const u32 three = (bytes[fat + 4] >> 4) | (bytes[fat + 5] << 4);
    EXPECT_EQ(over.image.get_successor_cluster(2), two);
    EXPECT_EQ(over.image.get_successor_cluster(3), three);

    const auto found = walk_to(over.image, {u"sys", u"bin", u"abc.exe"});
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->entry.file_size, 70000u);
    const u32 first = over.image.first_cluster_of(found->entry);
    std::vector<u8> data(80000);
    EXPECT_EQ(over.image.read_from_cluster(data.data(), 0, first, 65536), 65536u);
    EXPECT_EQ(over.image.read_from_cluster(data.data() + 65536, 65536, first, 4464), 4464u);
    const auto source = read_file(s.work("tree") + "/sys/bin/abc.exe");
    EXPECT_TRUE(std::equal(source.begin(), source.end(), data.begin()));
    const u32 cluster = over.image.bytes_per_cluster();
    // Rounds the file up to whole clusters: with 2,048-byte clusters, 72,047 / 2,048 gives 35, and
    // 35 * 2,048 is 71,680. The reader knows the chain but not the file size, so it also returns
    // the slack after byte 70,000.
    const u32 chain_bytes = (70000 + cluster - 1) / cluster * cluster;
    EXPECT_EQ(over.image.read_from_cluster(data.data(), 0, first, 80000), chain_bytes);
    EXPECT_EQ(over.image.read_from_cluster(data.data(), chain_bytes, first, 16), 0u);
}

// Clusters that follow each other in the image are read at once: a chain
// that jumps back and forth still reads in its own order, and one that runs
// past the end of the image answers the whole clusters before the end, as
// when each cluster was read alone.
TEST(fat_chain, fragmented_and_cut_chains_read_cluster_by_cluster) {
    if (const auto missing = missing_tools(fat_tools); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    scratch s;
    const std::string image = make_image(s, {"fat16", 16, "tree", 0});
    ASSERT_FALSE(image.empty());
    auto bytes = read_file(image);
    const auto source = read_file(s.work("tree") + "/sys/bin/abc.exe");
    ASSERT_EQ(source.size(), 70000u);

    u32 first = 0;
    u32 cluster = 0;
    u64 fat = 0;
    u64 data = 0;
    {
        image_over_bytes over(bytes);
        ASSERT_TRUE(over.image.valid());
        const auto found = walk_to(over.image, {u"sys", u"bin", u"abc.exe"});
        ASSERT_TRUE(found.has_value());
        first = over.image.first_cluster_of(found->entry);
        cluster = over.image.bytes_per_cluster();
        fat = over.image.boot_block().fat_region_start();
        data = over.image.boot_block().data_region_start();
    }
    std::vector<u32> chain = {first};
    // A FAT16 entry is two bytes, so the successor of cluster c lies at 2 * c. The file size ends
    // the loop, so the end mark is never followed.
    while (chain.size() * cluster < source.size()) {
        chain.push_back(common::load_le<u16>(bytes.data() + fat + 2 * chain.back()));
    }
    ASSERT_GE(chain.size(), 7u);
    ASSERT_EQ(chain[5], chain[3] + 2) << "the image should place the file's clusters in order";
    // Data clusters are numbered from 2, so cluster 2 lies at the very start of the data region.
    const auto at_of = [&](u32 c) { return data + static_cast<u64>(c - 2) * cluster; };
    const auto link = [&](u32 from, u32 to) {
        bytes[fat + 2 * from] = static_cast<u8>(to);
        bytes[fat + 2 * from + 1] = static_cast<u8>(to >> 8);
    };
    // The second and third pieces trade places, in the FAT and in the data.
    std::swap_ranges(bytes.begin() + at_of(chain[1]), bytes.begin() + at_of(chain[1]) + cluster,
        bytes.begin() + at_of(chain[2]));
    // With clusters 10, 11, 12 and 13 the chain becomes 10, 12, 11, 13. As the data was swapped
    // too, the file's content is unchanged, while a reader that ignored the links would return the
    // pieces in the wrong order.
    link(chain[0], chain[2]);
    link(chain[2], chain[1]);
    link(chain[1], chain[3]);
    {
        image_over_bytes over(bytes);
        std::vector<u8> got(source.size());
        EXPECT_EQ(over.image.read_from_cluster(got.data(), 0, first, 70000), 70000u);
        EXPECT_EQ(got, source);
        // Starts 10 bytes into the second piece and ends 10 bytes into the fourth, so one read
        // crosses both jumps at odd offsets.
        EXPECT_EQ(over.image.read_from_cluster(got.data(), cluster + 10, first, 2 * cluster), 2 * cluster);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2 * cluster, source.begin() + cluster + 10));
    }
    // Cut inside the sixth piece, amid a run of neighbours from the fourth.
    bytes.resize(at_of(chain[5]) + 100);
    image_over_bytes over(bytes);
    std::vector<u8> got(source.size());
    // The sixth cluster has only 100 bytes left, and they are not counted. The fourth and fifth
    // belong to the same run of neighbours and must still be returned, so a failed joint read
    // cannot drop the whole run.
    EXPECT_EQ(over.image.read_from_cluster(got.data(), 0, first, 70000), 5 * cluster);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 5 * cluster, source.begin()));
}

// A FAT32 root lies where offset 44 says: pointed at a sub-directory, the
// root walk lists that directory.
TEST(fat_chain, fat32_root_cluster_from_the_boot_sector) {
    if (const auto missing = missing_tools(fat_tools); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    scratch s;
    const std::string image = make_image(s, {"fat32", 32, "wide-tree", 0});
    ASSERT_FALSE(image.empty());
    auto bytes = read_file(image);
    u32 sub = 0;
    {
        image_over_bytes over(bytes);
        Fat::Entry e;
        while (over.image.get_next_entry(e)) {
            if (e.get_filename() == u"Many Files Here") {
                sub = over.image.first_cluster_of(e.entry);
            }
        }
    }
    // Fails if the folder was not found, as sub then stays 0.
    ASSERT_GE(sub, 3u);
    for (int i = 0; i < 4; i++) {
        bytes[44 + i] = static_cast<u8>(sub >> (8 * i));
    }
    image_over_bytes over(bytes);
    Fat::Entry e;
    int listed = 0;
    while (over.image.get_next_entry(e)) {
        // Counting only normal entries leaves out the dot entries that a sub-directory holds and a
        // real root does not.
        listed += e.entry.get_entry_type_from_filename() == Fat::entry_normal;
    }
    EXPECT_EQ(listed, 41); // 40 files and the nested folder
}

// The array reference accepts only literals of exactly 11 characters plus the terminator, so a
// name with wrong padding does not compile. The other bytes, cluster and size among them, stay 0.
Fat::FundamentalEntry entry_of(const char (&name)[12], u8 attributes = Fat::attribute_archive) {
    u8 raw[32] = {};
    std::memcpy(raw, name, 11);
    raw[11] = attributes;
    return Fat::FundamentalEntry::from_bytes(raw);
}

TEST(fat_names, short_names_and_types) {
    struct row {
        const char name[12];
        const char16_t *full;
        int type;
    };
    // A first byte of 0xE5 marks a deleted entry, so a real name that starts with that byte is
    // stored with 0x05 and has to be turned back. The literals are split because the letters after
    // the escape are hex digits and would be read as part of it.
    const row rows[] = {{"README  TXT", u"README.TXT", Fat::entry_normal}, {"MAKEFILE   ", u"MAKEFILE", Fat::entry_normal},
        {"\xE5" "EADME  TXT", u"EADME.TXT", Fat::entry_deleted}, {"\x05" "BC     DAT", u"\xE5" "BC.DAT", Fat::entry_normal},
        {".          ", u"", Fat::entry_dot}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Fat::Entry e;
        e.entry = entry_of(r.name);
        EXPECT_EQ(e.get_filename(), r.full);
        EXPECT_EQ(e.entry.get_entry_type_from_filename(), r.type);
    }
    // A first byte of 0 ends a directory, and a default entry reads as that type.
    Fat::Entry end;
    EXPECT_EQ(end.entry.get_entry_type_from_filename(), Fat::entry_end);
}

} // namespace
