// Real files written by others: each must read.

#include <loader/e32img.h>
#include <loader/rom.h>
#include <loader/rsc.h>

#include "support/log_capture.h"

#include <common/buffer.h>
#include <common/path.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// Lists the regular files directly inside one fixture folder. A missing folder gives an empty
// list, not an exception, and the callers turn that into a skipped test. Directory iteration has
// no fixed order, so sorting keeps runs comparable.
std::vector<fs::path> files_in(const char *kind) {
    std::vector<fs::path> out;
    const fs::path dir = fs::path(TAVRIN_FIXTURES_DIR) / kind;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return out;
    }
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        if (e.is_regular_file()) {
            out.push_back(e.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The stream buffer iterators take the bytes as they are, with no whitespace skipped. A file that
// can't be opened gives an empty vector, so the failure shows up in the caller's checks.
std::vector<u8> slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

// An empty name needs its own test, since all_of holds for an empty range. The cast matters
// because isprint is undefined for the negative values a plain char can hold.
bool printable_file_name(const std::string &s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isprint(static_cast<unsigned char>(c)) && c != '/' && c != '\\';
    });
}

TEST(loader_fixtures, e32_images_parse) {
    const auto files = files_in("e32");
    if (files.empty()) {
        GTEST_SKIP() << "no E32 fixtures under " << TAVRIN_FIXTURES_DIR << "/e32";
    }
    for (const auto &p : files) {
        SCOPED_TRACE(p.filename().string());
        const auto bytes = slurp(p);
        common::ro_buf_stream s(bytes.data(), bytes.size());
        // The check and the parser share one stream with no seek between them, so is_e32img must
        // leave it in a state parse_e32img can start from.
        ASSERT_TRUE(loader::is_e32img(&s, nullptr));
        const auto img = loader::parse_e32img(&s, true);
        ASSERT_TRUE(img.has_value());
        EXPECT_EQ(img->import_blocks.size(), img->header.dll_ref_table_count);
        for (const auto &block : img->import_blocks) {
            EXPECT_TRUE(printable_file_name(block.dll_name)) << block.dll_name;
            EXPECT_EQ(block.imports.size(), static_cast<std::size_t>(block.number_of_imports));
        }
        // An offset of zero means no export directory, and then the export list must be empty
        // whatever the count says.
        EXPECT_EQ(img->exports.size(), img->header.export_dir_offset ? img->header.export_dir_count : 0u);
        if (img->header.compression_type == 0) {
            // With no compression, data must equal the whole file, header included. The other
            // branch also indexes data by the header's code_offset.
            EXPECT_EQ(img->data, bytes);
        } else {
            // The body was really decoded: its code is not left zero.
            const auto code = img->data.begin() + img->header.code_offset;
            EXPECT_TRUE(std::any_of(code, code + img->header.code_size, [](u8 b) { return b != 0; }));
        }
        if (img->header.code_reloc_offset != 0) {
            EXPECT_FALSE(img->code_reloc_section.entries.empty());
            u64 counted = 0;
            for (const auto &e : img->code_reloc_section.entries) {
                // A zero at the end of an entry's list is not counted as a relocation: a list of
                // four values whose last is 0 adds 3. The empty check comes first because back()
                // on an empty vector is undefined.
                counted += e.rels_info.size() - (!e.rels_info.empty() && e.rels_info.back() == 0 ? 1 : 0);
            }
            EXPECT_EQ(counted, img->code_reloc_section.num_relocs);
        }
    }
}

// Pins exact header values for two known files, where the test above checks only that the parts of
// each image agree with one another.
TEST(loader_fixtures, e32_bodies_match_their_kind) {
    const fs::path hello = fs::path(TAVRIN_FIXTURES_DIR) / "e32" / "sd-ossapps__hello3.exe";
    const fs::path alarm = fs::path(TAVRIN_FIXTURES_DIR) / "e32" / "devbuild__E32_EXE_thumb_urel__ALARMSERVER.EXE";
    if (!fs::exists(hello) || !fs::exists(alarm)) {
        GTEST_SKIP() << "fixtures absent under " << TAVRIN_FIXTURES_DIR;
    }
    auto bytes = slurp(hello);
    common::ro_buf_stream s(bytes.data(), bytes.size());
    auto img = loader::parse_e32img(&s, true);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->header.compression_type, loader::e32img_compression_bytepair);
    EXPECT_EQ(img->uncompressed_size, 2264u);
    EXPECT_EQ(img->epoc_ver, epocver::epoc94);
    EXPECT_EQ(img->header.uid3, 0xE46732C3u);

    bytes = slurp(alarm);
    // bytes now holds another file, so the first stream's pointer and size no longer describe it
    // and a second stream is made.
    common::ro_buf_stream s2(bytes.data(), bytes.size());
    img = loader::parse_e32img(&s2, true);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->epoc_ver, epocver::epoc6);
    EXPECT_EQ(img->header.cpu, 0x2000);
}

