/*
 * Backs a guest address range with one host buffer, checks page protection and injected faults on
 * guest accesses, and connects this to a core and an exclusive monitor through their callbacks. A
 * callback goes through read(), write() or compare_and_swap(), which ask check() before they touch
 * a byte; with fill_tlb set, a core's successful plain access or code fetch also enters the page
 * into its TLB. SVCs and exceptions are recorded first and then answered by the hooks or the
 * defaults. The rest makes random register contexts, lists differences between contexts or
 * memories, and loads ELF files through host(), past the protection checks.
 */
#include "harness/flat_memory.h"

#include <fmt/format.h>

#include <cstring>
#include <fstream>

namespace tavrin::arm::test {

// The base is rounded down and the size up to whole pages: base 0x10234 and size 0x1801 give
// 0x10000 and 0x2000, two pages. Pages start without execute permission, so code fetches fail
// until protect() grants it. prot_ is sized from bytes_ and must stay declared after it.
flat_memory::flat_memory(u32 base, u32 size)
    : base_(base & ~(page_size - 1))
    , bytes_((size + page_size - 1) & ~(page_size - 1), 0)
    , prot_(bytes_.size() / page_size, prot_read_write) {}

u8 *flat_memory::host(u32 address, u32 length) {
    return const_cast<u8 *>(static_cast<const flat_memory *>(this)->host(address, length));
}

// Checks the range alone, not protection or faults.
const u8 *flat_memory::host(u32 address, u32 length) const {
    const u64 off = static_cast<u64>(address) - base_;
    // Both tests are needed. For an address 2 below the base, off wraps to 2^64 - 2, and adding a
    // length of 4 gives 2, which would pass the size test.
    if (address < base_ || off + length > bytes_.size()) {
        return nullptr;
    }
    return bytes_.data() + off;
}

void flat_memory::protect(u32 address, u32 size, u8 protection) {
    // The counter has 64 bits so that a range ending at the top of the address space does not wrap
    // and loop for ever. Pages touched in part are set whole: 0x10FF0 with size 0x20 changes the
    // pages at 0x10000 and 0x11000.
    for (u64 a = address & ~(page_size - 1); a < static_cast<u64>(address) + size; a += page_size) {
        if (a >= base_ && a - base_ < bytes_.size()) {
            prot_[(a - base_) / page_size] = protection;
        }
    }
}

u8 flat_memory::protection(u32 address) const {
    // An address outside the memory counts as a page without permissions, and this test also keeps
    // the index below in range.
    if (!host(address)) {
        return prot_none;
    }
    return prot_[(address - base_) / page_size];
}

void flat_memory::inject_fault(u32 address) { faults_.insert(address & ~(page_size - 1)); }

bool flat_memory::faulting(u32 address) const { return faults_.count(address & ~(page_size - 1)) != 0; }

// Looks at the whole range before the caller copies anything, so a refused access leaves memory
// and the output buffer unchanged. A length of 0 is refused.
bool flat_memory::check(u32 address, u32 length, u8 need) const {
    if (length == 0 || !host(address, length)) {
        return false;
    }
    // A word at 0x10FFE visits the pages at 0x10000 and 0x11000, and both must pass.
    for (u64 a = address & ~(page_size - 1); a < static_cast<u64>(address) + length; a += page_size) {
        const u32 page = static_cast<u32>(a);
        if ((protection(page) & need) != need || faulting(page)) {
            return false;
        }
    }
    return true;
}

bool flat_memory::read(u32 address, void *out, u32 length, u8 need) {
    if (!check(address, length, need)) {
        return false;
    }
    std::memcpy(out, host(address, length), length);
    return true;
}

bool flat_memory::write(u32 address, const void *value, u32 length) {
    if (!check(address, length, prot_write)) {
        return false;
    }
    std::memcpy(host(address, length), value, length);
    return true;
}

// Answers -1 when the access is refused, 0 when the bytes differ from expected and 1 when the
// value was stored. The access check comes first, so a refused page gives -1 whatever it holds.
int flat_memory::compare_and_swap(u32 address, const void *value, const void *expected, u32 length) {
    if (!check(address, length, prot_write)) {
        return -1;
    }
    u8 *at = host(address, length);
    // One thread runs guest code here, so a plain compare then store is atomic enough.
    if (std::memcmp(at, expected, length) != 0) {
        return 0;
    }
    std::memcpy(at, value, length);
    return 1;
}

void flat_memory::after_slow_access(core &c, u32 address) {
    if (fill_tlb) {
        // Hands over the host address of the access itself, not of the page start, and the page's
        // full protection. protect() and inject_fault() do not touch a core's TLB, so call them
        // before the page is entered.
        c.set_tlb_page(address, host(address), static_cast<prot>(protection(address)));
    }
}

namespace {
template <typename T> auto reader(flat_memory &m, core &c) {
    return [&m, &c](u32 address, T *out) {
        // Counted before the check, so refused reads are in the total too.
        m.calls.reads++;
        if (!m.read(address, out, sizeof(T))) {
            return false;
        }
        // An access over a page end is not entered, since its two pages can differ in protection:
        // offset 0xFFE plus 4 bytes is 0x1002, past 0x1000. Eight bytes at 0xFF8 end exactly at
        // 0x1000 and qualify.
        if (m.fill_tlb && (address & (page_size - 1)) + sizeof(T) <= page_size) {
            c.set_tlb_page(address, m.host(address), static_cast<prot>(m.protection(address)));
        }
        return true;
    };
}
template <typename T> auto writer(flat_memory &m, core &c) {
    return [&m, &c](u32 address, T *value) {
        m.calls.writes++;
        if (!m.write(address, value, sizeof(T))) {
            return false;
        }
        if (m.fill_tlb && (address & (page_size - 1)) + sizeof(T) <= page_size) {
            c.set_tlb_page(address, m.host(address), static_cast<prot>(m.protection(address)));
        }
        return true;
    };
}
// Passes on the three-way answer of compare_and_swap(), and unlike the plain writer enters nothing
// into the TLB.
template <typename T> auto exclusive_writer(flat_memory &m) {
    return [&m](u32 address, T value, T expected) {
        m.calls.exclusive_writes++;
        return m.compare_and_swap(address, &value, &expected, sizeof(T));
    };
}
// The core argument is ignored because the cores share this one memory. Accesses through the
// monitor do not show up in calls.
template <typename T> auto monitor_reader(flat_memory &m) {
    return [&m](core *, u32 address, T *out) { return m.read(address, out, sizeof(T)); };
}
template <typename T> auto monitor_writer(flat_memory &m) {
    return [&m](core *, u32 address, T value, T expected) {
        return m.compare_and_swap(address, &value, &expected, sizeof(T));
    };
}
} // namespace

// The callbacks keep references to this memory and to the core, so neither may move or go away
// while the core can still run.
void flat_memory::attach(core &c) {
    c.read_8bit = reader<u8>(*this, c);
    c.write_8bit = writer<u8>(*this, c);
    c.read_16bit = reader<u16>(*this, c);
    c.write_16bit = writer<u16>(*this, c);
    c.read_32bit = reader<u32>(*this, c);
    c.write_32bit = writer<u32>(*this, c);
    c.read_64bit = reader<u64>(*this, c);
    c.write_64bit = writer<u64>(*this, c);
    c.read_code = [this, &c](u32 address, u32 *out) {
        calls.code_reads++;
        // Needs execute permission, not read, and takes a full word even when the guest is in
        // Thumb state.
        if (!read(address, out, sizeof(u32), prot_exec)) {
            return false;
        }
        after_slow_access(c, address);
        return true;
    };
    c.exclusive_write_8bit = exclusive_writer<u8>(*this);
    c.exclusive_write_16bit = exclusive_writer<u16>(*this);
    c.exclusive_write_32bit = exclusive_writer<u32>(*this);
    c.exclusive_write_64bit = exclusive_writer<u64>(*this);
    c.system_call_handler = [this, &c](u32 number) {
        svcs.push_back(number);
        // Just SVC #0 is served as a system call; other numbers are recorded and passed to the
        // hook. The hook runs last, so it sees r0 as the call left it.
        if (eabi && number == 0) {
            const u32 call = c.get_reg(7);
            if (call == 4) {
                const u32 buffer = c.get_reg(1);
                const u32 length = c.get_reg(2);
                std::string text(length, '\0');
                // The file descriptor in r0 is not looked at, so text for different descriptors
                // ends up in the one output string.
                if (length <= size() && read(buffer, text.data(), length)) {
                    output += text;
                    c.set_reg(0, length);
                } else {
                    c.set_reg(0, static_cast<u32>(-14));
                }
            } else if (call == 1) {
                // Keeps the full 32 bits of r0, not just the low byte a process exit status would
                // have.
                exit_code = c.get_reg(0);
                c.stop();
            }
        }
        if (on_svc) {
            on_svc(c, number);
        }
    };
    c.exception_handler = [this, &c](exception_type type, u32 data) {
        exceptions.emplace_back(type, data);
        if (on_exception) {
            // An empty answer from the hook means it leaves the decision to the defaults below.
            if (auto answer = on_exception(c, type, data)) {
                return *answer;
            }
        }
        // An injected fault works once: it is removed here, so the repeated access succeeds. Data
        // access faults are the ones repaired; another exception type on such a page goes on to
        // the stop below.
        if ((type == exception_type::access_violation_read || type == exception_type::access_violation_write) &&
            faulting(data)) {
            faults_.erase(data & ~(page_size - 1));
            return true;
        }
        if (type == exception_type::breakpoint) {
            return true;
        }
        c.stop();
        return false;
    };
}

void flat_memory::attach(exclusive_monitor &m) {
    m.read_8bit = monitor_reader<u8>(*this);
    m.exclusive_write_8bit = monitor_writer<u8>(*this);
    m.read_16bit = monitor_reader<u16>(*this);
    m.exclusive_write_16bit = monitor_writer<u16>(*this);
    m.read_32bit = monitor_reader<u32>(*this);
    m.exclusive_write_32bit = monitor_writer<u32>(*this);
    m.read_64bit = monitor_reader<u64>(*this);
    m.exclusive_write_64bit = monitor_writer<u64>(*this);
}

// Draws the same number of words for ARM and Thumb, so one seed gives the same registers in both
// states. The program counter and stack pointer are random too; set them before running code.
core::thread_context random_context(std::mt19937_64 &rng, bool thumb) {
    core::thread_context ctx;
    for (auto &r : ctx.cpu_registers) {
        r = static_cast<u32>(rng());
    }
    for (auto &v : ctx.fpu_registers) {
        v = static_cast<u32>(rng());
    }
    // The mask keeps N Z C V Q and GE; 0x10 is user mode and 0x20 the Thumb bit. A draw of all
    // ones with thumb set gives 0xF80F0030.
    ctx.cpsr = (static_cast<u32>(rng()) & 0xF80F0000) | 0x10 | (thumb ? 0x20 : 0);
    // Every FPSCR bit but the reserved bit 19 and the trap enables, which the
    // JIT does not keep (it raises no floating-point traps).
    ctx.fpscr = static_cast<u32>(rng()) & 0xFFF7009F;
    ctx.user_rw_thread_id = static_cast<u32>(rng());
    return ctx;
}

std::vector<std::string> compare_contexts(const core::thread_context &expected, const core::thread_context &actual,
    u32 cpsr_mask, bool with_vfp) {
    std::vector<std::string> out;
    for (int i = 0; i < 16; i++) {
        if (expected.cpu_registers[i] != actual.cpu_registers[i]) {
            out.push_back(fmt::format("r{}: expected 0x{:08x}, got 0x{:08x}", i, expected.cpu_registers[i],
                actual.cpu_registers[i]));
        }
    }
    if ((expected.cpsr & cpsr_mask) != (actual.cpsr & cpsr_mask)) {
        // Prints both values whole, so digits that differ outside the mask are not what caused the
        // line.
        out.push_back(fmt::format("cpsr: expected 0x{:08x}, got 0x{:08x} (compared bits 0x{:08x})", expected.cpsr,
            actual.cpsr, cpsr_mask));
    }
    if (with_vfp) {
        for (int i = 0; i < 64; i++) {
            // Compares bit patterns, not numbers: equal NaN patterns match, while +0 and -0
            // differ.
            if (expected.fpu_registers[i] != actual.fpu_registers[i]) {
                out.push_back(fmt::format("s{}: expected 0x{:08x}, got 0x{:08x}", i, expected.fpu_registers[i],
                    actual.fpu_registers[i]));
            }
        }
        if (expected.fpscr != actual.fpscr) {
            out.push_back(fmt::format("fpscr: expected 0x{:08x}, got 0x{:08x}", expected.fpscr, actual.fpscr));
        }
        if (expected.user_rw_thread_id != actual.user_rw_thread_id) {
            out.push_back(fmt::format("thread id: expected 0x{:08x}, got 0x{:08x}", expected.user_rw_thread_id,
                actual.user_rw_thread_id));
        }
    }
    return out;
}

std::vector<std::string> compare_memory(const flat_memory &expected, const flat_memory &actual, u32 address, u32 size) {
    std::vector<std::string> out;
    const u8 *e = expected.host(address, size);
    const u8 *a = actual.host(address, size);
    if (!e || !a) {
        out.push_back(fmt::format("range 0x{:x}+0x{:x} is not in both memories", address, size));
        return out;
    }
    // Stops after 16 lines, so a full list may mean there are more differences.
    for (u32 i = 0; i < size && out.size() < 16; i++) {
        if (e[i] != a[i]) {
            out.push_back(fmt::format("byte 0x{:08x}: expected 0x{:02x}, got 0x{:02x}", address + i, e[i], a[i]));
        }
    }
    return out;
}

std::optional<elf_image> load_elf(const std::string &path, flat_memory &memory) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<u8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reads a field of n bytes, or nothing when it runs past the file end. The copy fills the low
    // bytes of v first, which fits a little-endian host.
    auto get = [&](u64 off, u32 n) -> std::optional<u32> {
        if (off + n > file.size()) {
            return std::nullopt;
        }
        u32 v = 0;
        std::memcpy(&v, file.data() + off, n);
        return v;
    };
    // 52 bytes is the size of an ELF32 header, so the header fields read below are present and can
    // be dereferenced. The two ones select 32-bit and little-endian.
    if (file.size() < 52 || std::memcmp(file.data(), "\x7f" "ELF", 4) != 0 || file[4] != 1 || file[5] != 1) {
        return std::nullopt;
    }
    if (get(18, 2).value_or(0) != 40) { // EM_ARM
        return std::nullopt;
    }
    elf_image image;
    image.entry = *get(24, 4);
    const u32 phoff = *get(28, 4);
    const u32 phentsize = *get(42, 2);
    const u32 phnum = *get(44, 2);
    if (phentsize < 32) {
        return std::nullopt;
    }
    image.low = 0xFFFFFFFF;
    for (u32 i = 0; i < phnum; i++) {
        const u64 ph = static_cast<u64>(phoff) + static_cast<u64>(i) * phentsize;
        auto type = get(ph, 4);
        // The last field of the entry, at offset 28, is tested here, so the fields before it exist
        // as well.
        if (!type || !get(ph + 28, 4)) {
            return std::nullopt;
        }
        if (*type != 1) { // PT_LOAD
            continue;
        }
        const u32 offset = *get(ph + 4, 4);
        const u32 vaddr = *get(ph + 8, 4);
        const u32 filesz = *get(ph + 16, 4);
        const u32 memsz = *get(ph + 20, 4);
        const u32 flags = *get(ph + 24, 4);
        if (filesz > memsz || static_cast<u64>(offset) + filesz > file.size()) {
            return std::nullopt;
        }
        // A segment outside the memory fails the load, but segments placed earlier stay in memory.
        // An empty segment copies nothing and is still recorded.
        u8 *dst = memory.host(vaddr, memsz);
        if (memsz && !dst) {
            return std::nullopt;
        }
        if (memsz) {
            std::memcpy(dst, file.data() + offset, filesz);
            // The part beyond the file bytes is cleared, as .bss expects: with filesz 0x10 and
            // memsz 0x2010, 0x2000 bytes become zero.
            std::memset(dst + filesz, 0, memsz - filesz);
        }
        u8 p = 0;
        if (flags & 4) p |= prot_read;
        if (flags & 2) p |= prot_write;
        // Execute brings read with it, so constants in a code segment can be loaded as data.
        if (flags & 1) p |= prot_exec | prot_read;
        // Protection is replaced, not merged, so where two segments share a page the later one
        // decides.
        memory.protect(vaddr, memsz, p);
        image.segments.emplace_back(vaddr, memsz);
        image.low = std::min(image.low, vaddr);
        image.high = std::max(image.high, vaddr + memsz);
    }
    if (image.segments.empty()) {
        return std::nullopt;
    }
    return image;
}

} // namespace tavrin::arm::test
