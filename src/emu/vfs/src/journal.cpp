#include "host_open.h"
#include "mapping.h"

#include <vfs/journal.h>
#include <vfs/vfs.h>

#include <common/case_insensitive.h>
#include <common/fileutils.h>
#include <common/log.h>
#include <common/sanitizers.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tavrin {

namespace {

constexpr std::size_t read_piece = 16384;

bool read_whole(const host_path &path, std::vector<std::uint8_t> &out) {
    // Never through a link: the journal keeps what lies under the drive.
    std::FILE *handle = vfs::open_host_file(path, "rb", true);
    if (!handle) {
        return false;
    }
    bool ok = true;
    std::uint8_t piece[read_piece];
    while (true) {
        const std::size_t got = std::fread(piece, 1, sizeof(piece), handle);
        out.insert(out.end(), piece, piece + got);
        if (got == 0) {
            ok = !std::ferror(handle);
            break;
        }
    }
    std::fclose(handle);
    return ok;
}

std::filesystem::path to_std_path(const host_path &path) {
    return std::filesystem::path(path.string());
}

// Whether the regular file at `host` has the record's content and stamp.
bool holds(const host_path &host, const file_journal::record &rec) {
    if (vfs::host_entry_kind(host.string()) != vfs::host_kind::file) {
        return false;
    }
    std::error_code ec;
    const std::filesystem::path at = to_std_path(host);
    if (std::filesystem::file_size(at, ec) != rec.content.size() || ec) {
        return false;
    }
    if (rec.last_write && (std::filesystem::last_write_time(at, ec) != *rec.last_write || ec)) {
        return false;
    }
    std::vector<std::uint8_t> now;
    return read_whole(host, now) && now == rec.content;
}

guest_path strip_trailing_separators(guest_path path) {
    while (path.size() > 0 && is_separator(path.text().back())) {
        path.erase(path.size() - 1);
    }
    return path;
}

// The journal's walks over the paths of its records, which are most often
// one deep chain of folders after another.
class shared_walks {
    io_system &io_;

public:
    explicit shared_walks(io_system &io)
        : io_(io) {
        io_.remember_walks(true);
    }
    ~shared_walks() {
        io_.remember_walks(false);
    }
    shared_walks(const shared_walks &) = delete;
    shared_walks &operator=(const shared_walks &) = delete;
};

} // namespace

TAVRIN_NO_COVERAGE bool file_journal::path_order::operator()(const guest_path &a, const guest_path &b) const noexcept {
    const char16_t *x = a.key().data();
    const char16_t *y = b.key().data();
    const std::size_t n = std::min(a.key().size(), b.key().size());
    std::size_t i = 0;
    // Four units at a time over the common start, which paths of one chain
    // share at length.
    for (; i + 4 <= n; i += 4) {
        std::uint64_t p = 0;
        std::uint64_t q = 0;
        std::memcpy(&p, x + i, sizeof(p));
        std::memcpy(&q, y + i, sizeof(q));
        if (p != q) {
            break;
        }
    }
    for (; i < n; i++) {
        if (x[i] != y[i]) {
            return x[i] < y[i];
        }
    }
    return a.key().size() < b.key().size();
}

file_journal::file_journal(io_system &io)
    : io_(io) {}

