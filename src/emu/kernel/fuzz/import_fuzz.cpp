// E32 images through the reader and the kernel's import: either the file
// bytes of a valid image are patched, or the parsed record is, so that the
// import's own checks meet what the reader would have refused. A segment
// that loads is attached to a process, which writes its fixups and
// relocations.
#include "support/mock_core.h"

#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>

#include <common/buffer.h>
#include <common/log.h>
#include <guestkit/e32.h>
#include <loader/e32img.h>
#include <mem/memory_system.h>
#include <vfs/vfs.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace tavrin;

namespace {

// The shifts put the lowest byte first whatever the host's byte order: 0xE12FFF1E goes out as 1E
// FF 2F E1.
std::vector<u8> le_words(std::initializer_list<u32> words) {
    std::vector<u8> out;
    for (u32 w : words) {
        for (int i = 0; i < 4; i++) {
            out.push_back(static_cast<u8>(w >> (8 * i)));
        }
    }
    return out;
}

// The valid starting point of every input: a library written to disk under a folder that serves as
// the C: drive, and a program kept in memory as file bytes, which imports from it.
struct templates {
    std::string folder;
    std::vector<u8> app;

    templates() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/tavrin-import-fuzz-XXXXXX";
        folder = mkdtemp(name);
        std::filesystem::create_directories(folder + "/c/sys/bin");

        guestkit::e32_content dll;
        dll.uid1 = 0x10000079;
        dll.code = le_words({0xE0800001, 0xE12FFF1E, 0xE59F0000, 0xE12FFF1E, dll.data_base});
        dll.exports = {dll.code_base, dll.code_base + 8};
        dll.data = {1, 2, 3, 4};
        dll.bss_size = 8;
        // Offset 16 is the fifth code word, which holds data_base. Adding or removing words above
        // means moving this offset, and the second export's +8 too.
        dll.code_relocs = {{16, guestkit::reloc_kind::data}};
        guestkit::e32_options o;
        o.dll = true;
        const auto dll_file = guestkit::write_e32(dll, o).bytes;
        // The unnamed stream closes at the end of this statement, so the library is complete on
        // disk before a world mounts the folder.
        std::ofstream(folder + "/c/sys/bin/engine.dll", std::ios::binary)
            .write(reinterpret_cast<const char *>(dll_file.data()), static_cast<std::streamsize>(dll_file.size()));

        guestkit::e32_content exe;
        exe.code = le_words({0xE12FFF1E, exe.code_base, exe.data_base});
        // Bytes 4 to 7 spell code_base, lowest byte first, and the data relocation at 4 points at
        // them. The upper two are fixed at zero, so the base must fit in 16 bits.
        exe.data = {5, 6, 7, 8, static_cast<u8>(exe.code_base), static_cast<u8>(exe.code_base >> 8), 0, 0};
        exe.bss_size = 4;
        exe.code_relocs = {{4, guestkit::reloc_kind::code}, {8, guestkit::reloc_kind::inferred}};
        exe.data_relocs = {{4, guestkit::reloc_kind::code}};
        // Ordinals 1 and 2 match the library's two exports. The name carries a version in braces,
        // while the file on disk is plain engine.dll.
        exe.imports = {{"engine{000a0000}.dll", {1, 2}}};
        app = guestkit::write_e32(exe, guestkit::e32_options{}).bytes;
    }
    ~templates() { std::filesystem::remove_all(folder); }
};

// A fresh kernel over a fresh memory model for every input.
struct world {
    config::state settings;
    ntimer timing{484000000};
    kernel::test::mock_core core;
    mem::settings conf;
    std::unique_ptr<mem::memory_system_impl> mem;
    std::unique_ptr<kernel_system> kern;
    io_system io;

    explicit world(const std::string &folder) {
        mem = std::make_unique<mem::memory_system_impl>(nullptr, &conf, mem::mem_model_type_multiple, false);
        mem->get_mmu(&core);
        kern = std::make_unique<kernel_system>(&timing, &core, &settings);
        kern->install_memory(mem.get());
        auto fs = create_physical_filesystem(epocver::epoc94, "FUZZ");
        io.add_filesystem(fs);
        io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(folder + "/c"));
        kern->set_io_system(&io);
        kern->set_epoc_version(12);
    }
    ~world() {
        timing.stop();
        // The kernel holds a pointer to io, which is declared after it and would be destroyed
        // first. The reset ends the kernel while io, memory and core still live.
        kern.reset();
    }
};

