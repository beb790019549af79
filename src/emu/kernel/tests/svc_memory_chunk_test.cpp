// Chunk calls over the real memory models: creation from the guest record,
// the getters and the seven adjustments.
#include "support/model_kernel.h"

#include <kernel/chunk.h>
#include <kernel/object_ix.h>
#include <kernel/scheduler.h>
#include <kernel/svc/memory_calls.h>
#include <kernel/thread.h>

#include <mem/chunk.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

namespace tavrin::kernel {
namespace {

using test::model_kernel;

// Each test runs once per memory model. Guest input is built in the scratch chunk: put_record and
// put_name write through its host pointer and return the guest address that the calls take. Both
// reuse fixed places, so a second put changes what an earlier returned address shows.
class svc_memory_chunk_test : public ::testing::TestWithParam<mem::mem_model_type> {
protected:
    model_kernel k{GetParam()};
    process *pr = nullptr;
    thread *main = nullptr;
    chunk *scratch = nullptr;
    address scratch_base = 0;

    // Record and name descriptor locations inside the scratch chunk.
    static constexpr u32 record_at = 0x100;
    static constexpr u32 name_at = 0x200;

    void SetUp() override {
        // The calls under test are given only the kernel and find the process and thread through
        // what is current. So the process is switched in, main is made ready and switched to, and
        // only then is the scratch memory made.
        pr = k.make_process("app");
        k.switch_to(pr);
        main = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, "main", 0x10000,
                                      0x1000, 0x1000, 0x100000, false, 0, 0, 0);
        auto *sched = k.kern->get_thread_scheduler();
        sched->dewait(main);
        sched->switch_context(sched->current_thread(), main);
        ASSERT_EQ(k.kern->crr_thread(), main);
        // A single committed page, offsets 0 to 0xFFF. The last record in the failure test is
        // placed right against its end.
        scratch = k.make_chunk(pr, chunk_type::normal, chunk_access::local, 0, 0x1000, 0x1000);
        ASSERT_NE(scratch->model_chunk(), nullptr);
        scratch_base = scratch->base(pr);
    }

    // No bounds check: offset plus length must stay within the first 0x1000 bytes, the committed
    // part.
    u8 *host(u32 offset) { return static_cast<u8 *>(scratch->host_base()) + offset; }

    address put_record(u32 attributes, s32 bottom, s32 top, s32 max_size, u8 clear = 0) {
        epoc::chunk_create rec;
        rec.attributes = attributes;
        rec.initial_bottom = bottom;
        rec.initial_top = top;
        rec.max_size = max_size;
        rec.clear_byte = clear;
        // Copies just the part of the record that the call reads, not the whole struct, so bytes
        // after it keep whatever was there before.
        std::memcpy(host(record_at), &rec, epoc::chunk_create_read_size);
        return scratch_base + record_at;
    }

    // A constant 8-bit descriptor (kind 0).
    address put_name(const std::string &text) {
        // The descriptor kind shares this word with the length, so a plain length means kind 0.
        // "Code" becomes the word 4 followed by its four characters; an empty name is a word of 0
        // at a valid address, which differs from passing no address.
        const u32 header = static_cast<u32>(text.size());
        std::memcpy(host(name_at), &header, 4);
        std::memcpy(host(name_at + 4), text.data(), text.size());
        return scratch_base + name_at;
    }

    // Resolves the handle through main and checks the object type before the cast, so a handle to
    // something else gives null instead of a wrongly typed pointer.
    chunk *chunk_at(int handle) {
        kernel_obj *obj = k.kern->get_kernel_obj_raw(static_cast<u32>(handle), main);
        return obj && obj->get_object_type() == object_type::chunk ? static_cast<chunk *>(obj) : nullptr;
    }

