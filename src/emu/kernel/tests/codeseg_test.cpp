/*
 * Checks the life of a code segment: placement into processes, relocation and import fixups,
 * export lookup, entry point lists, and release through detach and the collector. The tests
 * describe small images, link them, attach them and compare words in memory with addresses worked
 * out from where code and data landed. Walks over the dependencies, such as attach and
 * queries_call_list, are followed by unmark so that the next walk starts with the marks unset.
 * Parameterised suites repeat the checks over two memory models, several data placements and a set
 * of offsets out of range. Every test builds its own kernel, so no state passes between them.
 */
#include "codeseg_fixture.h"

#include <kernel/libmanager.h>
#include <kernel/scheduler.h>
#include <kernel/thread.h>

#include <mem/memory_system.h>

#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>

namespace tavrin::kernel {
namespace {

using test::add_import;
using test::guest_word;
using test::image_plan;
using test::make_codeseg;
using model_kernel = test::seg_kernel;
using test::word_at;

// The parameter is the memory model, so expectations here compare against addresses asked from the
// segment, not fixed ones that one model might place elsewhere.
class codeseg_model : public ::testing::TestWithParam<mem::mem_model_type> {};

// A DLL exporting two functions, no data: what an importer without data
// links against.
image_plan pure_dll() {
    image_plan p;
    p.name = "pure.dll";
    p.code_base = 0x10000;
    // Ordinals count from 1: ordinal 1 lies 0x20 into the code and ordinal 2 lies 0x30 into it.
    p.exports = {0x10020, 0x10030};
    return p;
}

TEST_P(codeseg_model, code_without_data_is_shared_and_fixed_up_once) {
    model_kernel k{GetParam()};
    codeseg *dll = make_codeseg(k.kern.get(), pure_dll());
    image_plan exe_plan;
    exe_plan.name = "user.dll";
    // The word holds a link address, 0x8004. With code_base 0x8000 it must become the run address
    // of the code plus 4.
    exe_plan.words({{0x20, 0x8004}});
    exe_plan.relocs = {make_relocation_entry(0x20, 1, loader::relocate_section::code)};
    codeseg *user = make_codeseg(k.kern.get(), exe_plan);
    // The arguments are ordinal, addend and the offset to patch. Ordinal 2 is 0x30 into the DLL,
    // so the word at 0x30 in the importer becomes the DLL's code address + 0x30 + 4. That both
    // offsets are 0x30 is chance.
    add_import(user, dll, {make_import_fixup(2, 4, 0x30)});

    process *a = k.make_process("a");
    process *b = k.make_process("b");
    ASSERT_TRUE(user->attach(a, false));
    user->unmark();
    chunk *shared = user->get_shared_code_chunk();
    ASSERT_NE(shared, nullptr);
    // Two processes will use this chunk, so it belongs to neither of them.
    EXPECT_EQ(shared->get_owner(), nullptr);

    u8 *host = nullptr;
    const u32 code_a = user->get_code_run_addr(a, &host);
    ASSERT_NE(host, nullptr);
    const u32 dll_code = dll->get_code_run_addr(a);
    EXPECT_EQ(word_at(host + 0x30), dll_code + 0x30 + 4);
    EXPECT_EQ(word_at(host + 0x20), code_a + 4);
    EXPECT_EQ(guest_word(a, code_a + 0x30), dll_code + 0x34);

    // A second attach opens the same chunk and rewrites nothing in it.
    std::memcpy(host + 0x30, "\xEF\xBE\xAD\xDE", 4);
    ASSERT_TRUE(user->attach(b, false));
    user->unmark();
    EXPECT_EQ(user->get_attach_record(b)->code_chunk, shared);
    EXPECT_EQ(user->get_code_run_addr(b), code_a);
    // The planted bytes EF BE AD DE read back in little-endian order as 0xDEADBEEF. A second run
    // of the fixups would have put dll_code + 0x34 here again.
    EXPECT_EQ(word_at(host + 0x30), 0xDEADBEEFu);
    EXPECT_EQ(guest_word(b, code_a + 0x30), 0xDEADBEEFu);
    EXPECT_EQ(user->attached_processes(), (std::vector<process *>{a, b}));
    // The dependency is placed in both processes too.
    EXPECT_NE(dll->get_attach_record(b), nullptr);
}

TEST_P(codeseg_model, data_is_copied_per_process_with_its_bss_zeroed) {
    model_kernel k{GetParam()};
    image_plan plan;
    plan.data = {1, 2, 3, 4};
    plan.bss = 8;
    plan.data_base = 0x400000;
    // Ordinal 1 points into the code, 0x10 past its base, and ordinal 2 into the data, 4 past its
    // base. Each has to move with its own section.
    plan.exports = {0x8010, 0x400004};
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    process *a = k.make_process("a");
    process *b = k.make_process("b");
    ASSERT_TRUE(seg->attach(a, false));
    seg->unmark();
    ASSERT_TRUE(seg->attach(b, false));
    seg->unmark();

    // A segment with data has no shared code chunk: each process gets its own code as well as its
    // own data.
    EXPECT_EQ(seg->get_shared_code_chunk(), nullptr);
    auto *ra = seg->get_attach_record(a);
    auto *rb = seg->get_attach_record(b);
    ASSERT_TRUE(ra->data_chunk && rb->data_chunk);
    EXPECT_NE(ra->data_chunk, rb->data_chunk);
    EXPECT_NE(ra->code_chunk, rb->code_chunk);
    for (process *pr : {a, b}) {
        auto *rec = seg->get_attach_record(pr);
        // Four bytes of data and eight of bss make 12 bytes, which the commit rounds up to one
        // page.
        EXPECT_EQ(rec->data_chunk->committed(), 4096u);
        EXPECT_EQ(rec->data_chunk->get_owner(), pr);
        u8 *host = nullptr;
        const u32 data = seg->get_data_run_addr(pr, &host);
        EXPECT_EQ(data, rec->data_chunk->base(pr));
        // The first four bytes come from the image and the other eight are the bss.
        const u8 expect[12] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(host, expect, 12), 0);
        // A data-based export follows the process's own data chunk.
        EXPECT_EQ(seg->lookup(pr, 2), data + 4);
        EXPECT_EQ(seg->lookup(pr, 1), seg->get_code_run_addr(pr) + 0x10);
    }
}

TEST_P(codeseg_model, reattach_from_the_collector_revives_the_record_with_fresh_data) {
    model_kernel k{GetParam()};
    image_plan plan;
    plan.data = {9, 8, 7, 6};
    plan.bss = 4;
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    process *pr = k.make_process("p");
    thread *thr = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, "t", 0x1000, 0x1000,
                                         0x1000, 0x4000, false, 0, 0, 0);
    ASSERT_TRUE(seg->attach(pr, false));
    seg->unmark();
    // Kept to show later that the round through the collector neither leaks nor loses a reference.
    const s32 count_attached = seg->get_access_count();
    u8 *data = nullptr;
    seg->get_data_run_addr(pr, &data);
    // Spoils all eight bytes, four of data and four of bss, so that leftovers from the first
    // attach would show up after the second.
    std::memset(data, 0x55, 8);