// Fewer than four bytes left fill the low end on a little-endian host: AB CD gives 0xCDAB. With
// none left it returns 0 and moves nothing.
u32 take32(const u8 *&p, std::size_t &n) {
    u32 v = 0;
    const std::size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
}

// Sets one field of the parsed record from the input.
void spoil(loader::e32img &img, u32 which, u32 value) {
    auto &h = img.header;
    switch (which % 12) {
    case 0: h.code_size = value; break;
    case 1: h.code_offset = value; break;
    case 2: h.data_size = value; break;
    case 3: h.data_offset = value; break;
    case 4: h.bss_size = value; break;
    case 5: h.text_size = value; break;
    case 6:
        if (!img.import_blocks.empty() && !img.import_blocks[0].imports.empty()) {
            // One value picks both the entry and its content: with two entries, 0x301 sets entry 1
            // to 3.
            img.import_blocks[0].imports[value % img.import_blocks[0].imports.size()] = value >> 8;
        }
        break;
    case 7:
        // Bits 12 to 15 land in both the page base and the entry: 0x12345 gives page 0x12000 and
        // entry 0x2345, which is type 2 at offset 0x345.
        img.code_reloc_section.entries.push_back({value & 0xFFFFF000u, 0, {static_cast<u16>(value)}});
        break;
    case 8:
        img.data_reloc_section.entries.push_back({value & 0xFFFFF000u, 0, {static_cast<u16>(value)}});
        break;
    case 9:
        if (!img.import_blocks.empty()) {
            static const char *names[] = {"..\\x.dll", "c:x.dll", "x/y.dll", "engine.dll", "missing.dll", "a..b"};
            img.import_blocks[0].dll_name = names[value % 6];
        }
        break;
    case 10: img.epoc_ver = (value & 1) ? epocver::epoc6 : epocver::epoc94; break;
    default:
        if (!img.exports.empty()) {
            img.exports[value % img.exports.size()] = value;
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Quiet: the import logs every refusal.
    log::filterings = std::make_unique<log_filterings>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, std::size_t size) {
    // Built at the first input and shared by all later ones, so nothing below may change it; the
    // file patches work on a copy.
    static templates t;

    if (size < 1) {
        return 0;
    }
    const u8 *p = data + 1;
    std::size_t n = size - 1;

    std::optional<loader::e32img> img;
    if (data[0] & 1) {
        // Patches of the file: (offset, value) pairs.
        std::vector<u8> file = t.app;
        while (n >= 3) {
            // The 16-bit offset wraps at the file's end, so each triple hits a real byte, though
            // only within the first 64 KiB.
            const u32 at = (p[0] | (p[1] << 8)) % file.size();
            file[at] = p[2];
            p += 3;
            n -= 3;
        }
        common::ro_buf_stream s(file.data(), file.size());
        img = loader::parse_e32img(&s, true);
    } else {
        common::ro_buf_stream s(t.app.data(), t.app.size());
        img = loader::parse_e32img(&s, true);
        // Five bytes make one step, a field selector and its value, so take32 gets its full four
        // here; a shorter tail is ignored.
        while (img && n >= 5) {
            const u32 which = *p++;
            n--;
            spoil(*img, which, take32(p, n));
        }
    }
    if (!img) {
        return 0;
    }

    world w(t.folder);
    kernel::codeseg *cs = w.kern->get_lib_manager()->import_e32img(&*img, guest_path(u"C:\\sys\\bin\\fuzz.exe"));
    // Images asking for megabytes only spend the run zeroing memory.
    const u64 span = u64{cs ? cs->get_code_size() : 0} + (cs ? cs->get_data_size() : 0) + (cs ? cs->get_bss_size() : 0);
    if (cs && span < 0x100000) {
        auto *pr = w.kern->create<kernel::process>(w.mem.get(), "fuzz", u"", u"");
        pr->increase_access_count();
        cs->attach(pr, false);
    }
    return 0;
}
