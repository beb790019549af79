/*
 * Runs ARM guest code on the Dynarmic JIT behind the core interface. run() hands out an
 * instruction budget in slices; translated code reaches writable pages directly through the page
 * table, while other accesses, code fetches, SVCs and exceptions arrive in dynarmic_core_callback.
 * Plain reads, writes and fetches look in the software TLB, then ask the core's installed
 * callbacks, and on failure tell the exception handler before one more try. Instructions the JIT
 * hands back run on an embedded interpreter, with the guest state copied there and back. Mapping
 * changes must be announced, since TLB, page table and folded constants all depend on them.
 */
#include "arm_dynarmic.h"

#include <common/log.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace tavrin::arm {

namespace {

constexpr u32 page_size = 0x1000;
constexpr u32 cpsr_thumb = 1u << 5;
// Most ticks one entry into the JIT may use before it looks at the halt flag again.
constexpr u64 run_slice = 0x4000;
// Entries into the JIT in a row that may come back without a counted
// instruction before the slice is ended. Instructions handed to the fallback
// are not counted, so a guest looping on one (an RFE to itself) would
// otherwise keep the slice going for ever.
constexpr u32 idle_entry_limit = 2;
// Raised when a code word cannot be fetched and the handler did not repair it.
constexpr Dynarmic::HaltReason halt_fetch_fault = Dynarmic::HaltReason::UserDefined2;

// An empty callback counts as a failed read, so the caller goes on to raise an access violation
// instead of running into std::bad_function_call. The width is chosen at compile time, because
// only one callback takes a pointer to T.
template <typename T> bool core_read(core &c, u32 address, T &value) {
    if constexpr (sizeof(T) == 1) {
        return c.read_8bit && c.read_8bit(address, &value);
    } else if constexpr (sizeof(T) == 2) {
        return c.read_16bit && c.read_16bit(address, &value);
    } else if constexpr (sizeof(T) == 4) {
        return c.read_32bit && c.read_32bit(address, &value);
    } else {
        return c.read_64bit && c.read_64bit(address, &value);
    }
}

// Follows the same rule as core_read for empty callbacks. The callback gets the address of the
// local copy, which lives only until the call returns.
template <typename T> bool core_write(core &c, u32 address, T value) {
    if constexpr (sizeof(T) == 1) {
        return c.write_8bit && c.write_8bit(address, &value);
    } else if constexpr (sizeof(T) == 2) {
        return c.write_16bit && c.write_16bit(address, &value);
    } else if constexpr (sizeof(T) == 4) {
        return c.write_32bit && c.write_32bit(address, &value);
    } else {
        return c.write_64bit && c.write_64bit(address, &value);
    }
}

// True means that the handler claims to have repaired the cause, and the memory paths then try the
// access once more. With no handler installed the answer is false.
bool raise(core &c, exception_type type, u32 data) {
    return c.exception_handler && c.exception_handler(type, data);
}

// Exceptions without a counterpart, NoExecuteFault among them, become unknown. ExceptionRaised
// therefore tests the library's own value where it has to tell them apart.
exception_type map_exception(Dynarmic::A32::Exception e) {
    switch (e) {
    case Dynarmic::A32::Exception::UndefinedInstruction:
        return exception_type::undefined_inst;
    case Dynarmic::A32::Exception::UnpredictableInstruction:
        return exception_type::unpredictable;
    case Dynarmic::A32::Exception::Breakpoint:
        return exception_type::breakpoint;
    default:
        return exception_type::unknown;
    }
}

} // namespace

// ---------------------------------------------------------------- monitor

dynarmic_exclusive_monitor::dynarmic_exclusive_monitor(std::size_t processor_count)
    : monitor_(processor_count) {}