    // Drops the use count of the record to zero but leaves the record in place. The segment is
    // also noted as released by this thread, and the next attach has to take that note back.
    seg->deref(thr);
    seg->unmark();
    EXPECT_EQ(seg->get_attach_record(pr)->count, 0);
    EXPECT_EQ(released_code_of(k.kern.get(), thr).size(), 1u);
    // Without the second argument the detach is a delayed one: the record and its chunks go to the
    // collector. The state already reads as none, although the record can still be found.
    ASSERT_TRUE(seg->detach(pr, false));
    auto *collector = k.kern->get_codedump_collector();
    EXPECT_TRUE(collector->holds(*seg->get_attach_record(pr)));
    EXPECT_EQ(seg->state_with(pr), codeseg_state::none);

    // Attach returns false here although it works, because it revives a record instead of making
    // one. A caller can't take false alone as failure; the record's count of 1 tells the two
    // apart.
    EXPECT_FALSE(seg->attach(pr, false));
    seg->unmark();
    auto *rec = seg->get_attach_record(pr);
    EXPECT_EQ(rec->count, 1);
    EXPECT_FALSE(collector->holds(*rec));
    EXPECT_TRUE(released_code_of(k.kern.get(), thr).empty());
    EXPECT_EQ(seg->state_with(pr), codeseg_state::attached);
    EXPECT_EQ(seg->get_access_count(), count_attached);
    const u8 expect[8] = {9, 8, 7, 6, 0, 0, 0, 0};
    // The host pointer taken before the detach is used again: the data chunk was kept, and its
    // contents were written afresh from the image.
    EXPECT_EQ(std::memcmp(data, expect, 8), 0);
}

TEST_P(codeseg_model, detach_now_frees_the_chunks_and_the_collector_ends_the_segment) {
    model_kernel k{GetParam()};
    image_plan plan;
    plan.data = {1, 2, 3, 4};
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    // Kept because seg dangles once the collector lets go; the lookup at the end needs the id
    // instead.
    const u64 id = seg->unique_id();
    process *pr = k.make_process("p");
    const std::size_t chunks_before = test::count_of(k.kern.get(), object_type::chunk);
    ASSERT_TRUE(seg->attach(pr, false));
    seg->unmark();
    // One chunk for the code and one for the data.
    EXPECT_EQ(test::count_of(k.kern.get(), object_type::chunk), chunks_before + 2);
    EXPECT_EQ(seg->get_access_count(), 1);

    // With true the chunks are freed at once instead of waiting in the collector. The record goes
    // too, so a second detach finds nothing and returns false.
    ASSERT_TRUE(seg->detach(pr, true));
    EXPECT_EQ(test::count_of(k.kern.get(), object_type::chunk), chunks_before);
    EXPECT_TRUE(seg->get_attach_records().empty());
    EXPECT_FALSE(seg->detach(pr, true));
    // Only the collector holds it now.
    auto *collector = k.kern->get_codedump_collector();
    EXPECT_TRUE(collector->holds(seg));
    EXPECT_EQ(seg->get_access_count(), 1);
    // Drops the collector's reference, the last one, which destroys the segment.
    collector->clean_impl();
    EXPECT_EQ(k.kern->get_by_id<codeseg>(object_type::codeseg, id), nullptr);
}

