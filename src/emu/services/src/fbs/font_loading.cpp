// The font and bitmap server's font loading: the guest drives' font folders,
// the host folder of the user's fonts and the linked typefaces of link.ini.
// Threads: the OS thread, inside server initialisation or an IPC handler
// under the kernel lock.
#include <services/fbs/fbs.h>
#include <services/fbs/font_store.h>

#include <common/algorithm.h>
#include <common/buffer.h>
#include <common/cvt.h>
#include <common/epocver.h>
#include <common/fileutils.h>
#include <common/log.h>
#include <common/path.h>
#include <kernel/kernel.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrin {

namespace {

constexpr int font_open_mode = open_mode_read | open_mode_binary;

// Drives Z down to A that a file system reports.
template <typename F>
void for_each_drive(io_system *io, F &&each) {
    for (int d = drive_z; d >= drive_a; d--) {
        if (io->get_drive_entry(static_cast<drive_number>(d))) {
            each(static_cast<drive_number>(d));
        }
    }
}

// The whole stream, or nothing when it is empty, too large or reads short.
// Read into `into`, which keeps its storage from one file to the next.
bool read_font_file(common::ro_stream &stream, const std::string &name, std::vector<u8> &into) {
    const u64 size = stream.size();
    if (size > fbs_server::max_font_file_size) {
        LOG_ERROR(service_fbs, "Font file {} is larger than {} bytes, not read", name, fbs_server::max_font_file_size);
        return false;
    }
    into.resize(static_cast<std::size_t>(size));
    if (size == 0 || stream.read(into.data(), size) != size) {
        LOG_ERROR(service_fbs, "Unable to read font file {}", name);
        return false;
    }
    return true;
}

// Font files' bytes, shared read-only by every font server of the process
// that reads the same bytes: a server made again after a device reset reads
// its fonts again, and a fresh copy of each for each server is the dearest
// part of its start. Matched byte for byte, never by name or date, so a
// file written anew is never taken for what it was; bounded, the oldest
// going first (a server holding them keeps its own).
class shared_font_bytes {
    static constexpr std::size_t max_files = 16;
    static constexpr u64 max_bytes = 32ull << 20;

    std::mutex lock_;
    std::vector<std::shared_ptr<const std::vector<u8>>> files_;
    u64 bytes_ = 0;
    // The last file read, kept for the next read.
    std::vector<u8> scratch_;

    // Files read while the drives were vouched for (see
    // io_system::vouch_for_drives): the state, the path as looked up, and
    // the bytes it held then, which it holds under that state still.
    struct vouched_file {
        io_system::vouched_drives state;
        std::u16string path;
        std::shared_ptr<const std::vector<u8>> bytes;
    };
    std::vector<vouched_file> vouched_;

public:
    // The bytes of `path` read under the vouched `state` before, or none.
    std::shared_ptr<const std::vector<u8>> vouched(const io_system::vouched_drives &state, const std::u16string &path) {
        const std::lock_guard<std::mutex> guard(lock_);
        for (const vouched_file &v : vouched_) {
            if (v.state == state && v.path == path) {
                return v.bytes;
            }
        }
        return nullptr;
    }
    void keep_vouched(const io_system::vouched_drives &state, std::u16string path,
                      std::shared_ptr<const std::vector<u8>> bytes) {
        const std::lock_guard<std::mutex> guard(lock_);
        std::erase_if(vouched_, [&](const vouched_file &v) { return v.state == state && v.path == path; });
        vouched_.push_back({state, std::move(path), std::move(bytes)});
        // As bounded as the shared files, the oldest going first.
        u64 held = 0;
        for (const vouched_file &v : vouched_) {
            held += v.bytes->size();
        }
        while (vouched_.size() > max_files || held > max_bytes) {
            held -= vouched_.front().bytes->size();
            vouched_.erase(vouched_.begin());
        }
    }