namespace {
// Returns a reference to the member rather than a copy, so a callback that is replaced later is
// used from the next access on. The other branches are discarded at compile time, as their members
// would not fit the return type.
template <typename T> std::function<bool(core *, u32, T *)> &monitor_read_cb(exclusive_monitor &m) {
    if constexpr (sizeof(T) == 1) {
        return m.read_8bit;
    } else if constexpr (sizeof(T) == 2) {
        return m.read_16bit;
    } else if constexpr (sizeof(T) == 4) {
        return m.read_32bit;
    } else {
        return m.read_64bit;
    }
}
template <typename T> std::function<int(core *, u32, T, T)> &monitor_write_cb(exclusive_monitor &m) {
    if constexpr (sizeof(T) == 1) {
        return m.exclusive_write_8bit;
    } else if constexpr (sizeof(T) == 2) {
        return m.exclusive_write_16bit;
    } else if constexpr (sizeof(T) == 4) {
        return m.exclusive_write_32bit;
    } else {
        return m.exclusive_write_64bit;
    }
}

// The library sets the reservation and records the value under its lock, and the lambda supplies
// that value. No other exclusive operation on this monitor can slip in between the load and the
// mark. Without a callback the value is 0.
template <typename T> T library_read(Dynarmic::ExclusiveMonitor &lib, exclusive_monitor &m, core *c, u32 address) {
    return lib.ReadAndMark<T>(c->core_number, address, [&]() -> T {
        T value = 0;
        auto &cb = monitor_read_cb<T>(m);
        if (cb) {
            cb(c, address, &value);
        }
        return value;
    });
}

// The library calls the lambda only while this core still holds its reservation on the address,
// and passes in the value that its exclusive read saw. The callback can then compare memory with
// that value and store in one step. A lost reservation or an empty callback gives false.
template <typename T>
bool library_write(Dynarmic::ExclusiveMonitor &lib, exclusive_monitor &m, core *c, u32 address, T value) {
    return lib.DoExclusiveOperation<T>(c->core_number, address, [&](T expected) {
        auto &cb = monitor_write_cb<T>(m);
        return cb && cb(c, address, value, expected) > 0;
    });
}
} // namespace

u8 dynarmic_exclusive_monitor::exclusive_read8(core *c, u32 address) {
    return library_read<u8>(monitor_, *this, c, address);
}
u16 dynarmic_exclusive_monitor::exclusive_read16(core *c, u32 address) {
    return library_read<u16>(monitor_, *this, c, address);
}
u32 dynarmic_exclusive_monitor::exclusive_read32(core *c, u32 address) {
    return library_read<u32>(monitor_, *this, c, address);
}
u64 dynarmic_exclusive_monitor::exclusive_read64(core *c, u32 address) {
    return library_read<u64>(monitor_, *this, c, address);
}
// Drops the reservations of all processors, not just those of one core.
void dynarmic_exclusive_monitor::clear_exclusive() { monitor_.Clear(); }
bool dynarmic_exclusive_monitor::exclusive_write8(core *c, u32 address, u8 value) {
    return library_write<u8>(monitor_, *this, c, address, value);
}
bool dynarmic_exclusive_monitor::exclusive_write16(core *c, u32 address, u16 value) {
    return library_write<u16>(monitor_, *this, c, address, value);
}
bool dynarmic_exclusive_monitor::exclusive_write32(core *c, u32 address, u32 value) {
    return library_write<u32>(monitor_, *this, c, address, value);
}
bool dynarmic_exclusive_monitor::exclusive_write64(core *c, u32 address, u64 value) {
    return library_write<u64>(monitor_, *this, c, address, value);
}

// ---------------------------------------------------------------- CP15

using Dynarmic::A32::CoprocReg;

// An empty optional makes the library compile a coprocessor exception in place of the instruction.
// The load and store hooks below refuse in the same way.
std::optional<Dynarmic::A32::Coprocessor::Callback> dynarmic_core_cp15::CompileInternalOperation(
    bool, unsigned, CoprocReg, CoprocReg, CoprocReg, unsigned) {
    return std::nullopt;
}

// Accepts just the two CP15 barrier writes, c7,c10,4 (DSB) and c7,c10,5 (DMB). The returned
// address is built into the translated code, which stores the guest's word there, so this object
// must outlive that code. For other registers the empty variant makes the library compile a
// coprocessor exception.
Dynarmic::A32::Coprocessor::CallbackOrAccessOneWord dynarmic_core_cp15::CompileSendOneWord(
    bool two, unsigned opc1, CoprocReg CRn, CoprocReg CRm, unsigned opc2) {
    if (!two && opc1 == 0 && CRn == CoprocReg::C7 && CRm == CoprocReg::C10) {
        if (opc2 == 4) {
            return &dsb_sink;
        }
        if (opc2 == 5) {
            return &dmb_sink;
        }
    }
    return std::monostate{};
}

Dynarmic::A32::Coprocessor::CallbackOrAccessTwoWords dynarmic_core_cp15::CompileSendTwoWords(bool, unsigned, CoprocReg) {
    return std::monostate{};
}

// MRC p15, 0, Rt, c13, c0, 3 is answered with user_ro_thread_id, and the same with a final 2 with
// user_rw_thread_id. Translated code reads the word through the pointer each time it runs, so a
// new value set by load_context needs no new translation.
Dynarmic::A32::Coprocessor::CallbackOrAccessOneWord dynarmic_core_cp15::CompileGetOneWord(
    bool two, unsigned opc1, CoprocReg CRn, CoprocReg CRm, unsigned opc2) {
    if (CRn == CoprocReg::C13 && opc1 == 0 && CRm == CoprocReg::C0) {
        if (opc2 == 3 && !two) {
            return &user_ro_thread_id;
        }
        if (opc2 == 2) {
            return &user_rw_thread_id;
        }
    }
    return std::monostate{};
}