    // Counts the chunks in the whole kernel, scratch included. Tests compare it before and after a
    // failing call to see that no half-made chunk remains.
    std::size_t chunk_count() const { return k.kern->list(object_type::chunk).size(); }
};

TEST_P(svc_memory_chunk_test, chunk_new_attribute_table) {
    struct attr_case {
        u32 attributes;
        bool named;
        std::string name;
        chunk_type type;
        chunk_access access;
        prot perm;
        const char *name_pattern;
    };
    // The rows show how attributes split up: the low bits pick the kind (0 normal, 1 double-ended,
    // 3 disconnected), 0x10 makes the chunk global and 0x20 adds execute permission. So 0x21 is
    // double-ended and executable. A global chunk with an empty name is treated like one with no
    // name and gets a generated one.
    const attr_case cases[] = {
        {0x03, true, "Dis", chunk_type::disconnected, chunk_access::local, prot::read_write, "Dis"},
        {0x01, true, "De", chunk_type::double_ended, chunk_access::local, prot::read_write, "De"},
        {0x21, true, "Code", chunk_type::double_ended, chunk_access::local, prot::read_write_exec, "Code"},
        {0x10, false, "", chunk_type::normal, chunk_access::global, prot::read_write, "anonymous[0-9]+"},
        {0x10, true, "", chunk_type::normal, chunk_access::global, prot::read_write, "anonymous[0-9]+"},
        {0x00, false, "", chunk_type::normal, chunk_access::local, prot::read_write, "local[0-9]+"},
        // Bits outside the table are not read.
        {0x1C0 | 0x10, true, "Shared", chunk_type::normal, chunk_access::global, prot::read_write, "Shared"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "attributes 0x" << std::hex << c.attributes << " name '" << c.name << "'");
        // The clear byte is not zero, so fresh zeroed memory cannot pass for a filled chunk.
        const address rec = put_record(c.attributes, 0, 0x2000, 0x10000, 0xA5);
        const address name = c.named ? put_name(c.name) : 0;
        const int h = epoc::chunk_new(k.kern.get(), 0, name, rec);
        ASSERT_GT(h, 0);
        chunk *made = chunk_at(h);
        ASSERT_NE(made, nullptr);
        ASSERT_NE(made->model_chunk(), nullptr);
        EXPECT_EQ(made->get_chunk_type(), c.type);
        EXPECT_EQ(made->get_chunk_access(), c.access);
        EXPECT_EQ(made->model_chunk()->permission(), c.perm);
        EXPECT_TRUE(std::regex_match(made->name(), std::regex(c.name_pattern))) << made->name();
        // The object's own access follows the chunk's: only the 0x10 attribute makes it visible as
        // a global object.
        EXPECT_EQ(made->get_access_type(),
                  c.access == chunk_access::global ? access_type::global_access : access_type::local_access);
        EXPECT_EQ(made->owner_process(), pr);
        // The multiple model hands out whole megabytes.
        EXPECT_GE(made->max_size(), 0x10000u);
        EXPECT_EQ(epoc::chunk_max_size(k.kern.get(), static_cast<u32>(h)), static_cast<int>(made->max_size()));
        // The committed part carries the clear byte.
        EXPECT_EQ(epoc::chunk_size(k.kern.get(), static_cast<u32>(h)), 0x2000);
        const auto *bytes = static_cast<const u8 *>(made->host_base());
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(bytes[made->bottom_offset()], 0xA5);
        // With a committed size of 0x2000, offset 0x1FFF is the last byte, so the fill is checked
        // at both ends.
        EXPECT_EQ(bytes[made->bottom_offset() + 0x1FFF], 0xA5);
    }
}

TEST_P(svc_memory_chunk_test, chunk_new_owner_bounds_and_failures) {
    const address rec = put_record(0x00, 0, 0x1000, 0x4000);
    // Owner 0 is the process's table; 1 and any other value the thread's.
    for (int owner : {0, 1, 2, -7}) {
        SCOPED_TRACE(owner);
        const int h = epoc::chunk_new(k.kern.get(), owner, 0, rec);
        ASSERT_GT(h, 0);
        // The owning table can be read from the handle value itself, without looking the object
        // up.
        EXPECT_EQ(inspect_handle(static_cast<u32>(h)).thread_owned, owner != 0);
        EXPECT_NE(chunk_at(h), nullptr);
    }

    // A maximum of 0xFFFFFFFF is -1 sign-extended: no model gives such a
    // chunk memory, and the chunk does not stay behind.
    const std::size_t before = chunk_count();
    EXPECT_EQ(epoc::chunk_new(k.kern.get(), 0, 0, put_record(0x00, 0, 0x1000, -1)), -4);
    EXPECT_EQ(chunk_count(), before);

    // An unmapped record, and a record cut by the end of the mapping: nothing made.
    EXPECT_EQ(epoc::chunk_new(k.kern.get(), 0, 0, 0x7FFF0000), -2);
    chunk *holey = k.make_chunk(pr, chunk_type::disconnected, chunk_access::local, 0, 0, 0x100000);
    // Only the first page of the reserved megabyte gets memory, which leaves a hole right behind
    // it. The record placed at 0x1000 - 8 has eight readable bytes and then runs into the hole.
    ASSERT_TRUE(holey->commit(0, 0x1000));
    const address cut = holey->base(pr) + 0x1000 - 8;
    EXPECT_EQ(epoc::chunk_new(k.kern.get(), 0, 0, cut), -2);
    // The extra one is holey itself, made directly and not through the call.
    EXPECT_EQ(chunk_count(), before + 1) << "only the test's own chunk was added";

    // A name descriptor whose header is unmapped reads as no name: a global
    // chunk made so is anonymous.
    const int h = epoc::chunk_new(k.kern.get(), 0, 0x7FFF0000, put_record(0x10, 0, 0x1000, 0x4000));
    ASSERT_GT(h, 0);
    EXPECT_TRUE(std::regex_match(chunk_at(h)->name(), std::regex("anonymous[0-9]+")));

    // A record whose last read byte is the last mapped one is enough.
    epoc::chunk_create tail;
    tail.initial_top = 0x1000;
    tail.max_size = 0x2000;
    std::memcpy(host(0x1000 - epoc::chunk_create_read_size), &tail, epoc::chunk_create_read_size);
    // The record fills the page up to offset 0xFFF. Reading one byte more than
    // chunk_create_read_size would leave the committed page and fail the call.
    EXPECT_GT(epoc::chunk_new(k.kern.get(), 0, 0, scratch_base + 0x1000 - epoc::chunk_create_read_size), 0);
}

TEST_P(svc_memory_chunk_test, getters_and_bad_handles) {
    const int h = epoc::chunk_new(k.kern.get(), 0, 0, put_record(0x01, 0x1000, 0x3000, 0x8000));
    ASSERT_GT(h, 0);
    chunk *c = chunk_at(h);
    const u32 uh = static_cast<u32>(h);
    EXPECT_EQ(epoc::chunk_base(k.kern.get(), uh).ptr_address, c->base(pr));
    EXPECT_NE(c->base(pr), 0u);
    // Size is the committed window, top minus bottom: 0x3000 - 0x1000 gives 0x2000.
    EXPECT_EQ(epoc::chunk_size(k.kern.get(), uh), 0x2000);
    EXPECT_EQ(epoc::chunk_max_size(k.kern.get(), uh), static_cast<int>(c->max_size()));
    EXPECT_GE(c->max_size(), 0x8000u);
    EXPECT_EQ(epoc::chunk_bottom(k.kern.get(), uh), 0x1000);
    EXPECT_EQ(epoc::chunk_top(k.kern.get(), uh), 0x3000);

    // A handle to a thread, a closed handle and garbage are all bad handles.
    const u32 thread_handle = k.kern->open_handle(main, owner_type::process);
    for (u32 bad : {thread_handle, 0u, 0xFFFF8001u, 0x12345u}) {
        SCOPED_TRACE(bad);
        // The base call returns an address, so its failure shows as 0 where the other getters
        // return -8.
        EXPECT_EQ(epoc::chunk_base(k.kern.get(), bad).ptr_address, 0u);
        EXPECT_EQ(epoc::chunk_size(k.kern.get(), bad), -8);
        EXPECT_EQ(epoc::chunk_max_size(k.kern.get(), bad), -8);
        EXPECT_EQ(epoc::chunk_bottom(k.kern.get(), bad), -8);
        EXPECT_EQ(epoc::chunk_top(k.kern.get(), bad), -8);
        // Type 7 gives -2 on a good handle, so -8 here shows that the handle is checked before the
        // type.
        EXPECT_EQ(epoc::chunk_adjust(k.kern.get(), bad, 7, 0, 0), -8);
        EXPECT_EQ(epoc::chunk_adjust(k.kern.get(), bad, 0, 0x1000, 0), -8);
    }
}

TEST_P(svc_memory_chunk_test, chunk_adjust_seven_types) {
    auto make = [&](u32 attributes, s32 bottom, s32 top) {
        // One megabyte: the same maximum in every model.
        const int h = epoc::chunk_new(k.kern.get(), 0, 0, put_record(attributes, bottom, top, 0x100000));
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a lambda that returns one.
        EXPECT_GT(h, 0);
        return static_cast<u32>(h);
    };
    const u32 normal = make(0x00, 0, 0x1000);
    const u32 de = make(0x01, 0x2000, 0x3000);
    const u32 dis = make(0x03, 0, 0);

    struct adjust_case {
        const char *what;
        u32 handle;
        int type;
        int a1;
        int a2;
        int result;
        int size_after;
    };
    // Order matters: each row starts from what earlier rows left, and the size after a failure
    // must equal the size before it. For the disconnected chunk, 0x4000 to 0x5FFF is committed, an
    // overlapping request at 0x5000 gives -11 without keeping its free page at 0x6000, and
    // decommitting 0x5000 leaves just the page at 0x4000. A commit at 0xFF000 of 0x2000 would end
    // at 0x101000, past the megabyte.
    const adjust_case cases[] = {
        {"normal grows", normal, 0, 0x3000, 0, 0, 0x3000},
        {"normal shrinks", normal, 0, 0x1000, 0, 0, 0x1000},
        {"normal past its maximum", normal, 0, 0x101000, 0, -4, 0x1000},
        {"normal to a negative size", normal, 0, -0x1000, 0, -4, 0x1000},
        {"double-ended moves", de, 1, 0x1000, 0x5000, 0, 0x4000},
        {"double-ended upside down", de, 1, 0x5000, 0x1000, -4, 0x4000},
        {"double-ended negative bottom", de, 1, -0x1000, 0x5000, -4, 0x4000},
        {"disconnected commits", dis, 2, 0x4000, 0x2000, 0, 0x2000},
        {"disconnected commits over committed pages", dis, 2, 0x5000, 0x2000, -11, 0x2000},
        {"disconnected commits past its maximum", dis, 2, 0xFF000, 0x2000, -4, 0x2000},
        {"disconnected commits a negative size", dis, 2, 0x8000, -0x1000, -4, 0x2000},
        {"disconnected decommits", dis, 3, 0x5000, 0x1000, 0, 0x1000},
        {"types 5 and 6 change nothing", dis, 5, 0x0, 0x8000, 0, 0x1000},
        {"types 5 and 6 change nothing (6)", dis, 6, 0x0, 0x8000, 0, 0x1000},
        {"type 7 is unknown", dis, 7, 0x0, 0x1000, -2, 0x1000},
        {"type -1 is unknown", dis, -1, 0x0, 0x1000, -2, 0x1000},
        {"allocate on a normal chunk", normal, 4, 0x1000, 0, -4, 0x1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(epoc::chunk_adjust(k.kern.get(), c.handle, c.type, c.a1, c.a2), c.result);
        EXPECT_EQ(epoc::chunk_size(k.kern.get(), c.handle), c.size_after);
    }
    // Size alone would miss a window that moved without changing length, so both ends are checked
    // after the two refused moves.
    EXPECT_EQ(epoc::chunk_bottom(k.kern.get(), de), 0x1000);
    EXPECT_EQ(epoc::chunk_top(k.kern.get(), de), 0x5000);

    // Allocation finds free room and gives its offset, which may be 0.
    const int first = epoc::chunk_adjust(k.kern.get(), dis, 4, 0x2000, 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(epoc::chunk_size(k.kern.get(), dis), 0x3000);
    const int second = epoc::chunk_adjust(k.kern.get(), dis, 4, 0x1000, 0);
    // Any free page from 0x2000 up will do; the test does not fix which one the model picks.
    EXPECT_GE(second, 0x2000);
    EXPECT_NE(second, 0x4000) << "the page at 0x4000 is still committed";
    // More than the chunk can hold: -4 in place of the negative offset.
    EXPECT_EQ(epoc::chunk_adjust(k.kern.get(), dis, 4, 0x101000, 0), -4);
    EXPECT_EQ(epoc::chunk_adjust(k.kern.get(), dis, 4, -1, 0), -4);
}

TEST_P(svc_memory_chunk_test, shared_creation_for_the_first_generation) {
    epoc::chunk_params p = epoc::chunk_params_from_attributes(0x21);
    p.name = "Exec";
    p.top = 0x1000;
    p.max_size = 0x4000;
    // Goes straight from host-side parameters to a handle, without a guest record or name
    // descriptor.
    const int h = epoc::create_chunk_handle(k.kern.get(), pr, p, owner_type::thread);
    ASSERT_GT(h, 0);
    chunk *c = chunk_at(h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name(), "Exec");
    EXPECT_EQ(c->model_chunk()->permission(), prot::read_write_exec);
    // Works on the chunk object instead of a handle. Attributes 0x21 made it double-ended, and
    // type 0 still sets its committed size.
    EXPECT_EQ(epoc::chunk_adjust_by_type(c, 0, 0x2000, 0), 0);
    EXPECT_EQ(c->committed(), 0x2000u);

    // No thread to hold the handle: -4, and the chunk is let go.
    auto *sched = k.kern->get_thread_scheduler();
    // The first "Exec" chunk is still open and is part of this count.
    const std::size_t before = chunk_count();
    sched->switch_context(main, nullptr);
    // The refusal can be checked only when switching to null really leaves no current thread;
    // otherwise the handle would go to that thread and the call would succeed.
    if (k.kern->crr_thread() == nullptr) {
        EXPECT_EQ(epoc::create_chunk_handle(k.kern.get(), pr, p, owner_type::thread), -4);
        EXPECT_EQ(chunk_count(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(models, svc_memory_chunk_test,
                         ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible),
                         [](const auto &info) {
                             // These become the suffix of the test names, which may hold only
                             // letters, digits and underscores.
                             return std::string(info.param == mem::mem_model_type_multiple ? "multiple" : "flexible");
                         });

} // namespace
} // namespace tavrin::kernel
