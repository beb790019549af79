#pragma once

#include <common/types.h>

#include <cstddef>

namespace tavrin {

class host_path;

// Page protection of the system: 1 read, 2 write, 4 execute, combined by OR.
enum class prot : u32 {
    none = 0,
    read = 1,
    write = 2,
    exec = 4,
    read_write = read | write,
    read_exec = read | exec,
    read_write_exec = read | write | exec
};

constexpr prot operator|(prot a, prot b) {
    return static_cast<prot>(static_cast<u32>(a) | static_cast<u32>(b));
}

constexpr prot operator&(prot a, prot b) {
    return static_cast<prot>(static_cast<u32>(a) & static_cast<u32>(b));
}

namespace common {

// Reserves address space with no access; null on failure.
void *map_memory(std::size_t size);
bool unmap_memory(void *addr, std::size_t size);

// Gives every host page touched by [addr, addr + size) the protection.
// Execute is never granted; write-only protections are refused (false).
bool commit(void *addr, std::size_t size, prot p);
bool change_protection(void *addr, std::size_t size, prot p);

// Removes access from the whole pages inside the range; the contents stay.
bool decommit(void *addr, std::size_t size);

bool is_memory_wx_exclusive();
std::size_t get_host_page_size();
void *align_address_to_host_page(void *addr);

// Maps a file privately (copy-on-write: writes never reach the file).
// p is read (1), write (2) or read-write (3); size 0 with read-write, and any
// size with read, maps the whole file. The last argument is not used.
void *map_file(const host_path &path, prot p, std::size_t size, bool shared = false);
bool unmap_file(void *addr);

} // namespace common
} // namespace tavrin