Dynarmic::A32::Coprocessor::CallbackOrAccessTwoWords dynarmic_core_cp15::CompileGetTwoWords(bool, unsigned, CoprocReg) {
    return std::monostate{};
}

std::optional<Dynarmic::A32::Coprocessor::Callback> dynarmic_core_cp15::CompileLoadWords(
    bool, bool, CoprocReg, std::optional<std::uint8_t>) {
    return std::nullopt;
}

std::optional<Dynarmic::A32::Coprocessor::Callback> dynarmic_core_cp15::CompileStoreWords(
    bool, bool, CoprocReg, std::optional<std::uint8_t>) {
    return std::nullopt;
}

// ---------------------------------------------------------------- callbacks

dynarmic_core_callback::dynarmic_core_callback(dynarmic_core &p, std::shared_ptr<dynarmic_core_cp15> cp)
    : cp15(std::move(cp)), parent(&p) {}

// The caller guarantees that the access stays inside one page, since a single entry supplies the
// host address. On a tag mismatch the core's own callback decides, and false means that it failed
// too.
template <typename T> bool dynarmic_core_callback::read_slow(u32 address, T &value) {
    const auto &e = parent->tlb_.entries[dynarmic_tlb::index_of(address)];
    if (e.read_tag == dynarmic_tlb::tag_of(address)) {
        std::memcpy(&value, reinterpret_cast<const u8 *>(e.host) + (address & 0xFFF), sizeof(T));
        return true;
    }
    return core_read<T>(*parent, address, value);
}

// An entry without a write tag leads to the callback even when the page is readable, so a store to
// a read-only page is decided there. The access must stay inside one page here as well.
template <typename T> bool dynarmic_core_callback::write_slow(u32 address, T value) {
    const auto &e = parent->tlb_.entries[dynarmic_tlb::index_of(address)];
    if (e.write_tag == dynarmic_tlb::tag_of(address)) {
        std::memcpy(reinterpret_cast<u8 *>(e.host) + (address & 0xFFF), &value, sizeof(T));
        return true;
    }
    return core_write<T>(*parent, address, value);
}

// Pages without write access are read here on every access, so a TLB hit
// inside one page returns without the frame the rest of the path needs.
template <typename T> T dynarmic_core_callback::read(u32 address) {
    const u32 offset = address & 0xFFF;
    const auto &e = parent->tlb_.entries[dynarmic_tlb::index_of(address)];
    // A 4-byte read at offset 0xFFC ends at 0x1000 and passes the first test; one at 0xFFD ends at
    // 0x1001 and has to be split. The copy uses memcpy because the guest address may be unaligned.
    if (offset + sizeof(T) <= page_size && e.read_tag == dynarmic_tlb::tag_of(address)) [[likely]] {
        T value;
        std::memcpy(&value, reinterpret_cast<const u8 *>(e.host) + offset, sizeof(T));
        return value;
    }
    return read_missed<T>(address);
}

template <typename T> T dynarmic_core_callback::read_missed(u32 address) {
    if ((address & 0xFFF) + sizeof(T) > page_size) {
        // Split at the page end so each piece stays inside its page.
        T value = 0;
        // The pieces are put together in little-endian order: bytes 11 22 33 44 give 0x44332211.
        // Each byte can hit, miss or fault by itself, and as one byte never crosses a page the
        // recursion stops there. Past the top of the address space, address + i wraps to 0.
        for (u32 i = 0; i < sizeof(T); i++) {
            value |= static_cast<T>(static_cast<T>(read<u8>(address + i)) << (8 * i));
        }
        return value;
    }
    T value = 0;
    if (read_slow<T>(address, value)) {
        return value;
    }
    // The failed callback may have written part of the value, so start again from zero.
    value = 0;
    // When the handler declines, the guest load yields 0 and the block carries on.
    if (!raise(*parent, exception_type::access_violation_read, address)) {
        return 0;
    }
    // The handler may have mapped the page, so the retry starts at the TLB again. There is just
    // one retry, and a second failure is not raised.
    read_slow<T>(address, value);
    return value;
}

// A store that crosses a page end goes out byte by byte, lowest first, so the bytes already
// written stay written when a later one faults. A store that fails and is not repaired by the
// handler is dropped.
template <typename T> void dynarmic_core_callback::write(u32 address, T value) {
    if ((address & 0xFFF) + sizeof(T) > page_size) {
        for (u32 i = 0; i < sizeof(T); i++) {
            write<u8>(address + i, static_cast<u8>(value >> (8 * i)));
        }
        return;
    }
    if (write_slow<T>(address, value)) {
        return;
    }
    if (raise(*parent, exception_type::access_violation_write, address)) {
        write_slow<T>(address, value);
    }
}

