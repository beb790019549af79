/*
 * Declares the parts that join the Dynarmic JIT to the core interface. The core owns the page
 * table, the TLB, the callbacks, the JIT and a fallback interpreter, and shares the CP15 object
 * with the callbacks and the JIT. The callbacks keep the core's address and the JIT keeps
 * addresses of parts it owns, so the core must stay in place while they exist. The exclusive
 * monitor is created outside and has to outlive the core.
 */
#pragma once

#include <cpu/arm.h>
#include <cpu/dyncom/dyncom_core.h>
#include <cpu/exclusive_monitor.h>

#include <dynarmic/interface/A32/a32.h>
#include <dynarmic/interface/A32/config.h>
#include <dynarmic/interface/A32/coprocessor.h>
#include <dynarmic/interface/exclusive_monitor.h>

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>

namespace tavrin::arm {

// The adapter's own software TLB: the library build has no TLB hook, so
// write-enabled pages are mirrored into the library's page table and every
// other access is served from here by the memory callbacks.
struct dynarmic_tlb {
    // 512 entries of 4 KiB pages cover 2 MiB. Pages whose addresses differ by a multiple of 2 MiB
    // share a slot and push each other out.
    static constexpr u32 index_bits = 9;
    static constexpr u32 entry_count = 1u << index_bits;
    // A real tag fits in 32 bits and has its low 12 bits clear, so all ones can match no page.
    static constexpr u64 invalid_tag = ~0ull;

    // A tag holds the page address if that kind of access is allowed and invalid_tag if not. One
    // host address, that of the page start, serves all three, so the valid tags of an entry name
    // the same page.
    struct entry {
        u64 read_tag = invalid_tag;
        u64 write_tag = invalid_tag;
        u64 execute_tag = invalid_tag;
        u64 host = 0;
    };

    std::array<entry, entry_count> entries{};
    u64 page_shift = 12;
    u64 offset_mask = 0xFFF;

    // Address 0x00403A10 has page number 0x403 and gets slot 3. Address 0x00603A10 gets slot 3 as
    // well, and the tag tells them apart.
    static u32 index_of(u32 address) { return (address >> 12) & (entry_count - 1); }
    // 0x00403A10 gives 0x00403000. The mask is applied in 32 bits and the result widened, so a tag
    // can be cast back to a u32 page address without loss.
    static u64 tag_of(u32 address) { return address & ~0xFFFu; }
};

// Forwards to the library's monitor, so that reservations made through these methods and those
// made by translated code are kept in one place. The constructor of dynarmic_core accepts no other
// kind.
class dynarmic_exclusive_monitor : public exclusive_monitor {
public:
    explicit dynarmic_exclusive_monitor(std::size_t processor_count);

    // The JIT keeps the address of this object, so the reference must remain valid for as long as
    // a core built on it lives.
    Dynarmic::ExclusiveMonitor &library_monitor() { return monitor_; }
    std::size_t get_processor_count() const { return monitor_.GetProcessorCount(); }

    u8 exclusive_read8(core *c, u32 address) override;
    u16 exclusive_read16(core *c, u32 address) override;
    u32 exclusive_read32(core *c, u32 address) override;
    u64 exclusive_read64(core *c, u32 address) override;
    void clear_exclusive() override;
    bool exclusive_write8(core *c, u32 address, u8 value) override;
    bool exclusive_write16(core *c, u32 address, u16 value) override;
    bool exclusive_write32(core *c, u32 address, u32 value) override;
    bool exclusive_write64(core *c, u32 address, u64 value) override;

private:
    Dynarmic::ExclusiveMonitor monitor_;
};

// Answers the library's questions about CP15 accesses at translation time, mostly by handing out
// addresses of the fields below. Translated code then reads or writes those fields without a call,
// so the object must not move or go away while the JIT exists.
class dynarmic_core_cp15 : public Dynarmic::A32::Coprocessor {
public:
    u32 user_rw_thread_id = 0;
    u32 user_ro_thread_id = 0;
    // The library needs a place to store the word that the guest sends with a barrier; these two
    // fields take it.
    u32 dsb_sink = 0;
    u32 dmb_sink = 0;

