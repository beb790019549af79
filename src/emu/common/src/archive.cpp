#include <common/algorithm.h>
#include <common/archive.h>
#include <common/case_insensitive.h>
#include <common/foldertree.h>
#include <common/log.h>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace tavrin::common {

namespace {

constexpr std::size_t chunk_size = 65536;

std::string error_text(struct archive *a) {
    const char *text = archive_error_string(a);
    return text ? text : "";
}

// Entry paths that name something outside wherever they are extracted.
bool is_unsafe_entry_path(const std::string &path) {
    if (path.starts_with('/')) {
        return true;
    }
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        return true;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::filesystem::path without_trailing_separator(std::filesystem::path path) {
    path = path.lexically_normal();
    if (path.filename().empty() && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

// The path with links in its existing part resolved and the rest appended,
// normalised; empty when nothing of it can be resolved.
std::optional<std::filesystem::path> resolve_existing(const std::string &text) {
    std::filesystem::path path = std::filesystem::path(text).lexically_normal();
    if (path.is_relative()) {
        std::error_code ec;
        path = (std::filesystem::current_path(ec) / path).lexically_normal();
        if (ec) {
            return std::nullopt;
        }
    }
    std::filesystem::path rest;
    std::filesystem::path existing = path;
    while (true) {
        char *real = ::realpath(existing.c_str(), nullptr);
        if (real) {
            std::filesystem::path resolved(real);
            ::free(real);
            return without_trailing_separator(rest.empty() ? resolved : resolved / rest);
        }
        if (!existing.has_relative_path()) {
            return std::nullopt;
        }
        const std::filesystem::path name = existing.filename();
        rest = name.empty() ? rest : (rest.empty() ? name : name / rest);
        existing = existing.parent_path();
    }
}

bool is_within(const std::filesystem::path &inner, const std::filesystem::path &outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

bool is_plain_entry(struct archive_entry *entry) {
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
        return false;
    }
    const auto type = archive_entry_filetype(entry);
    return type == AE_IFREG || type == AE_IFDIR;
}

// Opens for writing without following a link at the last component.
FILE *create_file(const host_path &path) {
    invalidate_folded_directory_indexes();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    FILE *f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
    }
    return f;
}

} // namespace

void archive_closer::operator()(struct archive *a) const {
    if (a) {
        archive_read_close(a);
        archive_read_free(a);
    }
}

archive_ptr open_archive(const host_path &path) {
    archive_ptr a(archive_read_new());
    if (!a) {
        LOG_ERROR(common, "Unable to open archive {}: {}", path, "out of memory");
        return nullptr;
    }
    archive_read_support_format_all(a.get());
    archive_read_support_filter_all(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), chunk_size) != ARCHIVE_OK) {
        LOG_ERROR(common, "Unable to open archive {}: {}", path, error_text(a.get()));
        return nullptr;
    }
    return a;
}

archive_entry_info describe_entry(struct archive_entry *entry) {
    archive_entry_info info;
    const char *name = archive_entry_pathname_utf8(entry);
    if (!name) {
        name = archive_entry_pathname(entry);
    }
    info.path = name ? name : "";
    std::replace(info.path.begin(), info.path.end(), '\\', '/');
    info.is_directory = archive_entry_filetype(entry) == AE_IFDIR;
    const la_int64_t size = archive_entry_size(entry);
    info.size = (info.is_directory || size < 0) ? 0 : static_cast<u64>(size);
    return info;
}

bool list_archive(const host_path &path, std::vector<archive_entry_info> &entries) {
    archive_ptr a = open_archive(path);
    if (!a) {
        return false;
    }
    struct archive_entry *entry = nullptr;
    while (true) {
        const int result = archive_read_next_header(a.get(), &entry);
        if (result == ARCHIVE_EOF) {
            return true;
        }
        if (result != ARCHIVE_OK) {
            LOG_ERROR(common, "Unable to read the contents of archive {}: {}", path, error_text(a.get()));
            return false;
        }
        entries.push_back(describe_entry(entry));
    }
}

