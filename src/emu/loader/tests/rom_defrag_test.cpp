#include <loader/rom.h>
#include <loader/rom_defrag.h>

#include "support/bytepair_encoder.h"
#include "support/firmware_tools.h"
#include "support/image_builder.h"
#include "support/log_capture.h"

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/cvt.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace tavrin;
using namespace tavrin::test;

namespace {

constexpr u32 page = loader::rom_page_size;

bytes content(int seed, std::size_t size) {
    bytes b(size);
    for (std::size_t i = 0; i < size; i++) {
        b[i] = static_cast<u8>((seed * 31 + i * 7 + (i >> 5)) & 0xFF);
    }
    return b;
}

rom_node file(const char16_t *name, int seed, std::size_t size) {
    return rom_node{name, false, content(seed, size), {}};
}

rom_node dir(const char16_t *name, std::vector<rom_node> children) {
    return rom_node{name, true, {}, std::move(children)};
}

std::vector<rom_node> sample() {
    return {dir(u"", {dir(u"sys", {dir(u"bin", {file(u"euser.dll", 1, 9000), file(u"Ab", 2, 17)})}),
                         dir(u"resource", {file(u"app.rsc", 3, 70000), file(u"empty.dat", 4, 0)})})};
}

// A flat ROM padded to whole pages, and a paged form of it: the flat bytes
// again, then the page table and the stored pages, each page record made
// by `form` (0 stored, 1 byte-pair).
struct paged {
    bytes flat;
    bytes input;
};

void put32(bytes &b, std::size_t at, u32 v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = static_cast<u8>(v >> (8 * i));
    }
}

paged make_paged(bytes flat, u32 pageable_start, const std::function<int(u32)> &form = [](u32 p) { return p & 1; }) {
    flat.resize((flat.size() + page - 1) / page * page, 0);
    const u32 size = static_cast<u32>(flat.size());
    const u32 pages = size / page;
    put32(flat, 244, size);
    put32(flat, 328, pageable_start);
    put32(flat, 336, size); // the table follows the flat bytes
    paged p{flat, flat};
    p.input.resize(size + 8ull * pages, 0);
    for (u32 i = pageable_start / page; i < pages; i++) {
        const u8 *src = flat.data() + static_cast<std::size_t>(i) * page;
        const int f = form(i);
        const bytes stored = f == 1 ? bytepair_compress_page(src, page) : bytes(src, src + page);
        const std::size_t rec = size + 8ull * i;
        put32(p.input, rec, static_cast<u32>(p.input.size()));
        p.input[rec + 4] = static_cast<u8>(stored.size());
        p.input[rec + 5] = static_cast<u8>(stored.size() >> 8);
        p.input[rec + 6] = static_cast<u8>(f);
        p.input[rec + 7] = 1;
        p.input.insert(p.input.end(), stored.begin(), stored.end());
    }
    return p;
}

std::pair<s32, bytes> defrag(const bytes &input) {
    common::ro_buf_stream in(input.data(), input.size());
    common::wo_growable_buf_stream out;
    const s32 result = loader::defrag_rom(in, out);
    const std::string text = out.content();
    return {result, bytes(text.begin(), text.end())};
}

u32 pageable_start_of(const bytes &flat) {
    // Everything up to the first file's page stays unpaged: the tree must
    // be readable from the paged form too.
    return 4 * page > flat.size() ? page : 2 * page;
}

TEST(rom_defrag, stored_and_bytepair_pages_give_the_flat_image) {
    const bytes flat = build_rom(sample()).image;
    const paged p = make_paged(flat, pageable_start_of(flat));
    const auto [result, out] = defrag(p.input);
    EXPECT_EQ(result, loader::defrag_written);
    EXPECT_EQ(out, p.flat);
}