// Called while a block is being translated, with a word-aligned address, so the four bytes cannot
// cross a page. A page that is readable but lacks the execute tag goes on to read_code. An empty
// result makes the library emit a NoExecuteFault, which reaches ExceptionRaised when that spot is
// executed.
std::optional<std::uint32_t> dynarmic_core_callback::MemoryReadCode(Dynarmic::A32::VAddr vaddr) {
    const auto &e = parent->tlb_.entries[dynarmic_tlb::index_of(vaddr)];
    u32 word = 0;
    if (e.execute_tag == dynarmic_tlb::tag_of(vaddr)) {
        std::memcpy(&word, reinterpret_cast<const u8 *>(e.host) + (vaddr & 0xFFF), sizeof(word));
        return word;
    }
    if (parent->read_code && parent->read_code(vaddr, &word)) {
        return word;
    }
    if (!raise(*parent, exception_type::access_violation_read, vaddr)) {
        return std::nullopt;
    }
    word = 0;
    // The handler had its chance to make the code readable; failing again is left to the
    // NoExecuteFault path instead of being raised a second time.
    if (parent->read_code && parent->read_code(vaddr, &word)) {
        return word;
    }
    return std::nullopt;
}

// The library comes to these functions when its page table has no entry for the page or when the
// access straddles a page end.
std::uint8_t dynarmic_core_callback::MemoryRead8(Dynarmic::A32::VAddr vaddr) { return read<u8>(vaddr); }
std::uint16_t dynarmic_core_callback::MemoryRead16(Dynarmic::A32::VAddr vaddr) { return read<u16>(vaddr); }
std::uint32_t dynarmic_core_callback::MemoryRead32(Dynarmic::A32::VAddr vaddr) { return read<u32>(vaddr); }
std::uint64_t dynarmic_core_callback::MemoryRead64(Dynarmic::A32::VAddr vaddr) { return read<u64>(vaddr); }
void dynarmic_core_callback::MemoryWrite8(Dynarmic::A32::VAddr vaddr, std::uint8_t value) { write<u8>(vaddr, value); }
void dynarmic_core_callback::MemoryWrite16(Dynarmic::A32::VAddr vaddr, std::uint16_t value) { write<u16>(vaddr, value); }
void dynarmic_core_callback::MemoryWrite32(Dynarmic::A32::VAddr vaddr, std::uint32_t value) { write<u32>(vaddr, value); }
void dynarmic_core_callback::MemoryWrite64(Dynarmic::A32::VAddr vaddr, std::uint64_t value) { write<u64>(vaddr, value); }

// Runs inside the library monitor's exclusive operation. It goes past the TLB, because the plain
// copy used there could not check the expected value and store in one step. False makes the
// guest's STREX report failure.
bool dynarmic_core_callback::MemoryWriteExclusive8(Dynarmic::A32::VAddr vaddr, std::uint8_t value, std::uint8_t expected) {
    return parent->exclusive_write_8bit && parent->exclusive_write_8bit(vaddr, value, expected) > 0;
}
bool dynarmic_core_callback::MemoryWriteExclusive16(Dynarmic::A32::VAddr vaddr, std::uint16_t value, std::uint16_t expected) {
    return parent->exclusive_write_16bit && parent->exclusive_write_16bit(vaddr, value, expected) > 0;
}
bool dynarmic_core_callback::MemoryWriteExclusive32(Dynarmic::A32::VAddr vaddr, std::uint32_t value, std::uint32_t expected) {
    return parent->exclusive_write_32bit && parent->exclusive_write_32bit(vaddr, value, expected) > 0;
}
bool dynarmic_core_callback::MemoryWriteExclusive64(Dynarmic::A32::VAddr vaddr, std::uint64_t value, std::uint64_t expected) {
    return parent->exclusive_write_64bit && parent->exclusive_write_64bit(vaddr, value, expected) > 0;
}

// Literal pools: a load from a fixed address in a page mapped read and execute
// without write is folded into a constant when its block is translated, as the
// code around it is. The whole access must lie in the page, which the TLB
// holds, so the read made for the fold can neither fault nor miss.
bool dynarmic_core_callback::IsReadOnlyMemory(Dynarmic::A32::VAddr vaddr) {
    // The width of the load is not passed in, so there must be room for the widest one, 8 bytes:
    // offset 0xFF8 is accepted, 0xFFC is not, even if the load is a single word.
    if ((vaddr & 0xFFF) > page_size - sizeof(u64)) {
        return false;
    }
    const auto &e = parent->tlb_.entries[dynarmic_tlb::index_of(vaddr)];
    const u64 tag = dynarmic_tlb::tag_of(vaddr);
    // Write access rules a page out, since translated code stores to such pages through the page
    // table and no callback would notice that a literal had changed.
    if (e.read_tag != tag || e.execute_tag != tag || e.write_tag != dynarmic_tlb::invalid_tag) {
        return false;
    }
    // The host page is recorded as well, so that set_tlb_page can tell whether a later mapping
    // still shows the same words.
    parent->folded_pages_[static_cast<u32>(tag)] = e.host;
    return true;
}