void file_journal::collect() {
    for (std::size_t i = layers_.size(); i-- > 0;) {
        if (!layers_[i].owner.expired()) {
            continue;
        }
        if (i > 0) {
            layers_[i - 1].lost = layers_[i - 1].lost || layers_[i].lost;
            auto &older = layers_[i - 1].records;
            for (auto &[path, rec] : layers_[i].records) {
                older.try_emplace(path, std::move(rec));
            }
        }
        layers_.erase(layers_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::shared_ptr<const void> file_journal::mark() {
    collect();
    auto token = std::make_shared<const std::uint8_t>(0);
    layer fresh;
    fresh.owner = token;
    layers_.push_back(std::move(fresh));
    return token;
}

void file_journal::touch(const guest_path &path) {
    collect();
    if (layers_.empty()) {
        return;
    }
    const shared_walks walks(io_);
    keep(strip_trailing_separators(path));
}

void file_journal::touch_move(const guest_path &from, const guest_path &to) {
    collect();
    if (layers_.empty()) {
        return;
    }
    const guest_path destination = strip_trailing_separators(to);
    const shared_walks walks(io_);
    keep_tree(strip_trailing_separators(from), &destination);
}

bool file_journal::keep(const guest_path &path) {
    if (path.empty() || layers_.empty()) {
        return true;
    }
    auto &records = layers_.back().records;
    const auto at = records.lower_bound(path);
    if (at != records.end() && !records.key_comp()(path, at->first)) {
        return true;
    }
    const auto host = io_.get_raw_path(path);
    if (!host) {
        return true;
    }
    record rec;
    bool ok = true;
    const auto kind = vfs::host_entry_kind(host->string());
    if (kind == vfs::host_kind::dir) {
        rec.kind = 2;
    } else if (kind != vfs::host_kind::none) {
        rec.kind = 1;
        if (!read_whole(*host, rec.content)) {
            LOG_ERROR(vfs, "Can't keep the content of {}, it won't be rolled back", path);
            layers_.back().lost = true;
            return false;
        }
        std::error_code ec;
        const auto stamp = std::filesystem::last_write_time(to_std_path(*host), ec);
        if (!ec) {
            rec.last_write = stamp;
        }
    } else {
        rec.kind = 0;
        // A part of the path, so the same one only when just as long.
        const guest_path parent = strip_trailing_separators(path.parent());
        if (!parent.empty() && parent.size() != path.size()) {
            ok = keep(parent);
        }
    }
    // The parent's keep may not add this path, so insert it now; what it
    // added sorts before this path, so `at` still follows it.
    records.emplace_hint(at, path, std::move(rec));
    return ok;
}

bool file_journal::keep_tree(const guest_path &path, const guest_path *to) {
    bool ok = keep(path);
    if (to) {
        ok = keep(*to) && ok;
    }
    const auto host = io_.get_raw_path(path);
    if (!host || vfs::host_entry_kind(host->string()) != vfs::host_kind::dir) {
        return ok;
    }
    auto it = common::make_directory_iterator(*host, "");
    if (!it) {
        return ok;
    }
    std::vector<std::string> names;
    common::dir_entry entry;
    while (it->is_valid() && it->next_entry(entry) == 0) {
        const std::string &name = entry.name.string();
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    for (const auto &name : names) {
        const auto guest_name = guest_path::try_from_utf8(name);
        if (!guest_name) {
            ok = false;
            continue;
        }
        guest_path child = path;
        child += u"\\";
        child += guest_name->text();
        if (to) {
            guest_path child_to = *to;
            child_to += u"\\";
            child_to += guest_name->text();
            ok = keep_tree(child, &child_to) && ok;
        } else {
            ok = keep_tree(child, nullptr) && ok;
        }
    }
    return ok;
}

bool file_journal::rollback(const std::shared_ptr<const void> &token) {
    collect();
    if (!token) {
        return false;
    }
    std::size_t found = layers_.size();
    for (std::size_t i = 0; i < layers_.size(); i++) {
        if (layers_[i].owner.lock() == token) {
            found = i;
            break;
        }
    }
    if (found == layers_.size()) {
        return false;
    }
    record_map merged;
    bool ok = true;
    for (std::size_t i = found; i < layers_.size(); i++) {
        ok = ok && !layers_[i].lost;
        for (const auto &[path, rec] : layers_[i].records) {
            merged.try_emplace(path, rec);
        }
    }
    const shared_walks walks(io_);
    // The current state goes into the newest layer, so that a rollback to a
    // newer mark can undo this one.
    for (const auto &[path, rec] : merged) {
        ok = keep(path) && ok;
    }
    ok = restore(merged) && ok;
    // Back at the newest mark, the drives hold what its records hold: a
    // change from now on records the same state again, and one to an older
    // mark finds the same there (a path its layers lack was as it is now),
    // so the layer starts empty rather than rolling back every path it ever
    // saw at each load.
    if (ok && found + 1 == layers_.size()) {
        layers_.back().records.clear();
    }
    return ok;
}

bool file_journal::restore(const record_map &records) {
    bool ok = true;
    // Whether a host entry changed: the case-folded name indexes are dropped
    // then only, and a file that holds its record already is not written.
    bool changed = false;
    // Each path resolved once, in the map's order, for both passes unless
    // the first removes something: what is put back then is resolved again,
    // so that it takes the record's spelling, not the removed entry's.
    std::vector<std::optional<host_path>> hosts;
    hosts.reserve(records.size());
    for (const auto &[path, rec] : records) {
        hosts.push_back(io_.get_raw_path(path));
    }
    // Contents of a folder before the folder.
    std::size_t at = records.size();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const auto &[path, rec] = *it;
        const auto &host = hosts[--at];
        if (!host) {
            continue;
        }
        const auto kind = vfs::host_entry_kind(host->string());
        if (kind == vfs::host_kind::none) {
            continue;
        }
        const bool host_is_dir = kind == vfs::host_kind::dir;
        if (rec.kind == 0 || host_is_dir != (rec.kind == 2)) {
            host_path target = *host;
            if (host_is_dir && target.string().back() != '/') {
                target += "/";
            }
            changed = true;
            if (!common::remove(target)) {
                LOG_WARN(vfs, "Can't remove {} while rolling back", path);
                ok = false;
            }
        }
    }
    // A folder before its contents.
    const bool removed = changed;
    if (removed) {
        // The walks so far went through what is gone now.
        io_.forget_walks();
    }
    at = 0;
    for (const auto &[path, rec] : records) {
        if (removed) {
            hosts[at] = io_.get_raw_path(path);
        }
        const auto &host = hosts[at++];
        if (!host) {
            LOG_ERROR(vfs, "Can't restore {} while rolling back", path);
            ok = false;
            continue;
        }
        if (rec.kind == 2) {
            if (vfs::host_entry_kind(host->string()) != vfs::host_kind::dir) {
                changed = true;
                common::create_directory(*host);
            }
            if (vfs::host_entry_kind(host->string()) != vfs::host_kind::dir) {
                LOG_ERROR(vfs, "Can't restore {} while rolling back", path);
                ok = false;
            }
        } else if (rec.kind == 1) {
            if (holds(*host, rec)) {
                continue;
            }
            changed = true;
            std::FILE *handle = vfs::open_host_file(*host, "wb", true);
            bool written = handle != nullptr;
            if (handle) {
                if (!rec.content.empty()) {
                    written = std::fwrite(rec.content.data(), 1, rec.content.size(), handle) == rec.content.size();
                }
                written = (std::fclose(handle) == 0) && written;
            }
            if (!written) {
                LOG_ERROR(vfs, "Can't restore {} while rolling back", path);
                ok = false;
            } else if (rec.last_write) {
                std::error_code ec;
                std::filesystem::last_write_time(to_std_path(*host), *rec.last_write, ec);
            }
        } else if (vfs::host_entry_kind(host->string()) != vfs::host_kind::none) {
            // Removal failed above and was reported there.
            ok = false;
        }
    }
    if (changed) {
        common::invalidate_folded_directory_indexes();
        // Written on the host behind the io_system's back.
        io_.forget_misses();
    }
    return ok;
}

} // namespace tavrin
