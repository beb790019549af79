#include <loader/rom.h>

#include <common/buffer.h>
#include <common/cvt.h>
#include <common/log.h>

#include <algorithm>
#include <set>

namespace tavrin::loader {

namespace {

// Real ROM trees are a dozen levels deep at most.
constexpr int max_dir_depth = 64;
// Every directory is kept twice (in its entry and in `subdirs`), so a deep or
// shared tree grows fast; past this many records the walk stops.
constexpr u64 max_tree_nodes = 1u << 21;

template <typename T>
bool read_value(common::ro_stream &stream, T &value) {
    return stream.read(&value, sizeof(T)) == sizeof(T);
}

template <typename T, std::size_t N>
void read_array(common::ro_stream &stream, std::array<T, N> &values) {
    stream.read(values.data(), sizeof(T) * N);
}

bool key_less(const std::u16string &a, const std::u16string &b) {
    // std::u16string compares char16_t units as unsigned values, proper
    // prefix first.
    return a < b;
}

std::u16string key_of(const std::u16string &name) {
    return guest_path::make_lookup_key(name);
}

struct dir_walker {
    common::ro_stream &stream;
    u32 rom_base;
    std::set<u64> inside;
    u64 nodes = 0;
    bool budget_logged = false;

    bool spend(u64 count) {
        if (nodes + count > max_tree_nodes) {
            if (!budget_logged) {
                LOG_ERROR(loader, "ROM directory tree holds more than {} records, the rest is skipped", max_tree_nodes);
                budget_logged = true;
            }
            return false;
        }
        nodes += count;
        return true;
    }