// The library includes these instructions in the ticks it reports, so their number is kept for
// AddTicks to take off.
void dynarmic_core_callback::InterpreterFallback(Dynarmic::A32::VAddr, std::size_t num_instructions) {
    parent->interpreter_fallback(num_instructions);
    fallback_ticks += num_instructions;
}

void dynarmic_core_callback::CallSVC(std::uint32_t swi) {
    u32 number = swi;
    // The CPSR tells which encoding was executed: a Thumb SVC carries an 8-bit number, an ARM one
    // 24 bits.
    if (parent->jit_->Cpsr() & cpsr_thumb) {
        number &= 0xFF;
        // The interpreters translate these two Thumb numbers to the ARM SVC 0x180000.
        if (number == 0xFE || number == 0x18) {
            number = 0x180000;
        }
    } else {
        number &= 0xFFFFFF;
    }
    if (parent->system_call_handler) {
        parent->system_call_handler(number);
    }
}

void dynarmic_core_callback::ExceptionRaised(Dynarmic::A32::VAddr pc, Dynarmic::A32::Exception exception) {
    const exception_type type = map_exception(exception);
    u32 data = pc;
    // Bit 0 marks the address as Thumb for the handler: 0x8002 is reported as 0x8003.
    if (type == exception_type::unpredictable && (parent->jit_->Cpsr() & cpsr_thumb)) {
        data |= 1;
    }
    // The handler's answer is not used, because here there is no access to try again.
    raise(*parent, type, data);
    if (exception == Dynarmic::A32::Exception::NoExecuteFault) {
        // The library steps past the word it could not fetch and counts it;
        // instead the slice ends at that word, uncounted, and the faulting
        // block goes so that the next slice asks for the code again.
        parent->jit_->Regs()[15] = pc;
        fallback_ticks++; // taken off the JIT's count like the fallback's
        parent->jit_->InvalidateCacheRange(pc, 4);
        parent->jit_->HaltExecution(halt_fetch_fault);
    }
}

// A report of 10 ticks with 1 instruction run by the fallback adds 9. The correction has to be
// reset here, or the next report would subtract it once more.
void dynarmic_core_callback::AddTicks(std::uint64_t ticks) {
    parent->executed_ += static_cast<u32>(ticks) - static_cast<u32>(fallback_ticks);
    fallback_ticks = 0;
}

// With a budget of 0x9000 and blocks that end exactly on the limits, the slices are 0x4000, 0x4000
// and 0x1000. A block runs to its end, so executed_ can pass budget_; the signed 64-bit difference
// then gives 0 instead of a huge unsigned count.
std::uint64_t dynarmic_core_callback::GetTicksRemaining() {
    const s64 left = static_cast<s64>(parent->budget_) - static_cast<s64>(parent->executed_);
    return left > 0 ? std::min<u64>(static_cast<u64>(left), run_slice) : 0;
}

// ---------------------------------------------------------------- JIT

std::unique_ptr<Dynarmic::A32::Jit> make_jit(dynarmic_core_callback &callbacks, dynarmic_page_table &page_table,
    std::shared_ptr<dynarmic_core_cp15> cp15, Dynarmic::ExclusiveMonitor &monitor) {
    // The config takes plain pointers to the callbacks, the page table and the monitor, so these
    // three must outlive the Jit.
    Dynarmic::A32::UserConfig config;
    config.callbacks = &callbacks;
    config.processor_id = 0;
    config.global_monitor = &monitor;
    config.arch_version = Dynarmic::A32::ArchVersion::v6T2;
    config.optimizations = Dynarmic::all_safe_optimizations;
    config.unsafe_optimizations = false;
    // A null entry sends the access to the memory callbacks. A non-null one is used for loads and
    // stores alike without asking the adapter, which is why only writable pages may be entered.
    config.page_table = &page_table;
    // Each entry points at the start of its host page, and the library adds just the offset inside
    // the page.
    config.absolute_offset_page_table = false;
    // Accesses that straddle a page end leave the table and get split per page.
    config.detect_misaligned_access_via_page_table = 8 | 16 | 32 | 64;
    config.only_detect_misalignment_via_page_table_on_page_boundary = true;
    // With fastmem off, a plain access has two ways to memory, the page table or a callback.
    config.fastmem_pointer = nullptr;
    config.coprocessors[15] = std::move(cp15);
    config.hook_isb = false;
    config.hook_hint_instructions = false;
    config.define_unpredictable_behaviour = true;
    config.wall_clock_cntpct = false;
    // A halt requested in a memory callback is not looked at right after that access, so the guest
    // may run some further instructions before it stops.
    config.check_halt_on_memory_access = false;
    // The slices need exact counts. The library keeps them as a subtraction in
    // memory at the end of every block, a chain from block to block: on code
    // made of short blocks (ARM conditionals split blocks) that chain, not
    // this adapter, is what a free-running JIT saves.
    config.enable_cycle_counting = true;
    config.always_little_endian = false;
    config.code_cache_size = 0x8000000;
    return std::make_unique<Dynarmic::A32::Jit>(config);
}