TEST(rom_defrag, edge_cases) {
    const bytes flat = build_rom(sample()).image;
    const u32 start = pageable_start_of(flat);
    log_capture log;

    // Nothing to do: a first-generation ROM and one without a page table.
    EXPECT_EQ(defrag(build_rom(sample(), 0x50000000).image), std::make_pair(loader::defrag_use_input, bytes{}));
    EXPECT_EQ(defrag(flat), std::make_pair(loader::defrag_use_input, bytes{}));
    EXPECT_EQ(defrag(bytes(600, 0)).first, loader::defrag_not_a_rom);

    // The unpaged part alone when it is the whole ROM.
    {
        paged p = make_paged(flat, start);
        put32(p.input, 328, static_cast<u32>(p.flat.size()));
        const auto [result, out] = defrag(p.input);
        EXPECT_EQ(result, loader::defrag_written);
        EXPECT_EQ(out.size(), p.flat.size());
    }
    // A pageable part that starts past the end does not defragment.
    {
        paged p = make_paged(flat, start);
        put32(p.input, 328, static_cast<u32>(p.flat.size()) + page);
        EXPECT_EQ(defrag(p.input).first, loader::defrag_unsupported);
    }
    // A wholly compressed ROM.
    {
        paged p = make_paged(flat, start);
        put32(p.input, 236, 0x101F7AFC);
        EXPECT_EQ(defrag(p.input).first, loader::defrag_unsupported);
        EXPECT_TRUE(log.has("error", "ROM is wholely compressed with type 0x101F7AFC, currently unsupported", "Loader"));
    }
    const std::size_t table = flat.size() + (page - flat.size() % page) % page;
    const std::size_t first_record = table + 8ull * (start / page);
    // An empty page is 0xFF; a short stored page keeps the page before's tail.
    {
        paged p = make_paged(flat, start, [](u32) { return 0; });
        p.input[first_record + 4] = 0;
        p.input[first_record + 5] = 0;
        p.input[first_record + 8 + 4] = 100;
        p.input[first_record + 8 + 5] = 0;
        const auto [result, out] = defrag(p.input);
        EXPECT_EQ(result, loader::defrag_written);
        ASSERT_EQ(out.size(), p.flat.size());
        EXPECT_EQ(bytes(out.begin() + start, out.begin() + start + page), bytes(page, 0xFF));
        bytes second(page, 0xFF);
        std::copy_n(p.flat.begin() + start + page, 100, second.begin());
        EXPECT_EQ(bytes(out.begin() + start + page, out.begin() + start + 2 * page), second);
    }
    // A page that may not be paged, one that does not decompress, a table
    // cut short.
    {
        paged p = make_paged(flat, start);
        p.input[first_record + 8 + 7] = 0;
        EXPECT_EQ(defrag(p.input).first, loader::defrag_unsupported);
        EXPECT_TRUE(log.has("error", fmt::format("Page {} is not pageable!", start / page + 1), "Loader"));
    }
    {
        paged p = make_paged(flat, start, [](u32) { return 1; });
        const u32 data = common::load_le<u32>(p.input.data() + first_record);
        std::fill_n(p.input.begin() + data, 64, 0xFF);
        EXPECT_EQ(defrag(p.input).first, loader::defrag_io_error);
    }
    {
        paged p = make_paged(flat, start);
        p.input.resize(first_record + 4);
        EXPECT_EQ(defrag(p.input).first, loader::defrag_use_input);
    }
}

// Each 8-byte page record stands for 4 KiB: the flat image is taken from the
// budget before anything is written, so a page table that claims more than
// the input can justify fails at once with nothing written, and a budget an
// earlier stage has used leaves a later one only what remains.
TEST(rom_defrag, the_flat_image_comes_from_the_budget) {
    const bytes flat = build_rom(sample()).image;
    const paged p = make_paged(flat, pageable_start_of(flat));
    log_capture log;
    // Near 4 GiB of pages from one more megabyte of records, all empty.
    {
        bytes input = p.input;
        const u32 first_page = pageable_start_of(flat) / page;
        put32(input, 244, 0xFFFFFFFFu);
        put32(input, 336, static_cast<u32>(input.size()));
        for (u32 i = 0; i < first_page + (0xFFFFFFFFu - pageable_start_of(flat)) / page + 1; i++) {
            input.insert(input.end(), {0, 0, 0, 0, 0, 0, 0, 1});
        }
        common::ro_buf_stream in(input.data(), input.size());
        common::wo_growable_buf_stream out;
        EXPECT_EQ(loader::defrag_rom(in, out), loader::defrag_io_error);
        EXPECT_TRUE(out.content().empty());
        EXPECT_TRUE(log.has("error",
            "Extracting the flat ROM image would write more than the image can hold; the extraction stops", "Loader"));
    }
    struct row {
        const char *name;
        u64 spent; // taken from the budget by an earlier stage
        s32 result;
    };
    const u64 whole = loader::output_budget(0).left();
    for (const row &r : {row{"room for the image", whole - p.flat.size(), loader::defrag_written},
             row{"one page short", whole - p.flat.size() + 1, loader::defrag_io_error}}) {
        SCOPED_TRACE(r.name);
        loader::output_budget budget(0);
        ASSERT_TRUE(budget.take(r.spent, "earlier"));
        common::ro_buf_stream in(p.input.data(), p.input.size());
        common::wo_growable_buf_stream out;
        EXPECT_EQ(loader::defrag_rom(in, out, &budget), r.result);
        EXPECT_EQ(out.content().size(), r.result == loader::defrag_written ? p.flat.size() : 0u);
    }
}

bool dump(const bytes &image, const std::string &folder, const common::tree_progress &progress = {},
    const common::tree_cancel &cancel = {}) {
    common::ro_buf_stream s(image.data(), image.size());
    return loader::dump_rom_files(s, host_path(folder), progress, cancel);
}