    // Reads the directory at the stream's position; the node count of the
    // result (itself, its entries and their copies) goes to `count`.
    rom_dir read_dir(int depth, u64 &count) {
        rom_dir dir;
        count = 1;
        const u64 start = stream.tell();
        if (!read_value(stream, dir.size)) {
            LOG_ERROR(loader, "Can't read directory size!");
            return dir;
        }
        inside.insert(start);
        while (stream.tell() - start < dir.size) {
            rom_entry entry;
            u8 head[10];
            if (stream.read(head, sizeof(head)) != sizeof(head)) {
                LOG_ERROR(loader, "Can't read entry header!");
                break;
            }
            entry.size = static_cast<u32>(head[0] | (head[1] << 8) | (head[2] << 16)) | (static_cast<u32>(head[3]) << 24);
            entry.address_lin =
                static_cast<u32>(head[4] | (head[5] << 8) | (head[6] << 16)) | (static_cast<u32>(head[7]) << 24);
            entry.attrib = head[8];
            entry.name_len = head[9];
            entry.name.assign(entry.name_len, u'\0');
            std::vector<u8> raw(2 * static_cast<std::size_t>(entry.name_len));
            const u64 got = stream.read(raw.data(), raw.size());
            if (got < raw.size()) {
                LOG_ERROR(loader, "Can't read entry name!");
            }
            for (std::size_t i = 0; 2 * i + 1 < got; i++) {
                entry.name[i] = static_cast<char16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
            }
            if (!spend(1)) {
                break;
            }
            count++;
            if (entry.attrib & rom_entry_attrib_directory) {
                const u64 back = stream.tell();
                const u64 target = rom_to_offset(rom_base, entry.address_lin);
                if (inside.count(target)) {
                    LOG_ERROR(loader, "ROM directory {} at 0x{:X} refers back to a directory it is inside",
                              common::ucs2_to_utf8(entry.name), entry.address_lin);
                } else if (depth + 1 >= max_dir_depth) {
                    LOG_ERROR(loader, "ROM directory {} lies deeper than {} levels", common::ucs2_to_utf8(entry.name),
                              max_dir_depth);
                } else {
                    stream.seek(static_cast<s64>(target), common::seek_where::beg);
                    u64 sub_count = 0;
                    rom_dir sub = read_dir(depth + 1, sub_count);
                    sub.name = entry.name;
                    // The second copy costs as much again.
                    if (spend(sub_count)) {
                        count += 2 * sub_count;
                        dir.subdirs.push_back(sub);
                        entry.dir = std::move(sub);
                    }
                }
                stream.seek(static_cast<s64>(back), common::seek_where::beg);
            }
            dir.entries.push_back(std::move(entry));
            if (stream.tell() % 4 != 0) {
                stream.seek(2, common::seek_where::cur);
            }
        }
        inside.erase(start);

        std::stable_sort(dir.entries.begin(), dir.entries.end(), [](const rom_entry &a, const rom_entry &b) {
            return key_less(key_of(a.name), key_of(b.name));
        });
        std::stable_sort(dir.subdirs.begin(), dir.subdirs.end(), [](const rom_dir &a, const rom_dir &b) {
            return key_less(key_of(a.name), key_of(b.name));
        });
        return dir;
    }
};

void read_header(common::ro_stream &stream, rom_header &h) {
    read_array(stream, h.jump);
    read_value(stream, h.restart_vector);
    read_array(stream, h.time);
    read_value(stream, h.rom_base);
    read_value(stream, h.rom_size);
    read_value(stream, h.rom_root_dir_list);
    read_array(stream, h.words_152);
    read_array(stream, h.block_172);
    read_array(stream, h.words_196);
    if (h.rom_base == rom_base_first_generation) {
        read_value(stream, h.compression_type);
        read_value(stream, h.word_240);
        read_value(stream, h.uncompressed_size);
        return;
    }
    read_value(stream, h.version);
    read_value(stream, h.compression_type);
    read_value(stream, h.word_240);
    read_value(stream, h.uncompressed_size);
    read_array(stream, h.block_248);
    read_array(stream, h.block_256);
    read_array(stream, h.block_288);
    read_array(stream, h.words_320);
    read_value(stream, h.pageable_rom_start);
    read_value(stream, h.word_332);
    read_value(stream, h.rom_page_index);
    read_array(stream, h.words_340);
    read_array(stream, h.block_352);
}

// Binary search for the first item whose name key is not below `key`; null
// unless that item's key equals it.
template <typename T>
const T *find_by_key(const std::vector<T> &items, const std::u16string &key) {
    auto it = std::lower_bound(items.begin(), items.end(), key,
                               [](const T &item, const std::u16string &k) { return key_less(key_of(item.name), k); });
    if (it == items.end() || key_of(it->name) != key) {
        return nullptr;
    }
    return &*it;
}

} // namespace

std::optional<rom> load_rom(common::ro_stream *stream) {
    if (!stream) {
        return std::nullopt;
    }
    return load_rom(*stream);
}

std::optional<rom> load_rom(common::ro_stream &stream) {
    rom result;
    read_header(stream, result.header);
    const u32 base = result.header.rom_base;

    stream.seek(rom_to_offset(base, result.header.rom_root_dir_list), common::seek_where::beg);
    if (!read_value(stream, result.root.num_root_dirs)) {
        LOG_ERROR(loader, "Can't read number of directories in root directory!");
        result.root.num_root_dirs = 0;
    }

    dir_walker walker{stream, base, {}};
    for (s32 i = 0; i < result.root.num_root_dirs; i++) {
        root_dir root;
        bool whole = true;
        if (!read_value(stream, root.hardware_variant)) {
            LOG_ERROR(loader, "Can't read hardware variant of root directory!");
            whole = false;
        }
        if (!read_value(stream, root.addr_lin)) {
            LOG_ERROR(loader, "Can't read linear address of root directory!");
            whole = false;
        }
        if (whole) {
            const u64 next = stream.tell();
            stream.seek(rom_to_offset(base, root.addr_lin), common::seek_where::beg);
            u64 count = 0;
            root.dir = walker.read_dir(0, count);
            stream.seek(static_cast<s64>(next), common::seek_where::beg);
        }
        result.root.root_dirs.push_back(std::move(root));
        if (!whole || walker.budget_logged) {
            break;
        }
    }

    if (result.root.root_dirs.empty()) {
        LOG_ERROR(loader, "ROM image has no root directory, it is likely not a ROM at all");
        return std::nullopt;
    }
    return result;
}

const rom_dir *rom::burn_tree_find_dir(const guest_path &path) const {
    if (root.root_dirs.empty()) {
        return nullptr;
    }
    basic_path_iterator<char16_t> it(path.text());
    if (!it) {
        return nullptr;
    }
    it++; // the drive, or the leading separator
    const rom_dir *current = &root.root_dirs.front().dir;
    bool any = false;
    for (; it; it++) {
        const std::u16string component = *it;
        if (component.empty()) {
            continue;
        }
        any = true;
        current = find_by_key(current->subdirs, key_of(component));
        if (!current) {
            return nullptr;
        }
    }
    return any ? current : nullptr;
}

std::optional<rom_entry> rom::burn_tree_find_entry(const guest_path &path) const {
    const rom_dir *parent = burn_tree_find_dir(path.parent());
    if (!parent) {
        return std::nullopt;
    }
    const std::u16string name = path.filename().text();
    const rom_entry *entry = find_by_key(parent->entries, key_of(name));
    if (!entry || entry->dir) {
        return std::nullopt;
    }
    return *entry;
}

} // namespace tavrin::loader
