/*
 * Builds a small emulated machine for loader tests: a CPU core, a memory system, a kernel and two
 * drives, with C: backed by a temporary folder. lm_world wires these up in dependency order, and
 * each kernel_system version call at the end of a change makes the library manager anew. A test
 * puts files on C: with put_c and then calls restart, or hands items from xip_item and file_item
 * to mount_rom, which restarts by itself. Whatever a test stores in the library manager must
 * therefore be set after the last drive change.
 */
#pragma once

// A kernel over a real memory model with C: on a temporary folder and Z: on
// a ROM written by the guest kit, for the loader's tests.

#include "support/mock_core.h"

#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>

#include <common/buffer.h>
#include <cpu/arm_factory.h>
#include <guestkit/e32.h>
#include <guestkit/rom.h>
#include <loader/rom.h>
#include <mem/control.h>
#include <mem/memory_system.h>
#include <mem/mmu.h>
#include <vfs/vfs.h>

#include <support/vfs_test_support.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::kernel::test {

// Lays each word out with its low byte first, as ARM guest code expects: 0xE12FFF1E becomes 1E FF
// 2F E1.
inline std::vector<u8> words_to_bytes(std::initializer_list<u32> words) {
    std::vector<u8> out;
    for (u32 w : words) {
        for (int i = 0; i < 4; i++) {
            out.push_back(static_cast<u8>(w >> (8 * i)));
        }
    }
    return out;
}

