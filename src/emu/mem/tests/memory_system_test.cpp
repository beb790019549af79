#include "support/model_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tavrin::mem {
namespace {

using test::model_fixture;

// What file-system tests do: a view over one host buffer, answering only
// get_real_pointer.
class buffer_memory : public memory_system {
public:
    address base = 0x1000;
    std::vector<u8> bytes = std::vector<u8>(0x2000);
    void *get_real_pointer(address addr, s32) override {
        if (addr == 0 || addr < base || addr - base >= bytes.size()) {
            return nullptr;
        }
        return bytes.data() + (addr - base);
    }
};

TEST(memory_system_view, fakes_get_checked_copies_and_no_model) {
    buffer_memory fake;
    memory_system &view = fake;
    const char text[] = "across the page";
    EXPECT_TRUE(view.write(0x1FF8, text, sizeof(text)));
    char back[sizeof(text)] = {};
    EXPECT_TRUE(view.read(0x1FF8, back, sizeof(back)));
    EXPECT_STREQ(back, text);
    // Running off the mapped buffer copies nothing at all.
    EXPECT_FALSE(view.write(0x2FF8, text, sizeof(text)));
    EXPECT_EQ(fake.bytes[0x1FF8], 0);
    EXPECT_FALSE(view.read(0, back, 1));
    EXPECT_EQ(view.get_page_size(), 4096u);
    EXPECT_EQ(view.get_mmu(nullptr), nullptr);
    EXPECT_EQ(view.get_control(), nullptr);
}

TEST(memory_system_impl_test, address_zero_is_never_mapped) {
    for (auto type : {mem_model_type_multiple, mem_model_type_flexible}) {
        model_fixture f{type};
        // No section reaches page 0; look at it through every entry point.
        auto chunk = f.new_chunk(chunk_region_kernel_mapping | chunk_type_normal, 0x1000);
        ASSERT_TRUE(chunk);
        ASSERT_TRUE(chunk->adjust(0xFFFFFFFF, 0x1000));
        u32 value = 0;
        EXPECT_EQ(f.mem->get_real_pointer(0, -1), nullptr);
        EXPECT_FALSE(f.mem->read(0, &value, 4));
        EXPECT_FALSE(f.mem->write(0, &value, 4));
        EXPECT_EQ(f.mem->get_page_size(), 4096u);

        const u32 base = chunk->base(nullptr);
        value = 0x600DF00D;
        EXPECT_TRUE(f.mem->write(base + 0xFFC, &value, 4));
        u32 back = 0;
        EXPECT_TRUE(f.mem->read(base + 0xFFC, &back, 4));
        EXPECT_EQ(back, value);
        EXPECT_EQ(f.mem->get_real_pointer(base + 4, 0), static_cast<u8 *>(chunk->host_base()) + 4);
        EXPECT_FALSE(f.mem->read(base + 0xFFE, &back, 4));
    }
}

// Copies translate through the view a model hands out; it must resolve
// every address as the model's own look-up does, global windows included.
TEST(memory_system_impl_test, space_view_resolves_as_the_model_does) {
    struct row {
        mem_model_type type;
        bool old_layout;
    };
    for (const row r : {row{mem_model_type_multiple, false}, row{mem_model_type_multiple, true},
             row{mem_model_type_flexible, false}, row{mem_model_type_flexible, true}}) {
        SCOPED_TRACE(::testing::Message() << r.type << " " << r.old_layout);
        model_fixture f{r.type, r.old_layout};
        auto p1 = f.new_process();
        auto p2 = f.new_process();
        std::vector<std::unique_ptr<mem_model_chunk>> kernel_chunks;
        std::vector<u32> at;
        for (u32 flags : {chunk_region_global, chunk_region_code, chunk_region_kernel_mapping, chunk_region_io_mapping}) {
            auto c = f.new_chunk(flags | chunk_type_normal, 0x2000);
            if (c && c->adjust(0xFFFFFFFF, 0x2000)) {
                at.push_back(c->base(p1.get()));
                at.push_back(c->base(nullptr));
                kernel_chunks.push_back(std::move(c));
            }
        }
        ASSERT_GE(kernel_chunks.size(), 3u);
        for (auto *p : {p1.get(), p2.get()}) {
            mem_model_chunk *local = model_fixture::process_chunk(*p, chunk_region_local | chunk_type_normal, 0x2000);
            ASSERT_TRUE(local && local->adjust(0xFFFFFFFF, 0x2000));
            at.push_back(local->base(p));
        }
        for (u32 edge : {0x0FFFF000u, 0x10000000u, 0x3FFFF000u, 0x40000000u, 0x4FFFF000u, 0x50000000u, 0x5FFFF000u,
                 0x60000000u, 0x60001000u, 0x77FFF000u, 0x78000000u, 0x7FFFF000u, 0x80000000u, 0x87FFF000u,
                 0x88000000u, 0xFFFFF000u}) {
            at.push_back(edge);
        }
        for (int asid : {-1, 0, p1->address_space_id(), p2->address_space_id()}) {
            space_view view;
            ASSERT_TRUE(f.mem->get_space_view(asid, view)) << asid;
            EXPECT_EQ(view.page_size, f.mem->get_page_size());
            for (u32 base : at) {
                for (u32 a : {base, base + 0x1004, base - 4}) {
                    EXPECT_EQ(view.get_pointer(a), f.mem->get_real_pointer(a, asid)) << asid << " " << std::hex << a;
                    EXPECT_EQ(view.get_page_info(a), f.control()->get_page_info(asid, a)) << asid << " " << std::hex << a;
                }
            }
        }
    }
}

TEST(memory_system_impl_test, model_and_layout_follow_the_os_version) {
    struct row {
        int epocver;
        mem_model_type type;
        bool old_layout;
    };
    for (const row r : {row{1, mem_model_type_multiple, true}, row{6, mem_model_type_multiple, true},
             row{8, mem_model_type_multiple, false}, row{12, mem_model_type_multiple, false},
             row{13, mem_model_type_flexible, false}, row{14, mem_model_type_flexible, false}}) {
        SCOPED_TRACE(r.epocver);
        EXPECT_EQ(model_type_for_epocver(r.epocver), r.type);
        EXPECT_EQ(old_layout_for_epocver(r.epocver), r.old_layout);
        memory_system_impl mem(nullptr, nullptr, r.type, r.old_layout);
        EXPECT_EQ(mem.get_model_type(), r.type);
        EXPECT_EQ(mem.get_control()->model_type(), r.type);
    }
    EXPECT_EQ(make_new_control(nullptr, nullptr, nullptr, 12, false, static_cast<mem_model_type>(3)), nullptr);
    memory_system_impl mem(nullptr, nullptr, mem_model_type_multiple, false);
    EXPECT_EQ(make_new_mem_model_chunk(mem.get_control(), 0, 3), nullptr);
    EXPECT_EQ(make_new_mem_model_process(mem.get_control(), 0), nullptr);
}

TEST(memory_system_impl_test, teardown_with_live_chunks_and_processes_is_clean) {
    // Chunks and processes go before their memory system, as the kernel does.
    for (auto type : {mem_model_type_multiple, mem_model_type_flexible}) {
        for (int round = 0; round < 3; round++) {
            model_fixture f{type};
            auto p1 = f.new_process();
            auto p2 = f.new_process();
            auto g = model_fixture::process_chunk(*p1, chunk_region_global | chunk_type_disconnected, 0x10000);
            ASSERT_TRUE(g);
            ASSERT_GT(g->commit(0, 0x3000, false), 0);
            ASSERT_TRUE(p2->attach_chunk(g));
            ASSERT_TRUE(model_fixture::process_chunk(*p2, chunk_region_local | chunk_type_normal, 0x4000));
            auto code = f.new_chunk(chunk_region_code | chunk_type_disconnected, 0x2000, prot::read_exec);
            ASSERT_GT(code->commit(0, 0x2000, false), 0);
            u32 w = 0;
            f.switch_to(2);
            EXPECT_TRUE(f.core.read_32bit(g->base(p2.get()), &w));
            code.reset();
            p2.reset();
            p1.reset();
        }
    }
}

} // namespace
} // namespace tavrin::mem