INSTANTIATE_TEST_SUITE_P(models, codeseg_model,
                         ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible));

TEST(codeseg, lookup_rules) {
    model_kernel k{mem::mem_model_type_multiple};
    image_plan plan;
    plan.data = {0, 0, 0, 0};
    // The zero at ordinal 2 is a hole in the table and must stay 0, not turn into a relocated
    // address. Ordinal 4 is the very start of the data.
    plan.exports = {0x8010, 0, 0x8020, 0x400000};
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    process *pr = k.make_process("p");
    process *stranger = k.make_process("q");
    ASSERT_TRUE(seg->attach(pr, false));
    seg->unmark();
    const u32 code = seg->get_code_run_addr(pr);
    // An export set by hand is an absolute address: it is handed out unrelocated, even to a
    // process the segment is not attached to.
    seg->set_export(3, 0x12345678);
    // The table has four entries, so ordinal 9 is out of range. The call must not grow the table,
    // as the comparison of the full table below shows.
    seg->set_export(9, 0x1);

    struct row {
        // Ordinals 0 and 5 lie just outside the valid range of 1 to 4 on either side, and both
        // give 0.
        u32 ordinal;
        u32 expect;
    } rows[] = {{0, 0}, {5, 0}, {1, code + 0x10}, {2, 0}, {3, 0x12345678}};
    for (auto r : rows) {
        EXPECT_EQ(seg->lookup(pr, r.ordinal), r.expect) << "ordinal " << r.ordinal;
    }
    EXPECT_EQ(seg->lookup_no_relocate(1), 0x8010u);
    EXPECT_EQ(seg->lookup_no_relocate(5), 0u);
    // Without an attachment there is no run address to relocate to, so a plain export gives 0.
    EXPECT_EQ(seg->lookup(stranger, 1), 0u);
    EXPECT_EQ(seg->lookup(stranger, 3), 0x12345678u);
    EXPECT_TRUE(seg->get_export_table(stranger).empty());
    EXPECT_EQ(seg->get_export_table(pr),
              (std::vector<u32>{code + 0x10, 0, 0x12345678, seg->get_data_run_addr(pr)}));
    // 0x8040 is 0x40 past the link base, so it moves to 0x40 past the run address.
    EXPECT_EQ(seg->relocate(pr, 0x8040), code + 0x40);
    EXPECT_EQ(seg->relocate(stranger, 0x8040), 0u);
    EXPECT_EQ(seg->get_entry_point(pr), code + plan.entry);
    EXPECT_EQ(seg->get_entry_point(stranger), 0u);
    // From here on the entry point counts as absolute and is returned as given, so even a process
    // without an attachment gets it.
    seg->set_patched();
    seg->set_entry_point(0x70000001);
    EXPECT_EQ(seg->get_entry_point(stranger), 0x70000001u);
}

// One data address and OS version, with the kind of chunk the attach should choose for them.
struct rom_placement {
    const char *what;
    int epocver;
    u32 data_base;
    chunk_access access;
};

class codeseg_rom_data : public ::testing::TestWithParam<rom_placement> {};

TEST_P(codeseg_rom_data, rom_data_is_placed_by_its_data_base) {
    const auto &row = GetParam();
    model_kernel k{mem::mem_model_type_multiple, row.epocver};
    image_plan plan;
    plan.name = "rom.dll";
    plan.code_run = 0x50001000; // does not matter: the code is not touched
    // Not where the data ends up: the checks below find it at data_base.
    plan.data_run = 0x50002000;
    plan.data_base = row.data_base;
    plan.data = {0xA1, 0xA2, 0xA3, 0xA4};
    plan.bss = 4;
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    process *pr = k.make_process("p");
    test::log_capture log;
    ASSERT_TRUE(seg->attach(pr, false)) << row.what << ": " << log.text();
    seg->unmark();
    auto *rec = seg->get_attach_record(pr);
    ASSERT_NE(rec->data_chunk, nullptr);
    EXPECT_EQ(rec->data_chunk->get_chunk_access(), row.access) << row.what;
    // The code runs where it lies, so the attach makes no chunk for it.
    EXPECT_EQ(rec->code_chunk, nullptr);
    EXPECT_EQ(seg->get_data_run_addr(pr), row.data_base);
    // The bytes A1 A2 A3 A4 read as a little-endian word. The word after them is the bss and must
    // be zero.
    EXPECT_EQ(guest_word(pr, row.data_base), 0xA4A3A2A1u) << row.what;
    EXPECT_EQ(guest_word(pr, row.data_base + 4), 0u) << row.what;
    if (row.access == chunk_access::dll_static_data) {
        EXPECT_EQ(rec->data_chunk, pr->get_rom_bss_chunk(row.data_base));
        // A ROM BSS chunk covers one megabyte and starts on its boundary. Data at 0x80123000 lies
        // in the chunk based at 0x80100000, 0x23000 into it.
        EXPECT_EQ(rec->data_chunk->base(pr), row.data_base & 0xFFF00000);
    } else {
        EXPECT_EQ(rec->data_chunk->base(pr), row.data_base);
    }
    // Global data at a fixed place belongs to its first process.
    EXPECT_EQ(seg->fixed_data_owner(), row.access == chunk_access::global ? pr : nullptr);
}

