#include <common/case_insensitive.h>
#include <common/fileutils.h>
#include <common/time.h>

#include <sys/stat.h>
#include <unistd.h>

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
    // Renaming fails across volumes: copy, then drop the source.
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
    struct stat source_st {};
    struct stat dest_st {};
    if (::fstat(fileno(source), &source_st) != 0 ||
        (status(to, dest_st) && dest_st.st_dev == source_st.st_dev && dest_st.st_ino == source_st.st_ino)) {
        std::fclose(source);
        return false;
    }
    FILE *dest = std::fopen(to.c_str(), "wb");
    if (!dest) {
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
