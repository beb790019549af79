#include <common/case_insensitive.h>
#include <common/fileutils.h>
#include <common/time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tavrin::common {

namespace {

constexpr u64 all_ones = ~0ULL;
constexpr std::size_t copy_chunk = 16384;

bool status(const host_path &path, struct stat &st) {
    return ::stat(path.c_str(), &st) == 0;
}

file_type type_of(const struct stat &st) {
    if (S_ISDIR(st.st_mode)) {
        return file_type::directory;
    }
    if (S_ISREG(st.st_mode)) {
        return file_type::regular;
    }
    return file_type::unknown;
}

} // namespace

bool exists(const host_path &path) {
    struct stat st {};
    return status(path, st);
}

bool is_dir(const host_path &path) {
    struct stat st {};
    return status(path, st) && S_ISDIR(st.st_mode);
}

file_type get_file_type(const host_path &path) {
    struct stat st {};
    return status(path, st) ? type_of(st) : file_type::invalid;
}

bool is_file(const host_path &path, file_type wanted, file_type *found) {
    const file_type type = get_file_type(path);
    if (found) {
        *found = type;
    }
    return type == wanted;
}

u64 file_size(const host_path &path) {
    struct stat st {};
    return status(path, st) ? static_cast<u64>(st.st_size) : all_ones;
}

u64 get_last_modifiy_since_ad(const host_path &path) {
    struct stat st {};
    if (!status(path, st)) {
        return all_ones;
    }
    return convert_microsecs_epoch_to_0ad(static_cast<u64>(st.st_mtim.tv_sec));
}

bool get_current_directory(host_path &out) {
    char buffer[512];
    if (!::getcwd(buffer, sizeof(buffer))) {
        return false;
    }
    out = host_path(std::string(buffer));
    return true;
}

bool set_current_directory(const host_path &path) {
    return ::chdir(path.c_str()) == 0;
}

FILE *open_c_file(const host_path &path, const char *mode) {
    FILE *f = std::fopen(path.c_str(), mode);
    if (f && (std::strchr(mode, 'w') || std::strchr(mode, 'a'))) {
        invalidate_folded_directory_indexes();
    }
    return f;
}

void create_directory(const host_path &path) {
    invalidate_folded_directory_indexes();
    ::mkdir(path.c_str(), 0775);
}

bool remove(const host_path &path) {
    invalidate_folded_directory_indexes();
    return std::remove(path.c_str()) == 0;
}

bool move_file(const host_path &from, const host_path &to) {
    invalidate_folded_directory_indexes();
    if (std::rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    // Only a move across volumes falls back to copying: any other refusal
    // (a folder onto a file, a missing parent) stands.
    if (errno != EXDEV) {
        return false;
    }
    if (!copy_file(from, to, true)) {
        return false;
    }
    invalidate_folded_directory_indexes();
    return std::remove(from.c_str()) == 0;
}

bool copy_file(const host_path &from, const host_path &to, bool) {
    FILE *source = std::fopen(from.c_str(), "rb");
    if (!source) {
        return false;
    }
    // Only a regular file is copied, and that is known before the
    // destination is touched: a folder would empty it and then fail.
    struct stat source_st {};
    if (::fstat(fileno(source), &source_st) != 0 || !S_ISREG(source_st.st_mode)) {
        std::fclose(source);
        return false;
    }
    // A link as destination is refused rather than written through: it may
    // point anywhere, the source itself included.
    struct stat dest_st {};
    if (::lstat(to.c_str(), &dest_st) == 0 &&
        (S_ISLNK(dest_st.st_mode) || (dest_st.st_dev == source_st.st_dev && dest_st.st_ino == source_st.st_ino))) {
        std::fclose(source);
        return false;
    }
    // O_NOFOLLOW also covers a link put there since the check.
    const int dest_fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (dest_fd < 0) {
        std::fclose(source);
        return false;
    }
    FILE *dest = ::fdopen(dest_fd, "wb");
    if (!dest) {
        ::close(dest_fd);
        std::fclose(source);
        return false;
    }
    invalidate_folded_directory_indexes();

    std::vector<char> chunk(copy_chunk);
    bool reached_end = false;
    while (true) {
        if (std::feof(source)) {
            reached_end = true;
            break;
        }
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), source);
        if (got < chunk.size() && std::ferror(source)) {
            break;
        }
        if (got > 0 && std::fwrite(chunk.data(), 1, got, dest) != got) {
            break;
        }
    }
    std::fclose(source);
    // A write that only fails when the buffer is flushed is still a failure.
    const bool closed = std::fclose(dest) == 0;
    return reached_end && closed;
}

int resize(const host_path &path, u64 size) {
    return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0 ? 0 : -2;
}

} // namespace tavrin::common
