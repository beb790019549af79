/*
 * Runs a guest ELF either on the emulated core or as a child process under qemu-arm, giving output
 * and exit status from both for comparison. start_guest() has to come before run_guest(), which
 * continues from the state the core holds. The Capstone check works apart from these, on raw
 * bytes.
 */
#include "harness/guest.h"

#include <capstone/capstone.h>

#include <cstdio>
#include <sys/wait.h>

namespace tavrin::arm::test {

std::string guest_program_path(const std::string &name) { return std::string(TAVRIN_CPU_GUEST_DIR) + "/" + name; }

std::optional<elf_image> start_guest(core &c, flat_memory &memory, const std::string &path) {
    auto image = load_elf(path, memory);
    if (!image) {
        return std::nullopt;
    }
    core::thread_context ctx;
    // Bit 0 of the entry selects Thumb: entry 0x10001 gives CPSR 0x30, user mode with the T bit,
    // and PC 0x10000.
    ctx.cpsr = 0x10 | ((image->entry & 1) ? 0x20 : 0);
    ctx.cpu_registers[15] = image->entry & ~1u;
    ctx.cpu_registers[13] = memory.base() + memory.size();
    c.load_context(ctx);
    return image;
}

guest_result run_guest(core &c, flat_memory &memory, u32 slice, u64 limit) {
    guest_result result;
    // The limit is checked between slices, so the total can pass it.
    while (!memory.exit_code && result.instructions < limit) {
        const std::size_t faults = memory.exceptions.size();
        c.run(slice);
        result.instructions += c.get_num_instruction_executed();
        // A new exception without a single executed instruction means no progress, so even a
        // breakpoint ends the run here.
        if (memory.exceptions.size() != faults && c.get_num_instruction_executed() == 0) {
            break;
        }
        if (!memory.exceptions.empty() && memory.exceptions.back().first != exception_type::breakpoint) {
            break;
        }
    }
    result.output = memory.output;
    result.exit_code = memory.exit_code;
    return result;
}

bool qemu_available() {
    const std::string qemu = TAVRIN_QEMU_ARM;
    return !qemu.empty() && qemu.find("NOTFOUND") == std::string::npos;
}

qemu_result run_qemu(const std::string &path) {
    qemu_result result;
    const std::string qemu = TAVRIN_QEMU_ARM;
    if (!qemu_available()) {
        return result;
    }
    const std::string command = "'" + qemu + "' -cpu arm1176 '" + path + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    // Without a normal exit ran stays false and exit_code -1, though the output read is kept.
    if (status != -1 && WIFEXITED(status)) {
        result.ran = true;
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

bool decodes_with_capstone(const std::vector<u8> &bytes, bool thumb, u32 count) {
    csh handle;
    if (cs_open(CS_ARCH_ARM, thumb ? CS_MODE_THUMB : CS_MODE_ARM, &handle) != CS_ERR_OK) {
        return false;
    }
    cs_insn *insn = nullptr;
    const std::size_t got = cs_disasm(handle, bytes.data(), bytes.size(), 0x10000, 0, &insn);
    std::size_t total = 0;
    for (std::size_t i = 0; i < got; i++) {
        total += insn[i].size;
    }
    if (insn) {
        cs_free(insn, got);
    }
    cs_close(&handle);
    // cs_disasm stops at the first bytes it cannot decode, so the count alone would miss a bad
    // tail; the sizes must cover the whole input.
    return got == count && total == bytes.size();
}

} // namespace tavrin::arm::test