    // The files a font folder listed under a vouched state, as the listing
    // gave them (a folder that is not there is answered by the io system).
    struct vouched_folder {
        io_system::vouched_drives state;
        std::u16string path;
        std::vector<guest_path> files;
    };
    static constexpr std::size_t max_folders = 32;
    static constexpr std::size_t max_listed = 256;
    std::vector<vouched_folder> folders_;

public:
    // A copy, taken under the lock: another server may keep a listing
    // meanwhile and move the ones kept.
    std::optional<std::vector<guest_path>> vouched_listing(const io_system::vouched_drives &state,
                                                           const std::u16string &path) {
        const std::lock_guard<std::mutex> guard(lock_);
        for (const vouched_folder &f : folders_) {
            if (f.state == state && f.path == path) {
                return f.files;
            }
        }
        return std::nullopt;
    }
    void keep_listing(const io_system::vouched_drives &state, std::u16string path, std::vector<guest_path> files) {
        const std::lock_guard<std::mutex> guard(lock_);
        if (files.size() > max_listed) {
            return;
        }
        std::erase_if(folders_, [&](const vouched_folder &f) { return f.state == state && f.path == path; });
        if (folders_.size() >= max_folders) {
            folders_.erase(folders_.begin());
        }
        folders_.push_back({state, std::move(path), std::move(files)});
    }

    // The bytes of the stream, shared where another server read the same.
    std::shared_ptr<const std::vector<u8>> read(common::ro_stream &stream, const std::string &name) {
        const std::lock_guard<std::mutex> guard(lock_);
        std::shared_ptr<const std::vector<u8>> found;
        if (read_font_file(stream, name, scratch_)) {
            found = intern();
        }
        // A large file's storage is not kept past its read.
        if (scratch_.capacity() > max_scratch) {
            std::vector<u8>().swap(scratch_);
        }
        return found;
    }

private:
    static constexpr std::size_t max_scratch = 4u << 20;

    std::shared_ptr<const std::vector<u8>> intern() {
        for (auto it = files_.begin(); it != files_.end(); ++it) {
            if (**it == scratch_) {
                std::shared_ptr<const std::vector<u8>> found = *it;
                // Last used, last to go.
                files_.erase(it);
                files_.push_back(found);
                return found;
            }
        }
        auto made = std::make_shared<const std::vector<u8>>(scratch_);
        bytes_ += made->size();
        files_.push_back(made);
        while (files_.size() > max_files || bytes_ > max_bytes) {
            bytes_ -= files_.front()->size();
            files_.erase(files_.begin());
        }
        return made;
    }
};

shared_font_bytes &font_bytes() {
    static shared_font_bytes &bytes = *new shared_font_bytes;
    return bytes;
}

} // namespace

std::u16string fbs_server::font_folder() const {
    return above_epoc81a(kern->get_epoc_version()) ? u":\\Resource\\Fonts\\" : u":\\System\\Fonts\\";
}

bool fbs_server::add_font(common::ro_stream &stream, const std::string &name, bool custom) {
    return add_font_bytes(font_bytes().read(stream, name), name, custom);
}

bool fbs_server::add_font_bytes(std::shared_ptr<const std::vector<u8>> data, const std::string &name, bool custom) {
    if (!data) {
        return false;
    }
    using kind = epoc::adapter::font_file_adapter_kind;
    const std::string ext = common::lowercase_string(path_extension(name));
    if (ext == ".ttf") {
        return fonts->add_fonts(data, kind::freetype, custom);
    }
    if (ext == ".gdr") {
        return fonts->add_fonts(data, kind::gdr, custom);
    }
    if (fonts->add_fonts(data, kind::freetype, custom) || fonts->add_fonts(data, kind::gdr, custom)) {
        LOG_TRACE(service_fbs, "Loaded font file {} by content", name);
        return true;
    }
    return false;
}

bool fbs_server::add_single_font(io_system *io, const guest_path &path) {
    if (!io) {
        return false;
    }
    // Each add would otherwise keep another copy of the file's bytes for
    // the rest of the run.
    std::u16string key = common::lowercase_ucs2_string(path.text());
    if (font_files_.contains(key)) {
        return true;
    }
    const std::string name = common::ucs2_to_utf8(path.text());
    // A server made again on drives vouched to be as they were reads
    // nothing again.
    const std::optional<io_system::vouched_drives> state = io->vouched_state();
    std::shared_ptr<const std::vector<u8>> data = state ? font_bytes().vouched(*state, path.text()) : nullptr;
    if (!data) {
        std::unique_ptr<file> f = io->open_file(path, font_open_mode);
        if (!f) {
            return false;
        }
        ro_file_stream stream(f.get());
        data = font_bytes().read(stream, name);
        f->close();
        if (data && state && io->vouched_state() == state) {
            font_bytes().keep_vouched(*state, path.text(), data);
        }
    }
    const bool added = add_font_bytes(std::move(data), name, false);
    if (added) {
        font_files_.insert(std::move(key));
    }
    return added;
}