// ---------------------------------------------------------------- core

dynarmic_core::dynarmic_core(exclusive_monitor *monitor)
    : page_table_(std::make_unique<dynarmic_page_table>())
    , cp15_(std::make_shared<dynarmic_core_cp15>()) {
    // Translated code can reach no page directly until set_tlb_page enters one.
    page_table_->fill(nullptr);
    callbacks_ = std::make_unique<dynarmic_core_callback>(*this, cp15_);
    // A null monitor fails the cast too and ends in the exception below.
    auto *dyn_monitor = dynamic_cast<dynarmic_exclusive_monitor *>(monitor);
    if (!dyn_monitor) {
        // The JIT keeps a pointer to the library monitor for its whole life.
        throw std::invalid_argument("the Dynarmic core needs a Dynarmic exclusive monitor");
    }
    // Comes after the callbacks, the page table and the CP15 object, because the JIT is handed all
    // three.
    jit_ = make_jit(*callbacks_, *page_table_, cp15_, dyn_monitor->library_monitor());
    fallback_ = std::make_unique<dyncom_core>(monitor, 12);
}

// Carries the whole guest state from the JIT into the interpreter, runs the instructions there and
// carries the result back. As the PC and the CPSR are part of it, the JIT goes on at the right
// place even after a branch or a change between ARM and Thumb.
void dynarmic_core::interpreter_fallback(std::size_t count) {
    if (!fallback_wired_) {
        // The interpreter calls through to this core's callbacks as they are at
        // each call, so callbacks installed again later are followed too.
        dyncom_core &f = *fallback_;
        // The captured this stays valid as long as the interpreter exists, because the core owns
        // it and resets it first in its destructor.
        f.read_8bit = [this](u32 a, u8 *v) { return read_8bit(a, v); };
        f.write_8bit = [this](u32 a, u8 *v) { return write_8bit(a, v); };
        f.read_16bit = [this](u32 a, u16 *v) { return read_16bit(a, v); };
        f.write_16bit = [this](u32 a, u16 *v) { return write_16bit(a, v); };
        f.read_32bit = [this](u32 a, u32 *v) { return read_32bit(a, v); };
        f.write_32bit = [this](u32 a, u32 *v) { return write_32bit(a, v); };
        f.read_64bit = [this](u32 a, u64 *v) { return read_64bit(a, v); };
        f.write_64bit = [this](u32 a, u64 *v) { return write_64bit(a, v); };
        f.read_code = [this](u32 a, u32 *v) { return read_code(a, v); };
        f.exclusive_write_8bit = [this](u32 a, u8 v, u8 e) { return exclusive_write_8bit(a, v, e); };
        f.exclusive_write_16bit = [this](u32 a, u16 v, u16 e) { return exclusive_write_16bit(a, v, e); };
        f.exclusive_write_32bit = [this](u32 a, u32 v, u32 e) { return exclusive_write_32bit(a, v, e); };
        f.exclusive_write_64bit = [this](u32 a, u64 v, u64 e) { return exclusive_write_64bit(a, v, e); };
        f.exception_handler = [this](exception_type t, u32 d) { return exception_handler(t, d); };
        // SVCs are the JIT's own, but an empty callback must never be reached.
        f.system_call_handler = [this](u32 n) {
            if (system_call_handler) {
                system_call_handler(n);
            }
        };
        fallback_wired_ = true;
    }
    thread_context ctx;
    save_context(ctx);
    fallback_->load_context(ctx);
    fallback_->run(static_cast<u32>(count));
    fallback_->save_context(ctx);
    load_context(ctx);
}

// The interpreter goes first, as its callbacks lead into this core. The JIT holds plain pointers
// to the callbacks and the page table, so it has to go before both; the page table is released
// with the remaining members.
dynarmic_core::~dynarmic_core() {
    fallback_.reset();
    jit_.reset();
    callbacks_.reset();
}

