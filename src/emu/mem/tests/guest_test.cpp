/*
 * Runs a short ARM program on the Dynarmic core, once per memory model, and checks what its loads,
 * stores and exclusives did to guest memory. SetUp joins monitor, core, memory system, process and
 * chunks, then makes the process the current address space for both the MMU and the core. The
 * program reports back through two handlers that append to svcs and faults; the test reads those,
 * one register and the host view of the data page after run returns.
 */
#include <mem/memory_system.h>
#include <mem/mmu.h>

#include <cpu/arm_factory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tavrin::mem {
namespace {

// Guest code on the Dynarmic backend, with every access served by the
// memory model: plain loads and stores, an LDREX/STREX loop, and a load
// from an uncommitted page that must end as a read fault.
struct guest_fixture : ::testing::TestWithParam<mem_model_type> {
    // conf and monitor are handed to mem by pointer and must outlive it. Members are destroyed in
    // reverse order, so code and process go first, then mem, then the core and the monitor.
    settings conf;
    std::unique_ptr<arm::exclusive_monitor> monitor = arm::create_exclusive_monitor(arm_emulator_dynarmic, 1);
    std::unique_ptr<arm::core> cpu = arm::create_core(monitor.get(), arm_emulator_dynarmic);
    std::unique_ptr<memory_system_impl> mem;
    std::unique_ptr<mem_model_process> process;
    std::unique_ptr<mem_model_chunk> code;
    mem_model_chunk *data = nullptr;
    std::vector<u32> svcs;
    std::vector<std::pair<arm::exception_type, u32>> faults;

    void SetUp() override {
        ASSERT_TRUE(monitor && cpu);
        mem = std::make_unique<memory_system_impl>(monitor.get(), &conf, GetParam(), false);
        mmu_base *mmu = mem->get_mmu(cpu.get());
        process = make_new_mem_model_process(mem->get_control(), GetParam());
        ASSERT_EQ(process->address_space_id(), 1);

        code = make_new_mem_model_chunk(mem->get_control(), 0, GetParam());
        mem_model_chunk_creation_info info;
        info.size = 0x1000;
        info.flags = chunk_region_code | chunk_type_disconnected;
        info.perm = prot::read_write_exec;
        ASSERT_EQ(code->do_create(info), 0);
        ASSERT_GT(code->commit(0, 0x1000, false), 0);
        ASSERT_TRUE(process->attach_chunk(code.get()));

        info.size = 0x3000;
        info.flags = chunk_region_local | chunk_type_disconnected;
        info.perm = prot::read_write;
        ASSERT_EQ(process->create_chunk(data, info), 0);
        // One page of three is committed, so data_base + 0x1000 lies inside the chunk yet has no
        // memory behind it.
        ASSERT_GT(data->commit(0, 0x1000, false), 0);

        mmu->set_current_addr_space(process->address_space_id());
        cpu->flush_tlb();
        cpu->set_asid(static_cast<u32>(process->address_space_id()));

        cpu->system_call_handler = [this](u32 n) {
            svcs.push_back(n);
            // Other numbers are just recorded and the program runs on.
            if (n == 0xFF) {
                cpu->stop();
            }
        };
        cpu->exception_handler = [this](arm::exception_type t, u32 v) {
            faults.emplace_back(t, v);
            cpu->stop();
            return false;
        };
    }
};

TEST_P(guest_fixture, loads_stores_and_exclusives_through_the_model) {
    const u32 code_base = code->base(process.get());
    const u32 data_base = data->base(process.get());
    // The branch at word 7 holds the offset -6. ARM counts from two words ahead, so 7 + 2 - 6
    // gives word 3, the ldrex, and a failed strex repeats the whole exclusive sequence.
    const std::vector<u32> program = {
        0xE5901000, // ldr r1, [r0]
        0xE2811001, // add r1, r1, #1
        0xE5801000, // str r1, [r0]
        0xE1902F9F, // ldrex r2, [r0]
        0xE2822001, // add r2, r2, #1
        0xE1803F92, // strex r3, r2, [r0]
        0xE3530000, // cmp r3, #0
        0x1AFFFFFA, // bne ldrex
        0xE5804004, // str r4, [r0, #4]
        0xEF000001, // svc #1
        0xE5956000, // ldr r6, [r5]
        0xEF0000FF, // svc #0xff
    };
    std::memcpy(code->host_base(), program.data(), program.size() * 4);
    u32 *words = static_cast<u32 *>(data->host_base());
    // 40 becomes 41 by the plain add and store, then 42 by the exclusive pair.
    words[0] = 40;

    arm::core::thread_context ctx;
    ctx.cpsr = 0x10;
    ctx.cpu_registers[0] = data_base;
    ctx.cpu_registers[4] = 0x5A5A5A5A;
    ctx.cpu_registers[5] = data_base + 0x1000; // not committed
    ctx.cpu_registers[15] = code_base;
    cpu->load_context(ctx);
    cpu->clear_instruction_cache();
    cpu->run(1000);

    EXPECT_EQ(words[0], 42u);
    EXPECT_EQ(words[1], 0x5A5A5A5Au);
    EXPECT_EQ(cpu->get_reg(3), 0u);
    ASSERT_FALSE(svcs.empty());
    EXPECT_EQ(svcs[0], 1u);
    // The faulting load stops the core before svc #0xff; had it succeeded, this list would be
    // empty.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].first, arm::exception_type::access_violation_read);
    EXPECT_EQ(faults[0].second, data_base + 0x1000);
}

INSTANTIATE_TEST_SUITE_P(models, guest_fixture,
    ::testing::Values(mem_model_type_multiple, mem_model_type_flexible),
    [](const auto &info) { return info.param == mem_model_type_multiple ? "multiple" : "flexible"; });

} // namespace
} // namespace tavrin::mem