bool read_archive_entry(const host_path &path, const std::string &name, std::vector<char> &data, u64 max_size) {
    archive_ptr a = open_archive(path);
    if (!a) {
        return false;
    }
    struct archive_entry *entry = nullptr;
    while (true) {
        const int result = archive_read_next_header(a.get(), &entry);
        if (result == ARCHIVE_EOF) {
            return false;
        }
        if (result != ARCHIVE_OK) {
            LOG_ERROR(common, "Unable to read the contents of archive {}: {}", path, error_text(a.get()));
            return false;
        }
        const archive_entry_info info = describe_entry(entry);
        if (info.is_directory || compare_ignore_case(info.path.c_str(), name.c_str()) != 0) {
            continue;
        }

        data.clear();
        std::vector<char> chunk(chunk_size);
        while (true) {
            const la_ssize_t got = archive_read_data(a.get(), chunk.data(), chunk.size());
            if (got == 0) {
                return true;
            }
            if (got < 0) {
                LOG_ERROR(common, "Unable to decompress {} out of {}: {}", info.path, path, error_text(a.get()));
                return false;
            }
            if (max_size != 0 && data.size() + static_cast<u64>(got) > max_size) {
                LOG_ERROR(common, "Entry {} of {} is larger than the {} bytes allowed", info.path, path, max_size);
                return false;
            }
            data.insert(data.end(), chunk.data(), chunk.data() + got);
        }
    }
}

bool extract_archive(const host_path &path, const host_path &destination, const archive_mapper &mapper,
    std::function<void(u64 done, u64 total)> progress, std::function<bool()> cancel,
    const archive_extract_limits &limits) {
    archive_ptr a = open_archive(path);
    if (!a) {
        return false;
    }

    u64 total = 0;
    if (progress) {
        std::vector<archive_entry_info> listed;
        if (list_archive(path, listed)) {
            for (const auto &e : listed) {
                total += e.size;
            }
        }
    }

    const auto root = resolve_existing(destination.string());
    if (!root) {
        LOG_ERROR(common, "Unable to write extracted file to {}", destination);
        return false;
    }

    u64 done = 0;
    u64 written = 0;
    u64 count = 0;
    std::vector<char> chunk(chunk_size);
    struct archive_entry *entry = nullptr;
    while (true) {
        const int result = archive_read_next_header(a.get(), &entry);
        if (result == ARCHIVE_EOF) {
            return true;
        }
        if (result != ARCHIVE_OK) {
            LOG_ERROR(common, "Unable to read the contents of archive {}: {}", path, error_text(a.get()));
            return false;
        }
        if (cancel && cancel()) {
            return false;
        }
        if (++count > limits.max_entries) {
            LOG_ERROR(common, "Archive {} holds more than {} entries", path, limits.max_entries);
            return false;
        }

        const archive_entry_info info = describe_entry(entry);
        if (is_unsafe_entry_path(info.path)) {
            LOG_ERROR(common, "Entry {} of {} has a path that leads outside the archive", info.path, path);
            return false;
        }
        if (!is_plain_entry(entry)) {
            LOG_ERROR(common, "Entry {} of {} is neither a file nor a folder", info.path, path);
            return false;
        }

        const host_path target = mapper(info);
        if (!target.empty()) {
            const auto resolved = resolve_existing(target.string());
            if (!resolved || !is_within(*resolved, *root) ||
                (!info.is_directory && *resolved == *root)) {
                LOG_ERROR(common, "Entry {} of {} maps to {}, outside {}", info.path, path, target, destination);
                return false;
            }

            if (info.is_directory) {
                create_directories(target);
            } else {
                const host_path parent = target.parent();
                if (!parent.empty()) {
                    create_directories(parent);
                }
                FILE *out = create_file(target);
                if (!out) {
                    LOG_ERROR(common, "Unable to write extracted file to {}", target);
                    return false;
                }
                while (true) {
                    const la_ssize_t got = archive_read_data(a.get(), chunk.data(), chunk.size());
                    if (got == 0) {
                        break;
                    }
                    if (got < 0) {
                        LOG_ERROR(common, "Unable to decompress {}: {}", target, error_text(a.get()));
                        std::fclose(out);
                        return false;
                    }
                    written += static_cast<u64>(got);
                    if (written > limits.max_total_bytes) {
                        LOG_ERROR(common, "Archive {} holds more than the {} bytes allowed", path,
                            limits.max_total_bytes);
                        std::fclose(out);
                        return false;
                    }
                    if (std::fwrite(chunk.data(), 1, static_cast<std::size_t>(got), out) !=
                        static_cast<std::size_t>(got)) {
                        LOG_ERROR(common, "Unable to write extracted file to {}", target);
                        std::fclose(out);
                        return false;
                    }
                }
                if (std::fclose(out) != 0) {
                    LOG_ERROR(common, "Unable to write extracted file to {}", target);
                    return false;
                }
            }
        }

        done += info.size;
        if (progress && total != 0) {
            progress(done, total);
        }
    }
}

} // namespace tavrin::common