    std::optional<Callback> CompileInternalOperation(bool two, unsigned opc1, Dynarmic::A32::CoprocReg CRd,
        Dynarmic::A32::CoprocReg CRn, Dynarmic::A32::CoprocReg CRm, unsigned opc2) override;
    CallbackOrAccessOneWord CompileSendOneWord(bool two, unsigned opc1, Dynarmic::A32::CoprocReg CRn,
        Dynarmic::A32::CoprocReg CRm, unsigned opc2) override;
    CallbackOrAccessTwoWords CompileSendTwoWords(bool two, unsigned opc, Dynarmic::A32::CoprocReg CRm) override;
    CallbackOrAccessOneWord CompileGetOneWord(bool two, unsigned opc1, Dynarmic::A32::CoprocReg CRn,
        Dynarmic::A32::CoprocReg CRm, unsigned opc2) override;
    CallbackOrAccessTwoWords CompileGetTwoWords(bool two, unsigned opc, Dynarmic::A32::CoprocReg CRm) override;
    std::optional<Callback> CompileLoadWords(bool two, bool long_transfer, Dynarmic::A32::CoprocReg CRd,
        std::optional<std::uint8_t> option) override;
    std::optional<Callback> CompileStoreWords(bool two, bool long_transfer, Dynarmic::A32::CoprocReg CRd,
        std::optional<std::uint8_t> option) override;
};

class dynarmic_core;

// The JIT's way back into the core for everything that translated code cannot do by itself. It
// keeps little state of its own and works on the TLB, the counters and the installed callbacks of
// its parent.
class dynarmic_core_callback : public Dynarmic::A32::UserCallbacks {
public:
    dynarmic_core_callback(dynarmic_core &parent, std::shared_ptr<dynarmic_core_cp15> cp15);

    std::optional<std::uint32_t> MemoryReadCode(Dynarmic::A32::VAddr vaddr) override;
    std::uint8_t MemoryRead8(Dynarmic::A32::VAddr vaddr) override;
    std::uint16_t MemoryRead16(Dynarmic::A32::VAddr vaddr) override;
    std::uint32_t MemoryRead32(Dynarmic::A32::VAddr vaddr) override;
    std::uint64_t MemoryRead64(Dynarmic::A32::VAddr vaddr) override;
    void MemoryWrite8(Dynarmic::A32::VAddr vaddr, std::uint8_t value) override;
    void MemoryWrite16(Dynarmic::A32::VAddr vaddr, std::uint16_t value) override;
    void MemoryWrite32(Dynarmic::A32::VAddr vaddr, std::uint32_t value) override;
    void MemoryWrite64(Dynarmic::A32::VAddr vaddr, std::uint64_t value) override;
    bool MemoryWriteExclusive8(Dynarmic::A32::VAddr vaddr, std::uint8_t value, std::uint8_t expected) override;
    bool MemoryWriteExclusive16(Dynarmic::A32::VAddr vaddr, std::uint16_t value, std::uint16_t expected) override;
    bool MemoryWriteExclusive32(Dynarmic::A32::VAddr vaddr, std::uint32_t value, std::uint32_t expected) override;
    bool MemoryWriteExclusive64(Dynarmic::A32::VAddr vaddr, std::uint64_t value, std::uint64_t expected) override;
    bool IsReadOnlyMemory(Dynarmic::A32::VAddr vaddr) override;
    void InterpreterFallback(Dynarmic::A32::VAddr pc, std::size_t num_instructions) override;
    void CallSVC(std::uint32_t swi) override;
    void ExceptionRaised(Dynarmic::A32::VAddr pc, Dynarmic::A32::Exception exception) override;
    void AddTicks(std::uint64_t ticks) override;
    std::uint64_t GetTicksRemaining() override;