TEST(loader_fixtures, resource_files_read_every_resource) {
    const auto files = files_in("rsc");
    if (files.empty()) {
        GTEST_SKIP() << "no RSC fixtures under " << TAVRIN_FIXTURES_DIR << "/rsc";
    }
    for (const auto &p : files) {
        SCOPED_TRACE(p.filename().string());
        const auto bytes = slurp(p);
        common::ro_buf_stream s(bytes.data(), bytes.size());
        loader::rsc_file rsc(&s);
        ASSERT_NE(rsc.impl(), nullptr);
        const int total = rsc.get_total_resources();
        EXPECT_GT(total, 0);
        test::log_capture log;
        // Files with a signature resource set their id base; the others
        // (registration files) keep 0.
        rsc.confirm_signature();
        // Resource ids start at 1, so the last one equals the total. The data returned is dropped,
        // which leaves the captured log as the judge of each read.
        for (int id = 1; id <= total; id++) {
            rsc.read(id);
        }
        EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();
    }
}

TEST(loader_fixtures, legacy_resource_has_its_four_resources) {
    const fs::path p = fs::path(TAVRIN_FIXTURES_DIR) / "rsc" / "ngagetc__celeste-v1.03__Celeste.rsc";
    if (!fs::exists(p)) {
        GTEST_SKIP() << "fixture absent: " << p;
    }
    const auto bytes = slurp(p);
    common::ro_buf_stream s(bytes.data(), bytes.size());
    loader::rsc_file rsc(&s);
    EXPECT_EQ(rsc.get_total_resources(), 4);
    EXPECT_TRUE(rsc.confirm_signature());
    std::size_t sum = 0;
    for (int id = 1; id <= 4; id++) {
        sum += rsc.read(id).size();
    }
    // Together the four resources must come to 54 bytes: 0x3A is 58, less 4.
    EXPECT_EQ(sum, 0x3Au - 4u);
}

TEST(loader_fixtures, registration_file_holds_its_uid) {
    const fs::path p = fs::path(TAVRIN_FIXTURES_DIR) / "rsc" / "sd-ossapps__hello3_reg.rsc";
    if (!fs::exists(p)) {
        GTEST_SKIP() << "fixture absent: " << p;
    }
    const auto bytes = slurp(p);
    common::ro_buf_stream s(bytes.data(), bytes.size());
    loader::rsc_file rsc(&s);
    EXPECT_EQ(rsc.get_uid(2), 0x101F8021u);
    // The same value is expected as uid3 in the header of hello3.exe above, which ties the
    // registration file to its program.
    EXPECT_EQ(rsc.get_uid(3), 0xE46732C3u);
    ASSERT_EQ(rsc.get_total_resources(), 1);
    // Its one resource is longer than a signature.
    EXPECT_FALSE(rsc.confirm_signature());
    const auto reg = rsc.read(1);
    // Two reserved words, the executable's name (length 6, a 0xAB that
    // realigns the Unicode text, "Hello3"), then the localisable file.
    ASSERT_GE(reg.size(), 22u);
    EXPECT_EQ(reg[8], 6);
    EXPECT_EQ(reg[9], 0xAB);
    // The name starts at byte 10 and its 6 UTF-16 units take 12 bytes, ending at 22, the least
    // size asserted above.
    const std::u16string name(reinterpret_cast<const char16_t *>(reg.data() + 10), 6);
    EXPECT_EQ(name, u"Hello3");
    const std::u16string want = u"\\resource\\apps\\Hello3";
    // The path is looked for as raw bytes, each character's low byte followed by a zero, so a
    // backslash becomes 5C 00. That holds for plain ASCII text and needs no knowledge of where the
    // path starts.
    const std::string raw(reg.begin(), reg.end());
    std::string needle;
    for (char16_t c : want) {
        needle.push_back(static_cast<char>(c));
        needle.push_back(0);
    }
    EXPECT_NE(raw.find(needle), std::string::npos);
}

TEST(loader_fixtures, rom_images_list_their_tree) {
    const auto files = files_in("rom");
    if (files.empty()) {
        GTEST_SKIP() << "no ROM images under " << TAVRIN_FIXTURES_DIR << "/rom";
    }
    for (const auto &p : files) {
        SCOPED_TRACE(p.filename().string());
        const auto bytes = slurp(p);
        common::ro_buf_stream s(bytes.data(), bytes.size());
        const auto rom = loader::load_rom(s);
        ASSERT_TRUE(rom.has_value());
        EXPECT_FALSE(rom->root.root_dirs.front().dir.entries.empty());
    }
}

TEST(loader_fixtures, files_that_are_no_rom_are_refused_with_one_line) {
    const fs::path root(TAVRIN_FIXTURES_DIR);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        GTEST_SKIP() << "no fixture folder at " << root;
    }
    std::vector<fs::path> files;
    for (const auto &e : fs::recursive_directory_iterator(root, ec)) {
        if (e.is_regular_file()) {
            files.push_back(e.path());
        }
    }
    ASSERT_FALSE(files.empty());
    std::sort(files.begin(), files.end());
    for (const auto &p : files) {
        SCOPED_TRACE(p.string());
        const auto bytes = slurp(p);
        common::ro_buf_stream s(bytes.data(), bytes.size());
        test::log_capture log;
        EXPECT_FALSE(loader::load_rom(s).has_value());
        const auto lines = log.lines();
        // This check is fatal because lines[0] is read next, which needs a line to be there.
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_NE(lines[0].find("[Loader]: ROM image refused: "), std::string::npos) << lines[0];
    }
}

} // namespace