// Copies rather than casts, so p need not be aligned. Four bytes must be readable there.
inline u32 word_at(const u8 *p) {
    u32 v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

struct lm_world {
    config::state settings;
    ntimer timing{484000000};
    std::unique_ptr<arm::exclusive_monitor> monitor;
    std::unique_ptr<arm::core> cpu;
    mem::settings conf;
    std::unique_ptr<mem::memory_system_impl> mem;
    std::unique_ptr<kernel_system> kern;
    tavrin::test::temp_tree tree;
    io_system io;
    std::shared_ptr<abstract_file_system> physical;
    std::shared_ptr<abstract_file_system> romfs;
    std::optional<loader::rom> rom;
    guestkit::rom_file rom_image;
    int ver;
    // Tells which backend was really created, not which was asked for. It stays unknown when the
    // mock core stands in.
    arm_emulator_type backend_made = arm_emulator_unknown;

    u32 rom_base = 0x80000000u;

    explicit lm_world(int version, bool dynarmic = false)
        : lm_world(version, dynarmic ? arm_emulator_dynarmic : arm_emulator_unknown, mem::mem_model_type_multiple) {}

    // On a CPU backend (arm_emulator_unknown: the mock core, also when the
    // backend cannot be made here) and a memory model of choice.
    // With the per-application settings given, when the kernel is to read any.
    lm_world(int version, arm_emulator_type backend, mem::mem_model_type model,
             config::app_settings *app_settings = nullptr)
        : ver(version) {
        if (backend != arm_emulator_unknown) {
            monitor = arm::create_exclusive_monitor(backend, 1);
            // The core is built on the monitor, so it can only be made once the monitor exists.
            cpu = monitor ? arm::create_core(monitor.get(), backend) : nullptr;
            if (!cpu) {
                // A monitor without its core is dropped, so the memory system below gets a null
                // monitor together with the mock core.
                monitor.reset();
            } else {
                backend_made = backend;
            }
        }
        if (!cpu) {
            cpu = std::make_unique<mock_core>();
        }
        mem = std::make_unique<mem::memory_system_impl>(monitor.get(), &conf, model, version <= 6);
        mem->get_mmu(cpu.get());
        kern = std::make_unique<kernel_system>(&timing, cpu.get(), &settings, app_settings);
        kern->install_memory(mem.get());
        physical = create_physical_filesystem(static_cast<epocver>(version), "SYN-1");
        io.add_filesystem(physical);
        tree.dir("c");
        io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(tree.path("c")));
        kern->set_io_system(&io);
        // Comes last because it makes the library manager, which should start with memory and the
        // C: drive already in place.
        kern->set_epoc_version(version);
    }
    ~lm_world() {
        // Members die in reverse order, which would take the file systems and the temporary folder
        // before the kernel. Resetting the kernel here removes it while they still exist, and the
        // timer is stopped first so that no event reaches a dying kernel.
        timing.stop();
        kern.reset();
    }

    bool is_dynarmic() const { return backend_made == arm_emulator_dynarmic; }
    bool has_cpu() const { return backend_made != arm_emulator_unknown; }
    hle::lib_manager *lm() { return kern->get_lib_manager(); }

    // A fresh library manager, after the drives changed.
    void restart() { kern->set_epoc_version(ver); }

    // Only writes the host file. The tests call restart afterwards so that a fresh library manager
    // meets the new contents.
    void put_c(const std::string &rel, const std::vector<u8> &bytes) { tree.file("c/" + rel, bytes); }

    // Writes the ROM, maps it at its base and mounts Z: over it; every file
    // gets its host mirror of the same size.
    void mount_rom(const std::vector<guestkit::rom_item> &items, guestkit::rom_options opts = {},
                   const std::function<void(guestkit::rom_file &)> &edit = {}) {
        // These fields follow the world's version and overwrite what the caller passed. Version 6
        // gives a first-generation ROM at 0x50000000; version 12 gives one at 0x80000000 with the
        // later flag set.
        opts.first_generation = ver <= 6;
        rom_base = opts.first_generation ? 0x50000000u : 0x80000000u;
        opts.rom_base = rom_base;
        opts.epoc81b_or_later = ver >= 8;
        rom_image = guestkit::write_rom(items, opts);
        // The hook runs before the image is written, mapped, parsed and mirrored, so all four see
        // the edited bytes.
        if (edit) {
            edit(rom_image);
        }
        tree.file("rom.bin", rom_image.bytes);
        // A failed assertion leaves only this function. The calling test goes on unless it checks
        // for the failure itself.
        ASSERT_TRUE(kern->map_rom(rom_base, host_path(tree.path("rom.bin"))));
        common::ro_buf_stream s(rom_image.bytes.data(), rom_image.bytes.size());
        rom = loader::load_rom(s);
        ASSERT_TRUE(rom);
        for (const auto &f : rom_image.files) {
            std::string rel = f.guest_path;
            for (auto &c : rel) {
                if (c == '\\') {
                    c = '/';
                }
            }
            // Drops a drive prefix, so "Z:/sys/a.dll" becomes "/sys/a.dll". The leading slash has
            // to remain, because the path is appended directly to "z/syn-1".
            if (rel.size() > 2 && rel[1] == ':') {
                rel = rel.substr(2);
            }
            // File addresses are guest addresses. With the base at 0x80000000, a file at
            // 0x80001000 starts at byte 0x1000 of the image.
            const auto first = rom_image.bytes.begin() + (f.address - rom_base);
            tree.file("z/syn-1" + rel, std::vector<u8>(first, first + f.size));
        }
        romfs = create_rom_filesystem(&*rom, mem.get(), static_cast<epocver>(ver), "SYN-1");
        io.add_filesystem(romfs);
        ASSERT_TRUE(io.mount_physical_path(drive_z, drive_media::rom, 0x18, host_path(tree.path("z"))));
        restart();
    }

    // Compares the spelling exactly, drive prefix and backslashes included. The pointer leads into
    // rom_image, so another mount_rom makes it stale.
    const guestkit::rom_placed *placed(const std::string &guest) const {
        for (const auto &f : rom_image.files) {
            if (f.guest_path == guest) {
                return &f;
            }
        }
        return nullptr;
    }

    process *make_process(const std::string &name) {
        auto *pr = kern->create<process>(mem.get(), name, u"", u"");
        pr->increase_access_count();
        return pr;
    }

    chunk *global_chunk(u32 size, prot perm = prot::read_write_exec) {
        return kern->create<chunk>(mem.get(), nullptr, "test", 0, size, size, perm, chunk_type::normal,
                                   chunk_access::kernel_mapping, chunk_attrib::none);
    }

    std::size_t codeseg_count() const { return kern->list(object_type::codeseg).size(); }

    // Matches the exact name and returns the first hit, or null if no segment has it.
    codeseg *find_codeseg(const std::string &name) {
        for (const auto &o : kern->list(object_type::codeseg)) {
            if (o->name() == name) {
                return static_cast<codeseg *>(o.get());
            }
        }
        return nullptr;
    }
};

// A ROM execute-in-place item from hand-made code: symbols are offsets in
// the code (bit 0 for Thumb) exported in order.
inline guestkit::rom_item xip_item(const std::string &path, const std::vector<u8> &code,
                                   const std::vector<u32> &export_offsets, u32 uid3 = 0x10000001,
                                   u32 uid2 = 0x1000008d) {
    guestkit::rom_item item;
    item.guest_path = path;
    item.what = guestkit::rom_item::kind::xip;
    item.uid1 = 0x10000079;
    item.uid2 = uid2;
    item.uid3 = uid3;
    item.program.code_base = 0x8000;
    item.program.data_base = 0x400000;
    item.program.code = code;
    item.program.entry = 0x8000;
    for (std::size_t i = 0; i < export_offsets.size(); i++) {
        const std::string name = "e" + std::to_string(i + 1);
        // An offset of 5 gives the symbol 0x8005, Thumb code at offset 4. The push order below
        // fixes the ordinals, so e1 is export 1.
        item.program.symbols[name] = 0x8000 + export_offsets[i];
        item.exports.push_back(name);
    }
    return item;
}

inline guestkit::rom_item file_item(const std::string &path, const std::vector<u8> &bytes) {
    guestkit::rom_item item;
    item.guest_path = path;
    item.bytes = bytes;
    return item;
}

} // namespace tavrin::kernel::test