    std::shared_ptr<dynarmic_core_cp15> cp15;
    // Not owned: the core creates this object and destroys it.
    dynarmic_core *parent;
    // Instructions in the library's count that are not to be counted as executed, gathered since
    // the last AddTicks.
    u64 fallback_ticks = 0;
    core::thread_context scratch{};

private:
    template <typename T> T read(u32 address);
    // Page-crossing accesses, TLB misses and faults.
    template <typename T> [[gnu::noinline]] T read_missed(u32 address);
    // Splits accesses at the page end, so that write_slow can rely on a single page, just as
    // read_missed does for read_slow.
    template <typename T> void write(u32 address, T value);
    template <typename T> bool read_slow(u32 address, T &value);
    template <typename T> bool write_slow(u32 address, T value);
};

using dynarmic_page_table = std::array<std::uint8_t *, Dynarmic::A32::UserConfig::NUM_PAGE_TABLE_ENTRIES>;

// Just the CP15 object is shared with the JIT; the other three arguments are kept by address and
// stay with their owners.
std::unique_ptr<Dynarmic::A32::Jit> make_jit(dynarmic_core_callback &callbacks, dynarmic_page_table &page_table,
    std::shared_ptr<dynarmic_core_cp15> cp15, Dynarmic::ExclusiveMonitor &monitor);

// Translated code finds guest memory through page_table_ and the callbacks find it through tlb_.
// The two must agree on writable pages, so set_tlb_page and invalidate_entry change them together.
class dynarmic_core : public core {
public:
    explicit dynarmic_core(exclusive_monitor *monitor);
    ~dynarmic_core() override;

    void run(u32 instruction_count) override;
    void stop() override;
    void step() override;
    u32 get_reg(std::size_t index) override;
    u32 get_sp() override;
    u32 get_pc() override;
    u32 get_vfp(std::size_t index) override;
    void set_reg(std::size_t index, u32 value) override;
    void set_cpsr(u32 value) override;
    void set_fpscr(u32 value) override;
    void set_pc(u32 value) override;
    void set_lr(u32 value) override;
    void set_sp(u32 value) override;
    void set_vfp(std::size_t index, u32 value) override;
    u32 get_lr() override;
    u32 get_cpsr() override;
    u32 get_fpscr() override;
    void save_context(thread_context &ctx) override;
    void load_context(const thread_context &ctx) override;
    bool is_thumb_mode() override;
    void set_tlb_page(u32 address, u8 *host, prot protection) override;
    void dirty_tlb_page(u32 address) override;
    void flush_tlb() override;
    void clear_instruction_cache() override;
    void imb_range(u32 address, std::size_t size) override;
    bool should_clear_old_memory_map() const override { return false; }
    // Counts from the start of the last run() or step() and leaves out instructions run by the
    // interpreter. It can exceed the requested number, since a block is not cut short.
    u32 get_num_instruction_executed() override { return executed_; }

    const dynarmic_tlb &tlb() const { return tlb_; }
    Dynarmic::A32::Jit &jit() { return *jit_; }

    // Runs `count` instructions from the JIT's state on the embedded interpreter.
    void interpreter_fallback(std::size_t count);
    dyncom_core &fallback() { return *fallback_; }

private:
    // The callbacks read tlb_, budget_ and jit_, and change executed_ and folded_pages_.
    friend class dynarmic_core_callback;

    void invalidate_entry(dynarmic_tlb::entry &e);
    // Drops the translated code that may hold constants folded from the page.
    void forget_folded_page(u32 page);

    // Held on the heap because of its size: one pointer for each 4 KiB page of a 32-bit space
    // makes 2^20 pointers, or 8 MiB on a 64-bit host.
    std::unique_ptr<dynarmic_page_table> page_table_;
    dynarmic_tlb tlb_;
    u32 executed_ = 0;
    u32 budget_ = 0;
    std::shared_ptr<dynarmic_core_cp15> cp15_;
    // Declared ahead of jit_, which points to it, so that the JIT is also destroyed first when the
    // constructor throws.
    std::unique_ptr<dynarmic_core_callback> callbacks_;
    std::unique_ptr<Dynarmic::A32::Jit> jit_;
    std::unique_ptr<dyncom_core> fallback_;
    // Stays true after the first fallback, so the interpreter's callbacks are installed once.
    bool fallback_wired_ = false;
    // Code pages whose words the translator folded into constants, with the
    // host page they were read from.
    std::unordered_map<u32, u64> folded_pages_;
};

} // namespace tavrin::arm