// The same kind of image lands in a different chunk depending on the address and the version. The
// last row starts off a megabyte boundary, so that chunk base and data address differ.
INSTANTIATE_TEST_SUITE_P(
    placements, codeseg_rom_data,
    ::testing::Values(rom_placement{"local", 12, 0x400000, chunk_access::local},
                      rom_placement{"global on 9.4", 12, 0x50000000, chunk_access::global},
                      rom_placement{"ROM BSS", 6, 0x80000000, chunk_access::dll_static_data},
                      rom_placement{"ROM BSS off the megabyte", 6, 0x80123000, chunk_access::dll_static_data}),
    [](const auto &info) {
        std::string n = info.param.what;
        // Test names may hold only letters, digits and underscores, so "global on 9.4" becomes
        // global_on_9_4. The cast matters because isalnum is undefined for negative char values.
        std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return n;
    });

TEST(codeseg, failed_bss_commit_fails_the_attach_and_leaves_nothing) {
    model_kernel k{mem::mem_model_type_multiple, 6};
    image_plan plan;
    plan.code_run = 0x50001000;
    plan.data_run = 0x50002000;
    // The data would cross the end of its megabyte's ROM BSS chunk.
    plan.data_base = 0x800FF000;
    plan.data = {1, 2, 3, 4};
    // From 0x800FF000 there are 0x1000 bytes left before the megabyte ends at 0x80100000, but data
    // and bss together need 0x2004.
    plan.bss = 0x2000;
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    process *pr = k.make_process("p");
    test::log_capture log;
    EXPECT_FALSE(seg->attach(pr, false));
    EXPECT_TRUE(log.contains("Unable to alloc BSS data from process"));
    // The failed attach has to undo its own steps: no record, no reference on the segment and
    // nothing on the process's list.
    EXPECT_EQ(seg->get_attach_record(pr), nullptr);
    EXPECT_EQ(seg->get_access_count(), 0);
    EXPECT_TRUE(pr->attached_code.empty());
    // The chunk for the megabyte was made before the commit failed and stays with the process,
    // with nothing committed in it.
    chunk *bss = pr->get_rom_bss_chunk(0x80000000);
    ASSERT_NE(bss, nullptr);
    EXPECT_EQ(bss->committed(), 0u);
}

TEST(codeseg, rom_data_outside_every_section_fails_without_a_bss_chunk) {
    model_kernel k{mem::mem_model_type_multiple, 12};
    image_plan plan;
    plan.code_run = 0x50001000;
    plan.data_run = 0x50002000;
    // Under version 12 this address falls in no section that can hold data, so the attach fails
    // and the access count returns to 0.
    plan.data_base = 0xF0000000;
    plan.data = {1, 2, 3, 4};
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    process *pr = k.make_process("p");
    EXPECT_FALSE(seg->attach(pr, false));
    EXPECT_EQ(seg->get_attach_record(pr), nullptr);
    EXPECT_EQ(seg->get_access_count(), 0);
}

// Both left and right import base. The walk goes down first and lists a segment after its
// dependencies: base, left, then right, whose dependency is already marked, and top at the end.
TEST(codeseg, call_list_over_a_diamond_lists_each_once_dependencies_first) {
    model_kernel k{mem::mem_model_type_multiple};
    const auto seg = [&](const char *name, u32 entry) {
        image_plan p;
        p.name = name;
        // Entry points differ, so a swapped or repeated segment would show in the list.
        p.entry = entry;
        return make_codeseg(k.kern.get(), p);
    };
    codeseg *top = seg("top.exe", 0x10);
    codeseg *left = seg("left.dll", 0x14);
    codeseg *right = seg("right.dll", 0x18);
    codeseg *base = seg("base.dll", 0x1C);
    // Import order decides list order: left is added before right and so comes before it.
    add_import(top, left, {});
    add_import(top, right, {});
    add_import(left, base, {});
    add_import(right, base, {});
    // A premade entry point goes into the list as given, ahead of the segment's own. Adding the
    // same address twice is refused.
    base->add_premade_entry_point(0x7000);
    EXPECT_FALSE(base->add_premade_entry_point(0x7000));
    process *pr = k.make_process("p");
    ASSERT_TRUE(top->attach(pr, false));
    top->unmark();

    const auto ep = [&](codeseg *s) { return s->get_entry_point(pr); };
    std::vector<u32> list;
    top->queries_call_list(pr, list, true, true);
    top->unmark();
    EXPECT_EQ(list, (std::vector<u32>{0x7000, ep(base), ep(left), ep(right), ep(top)}));
    // With once, what was handed out is not handed out again.
    list.clear();
    top->queries_call_list(pr, list, true, true);
    top->unmark();
    // The premade address comes back on each call; once holds back just the segments' own entry
    // points.
    EXPECT_EQ(list, (std::vector<u32>{0x7000}));
    list.clear();
    left->set_entry_point_disabled();
    // With once off, base and right are listed again. left is missing because its entry point was
    // disabled, and top because the last argument, now false, leaves out the segment being asked.
    top->queries_call_list(pr, list, false, false);
    top->unmark();
    EXPECT_EQ(list, (std::vector<u32>{0x7000, ep(base), ep(right)}));
}