// A shared budget: the files come from what is left of it.
TEST(rom_dump, files_come_from_a_shared_budget) {
    const bytes image = build_rom(sample()).image;
    const u64 files = 9000 + 17 + 70000;
    for (const bool enough : {true, false}) {
        SCOPED_TRACE(enough);
        scratch s;
        loader::output_budget budget(0);
        ASSERT_TRUE(budget.take(budget.left() - files + (enough ? 0 : 1), "earlier"));
        common::ro_buf_stream in(image.data(), image.size());
        EXPECT_EQ(loader::dump_rom_files(in, host_path(s.target()), {}, {}, &budget), enough);
        EXPECT_EQ(budget.left(), 0u);
        EXPECT_TRUE(s.outside_unchanged());
    }
}

TEST(rom_dump, files_land_in_their_folders) {
    scratch s;
    const rom_layout L = build_rom(sample());
    std::vector<std::pair<u64, u64>> reports;
    ASSERT_TRUE(dump(L.image, s.target(), [&](u64 d, u64 t) { reports.emplace_back(d, t); }));
    const auto tree = read_tree(s.target());
    const std::map<std::string, bytes> expected = {{"sys/", {}}, {"sys/bin/", {}}, {"sys/bin/euser.dll", content(1, 9000)},
        {"sys/bin/Ab", content(2, 17)}, {"resource/", {}}, {"resource/app.rsc", content(3, 70000)}};
    EXPECT_EQ(tree, expected);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.back(), std::make_pair(u64{1}, u64{1}));
    EXPECT_EQ(reports[reports.size() - 2].first, 9000u + 17 + 70000);
    EXPECT_EQ(reports[0].second, L.image.size());
    EXPECT_TRUE(s.outside_unchanged());
}

// Names that differ only in letter case share one host entry: the spelling
// the target already had, or the one the dump made first (the second root
// lands in the folders of the first).
TEST(rom_dump, names_keep_the_spelling_already_there) {
    scratch s;
    std::filesystem::create_directories(s.target() + "/Resource");
    const auto roots = std::vector<rom_node>{
        dir(u"", {dir(u"sys", {dir(u"bin", {file(u"euser.dll", 1, 30)})}), dir(u"resource", {file(u"a.rsc", 2, 5)})}),
        dir(u"", {dir(u"SYS", {dir(u"Bin", {file(u"EUSER.DLL", 3, 20), file(u"other.dll", 4, 7)})}),
                     dir(u"RESOURCE", {file(u"A.RSC", 5, 9)})})};
    ASSERT_TRUE(dump(build_rom(roots).image, s.target()));
    const std::map<std::string, bytes> expected = {{"sys/", {}}, {"sys/bin/", {}},
        {"sys/bin/euser.dll", content(3, 20)}, {"sys/bin/other.dll", content(4, 7)}, {"Resource/", {}},
        {"Resource/a.rsc", content(5, 9)}};
    EXPECT_EQ(read_tree(s.target()), expected);
    EXPECT_TRUE(s.outside_unchanged());
}

TEST(rom_dump, cancel_on_first_call_leaves_the_first_file_empty) {
    scratch s;
    EXPECT_FALSE(dump(build_rom(sample()).image, s.target(), {}, [] { return true; }));
    EXPECT_EQ(read_tree(s.target()), (std::map<std::string, bytes>{{"resource/", {}}, {"resource/app.rsc", {}}}));
}

// Names that climb or hold separators, and an entry whose bytes lie past the
// image: refused, nothing outside written.
TEST(rom_dump, hostile_entries_refused) {
    log_capture log;
    for (const char16_t *name : {u"..", u".", u"a\\b", u"a/b", u"c:x", u"nul\0x"}) {
        SCOPED_TRACE(common::ucs2_to_utf8(name));
        scratch s;
        const std::u16string n = std::u16string(name) == u"nul" ? std::u16string(u"nul\0x", 5) : std::u16string(name);
        const auto roots = std::vector<rom_node>{dir(u"", {dir(u"sys", {rom_node{n, false, content(5, 10), {}}})})};
        EXPECT_FALSE(dump(build_rom(roots).image, s.target()));
        EXPECT_TRUE(s.outside_unchanged());
    }
    {
        scratch s;
        rom_layout L = build_rom(sample());
        const u32 entry = L.entry_offsets.at(u"resource\\app.rsc");
        put32(L.image, entry, 0x7FFFFFF0); // size far past the end
        EXPECT_FALSE(dump(L.image, s.target()));
        EXPECT_TRUE(s.outside_unchanged());
    }
    {
        scratch s;
        std::filesystem::create_directories(s.target() + "/sys");
        std::filesystem::create_symlink(s.root() + "/sentinel", s.target() + "/sys/bin");
        EXPECT_FALSE(dump(build_rom(sample()).image, s.target()));
        EXPECT_TRUE(s.outside_unchanged());
    }
}

} // namespace
