// Attaching an image whose import fix-ups and relocations come from the
// input: the attach either fails or writes only inside the code and data it
// placed, and every placed byte past them stays as the chunk was cleared.
#include "support/mock_core.h"

#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>

#include <mem/memory_system.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace tavrin;

namespace {

// Turns each fuzz input into a small image, attaches it to a new process and aborts if the result
// breaks a rule, which the fuzzer reports as a crash. A reader cuts the input into sizes, counts,
// relocations and fix-ups, and a fixed second image serves as the import target. Relocations go in
// when the image is created and fix-ups through its dependency, so both must be in place before
// the attach. One static world with a real memory system serves all inputs, and its kernel is
// reset after each.
struct reader {
    const u8 *p;
    std::size_t left;

    template <typename T>
    T take() {
        // Input that runs out is not an error: missing bytes read as zero. With one byte 0x34
        // left, a u16 comes out as 0x0034 on a little-endian host, and later takes give 0.
        T v{};
        const std::size_t n = left < sizeof(T) ? left : sizeof(T);
        std::memcpy(&v, p, n);
        p += n;
        left -= n;
        return v;
    }
};

struct world {
    config::state settings;
    ntimer timing{484000000};
    kernel::test::mock_core core;
    mem::settings conf;
    std::unique_ptr<mem::memory_system_impl> mem;
    std::unique_ptr<kernel_system> kern;

    world() {
        mem = std::make_unique<mem::memory_system_impl>(nullptr, &conf, mem::mem_model_type_multiple, false);
        mem->get_mmu(&core);
        kern = std::make_unique<kernel_system>(&timing, &core, &settings);
        kern->install_memory(mem.get());
        kern->set_epoc_version(12);
    }
    ~world() {
        // Stops the timer before destroying the kernel that was given its address.
        timing.stop();
        kern.reset();
    }
};

kernel::codeseg *make(kernel_system *kern, const char *name, std::vector<u8> &code, std::vector<u8> &data, u32 bss,
                      std::vector<u32> exports, std::vector<u64> relocs) {
    kernel::codeseg_create_info info;
    info.code_base = 0x8000;
    info.data_base = 0x400000;
    info.code_size = static_cast<u32>(code.size());
    info.data_size = static_cast<u32>(data.size());
    info.bss_size = bss;
    info.export_table = std::move(exports);
    info.relocation_list = std::move(relocs);
    // Raw pointers into the caller's vectors, which therefore have to stay alive; the fuzz entry
    // keeps them as locals until it returns.
    info.code_data = code.data();
    info.initial_data = data.data();
    auto *seg = kern->create<kernel::codeseg>(name, info);
    seg->set_loading(false);
    return seg;
}

// Checks the half-open range from `from` up to `to`, so equal bounds pass without reading a byte.
bool clear_after(const u8 *host, u32 from, u32 to) {
    for (u32 i = from; i < to; ++i) {
        if (host[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size) {
    static world w;
    reader in{input, size};
    // Gives 4 to 0x2003 bytes, so the code is never empty and can spill into a third page. The
    // order of the takes is the input format: six bytes of sizes and counts, then eight per
    // relocation, then eight per fix-up.
    const u32 code_size = 4 + in.take<u16>() % 0x2000;
    const u32 data_size = in.take<u8>();
    const u32 bss = in.take<u8>();
    const u32 fixups = in.take<u8>() % 32;
    const u32 relocs = in.take<u8>() % 32;

    std::vector<u8> dep_code(0x100, 0);
    std::vector<u8> no_data;
    // The zero entry sits between two addresses inside the 0x100 bytes of code at 0x8000, so
    // fix-ups can meet both kinds of export.
    auto *dep = make(w.kern.get(), "dep.dll", dep_code, no_data, 0, {0x8010, 0, 0x8020}, {});

    std::vector<u64> reloc_list;
    for (u32 i = 0; i < relocs; ++i) {
        reloc_list.push_back(in.take<u64>());
    }
    std::vector<u8> code(code_size, 0);
    std::vector<u8> data(data_size, 0);
    auto *seg = make(w.kern.get(), "fuzz.dll", code, data, bss, {}, std::move(reloc_list));
    kernel::codeseg_dependency_info di;
    di.dep = dep;
    for (u32 i = 0; i < fixups; ++i) {
        di.fixups.push_back(in.take<u64>());
    }
    seg->add_dependency(di);

    auto *pr = w.kern->create<kernel::process>(w.mem.get(), "p", u"", u"");
    if (seg->attach(pr, false)) {
        seg->unmark();
        u8 *code_host = nullptr;
        seg->get_code_run_addr(pr, &code_host);
        auto *rec = seg->get_attach_record(pr);
        if (!code_host || !rec || !rec->code_chunk) {
            std::abort();
        }
        // Rounds up to whole 4 KiB pages: a code size of 0x1004 gives 0x2000, and the bytes from
        // 0x1004 to 0x1FFF must be zero. A size of exactly 0x1000 leaves no tail to check.
        const u32 code_span = (code_size + 0xFFF) & ~0xFFFu;
        if (!clear_after(code_host, code_size, code_span)) {
            std::abort();
        }
        if (rec->data_chunk) {
            const auto *data_host = static_cast<const u8 *>(rec->data_chunk->host_base());
            // The bss counts as used, so writes there are accepted; at most 255 + 255 = 510 bytes,
            // which keeps the tail within one page.
            const u32 used = data_size + bss;
            if (!clear_after(data_host, used, (used + 0xFFF) & ~0xFFFu)) {
                std::abort();
            }
        }
    } else if (seg->get_attach_record(pr) || !pr->attached_code.empty()) {
        // A failed attach must leave no trace, neither a record in the segment nor an entry in the
        // process.
        std::abort();
    }
    // This is the kernel's own reset, not the unique_ptr's: the kernel object stays for the next
    // input.
    w.kern->reset();
    return 0;
}