TEST(codeseg, an_executable_dependency_gives_no_entry_point) {
    model_kernel k{mem::mem_model_type_multiple};
    image_plan a;
    a.name = "a.dll";
    image_plan exe;
    exe.name = "host.exe";
    exe.uid1 = 0x1000007A;
    codeseg *lib = make_codeseg(k.kern.get(), a);
    codeseg *host = make_codeseg(k.kern.get(), exe);
    add_import(lib, host, {});
    process *pr = k.make_process("p");
    ASSERT_TRUE(lib->attach(pr, false));
    lib->unmark();
    std::vector<u32> list;
    lib->queries_call_list(pr, list, false, true);
    lib->unmark();
    // host is a dependency of lib, yet its entry point is not in the list; lib's own is, since the
    // last argument was true.
    EXPECT_EQ(list, (std::vector<u32>{lib->get_entry_point(pr)}));
}

TEST(codeseg, relocation_types) {
    model_kernel k{mem::mem_model_type_multiple};
    image_plan plan;
    plan.code_base = 0x8000;
    plan.data_base = 0x400000;
    plan.code = std::vector<u8>(0x40, 0);
    // One word for each case: type 1 moves with the code and type 2 with the data. Type 3 picks
    // the section by the address, so 0x8020 follows the code and 0x400004 the data. Type 0 and the
    // unknown type 4 leave their words alone.
    plan.words({{0x00, 0x8010}, {0x04, 0x400008}, {0x08, 0x8020}, {0x0C, 0x400004}, {0x10, 0x1234}, {0x14, 0x5555}});
    // The second word of the data is 0x8010 in little-endian order, a pointer from data into code.
    plan.data = {0, 0, 0, 0, 0x10, 0x80, 0, 0};
    using loader::relocate_section;
    plan.relocs = {make_relocation_entry(0x00, 1, relocate_section::code),
                   make_relocation_entry(0x04, 2, relocate_section::code),
                   make_relocation_entry(0x08, 3, relocate_section::code),
                   make_relocation_entry(0x0C, 3, relocate_section::code),
                   make_relocation_entry(0x10, 0, relocate_section::code),
                   make_relocation_entry(0x14, 4, relocate_section::code),
                   make_relocation_entry(0x04, 1, relocate_section::data)};
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    process *pr = k.make_process("p");
    test::log_capture log;
    ASSERT_TRUE(seg->attach(pr, false));
    seg->unmark();
    // The message shows the type bits in place, not shifted down: 4 << 12 is 16384. An unknown
    // type is logged but doesn't fail the attach.
    EXPECT_TRUE(log.contains("Unknown code relocation type 16384"));
    u8 *code = nullptr;
    u8 *data = nullptr;
    const u32 code_run = seg->get_code_run_addr(pr, &code);
    const u32 data_run = seg->get_data_run_addr(pr, &data);
    struct row {
        u32 offset;
        u32 expect;
    } rows[] = {{0x00, code_run + 0x10}, {0x04, data_run + 8}, {0x08, code_run + 0x20},
                {0x0C, data_run + 4},    {0x10, 0x1234},       {0x14, 0x5555}};
    for (auto r : rows) {
        EXPECT_EQ(word_at(code + r.offset), r.expect) << "code+" << r.offset;
    }
    EXPECT_EQ(word_at(data + 4), code_run + 0x10);
}

struct hostile_case {
    const char *what;
    // Picks between an import fixup and a relocation at offset. For an import, section is not
    // used.
    bool import;
    u32 offset;
    loader::relocate_section section;
};

class codeseg_hostile : public ::testing::TestWithParam<hostile_case> {};

TEST_P(codeseg_hostile, offsets_past_their_section_fail_the_attach_before_anything_is_made) {
    const auto &row = GetParam();
    model_kernel k{mem::mem_model_type_multiple};
    codeseg *dll = make_codeseg(k.kern.get(), pure_dll());
    image_plan plan;
    // Filled with one value, so that a single write to the segment's copy would be seen at the
    // end.
    plan.code = std::vector<u8>(0x40, 0x11);
    plan.data = std::vector<u8>(8, 0x22);
    // One good entry ahead of the bad one: it must not be written either.
    plan.relocs = {make_relocation_entry(0, 1, loader::relocate_section::code)};
    if (!row.import) {
        plan.relocs.push_back(make_relocation_entry(row.offset, 1, row.section));
    }
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    add_import(seg, dll, {make_import_fixup(1, 0, 0x8)});
    if (row.import) {
        // Joins the good fixup added above for the same DLL, so the bad offset comes second in
        // that dependency's list.
        add_import(seg, dll, {make_import_fixup(1, 0, row.offset)});
    }
    process *pr = k.make_process("p");
    const std::size_t chunks = test::count_of(k.kern.get(), object_type::chunk);
    const s32 count = seg->get_access_count();
    test::log_capture log;
    EXPECT_FALSE(seg->attach(pr, false)) << row.what;
    EXPECT_TRUE(log.contains("lies outside")) << row.what << ": " << log.text();
    EXPECT_EQ(seg->get_attach_record(pr), nullptr);
    // The dependency isn't placed either: offsets are checked before the walk places anything.
    EXPECT_EQ(dll->get_attach_record(pr), nullptr);
    EXPECT_EQ(test::count_of(k.kern.get(), object_type::chunk), chunks);
    EXPECT_EQ(seg->get_access_count(), count);
    EXPECT_TRUE(pr->attached_code.empty());
    // The segment's own copy is untouched.
    EXPECT_EQ(seg->get_code_copy(), std::vector<u8>(0x40, 0x11));
}