std::vector<guest_path> fbs_server::load_fonts_from_directory(io_system *io, directory *dir) {
    std::vector<guest_path> listed;
    while (const auto entry = dir->get_next_entry()) {
        add_single_font(io, entry->full_path);
        listed.push_back(entry->full_path);
    }
    return listed;
}

void fbs_server::load_fonts(io_system *io) {
    if (!io) {
        return;
    }
    for_each_drive(io, [&](drive_number d) {
        const auto folder = guest_path::try_from_utf16(std::u16string(1, drive_to_char16(d)) + font_folder());
        if (!folder) {
            return;
        }
        // Listed once for drives vouched to be as they were.
        const std::optional<io_system::vouched_drives> state = io->vouched_state();
        if (state) {
            if (const auto listed = font_bytes().vouched_listing(*state, folder->text())) {
                for (const guest_path &path : *listed) {
                    add_single_font(io, path);
                }
                return;
            }
        }
        if (auto dir = io->open_dir(*folder, {}, dir_attr_file)) {
            LOG_TRACE(service_fbs, "Found font folder: {}", common::ucs2_to_utf8(folder->text()));
            std::vector<guest_path> listed = load_fonts_from_directory(io, dir.get());
            if (state && io->vouched_state() == state) {
                font_bytes().keep_listing(*state, folder->text(), std::move(listed));
            }
        }
    });
}

void fbs_server::load_custom_fonts(const host_path &data_storage) {
    const host_path folder = add_path(data_storage, std::string("fonts"));
    auto it = common::make_directory_iterator(folder, "");
    if (!it || !it->is_valid()) {
        return;
    }
    common::dir_entry entry;
    while (it->next_entry(entry) == 0) {
        const std::string &name = entry.name.string();
        if (name == "." || name == "..") {
            continue;
        }
        const host_path path = add_path(folder, entry.name);
        common::ro_std_file_stream stream(path);
        if (stream.valid() && add_font(stream, name, true)) {
            LOG_TRACE(service_fbs, "Loaded custom font {}", path.string());
        }
    }
}

void fbs_server::load_linked_fonts_from_directory(io_system *io, const guest_path &folder) {
    const auto path = guest_path::try_from_utf16(folder.text() + u"link.ini");
    std::unique_ptr<file> f = path && io ? io->open_file(*path, font_open_mode) : nullptr;
    if (!f) {
        return;
    }
    const u64 size = f->size();
    std::vector<u8> data;
    if (size > 0 && size <= max_font_file_size) {
        data.resize(static_cast<std::size_t>(size));
        if (f->read_file(data.data(), 1, static_cast<u32>(size)) != static_cast<s64>(size)) {
            data.clear();
        }
    }
    f->close();
    if (data.empty()) {
        return;
    }
    const std::string where = common::ucs2_to_utf8(path->text());
    for (const epoc::linked_font_spec &req :
         epoc::parse_linked_font_config(epoc::decode_linked_font_config(data.data(), data.size()))) {
        if (fonts->add_linked_font(req.name, req.components, req.canonical_index)) {
            LOG_TRACE(service_fbs, "Registered linked typeface {} from {}", common::ucs2_to_utf8(req.name), where);
        }
    }
}

void fbs_server::load_linked_fonts(io_system *io) {
    if (!io) {
        return;
    }
    for_each_drive(io, [&](drive_number d) {
        if (const auto folder = guest_path::try_from_utf16(std::u16string(1, drive_to_char16(d)) + font_folder())) {
            load_linked_fonts_from_directory(io, *folder);
        }
    });
}

} // namespace tavrin
