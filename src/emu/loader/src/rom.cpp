/*
 * Reads a ROM image into a header, a root list and one directory tree per root, then finds
 * directories and files in the first root's tree by guest path. load_rom reads the header, has
 * roots_lie_inside check the root list against the image size, and lets a single dir_walker read
 * the trees recursively. The walker sorts by lookup key and find_by_key searches by the same key,
 * so both must go on using key_of and key_less. The header is read from where the stream stands
 * but later positions are absolute, so the stream must come in at the image's start.
 */
#include <loader/rom.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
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

bool key_less(const std::u16string &a, const std::u16string &b) {
    // std::u16string compares char16_t units as unsigned values, proper
    // prefix first.
    return a < b;
}

std::u16string key_of(const std::u16string &name) {
    return guest_path::make_lookup_key(name);
}

// One walker serves all roots of an image, so the record budget is spent across them together. The
// stream is shared by the whole recursion: whoever moves it to a subdirectory has to bring it
// back.
struct dir_walker {
    common::ro_stream &stream;
    common::byte_reader reader;
    u32 rom_base;
    // Offsets of the directories on the current path from the root down, not of all those seen. A
    // directory shared by two siblings is read twice; one that contains itself is caught.
    std::set<u64> inside;
    u64 nodes = 0;
    // Keeps the message to one line and tells load_rom that the budget ran out.
    bool budget_logged = false;

    // Charges `count` records, or charges nothing and returns false if they would pass the limit,
    // so `nodes` stays at or below max_tree_nodes.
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
        // Taken before the size word, because the stored size counts its own 4 bytes: a size of 4
        // is an empty directory.
        const u64 start = stream.tell();
        if (!reader.read(dir.size)) {
            LOG_ERROR(loader, "Can't read directory size!");
            return dir;
        }
        inside.insert(start);
        while (stream.tell() - start < dir.size) {
            rom_entry entry;
            // Fixed part of an entry: size at 0, address at 4, attributes at 8, name length at 9.
            // The length counts 16-bit units, so the name takes twice as many bytes.
            u8 head[10];
            if (stream.read(head, sizeof(head)) != sizeof(head)) {
                LOG_ERROR(loader, "Can't read entry header!");
                break;
            }
            entry.size = common::load_le<u32>(head);
            entry.address_lin = common::load_le<u32>(head + 4);
            entry.attrib = head[8];
            entry.name_len = head[9];
            std::vector<u16> units;
            if (!reader.read(units, entry.name_len)) {
                LOG_ERROR(loader, "Can't read entry name!");
            }
            units.resize(entry.name_len); // the units not read stay zero
            entry.name.assign(units.begin(), units.end());
            // The break drops this entry but still reaches the erase and the sorts below, so a
            // cut-off directory can be searched like a full one.
            if (!spend(1)) {
                break;
            }
            count++;
            if (entry.attrib & rom_entry_attrib_directory) {
                const u64 back = stream.tell();
                const u64 target = rom_to_offset(rom_base, entry.address_lin);
                // Reading a directory that is still open further up would recurse without end. The
                // entry itself is kept, with no tree attached.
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
                    // A directory record holds no name of its own; it comes from the entry that
                    // points to it.
                    sub.name = entry.name;
                    // The second copy costs as much again.
                    if (spend(sub_count)) {
                        // The recursion has already charged the subdirectory's entries once. With
                        // three plain files in it, sub_count is 4, and this directory's count goes
                        // from 2 (itself and the entry) to 10.
                        count += 2 * sub_count;
                        // The copy has to come before the move, which empties `sub`.
                        dir.subdirs.push_back(sub);
                        entry.dir = std::move(sub);
                    }
                }
                // The recursion left the stream inside the subdirectory; the next entry header
                // follows this entry's name.
                stream.seek(static_cast<s64>(back), common::seek_where::beg);
            }
            dir.entries.push_back(std::move(entry));
            // Entries start on 4-byte boundaries. From such a start, a 4-unit name ends at 10 + 8
            // = 18 and needs 2 bytes of padding, while a 3-unit name ends at 16 and needs none.
            if (stream.tell() % 4 != 0) {
                stream.seek(2, common::seek_where::cur);
            }
        }
        // Off the path again, so a later sibling may point to the same directory.
        inside.erase(start);

        // Stable, so entries with equal keys keep their order in the image, and the lower bound in
        // find_by_key picks the first of them.
        std::stable_sort(dir.entries.begin(), dir.entries.end(), [](const rom_entry &a, const rom_entry &b) {
            return key_less(key_of(a.name), key_of(b.name));
        });
        std::stable_sort(dir.subdirs.begin(), dir.subdirs.end(), [](const rom_dir &a, const rom_dir &b) {
            return key_less(key_of(a.name), key_of(b.name));
        });
        return dir;
    }
};

// The header's size in each variant.
constexpr u64 first_generation_header_size = 244;
constexpr u64 header_size = 496;