void dynarmic_core::run(u32 instruction_count) {
    executed_ = 0;
    budget_ = instruction_count;
    callbacks_->fallback_ticks = 0;
    if (instruction_count == 0) {
        // The library always enters one block, whatever the budget.
        return;
    }
    // A stop requested before this call is forgotten; left set, it would end the first slice at
    // once.
    jit_->ClearHalt(Dynarmic::HaltReason::UserDefined1);
    jit_->ClearHalt(halt_fetch_fault);
    // Linked blocks only look at the tick count, not at the halt flag: the
    // budget is handed out in slices so that a stop is seen soon.
    u32 idle_entries = 0;
    // Each pass is one slice: GetTicksRemaining sets its length and AddTicks moves executed_
    // forward, both called by the library during Run().
    while (executed_ < budget_) {
        const u32 before = executed_;
        const Dynarmic::HaltReason reason = jit_->Run();
        // Other reasons, such as a cache invalidation, end just this entry, and the loop goes back
        // in with the budget that is left.
        if (Dynarmic::Has(reason, Dynarmic::HaltReason::UserDefined1) || Dynarmic::Has(reason, halt_fetch_fault)) {
            break;
        }
        // Progress resets the counter. Two entries in a row without any end the run with budget
        // left over, so a caller may get control back before the requested count is reached.
        idle_entries = executed_ == before ? idle_entries + 1 : 0;
        if (idle_entries == idle_entry_limit) {
            break;
        }
    }
}

// Sets a flag that comes back in the reason returned by Jit::Run(). It only has effect during a
// run, since run() and step() clear it when they start with work to do.
void dynarmic_core::stop() { jit_->HaltExecution(Dynarmic::HaltReason::UserDefined1); }

// The library's tick callbacks use the same counters as in run(), so they are set up for a single
// instruction. The halt reason is not looked at, as there is no loop to leave.
void dynarmic_core::step() {
    executed_ = 0;
    budget_ = 1;
    callbacks_->fallback_ticks = 0;
    jit_->ClearHalt(Dynarmic::HaltReason::UserDefined1);
    jit_->ClearHalt(halt_fetch_fault);
    jit_->Step();
}

// The mask keeps the index in range by wrapping it, so 16 reads r0. The VFP accessors wrap at 64
// words in the same way.
u32 dynarmic_core::get_reg(std::size_t index) { return jit_->Regs()[index & 15]; }
u32 dynarmic_core::get_sp() { return jit_->Regs()[13]; }
u32 dynarmic_core::get_pc() { return jit_->Regs()[15]; }
u32 dynarmic_core::get_lr() { return jit_->Regs()[14]; }
u32 dynarmic_core::get_vfp(std::size_t index) { return jit_->ExtRegs()[index & 63]; }
u32 dynarmic_core::get_cpsr() { return jit_->Cpsr(); }
u32 dynarmic_core::get_fpscr() { return jit_->Fpscr(); }
void dynarmic_core::set_reg(std::size_t index, u32 value) { jit_->Regs()[index & 15] = value; }
void dynarmic_core::set_cpsr(u32 value) { jit_->SetCpsr(value); }
void dynarmic_core::set_fpscr(u32 value) { jit_->SetFpscr(value); }
// The value is stored as given. Bit 0 does not select Thumb; that takes the T bit through
// set_cpsr.
void dynarmic_core::set_pc(u32 value) { jit_->Regs()[15] = value; }
void dynarmic_core::set_lr(u32 value) { jit_->Regs()[14] = value; }
void dynarmic_core::set_sp(u32 value) { jit_->Regs()[13] = value; }
void dynarmic_core::set_vfp(std::size_t index, u32 value) { jit_->ExtRegs()[index & 63] = value; }
bool dynarmic_core::is_thumb_mode() { return (get_cpsr() & cpsr_thumb) != 0; }

void dynarmic_core::save_context(thread_context &ctx) {
    ctx.cpsr = get_cpsr();
    ctx.fpscr = get_fpscr();
    for (std::size_t i = 0; i < 16; i++) {
        ctx.cpu_registers[i] = get_reg(i);
    }
    for (std::size_t i = 0; i < 64; i++) {
        ctx.fpu_registers[i] = get_vfp(i);
    }
    // Of the CP15 words just this one travels with the context; user_ro_thread_id stays as it was
    // set on the core.
    ctx.user_rw_thread_id = cp15_->user_rw_thread_id;
}

// Each field overwrites the JIT's state without a check, so the context must be completely filled
// in, as save_context leaves it.
void dynarmic_core::load_context(const thread_context &ctx) {
    for (std::size_t i = 0; i < 16; i++) {
        jit_->Regs()[i] = ctx.cpu_registers[i];
    }
    for (std::size_t i = 0; i < 64; i++) {
        jit_->ExtRegs()[i] = ctx.fpu_registers[i];
    }
    set_cpsr(ctx.cpsr);
    set_fpscr(ctx.fpscr);
    cp15_->user_rw_thread_id = ctx.user_rw_thread_id;
}