// A patched word takes four bytes, so its offset + 4 must not pass the section end. In 0x40 bytes
// of code, 0x3E ends at 0x42 and 0x3D at 0x41; in 8 bytes of data, 0x8 ends at 0xC. 0xFFFFFFFE + 4
// wraps to 2 in 32 bits and would pass a plain sum check.
INSTANTIATE_TEST_SUITE_P(
    offsets, codeseg_hostile,
    ::testing::Values(hostile_case{"import_straddling_the_end", true, 0x3E, loader::relocate_section::code},
                      hostile_case{"import_far_past", true, 0xFFFFFFF0, loader::relocate_section::code},
                      hostile_case{"code_reloc_straddling", false, 0x3D, loader::relocate_section::code},
                      hostile_case{"data_reloc_past", false, 0x8, loader::relocate_section::data},
                      hostile_case{"data_reloc_wrapping", false, 0xFFFFFFFE, loader::relocate_section::data}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(codeseg, missing_export_slot_points_at_a_routine_that_panics_its_caller) {
    model_kernel k{mem::mem_model_type_multiple};
    codeseg *dll = make_codeseg(k.kern.get(), pure_dll());
    image_plan plan;
    plan.name = "caller.dll";
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    // The DLL has two exports, so ordinal 7 is missing. It is asked for twice with different
    // addends, around a good import that must still be bound as usual.
    add_import(seg, dll, {make_import_fixup(7, 4, 0x20), make_import_fixup(1, 0, 0x24), make_import_fixup(7, 0, 0x28)});
    process *pr = k.make_process("p");
    test::log_capture log;
    // A missing export is logged and patched, but the attach still succeeds; the failure waits
    // until the import is called.
    ASSERT_TRUE(seg->attach(pr, false));
    seg->unmark();
    EXPECT_TRUE(log.contains("Invalid ordinal 7 (of 2), requested from pure.dll by caller.dll, patched at code+0x20"));

    u8 *code = nullptr;
    seg->get_code_run_addr(pr, &code);
    const u32 routine = word_at(code + 0x20);
    ASSERT_NE(routine, 0u);
    EXPECT_EQ(routine % 4, 0u);
    // One routine per missing export, whatever the addend.
    EXPECT_EQ(word_at(code + 0x28), routine);
    EXPECT_EQ(word_at(code + 0x24), dll->get_code_run_addr(pr) + 0x20);
    // MOVW R12, #key then SVC #missing_import_svc, readable from the process.
    const u32 movw = guest_word(pr, routine);
    // The mask drops the two immediate fields, bits 16 to 19 and 0 to 11, and keeps the condition,
    // the opcode and the target register R12.
    EXPECT_EQ(movw & 0xFFF0F000, 0xE300C000);
    EXPECT_EQ(guest_word(pr, routine + 4), 0xEF000000 | missing_import_svc);
    // Not served, the call still ends on an undefined instruction.
    EXPECT_EQ(guest_word(pr, routine + 8), 0xE7F000F0u);

    // Calling it panics the thread with the import's ordinal.
    thread *thr = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, "t", 0x1000, 0x1000,
                                         0x1000, 0x4000, false, 0, 0, 0);
    // The test's own hold on the thread, whose exit fields are read after the panic.
    thr->increase_access_count();
    auto *sched = k.kern->get_thread_scheduler();
    sched->dewait(thr);
    // The service call acts on the current thread, so thr has to be switched in first.
    sched->switch_context(sched->current_thread(), thr);
    ASSERT_EQ(k.kern->crr_thread(), thr);
    // The routine isn't run here, so the test loads R12 itself. MOVW splits its 16-bit value: bits
    // 16 to 19 of the instruction are the top four bits and the low 12 bits are the rest.
    // 0xE301C234 would give 0x1234.
    k.core.set_reg(12, ((movw >> 4) & 0xF000) | (movw & 0xFFF));
    ASSERT_TRUE(k.kern->get_lib_manager()->call_svc(missing_import_svc));
    EXPECT_EQ(thr->exit_type, entity_exit_type::panic);
    EXPECT_EQ(thr->exit_category, missing_import_category);
    // The panic reason is the ordinal that was asked for, found again through the key in R12.
    EXPECT_EQ(thr->exit_reason, 7);
    EXPECT_TRUE(log.contains("called ordinal 7 of pure.dll (imported by caller.dll)"));
}

TEST(codeseg, reuse_needs_a_closure_without_writable_ram_data) {
    model_kernel k{mem::mem_model_type_multiple};
    image_plan with_data = pure_dll();
    with_data.name = "data.dll";
    with_data.bss = 4;
    image_plan rom_data = pure_dll();
    rom_data.name = "romdata.dll";
    rom_data.bss = 4;
    // A fixed code address is what sets this image apart from data.dll; both have four bytes of
    // bss.
    rom_data.code_run = 0x50001000;
    codeseg *ram = make_codeseg(k.kern.get(), with_data);
    codeseg *rom = make_codeseg(k.kern.get(), rom_data);
    codeseg *pure = make_codeseg(k.kern.get(), pure_dll());
    image_plan a, b;
    a.name = "a.dll";
    b.name = "b.dll";
    codeseg *over_rom = make_codeseg(k.kern.get(), a);
    codeseg *over_ram = make_codeseg(k.kern.get(), b);
    add_import(over_rom, rom, {});
    add_import(over_rom, pure, {});
    // Puts the RAM data two steps below over_rom, so a check of direct imports alone would miss
    // it.
    add_import(pure, ram, {});
    add_import(over_ram, rom, {});
    EXPECT_FALSE(over_rom->eligible_for_codeseg_reuse());
    over_rom->unmark();
    // over_ram reaches just rom, whose bss doesn't count against reuse because its code has a
    // fixed address.
    EXPECT_TRUE(over_ram->eligible_for_codeseg_reuse());
    over_ram->unmark();
    // unmark follows the dependencies as well: a mark left on rom would make the next walk skip
    // it.
    EXPECT_FALSE(rom->is_marked());
}

TEST(codeseg, reports_walk_the_dependencies_and_state_follows_them) {
    model_kernel k{mem::mem_model_type_multiple};
    codeseg *dll = make_codeseg(k.kern.get(), pure_dll());
    image_plan plan;
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    add_import(seg, dll, {});
    process *pr = k.make_process("p");
    EXPECT_EQ(seg->state_with(pr), codeseg_state::none);
    // Without an attachment there is nothing to report, so the call returns false.
    EXPECT_FALSE(seg->attached_report(pr));
    ASSERT_TRUE(seg->attach(pr, false));
    seg->unmark();
    EXPECT_EQ(seg->state_with(pr), codeseg_state::attached);
    EXPECT_TRUE(seg->attached_report(pr));
    // The report was made on seg, yet the state of its dependency moves on; detaching_report does
    // the same below.
    EXPECT_EQ(dll->state_with(pr), codeseg_state::attach_reported);
    EXPECT_TRUE(seg->detaching_report(pr));
    EXPECT_EQ(dll->state_with(pr), codeseg_state::detach_reported);
    // Records of both are on the process's list, the dependency's first.
    EXPECT_EQ(pr->attached_code.front(), seg->get_attach_record(pr));
    EXPECT_EQ(pr->attached_code.back(), dll->get_attach_record(pr));
}

TEST(codeseg, dependencies_are_counted_once_and_released_on_destroy) {
    model_kernel k{mem::mem_model_type_multiple};
    codeseg *dll = make_codeseg(k.kern.get(), pure_dll());
    // The test's own reference keeps dll alive after seg is destroyed, so its count can still be
    // read.
    dll->increase_access_count();
    image_plan plan;
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    add_import(seg, dll, {make_import_fixup(1, 0, 0)});
    add_import(seg, dll, {make_import_fixup(2, 0, 4)});
    ASSERT_EQ(seg->get_dependencies().size(), 1u);
    EXPECT_EQ(seg->get_dependencies()[0].fixups.size(), 2u);
    // One for the test and one for seg. The second add_import merged its fixup into the existing
    // dependency and took no further reference.
    EXPECT_EQ(dll->get_access_count(), 2);
    k.kern->destroy(seg);
    EXPECT_EQ(dll->get_access_count(), 1);
}

TEST(codeseg, loading_segment_survives_its_count_reaching_zero) {
    model_kernel k{mem::mem_model_type_multiple};
    image_plan plan;
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    const u64 id = seg->unique_id();
    seg->set_loading(true);
    seg->increase_access_count();
    // While the segment is loading, the count falls to 0 and the segment stays.
    EXPECT_EQ(seg->decrease_access_count(), 0);
    EXPECT_NE(k.kern->get_by_id<codeseg>(object_type::codeseg, id), nullptr);
    seg->set_loading(false);
    seg->increase_access_count();
    // The drop that destroys the segment returns 1, not 0. seg must not be used after this line,
    // hence the lookup by id.
    EXPECT_EQ(seg->decrease_access_count(), 1);
    EXPECT_EQ(k.kern->get_by_id<codeseg>(object_type::codeseg, id), nullptr);
}

TEST(codeseg, hash_covers_the_original_code_or_the_fixed_code_in_memory) {
    model_kernel k{mem::mem_model_type_multiple};
    image_plan plan;
    plan.words({{0, 0x11223344}, {8, 0x55667788}});
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    // The hash runs over the whole code section with a fixed seed, so the expected value can be
    // worked out from the plan alone.
    const u32 expect = XXH32(plan.code.data(), plan.code.size(), 0x5B001101);
    EXPECT_EQ(seg->get_hash(), expect);

    chunk *c = k.make_chunk(nullptr, chunk_type::normal, chunk_access::kernel_mapping, 0, 0x1000, 0x1000,
                            prot::read_write_exec, "fixed");
    ASSERT_TRUE(c->host_base());
    std::memcpy(c->host_base(), plan.code.data(), plan.code.size());
    image_plan fixed = plan;
    fixed.name = "fixed.dll";
    // The code now has a fixed address. The segment keeps no copy of it, and the hash is taken
    // from the bytes in the chunk.
    fixed.code_run = c->base(nullptr);
    codeseg *rom = make_codeseg(k.kern.get(), fixed);
    EXPECT_TRUE(rom->get_code_copy().empty());
    EXPECT_EQ(rom->get_hash(), expect);
    // Cached on the first ask.
    std::memset(c->host_base(), 0, 4);
    EXPECT_EQ(rom->get_hash(), expect);
    // calculate_hash reads the memory again and sees the cleared word, while get_hash keeps its
    // first result.
    EXPECT_NE(rom->calculate_hash(), expect);
}

TEST(codeseg, kernel_wide_attach_of_a_fixed_image_writes_its_imports_in_place) {
    model_kernel k{mem::mem_model_type_multiple};
    codeseg *dll = make_codeseg(k.kern.get(), pure_dll());
    // An absolute export needs no process to resolve, which suits an attach made without one.
    dll->set_export(1, 0x60000000);
    chunk *c = k.make_chunk(nullptr, chunk_type::normal, chunk_access::kernel_mapping, 0, 0x1000, 0x1000,
                            prot::read_write_exec, "patch");
    image_plan plan;
    plan.name = "patch.dll";
    plan.code_base = 0x8000;
    plan.words({{0x10, 0x8004}});
    plan.code_run = c->base(nullptr);
    plan.relocs = {make_relocation_entry(0x10, 1, loader::relocate_section::code)};
    std::memcpy(c->host_base(), plan.code.data(), plan.code.size());
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    add_import(seg, dll, {make_import_fixup(1, 8, 0x20)});
    // A null process is refused unless the second argument allows a kernel-wide attach.
    EXPECT_FALSE(seg->attach(nullptr, false));
    ASSERT_TRUE(seg->attach(nullptr, true));
    seg->unmark();
    auto *host = static_cast<u8 *>(c->host_base());
    // The patched export plus the addend: 0x60000000 + 8, written straight into the memory the
    // image runs from.
    EXPECT_EQ(word_at(host + 0x20), 0x60000008u);
    EXPECT_EQ(word_at(host + 0x10), c->base(nullptr) + 4);
}

TEST(codeseg, pull_by_entry_point_finds_fixed_segments) {
    model_kernel k{mem::mem_model_type_multiple};
    image_plan ram;
    // An image without a fixed code address is also present, and the search must pass over it.
    make_codeseg(k.kern.get(), ram);
    image_plan rom = ram;
    rom.name = "rom.dll";
    rom.code_run = 0x50001000;
    rom.entry = 0x50001040;
    codeseg *seg = make_codeseg(k.kern.get(), rom);
    EXPECT_EQ(k.kern->pull_codeseg_by_ep(0x50001040), seg);
    // The address has to match exactly; one word further on finds nothing.
    EXPECT_EQ(k.kern->pull_codeseg_by_ep(0x50001044), nullptr);
}

TEST(codeseg, pull_by_uids_finds_the_first_segment_with_all_three) {
    model_kernel k{mem::mem_model_type_multiple};
    image_plan a;
    a.uid3 = 0xE0000100;
    // Shares all three UIDs with a, so the lookup has two candidates and must return the one made
    // first.
    image_plan b = a;
    b.name = "b.dll";
    image_plan c = a;
    c.name = "c.dll";
    c.uid3 = 0xE0000101;
    codeseg *first = make_codeseg(k.kern.get(), a);
    make_codeseg(k.kern.get(), b);
    codeseg *other = make_codeseg(k.kern.get(), c);
    const u32 uid1 = std::get<0>(first->get_uids());
    EXPECT_EQ(k.kern->pull_codeseg_by_uids(uid1, 0x1000008D, 0xE0000100), first);
    EXPECT_EQ(k.kern->pull_codeseg_by_uids(uid1, 0x1000008D, 0xE0000101), other);
    // uid2 comes from make_codeseg and is the same for the three segments, so one wrong UID is
    // enough to find nothing.
    EXPECT_EQ(k.kern->pull_codeseg_by_uids(uid1, 0x1000008E, 0xE0000100), nullptr) << "uid2 differs";
    EXPECT_EQ(k.kern->pull_codeseg_by_uids(uid1 + 1, 0x1000008D, 0xE0000100), nullptr) << "uid1 differs";
}

} // namespace
} // namespace tavrin::kernel
