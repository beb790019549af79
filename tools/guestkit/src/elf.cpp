#include <guestkit/elf.h>
#include <guestkit/output.h>

#include <gelf.h>
#include <libelf.h>

#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace tavrin::guestkit {

namespace {

// Relocations that only matter before linking: PC-relative and branch
// fix-ups are final in the linked code.
bool is_resolved_at_link(u32 type) {
    switch (type) {
    case R_ARM_NONE:
    case R_ARM_PC24:
    case R_ARM_REL32:
    case R_ARM_THM_PC22: // Thumb BL
    case R_ARM_CALL:
    case R_ARM_JUMP24:
    case R_ARM_THM_JUMP24:
    case R_ARM_V4BX:
    case R_ARM_PREL31:
    case R_ARM_THM_PC11:
    case R_ARM_THM_PC9:
    case R_ARM_THM_JUMP19:
    case R_ARM_THM_PC8:
    case R_ARM_THM_PC12:
    case R_ARM_PC13:
    case R_ARM_ALU_PC_G0_NC:
    case R_ARM_ALU_PC_G0:
        return true;
    default:
        return false;
    }
}

struct elf_closer {
    void operator()(Elf *e) const { elf_end(e); }
};

} // namespace

elf_program read_elf(const std::string &path) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        throw refusal("libelf is unusable");
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        throw refusal("cannot open " + path);
    }
    std::unique_ptr<Elf, elf_closer> elf(elf_begin(fd, ELF_C_READ, nullptr));
    struct fd_closer {
        int fd;
        ~fd_closer() { ::close(fd); }
    } closer{fd};
    GElf_Ehdr eh;
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF || !gelf_getehdr(elf.get(), &eh)) {
        throw refusal(path + " is not an ELF file");
    }
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM) {
        throw refusal(path + " is not a 32-bit little-endian ARM ELF file");
    }
    std::size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf.get(), &shstrndx) != 0) {
        throw refusal(path + " has no section names");
    }

    elf_program prog;
    prog.entry = static_cast<u32>(eh.e_entry);
    std::size_t text_index = 0, data_index = 0;
    bool have_text = false, have_data = false;
    u64 bss_base = 0;
    for (Elf_Scn *scn = nullptr; (scn = elf_nextscn(elf.get(), scn));) {
        GElf_Shdr sh;
        gelf_getshdr(scn, &sh);
        const char *name = elf_strptr(elf.get(), shstrndx, sh.sh_name);
        if (!name) {
            continue;
        }
        auto bytes = [&](std::vector<u8> &out) {
            out.assign(sh.sh_size, 0);
            if (sh.sh_type == SHT_NOBITS) {
                return;
            }
            std::size_t at = 0;
            for (Elf_Data *d = nullptr; (d = elf_getdata(scn, d));) {
                if (d->d_buf && d->d_off >= 0 && static_cast<u64>(d->d_off) + d->d_size <= out.size()) {
                    std::memcpy(out.data() + d->d_off, d->d_buf, d->d_size);
                }
                at += d->d_size;
            }
        };
        if (std::strcmp(name, ".text") == 0) {
            prog.code_base = static_cast<u32>(sh.sh_addr);
            bytes(prog.code);
            text_index = elf_ndxscn(scn);
            have_text = true;
        } else if (std::strcmp(name, ".data") == 0) {
            prog.data_base = static_cast<u32>(sh.sh_addr);
            bytes(prog.data);
            data_index = elf_ndxscn(scn);
            have_data = true;
        } else if (std::strcmp(name, ".bss") == 0) {
            if (!have_data) {
                prog.data_base = static_cast<u32>(sh.sh_addr);
            }
            bss_base = sh.sh_addr;
            prog.bss_size = static_cast<u32>(sh.sh_size);
        }
    }
    // The image's .bss follows its .data directly: an alignment gap the
    // linker left between them becomes zeroed data, so addresses stay put.
    // (A gap of more than a page is not alignment: leave such an image alone.)
    if (have_data && prog.bss_size && bss_base > prog.data_base + prog.data.size() &&
        bss_base - (prog.data_base + prog.data.size()) < 0x1000) {
        prog.data.resize(static_cast<std::size_t>(bss_base - prog.data_base), 0);
    }
    if (!have_text) {
        throw refusal(path + " has no .text section");
    }

    for (Elf_Scn *scn = nullptr; (scn = elf_nextscn(elf.get(), scn));) {
        GElf_Shdr sh;
        gelf_getshdr(scn, &sh);
        if (sh.sh_type == SHT_RELA) {
            throw refusal(path + ": RELA relocations are not used on ARM");
        }
        if (sh.sh_type == SHT_SYMTAB) {
            Elf_Data *d = elf_getdata(scn, nullptr);
            const std::size_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
            for (std::size_t i = 0; d && i < count; ++i) {
                GElf_Sym sym;
                if (!gelf_getsym(d, static_cast<int>(i), &sym)) {
                    continue;
                }
                const char *name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
                if (name && *name && GELF_ST_TYPE(sym.st_info) != STT_SECTION &&
                    GELF_ST_TYPE(sym.st_info) != STT_FILE) {
                    // A global wins over a local of the same name.
                    if (GELF_ST_BIND(sym.st_info) != STB_LOCAL || !prog.symbols.count(name)) {
                        prog.symbols[name] = static_cast<u32>(sym.st_value);
                    }
                }
            }
            continue;
        }
        if (sh.sh_type != SHT_REL) {
            continue;
        }
        const bool for_code = have_text && sh.sh_info == text_index;
        const bool for_data = have_data && sh.sh_info == data_index;
        if (!for_code && !for_data) {
            continue; // debug sections
        }
        std::vector<u8> &section = for_code ? prog.code : prog.data;
        const u32 base = for_code ? prog.code_base : prog.data_base;
        auto &list = for_code ? prog.code_relocs : prog.data_relocs;
        Elf_Data *d = elf_getdata(scn, nullptr);
        const std::size_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (std::size_t i = 0; d && i < count; ++i) {
            GElf_Rel rel;
            if (!gelf_getrel(d, static_cast<int>(i), &rel)) {
                continue;
            }
            const u32 type = static_cast<u32>(GELF_R_TYPE(rel.r_info));
            if (is_resolved_at_link(type)) {
                continue;
            }
            if (type != R_ARM_ABS32) {
                throw refusal(path + ": relocation type " + std::to_string(type) + " at 0x" +
                              std::to_string(rel.r_offset) + " cannot be applied by the loader");
            }
            const u64 off = static_cast<u64>(rel.r_offset) - base;
            if (rel.r_offset < base || off + 4 > section.size()) {
                throw refusal(path + ": relocation outside its section");
            }
            list.push_back({static_cast<u32>(off), get_u32(section, static_cast<std::size_t>(off))});
        }
    }
    return prog;
}

} // namespace tavrin::guestkit
