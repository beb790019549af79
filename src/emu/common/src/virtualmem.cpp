#include <common/epocver.h>
#include <common/filled_pages.h>
#include <common/path.h>
#include <common/virtualmem.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

namespace tavrin::common {

namespace {

// translate_protection gives POSIX values; -1 refuses the protection.
int host_protection(prot p) {
    const int host = translate_protection(p);
    if (host < 0) {
        return -1;
    }
    return ((host & 1) ? PROT_READ : 0) | ((host & 2) ? PROT_WRITE : 0);
}

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::uintptr_t round_down(std::uintptr_t v, std::size_t to) {
    return v & ~static_cast<std::uintptr_t>(to - 1);
}

std::uintptr_t round_up(std::uintptr_t v, std::size_t to) {
    return round_down(v + to - 1, to);
}

// unmap_file gets only the address, so the length of each mapping is kept.
std::mutex file_maps_lock;
std::map<void *, std::size_t> file_maps;

// Each fill byte's source: a memory file whose pages all hold it, made on
// first use and kept for the run. -1: not made yet; -2: could not be made,
// or more bytes than fill_sources_made_at_most asked for one (a guest picks
// a chunk's clear byte: these are written instead).
constexpr std::size_t fill_source_size = std::size_t{1} << 20;
constexpr std::size_t fill_sources_made_at_most = 4;
std::size_t fill_sources_made = 0;
// Below this many bytes of whole pages, writing them costs less than the
// mapping calls.
constexpr std::size_t fill_mapped_from = std::size_t{64} << 10;
std::mutex fill_sources_lock;
std::array<int, 256> fill_sources = [] {
    std::array<int, 256> fds{};
    fds.fill(-1);
    return fds;
}();

int fill_source(u8 byte) {
    const std::lock_guard<std::mutex> guard(fill_sources_lock);
    int &fd = fill_sources[byte];
    if (fd != -1) {
        return fd;
    }
    fd = -2;
    if (fill_sources_made == fill_sources_made_at_most) {
        return fd;
    }
    const int made = memfd_create("tavrin-fill", MFD_CLOEXEC);
    if (made < 0) {
        return fd;
    }
    void *view = MAP_FAILED;
    if (ftruncate(made, static_cast<off_t>(fill_source_size)) == 0) {
        view = mmap(nullptr, fill_source_size, PROT_READ | PROT_WRITE, MAP_SHARED, made, 0);
    }
    if (view == MAP_FAILED) {
        close(made);
        return fd;
    }
    std::memset(view, byte, fill_source_size);
    munmap(view, fill_source_size);
    ++fill_sources_made;
    fd = made;
    return fd;
}

} // namespace

bool fill_memory(void *addr, std::size_t size, u8 byte, prot p) {
    const int host = host_protection(p);
    const std::size_t ps = page_size();
    const auto begin = reinterpret_cast<std::uintptr_t>(addr);
    const auto end = begin + size;
    const std::uintptr_t first = round_up(begin, ps);
    const std::uintptr_t last = std::max(first, round_down(end, ps));
    const int fd = host >= 0 && last - first >= fill_mapped_from ? fill_source(byte) : -2;
    if (fd < 0) {
        std::memset(addr, byte, size);
        return true;
    }
    std::memset(addr, byte, first - begin);
    std::memset(reinterpret_cast<void *>(last), byte, end - last);
    for (std::uintptr_t at = first; at < last;) {
        const std::size_t piece = std::min<std::size_t>(fill_source_size, last - at);
        if (mmap(reinterpret_cast<void *>(at), piece, host, MAP_PRIVATE | MAP_FIXED | MAP_NORESERVE, fd, 0) ==
            MAP_FAILED) {
            // A failed fixed mapping may have taken the old pages with it.
            const std::size_t rest = last - at;
            if (mmap(reinterpret_cast<void *>(at), rest, host, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
                     -1, 0) == MAP_FAILED) {
                return false;
            }
            std::memset(reinterpret_cast<void *>(at), byte, rest);
            return true;
        }
        at += piece;
    }
    return true;
}

void *map_memory(std::size_t size) {
    void *result = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return result == MAP_FAILED ? nullptr : result;
}

bool unmap_memory(void *addr, std::size_t size) {
    return munmap(addr, size) == 0;
}

bool commit(void *addr, std::size_t size, prot p) {
    const int host = host_protection(p);
    if (host < 0) {
        return false;
    }
    const std::size_t ps = page_size();
    const auto start = round_down(reinterpret_cast<std::uintptr_t>(addr), ps);
    const auto end = round_up(reinterpret_cast<std::uintptr_t>(addr) + size, ps);
    return mprotect(reinterpret_cast<void *>(start), end - start, host) == 0;
}

bool change_protection(void *addr, std::size_t size, prot p) {
    return commit(addr, size, p);
}

bool decommit(void *addr, std::size_t size) {
    const std::size_t ps = page_size();
    const auto begin = reinterpret_cast<std::uintptr_t>(addr);
    const auto start = round_up(begin, ps);
    const std::size_t distance = start - begin;
    if (size <= distance) {
        return true;
    }
    const std::size_t length = round_down(size - distance, ps);
    if (length == 0) {
        return true;
    }
    return mprotect(reinterpret_cast<void *>(start), length, PROT_NONE) == 0;
}

bool is_memory_wx_exclusive() {
    return false;
}

std::size_t get_host_page_size() {
    return page_size();
}

void *align_address_to_host_page(void *addr) {
    return reinterpret_cast<void *>(round_down(reinterpret_cast<std::uintptr_t>(addr), page_size()));
}

void *map_file(const host_path &path, prot p, std::size_t size, bool) {
    const u32 mode = static_cast<u32>(p);
    if (mode < 1 || mode > 3) {
        return nullptr;
    }
    int flags = O_CLOEXEC;
    if (mode == 1) {
        flags |= O_RDONLY;
    } else {
        flags |= (mode == 2 ? O_WRONLY : O_RDWR) | O_CREAT;
    }
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    const auto file_length = static_cast<std::size_t>(st.st_size);
    std::size_t length = size;
    if (mode == 1 || (mode == 3 && size == 0)) {
        length = file_length;
    }
    const int host = host_protection(p);
    if (host < 0 || length == 0) {
        close(fd);
        return nullptr;
    }

    void *result = nullptr;
    if (length <= file_length) {
        result = mmap(nullptr, length, host, MAP_PRIVATE, fd, 0);
        if (result == MAP_FAILED) {
            result = nullptr;
        }
    } else {
        // Pages wholly past the end of a file fault when touched; back the
        // whole length with zeroed memory and lay the file over its start.
        result = mmap(nullptr, length, host, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (result == MAP_FAILED) {
            result = nullptr;
        } else if (file_length > 0 &&
                   mmap(result, file_length, host, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
            munmap(result, length);
            result = nullptr;
        }
    }
    close(fd);

    if (result) {
        const std::lock_guard<std::mutex> guard(file_maps_lock);
        file_maps[result] = length;
    }
    return result;
}

bool unmap_file(void *addr) {
    std::size_t length = 0;
    {
        const std::lock_guard<std::mutex> guard(file_maps_lock);
        const auto it = file_maps.find(addr);
        if (it == file_maps.end()) {
            return false;
        }
        length = it->second;
        file_maps.erase(it);
    }
    return munmap(addr, length) == 0;
}

} // namespace tavrin::common
