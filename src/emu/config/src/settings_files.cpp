#include "settings_files.h"

#include <common/case_insensitive.h>
#include <common/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tavrin::config::detail {

std::optional<host_path> data_file(std::string_view relative) {
    const host_path plain{std::string(relative)};
    host_path resolved = runtime_resource_path(plain);
    if (resolved == plain) {
        return std::nullopt;
    }
    return resolved;
}

} // namespace tavrin::config::detail

namespace tavrin::config {

std::optional<std::string> read_whole_file(const host_path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            throw std::runtime_error(std::string("read failed: ") + std::strerror(error));
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

bool write_file_replacing(const host_path &path, std::string_view text, mode_t mode) {
    std::string temp = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR(config, "Failed to write {}: {}", path, std::strerror(errno));
        return false;
    }
    common::invalidate_folded_directory_indexes();

    int error = 0;
    if (::fchmod(fd, mode) != 0) {
        error = errno;
    }
    std::size_t done = 0;
    while (!error && done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0) {
            if (errno != EINTR) {
                error = errno;
            }
            continue;
        }
        done += static_cast<std::size_t>(put);
    }
    if (!error && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && !error) {
        error = errno;
    }
    common::invalidate_folded_directory_indexes();
    if (!error && std::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error) {
        ::unlink(temp.c_str());
        LOG_ERROR(config, "Failed to write {}: {}", path, std::strerror(error));
        return false;
    }
    return true;
}

} // namespace tavrin::config