// Fields are read in stored order, and rom_base must be known before the branch because it decides
// which layout follows. Read results are not checked here: roots_lie_inside turns down an image
// shorter than its header.
void read_header(common::byte_reader &reader, rom_header &h) {
    reader.read(h.jump);
    reader.read(h.restart_vector);
    reader.read(h.time);
    reader.read(h.rom_base);
    reader.read(h.rom_size);
    reader.read(h.rom_root_dir_list);
    reader.read(h.words_152);
    reader.read(h.block_172);
    reader.read(h.words_196);
    if (h.rom_base == rom_base_first_generation) {
        reader.read(h.compression_type);
        reader.read(h.word_240);
        reader.read(h.uncompressed_size);
        return;
    }
    reader.read(h.version);
    reader.read(h.compression_type);
    reader.read(h.word_240);
    reader.read(h.uncompressed_size);
    reader.read(h.block_248);
    reader.read(h.block_256);
    reader.read(h.block_288);
    reader.read(h.words_320);
    reader.read(h.pageable_rom_start);
    reader.read(h.word_332);
    reader.read(h.rom_page_index);
    reader.read(h.words_340);
    reader.read(h.block_352);
}

// Whether the header's root list and the root directories it names lie
// inside the image, told before any directory is walked: most files that are
// no ROM fail here, with this one line.
bool roots_lie_inside(common::byte_reader &reader, const rom_header &h, u64 image_size, root_dir_list &list) {
    const u64 header_bytes = h.rom_base == rom_base_first_generation ? first_generation_header_size : header_size;
    if (image_size < header_bytes) {
        LOG_ERROR(loader, "ROM image refused: {} bytes cannot hold its {}-byte header", image_size, header_bytes);
        return false;
    }
    const u64 list_at = rom_to_offset(h.rom_base, h.rom_root_dir_list);
    // The header check above makes image_size at least 244, so the subtraction cannot wrap.
    if (list_at > image_size - 4) {
        LOG_ERROR(loader, "ROM image refused: its root directory list at 0x{:X} lies outside the {}-byte image",
                  h.rom_root_dir_list, image_size);
        return false;
    }
    list.num_root_dirs = reader.read_at<s32>(list_at);
    // Each root takes 8 bytes after the 4-byte count. With the list at 900 in a 1000-byte image,
    // (1000 - 900 - 4) / 8 allows 12 roots. Dividing avoids an overflowing product, and the limit
    // also bounds the resize below.
    if (list.num_root_dirs <= 0 || static_cast<u64>(list.num_root_dirs) > (image_size - list_at - 4) / 8) {
        LOG_ERROR(loader, "ROM image refused: a root directory count of {} does not fit the {}-byte image",
                  list.num_root_dirs, image_size);
        return false;
    }
    list.root_dirs.resize(static_cast<std::size_t>(list.num_root_dirs));
    for (auto &root : list.root_dirs) {
        reader.read(root.hardware_variant);
        reader.read(root.addr_lin);
    }
    // A second loop, since looking at a directory moves the stream away from the list.
    for (const auto &root : list.root_dirs) {
        const u64 dir_at = rom_to_offset(h.rom_base, root.addr_lin);
        // The size is read only where its 4 bytes fit; the 0 used otherwise is refused below as
        // well.
        const u64 dir_size = dir_at <= image_size - 4 ? reader.read_at<u32>(dir_at) : 0;
        if (dir_at > image_size - 4 || dir_size < 4 || dir_size > image_size - dir_at) {
            LOG_ERROR(loader, "ROM image refused: a root directory at 0x{:X} does not lie inside the {}-byte image",
                      root.addr_lin, image_size);
            return false;
        }
    }
    return true;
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
    // Points into `items`, so it holds only while that vector is alive and unchanged.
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
    common::byte_reader reader(stream);
    read_header(reader, result.header);
    const u32 base = result.header.rom_base;
    if (!roots_lie_inside(reader, result.header, stream.size(), result.root)) {
        return std::nullopt;
    }

    dir_walker walker{stream, common::byte_reader(stream), base, {}};
    auto &roots = result.root.root_dirs;
    for (std::size_t i = 0; i < roots.size(); i++) {
        reader.seek(rom_to_offset(base, roots[i].addr_lin));
        u64 count = 0;
        roots[i].dir = walker.read_dir(0, count);
        if (walker.budget_logged) {
            // The root being read when the budget ran out stays, as far as it got: running out at
            // index 1 of 4 leaves two. num_root_dirs still has the image's count, so loop over
            // root_dirs instead.
            roots.resize(i + 1); // past the budget the later variants are not read
            break;
        }
    }
    return result;
}

// Steps down one `subdirs` list per path component, in the first root only. The result points into
// this rom and must not outlive it.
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
    // A path with nothing after its first component gives null, not the root directory.
    return any ? current : nullptr;
}

std::optional<rom_entry> rom::burn_tree_find_entry(const guest_path &path) const {
    const rom_dir *parent = burn_tree_find_dir(path.parent());
    if (!parent) {
        return std::nullopt;
    }
    const std::u16string name = path.filename().text();
    const rom_entry *entry = find_by_key(parent->entries, key_of(name));
    // An entry with a tree attached is a directory and does not count as a file here.
    if (!entry || entry->dir) {
        return std::nullopt;
    }
    return *entry;
}

} // namespace tavrin::loader