// The page table slot to clear belongs to the page that the entry holds now, not to the one about
// to replace it. It is found from write_tag, so it must be cleared before the tags are. A slot
// left behind would let translated code keep using the old host page.
void dynarmic_core::invalidate_entry(dynarmic_tlb::entry &e) {
    if (e.write_tag != dynarmic_tlb::invalid_tag) {
        (*page_table_)[e.write_tag >> 12] = nullptr;
    }
    e.read_tag = e.write_tag = e.execute_tag = dynarmic_tlb::invalid_tag;
    e.host = 0;
}

// Pages that no constant was taken from cost one lookup and no translated code.
void dynarmic_core::forget_folded_page(u32 page) {
    if (folded_pages_.erase(page) == 0) {
        return;
    }
    // A literal lies within 4 KiB of the load that reads it.
    const u32 start = page >= page_size ? page - page_size : 0;
    // Page 0x5000 gives the range from 0x4000 to 0x7000. For page 0xFFFFF000 the end is cut to
    // 0x100000000, which is why it is kept in 64 bits; at page 0 the start stays at 0.
    const u64 end = std::min<u64>(static_cast<u64>(page) + 2 * page_size, 0x100000000ull);
    jit_->InvalidateCacheRange(start, static_cast<std::size_t>(end - start));
}

void dynarmic_core::set_tlb_page(u32 address, u8 *host, prot protection) {
    auto &e = tlb_.entries[dynarmic_tlb::index_of(address)];
    // Different pages share a slot, so the previous one is evicted together with its page table
    // mirror before the slot is filled again.
    invalidate_entry(e);
    const u64 tag = dynarmic_tlb::tag_of(address);
    // Other flag bits are removed, as the comparisons below are for exact combinations.
    const prot p = protection & prot::read_write_exec;
    // The host pointer belongs to the address itself, not to the start of its page. For address
    // 0x5010 the code takes 0x10 off, so that adding a page offset later gives the right byte.
    e.host = reinterpret_cast<u64>(host - (address & 0xFFF));
    if (!folded_pages_.empty()) {
        // Constants folded from the page hold only while it maps the same
        // host page and stays without write access.
        const auto folded = folded_pages_.find(static_cast<u32>(tag));
        if (folded != folded_pages_.end() && (folded->second != e.host || p != prot::read_exec)) {
            forget_folded_page(static_cast<u32>(tag));
        }
    }
    e.read_tag = tag;
    // Writable pages are also entered in the library's table, so later accesses to them need no
    // callback.
    if (p == prot::read_write || p == prot::read_write_exec) {
        e.write_tag = tag;
        (*page_table_)[address >> 12] = reinterpret_cast<u8 *>(e.host);
    }
    // With read_exec the entry ends up with read and execute tags and no write tag, which is the
    // state IsReadOnlyMemory asks for.
    if (p == prot::read_exec || p == prot::read_write_exec) {
        e.execute_tag = tag;
    }
}

void dynarmic_core::dirty_tlb_page(u32 address) {
    auto &e = tlb_.entries[dynarmic_tlb::index_of(address)];
    const u64 tag = dynarmic_tlb::tag_of(address);
    // This does not depend on the TLB entry: the page may have lost its slot to another while
    // translated blocks still hold its constants.
    if (!folded_pages_.empty()) {
        forget_folded_page(static_cast<u32>(tag));
    }
    // The slot may belong to a different page with the same index, and that one must stay.
    if (e.read_tag == tag || e.write_tag == tag || e.execute_tag == tag) {
        invalidate_entry(e);
    }
}

// This empties the library's page table too, because each page in it belongs to an entry here. The
// folded pages stay on record, and set_tlb_page checks them when they are mapped again.
void dynarmic_core::flush_tlb() {
    for (auto &e : tlb_.entries) {
        invalidate_entry(e);
    }
}

// Folded constants live only in translated blocks, so their records go along with the blocks.
void dynarmic_core::clear_instruction_cache() {
    jit_->ClearCache();
    folded_pages_.clear();
}

// When this is called from a callback during a run, the library carries out the invalidation once
// it has left the running code, and run() then enters again.
void dynarmic_core::imb_range(u32 address, std::size_t size) {
    jit_->InvalidateCacheRange(address, size);
    // The range may hold literals that code outside it folded.
    if (!folded_pages_.empty() && size) {
        // Address 0x5FF0 with size 0x20 ends at 0x6010 and touches pages 0x5000 and 0x6000. Both
        // loop values have 64 bits, so a range that reaches the top of the address space ends the
        // loop instead of wrapping round.
        const u64 end = std::min<u64>(static_cast<u64>(address) + size, 0x100000000ull);
        for (u64 page = address & ~0xFFFull; page < end; page += page_size) {
            forget_folded_page(static_cast<u32>(page));
        }
    }
}

} // namespace tavrin::arm
