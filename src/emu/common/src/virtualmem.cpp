#include <common/epocver.h>
#include <common/path.h>
#include <common/virtualmem.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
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

} // namespace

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
