/*
 * Supplies the tests with host folders to work on, listings to compare, UID headers and fake guest
 * memory. A temp_tree creates its own folder, resolves relative paths against it and removes it at
 * the end. The free functions take any root, so a test can record a tree, act on it and compare
 * the two records. The memory class hands out its buffers for filling and later resolves guest
 * addresses into the same buffers.
 */
#include "vfs_test_support.h"

#include <common/crypt.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tavrin::test {

temp_tree::temp_tree()
    : temp_tree(fs::temp_directory_path().string()) {}

temp_tree::temp_tree(const std::string &base) {
    std::string pattern = (fs::path(base) / "tavrin-vfs-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so the pattern holds the real path
    // afterwards.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    // Canonical, so host paths compare as the file system answers them.
    root_ = fs::canonical(pattern).string();
}

temp_tree::~temp_tree() {
    // Errors go into a code, since an exception leaving a destructor would end the program.
    std::error_code ec;
    // Restore permissions a test may have taken away before removing.
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_directory follows links, so without the second test the permissions of a folder
        // outside the tree could change. The rights are added before the iterator moves on and
        // enters the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(root_, ec);
}

// An empty name gives the root itself, with no trailing slash.
std::string temp_tree::path(const std::string &relative) const {
    return relative.empty() ? root_ : root_ + "/" + relative;
}

void temp_tree::dir(const std::string &relative) const {
    fs::create_directories(path(relative));
}

void temp_tree::file(const std::string &relative, const std::string &content) const {
    file(relative, std::vector<std::uint8_t>(content.begin(), content.end()));
}

void temp_tree::file(const std::string &relative, const std::vector<std::uint8_t> &content) const {
    const fs::path p(path(relative));
    fs::create_directories(p.parent_path());
    // Replaces a file that is already there, and writes the bytes with no line-end conversion.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
}

void temp_tree::link(const std::string &relative, const std::string &target) const {
    const fs::path p(path(relative));
    fs::create_directories(p.parent_path());
    // The target is stored as given: it need not exist, and a relative one counts from the link's
    // own folder.
    fs::create_symlink(target, p);
}

void temp_tree::set_mtime(const std::string &relative, std::int64_t seconds) const {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    // Access and modification time get the same value. The call below changes a link itself,
    // matching the lstat in mtime.
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::int64_t temp_tree::mtime(const std::string &relative) const {
    struct stat st {};
    if (::lstat(path(relative).c_str(), &st) != 0) {
        return -1;
    }
    return st.st_mtim.tv_sec;
}

// A link whose target is missing still counts as existing.
bool temp_tree::exists(const std::string &relative) const {
    struct stat st {};
    return ::lstat(path(relative).c_str(), &st) == 0;
}

std::string temp_tree::read(const std::string &relative) const {
    // A missing file reads as an empty string, just like an empty one; exists tells them apart.
    std::ifstream in(path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> find_all(const std::string &root) {
    std::set<std::string> out;
    std::error_code ec;
    // An error ends the walk without throwing and keeps the paths gathered so far; a missing root
    // gives an empty set.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        out.insert(fs::relative(it->path(), root, ec).generic_string());
    }
    return out;
}

std::map<std::string, std::string> snapshot(const std::string &root) {
    std::map<std::string, std::string> out;
    for (const auto &relative : find_all(root)) {
        const fs::path p = fs::path(root) / relative;
        std::error_code ec;
        const auto status = fs::symlink_status(p, ec);
        if (fs::is_symlink(status)) {
            out[relative] = "link to " + fs::read_symlink(p, ec).string();
        } else if (fs::is_directory(status)) {
            out[relative] = "folder";
        } else {
            // FNV-1a over the bytes, with the size.
            std::ifstream in(p, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::uint64_t hash = 0xCBF29CE484222325ull;
            // The bytes must be unsigned: a negative char would spread its sign over the upper
            // bits in the xor. The product wraps at 64 bits, and an empty file keeps the starting
            // value.
            for (const unsigned char c : bytes) {
                hash = (hash ^ c) * 0x100000001B3ull;
            }
            out[relative] = "file of " + std::to_string(bytes.size()) + " bytes, " + std::to_string(hash);
        }
    }
    return out;
}

std::vector<std::uint8_t> uid_header(u32 uid1, u32 uid2, u32 uid3, bool good_checksum) {
    const u32 uids[3] = {uid1, uid2, uid3};
    u32 check = crypt::calculate_checked_uid_checksum(uids);
    if (!good_checksum) {
        // Flipping fixed bits always gives a value other than the right checksum.
        check ^= 0x5A5A5A5A;
    }
    const u32 words[4] = {uid1, uid2, uid3, check};
    std::vector<std::uint8_t> out;
    for (const u32 w : words) {
        for (int i = 0; i < 4; i++) {
            // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
            out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        }
    }
    return out;
}

// The buffer starts zeroed. The reference lasts until the next map call, which may move the
// regions.
std::vector<std::uint8_t> &region_memory::map(address base, std::size_t size) {
    regions_.push_back({base, std::vector<std::uint8_t>(size)});
    return regions_.back().bytes;
}

void *region_memory::get_real_pointer(address addr, s32) {
    if (addr == 0) {
        return nullptr;
    }
    for (auto &r : regions_) {
        // The end is computed in 64 bits: 0xFFFFF000 + 0x1000 would wrap to 0 in 32. Only the
        // address itself is checked, so the caller must bound the length it reads.
        if (addr >= r.base && static_cast<u64>(addr) < static_cast<u64>(r.base) + r.bytes.size()) {
            return r.bytes.data() + (addr - r.base);
        }
    }
    return nullptr;
}

} // namespace tavrin::test
