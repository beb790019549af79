/*
 * Maps the ROM image into guest memory and hands out space in a few kernel-owned chunks. Those
 * chunks are made on first use and filled from the bottom by a mark that only grows, so single
 * pieces are not given back. An address of 0 means failure. The ROM keeps its host mapping and its
 * guest chunk apart, and the two must be released in the right order.
 */
#include <kernel/chunk.h>
#include <kernel/kernel.h>

#include <common/fileutils.h>
#include <common/log.h>
#include <common/path.h>
#include <common/virtualmem.h>

#include <mem/control.h>
#include <mem/mem.h>

#include <cstring>

namespace tavrin {

namespace {

constexpr u64 static_data_size = 0x20000;
constexpr u32 dll_global_size = 0x100000;

} // namespace

// Only forgets the chunks and does not destroy them. The fill marks and the map hold offsets into
// them and must be reset together with the pointers. The host mapping of the ROM is kept, so
// unmap_rom can still release it.
void kernel_system::forget_kernel_chunks() {
    rom_chunk_ = nullptr;
    global_data_chunk_ = nullptr;
    static_data_chunk_ = nullptr;
    static_data_fill_ = 0;
    dll_global_chunk_ = nullptr;
    dll_global_fill_ = 0;
    dll_global_map_.clear();
}

// Replaces a ROM mapped earlier: once the old one is unmapped, a failure leaves no ROM at all. The
// file is mapped directly if base is chunk-aligned, and copied into allocated memory otherwise.
bool kernel_system::map_rom(u32 base, const host_path &path) {
    mem::control_base *control = mem_ ? mem_->get_control() : nullptr;
    if (!control) {
        return false;
    }
    unmap_rom();
    const u64 size = common::file_size(path);
    if (size == 0 || size > 0xFFFFFFFFull) {
        return false;
    }
    u32 aligned = base;
    if (control->model_type() == mem::mem_model_type_multiple) {
        // With a mask of 0xFFFFF, for example, a base of 0x50010000 gives a chunk at 0x50000000
        // and an offset of 0x10000.
        aligned = base & ~control->chunk_mask_;
    }
    const u32 offset = base - aligned;
    void *host = nullptr;
    std::size_t length = 0;
    if (offset == 0) {
        host = common::map_file(path, prot::read_write, 0);
        if (!host) {
            return false;
        }
    } else {
        LOG_WARN(kernel, "ROM base 0x{:X} is not chunk-aligned, mapping the ROM at offset 0x{:X} of a chunk at 0x{:X}",
                 base, offset, aligned);
        length = static_cast<std::size_t>(size + offset);
        host = common::map_memory(length);
        if (!host) {
            return false;
        }
        void *file = common::map_file(path, prot::read, 0);
        // Both must succeed before the copy; whichever was obtained is released again on failure.
        if (!file || !common::commit(host, length, prot::read_write)) {
            if (file) {
                common::unmap_file(file);
            }
            common::unmap_memory(host, length);
            return false;
        }
        std::memcpy(static_cast<u8 *>(host) + offset, file, static_cast<std::size_t>(size));
        // The image now lives in the allocated memory, so the file mapping is no longer needed.
        common::unmap_file(file);
    }
    // Stored before the chunk is made, so that unmap_rom can release the host side if that fails.
    // A length of 0 marks a mapped file, any other an allocation.
    rom_map_ = host;
    rom_map_size_ = length;
    LOG_TRACE(kernel, "Rom mapped to address: 0x{:x}", reinterpret_cast<std::uintptr_t>(host));

    // The guest may only read and run the ROM, as on a phone: the kernel and
    // servers then refuse to answer into it. The host image stays writable
    // (an external mapping is never protected), for the patches made there.
    rom_chunk_ = create<kernel::chunk>(mem_, nullptr, "ROM", 0, static_cast<u32>(size + offset), size + offset,
                                       prot::read_exec, kernel::chunk_type::normal,
                                       kernel::chunk_access::kernel_mapping, kernel::chunk_attrib::none, 0, false,
                                       aligned, host);
    if (!rom_chunk_->model_chunk()) {
        LOG_ERROR(kernel, "Can't create ROM chunk!");
        destroy(rom_chunk_);
        // Cleared first, or unmap_rom would destroy the chunk a second time.
        rom_chunk_ = nullptr;
        unmap_rom();
        return false;
    }
    rom_base_ = base;
    rom_size_ = size;
    return true;
}

// May be called with nothing mapped, or with only the host side in place, as map_rom does on
// failure.
void kernel_system::unmap_rom() {
    if (rom_chunk_) {
        // The chunk maps the host memory; it goes first.
        destroy(rom_chunk_);
        rom_chunk_ = nullptr;
    }
    if (rom_map_) {
        // A file mapping and an allocation have different release calls; the stored length tells
        // which one this is.
        if (rom_map_size_ == 0) {
            common::unmap_file(rom_map_);
        } else {
            common::unmap_memory(rom_map_, rom_map_size_);
        }
    }
    rom_map_ = nullptr;
    rom_map_size_ = 0;
    rom_base_ = 0;
    rom_size_ = 0;
}

bool kernel_system::is_address_in_rom(u32 addr) const {
    // Subtracting the base, once addr is known not to be below it, avoids the overflow that base
    // plus size could give near the top of the address space.
    return rom_size_ && addr >= rom_base_ && addr - rom_base_ < rom_size_;
}

std::span<const u8> kernel_system::rom_host_image() const {
    if (!rom_map_ || !rom_size_) {
        return {};
    }
    // A copied mapping starts at the chunk boundary below the ROM's base.
    const std::size_t offset = rom_map_size_ ? static_cast<std::size_t>(rom_map_size_ - rom_size_) : 0;
    // The copy's length is the ROM size plus the offset, so a 0x800000 byte ROM in a 0x810000 byte
    // mapping starts at 0x10000. The span is valid only until the ROM is unmapped.
    return {static_cast<const u8 *>(rom_map_) + offset, static_cast<std::size_t>(rom_size_)};
}

// The contents are written once, when the chunk is made; later calls return the same address and
// leave the data alone.
address kernel_system::get_global_user_data_pointer() {
    if (!global_data_chunk_) {
        auto *c = create<kernel::chunk>(mem_, nullptr, "Kernel global data", 0, 0x1000, 0x1000, prot::read_write,
                                        kernel::chunk_type::normal, kernel::chunk_access::kernel_mapping,
                                        kernel::chunk_attrib::none);
        auto *host = static_cast<u8 *>(c->host_base());
        if (!host) {
            destroy(c);
            return 0;
        }
        global_data_chunk_ = c;
        const u32 base = c->base(nullptr);
        std::memset(host, 0, 8);
        if (is_first_generation()) {
            // These go in at offset 4: the word at 4 points to offset 8, the word at 8 points to
            // offset 16, and the word at 12 is 1. The 16 bytes from offset 16 are cleared.
            const u32 words[3] = {base + 8, base + 16, 1};
            std::memcpy(host + 4, words, sizeof(words));
            std::memset(host + 16, 0, 16);
        }
    }
    return global_data_chunk_->base(nullptr);
}

void kernel_system::setup_custom_static_data_chunk() {
    if (static_data_chunk_) {
        return;
    }
    auto *c = create<kernel::chunk>(mem_, nullptr, "Global static kernel data", 0, static_cast<u32>(static_data_size),
                                    static_data_size, prot::read_write, kernel::chunk_type::normal,
                                    kernel::chunk_access::kernel_mapping, kernel::chunk_attrib::none);
    // put_static_data checks only against the full size before it writes through the host pointer,
    // so a partly committed chunk can't be used.
    if (!c->host_base() || c->committed() < static_data_size) {
        destroy(c);
        return;
    }
    static_data_chunk_ = c;
    static_data_fill_ = 0;
}

// Copies size bytes but moves the mark by advance, which the callers round up to keep the next
// piece word-aligned. Both are checked against the room left, and nothing is written if either is
// too large.
address kernel_system::put_static_data(const void *data, std::size_t size, u64 advance) {
    setup_custom_static_data_chunk();
    if (!static_data_chunk_ || size > static_data_size - static_data_fill_ ||
        advance > static_data_size - static_data_fill_) {
        return 0;
    }
    std::memcpy(static_cast<u8 *>(static_data_chunk_->host_base()) + static_data_fill_, data, size);
    const address at = static_data_chunk_->base(nullptr) + static_cast<u32>(static_data_fill_);
    static_data_fill_ += advance;
    return at;
}

address kernel_system::put_global_kernel_string(const std::string &str) {
    // The copy includes the terminating zero, and the advance is that length rounded up to 4:
    // "abc" takes 4 bytes, "abcd" takes 8.
    return put_static_data(str.c_str(), str.size() + 1, (u64{str.size()} + 4) & ~u64{3});
}

address kernel_system::put_static_array(const u32 *words, std::size_t count) {
    // Checked before the multiplication, so that count * 4 can't wrap.
    if (count > static_data_size / 4) {
        return 0;
    }
    return put_static_data(words, count * 4, u64{count} * 4);
}

address kernel_system::put_global_kernel_binary(const u8 *bytes, std::size_t size) {
    // Keeps the rounding below from overflowing; the room actually left is checked in
    // put_static_data.
    if (size > static_data_size) {
        return 0;
    }
    return put_static_data(bytes, size, (u64{size} + 3) & ~u64{3});
}

// Reserves space once for each code address. A second request for the same address fails, and
// get_global_dll_space is the way to find the first one. Either output pointer may be null.
bool kernel_system::allocate_global_dll_space(u32 code_addr, u32 size, address *guest_addr, u8 **host_ptr) {
    if (!dll_global_chunk_) {
        auto *c = create<kernel::chunk>(mem_, nullptr, "ZUV1_DllGlobalDataChunk", 0, dll_global_size,
                                        dll_global_size, prot::read_write, kernel::chunk_type::normal,
                                        kernel::chunk_access::global, kernel::chunk_attrib::none);
        if (!c->host_base() || c->committed() < dll_global_size) {
            destroy(c);
            return false;
        }
        dll_global_chunk_ = c;
    }
    if (dll_global_map_.count(code_addr) || size > dll_global_size - dll_global_fill_) {
        return false;
    }
    // Stores the offset and size, not an address. If the first request is for 0x40 bytes it gets
    // offset 0 and the next one 0x40; sizes are not rounded.
    dll_global_map_.emplace(code_addr, std::make_pair(dll_global_fill_, size));
    if (guest_addr) {
        *guest_addr = dll_global_chunk_->base(nullptr) + dll_global_fill_;
    }
    if (host_ptr) {
        *host_ptr = static_cast<u8 *>(dll_global_chunk_->host_base()) + dll_global_fill_;
    }
    dll_global_fill_ += size;
    return true;
}

// Returns 0 for a code address with no reservation and leaves the outputs untouched.
address kernel_system::get_global_dll_space(u32 code_addr, u8 **host_ptr, u32 *size) {
    if (!dll_global_chunk_) {
        return 0;
    }
    auto it = dll_global_map_.find(code_addr);
    if (it == dll_global_map_.end()) {
        return 0;
    }
    if (host_ptr) {
        *host_ptr = static_cast<u8 *>(dll_global_chunk_->host_base()) + it->second.first;
    }
    if (size) {
        *size = it->second.second;
    }
    return dll_global_chunk_->base(nullptr) + it->second.first;
}

} // namespace tavrin
