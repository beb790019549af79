#include <loader/fat.h>

#include <common/byte_reader.h>

#include <algorithm>
#include <bit>

namespace tavrin::Fat {

namespace {

constexpr u32 entry_bytes = 32;
constexpr u32 probe_bytes = 36;
constexpr u32 boot_block_short = 512;
constexpr u32 boot_block_long = 540;

u16 le16(const std::vector<u8> &raw, u64 at) {
    return common::load_le<u16>(raw, at);
}

u32 le32(const std::vector<u8> &raw, u64 at) {
    return common::load_le<u32>(raw, at);
}

bool power_of_two(u32 value) {
    return value != 0 && std::has_single_bit(value);
}

} // namespace

u16 BootBlockBase::bytes_per_sector() const {
    return le16(raw, 11);
}

u8 BootBlockBase::sectors_per_cluster() const {
    return raw.size() > 13 ? raw[13] : 0;
}

u16 BootBlockBase::reserved_sectors() const {
    return le16(raw, 14);
}

u8 BootBlockBase::num_fats() const {
    return raw.size() > 16 ? raw[16] : 0;
}

u16 BootBlockBase::root_entry_count() const {
    return le16(raw, 17);
}

u32 BootBlockBase::universal_total_block_count() const {
    const u16 small = le16(raw, 19);
    return small != 0 ? small : le32(raw, 32);
}

u32 BootBlockBase::universal_num_blocks_per_fat() const {
    const u16 small = le16(raw, 22);
    return small != 0 ? small : le32(raw, 36);
}

u32 BootBlockBase::root_cluster() const {
    return le32(raw, 44) & 0x0FFFFFFF;
}

u64 BootBlockBase::fat_region_start() const {
    return static_cast<u64>(bytes_per_sector()) * reserved_sectors();
}

u64 BootBlockBase::root_directory_region_start() const {
    return static_cast<u64>(bytes_per_sector()) *
           (reserved_sectors() + static_cast<u64>(num_fats()) * universal_num_blocks_per_fat());
}

u64 BootBlockBase::data_region_start() const {
    return root_directory_region_start() + static_cast<u64>(root_entry_count()) * entry_bytes;
}

u32 BootBlockBase::cluster_count() const {
    const u64 bps = bytes_per_sector();
    const u64 spc = sectors_per_cluster();
    if (bps == 0 || spc == 0) {
        return 0;
    }
    const u64 total = universal_total_block_count() * bps;
    const u64 data = data_region_start();
    if (total <= data) {
        return 0;
    }
    return static_cast<u32>(std::min<u64>((total - data) / bps / spc, 0x0FFFFFF5));
}

int BootBlockBase::fat_type() const {
    const u32 clusters = cluster_count();
    if (clusters < 4085) {
        return fat12;
    }
    return clusters < 65525 ? fat16 : fat32;
}

FundamentalEntry FundamentalEntry::from_bytes(const u8 (&bytes)[32]) {
    FundamentalEntry e;
    std::copy(bytes, bytes + 32, e.raw.begin());
    std::copy(bytes, bytes + 8, e.name.begin());
    std::copy(bytes + 8, bytes + 11, e.extension.begin());
    e.attributes = bytes[11];
    e.case_flags = bytes[12];
    e.checksum_or_time = bytes[13];
    std::copy(bytes + 14, bytes + 20, e.times.begin());
    e.first_cluster_high = common::load_le<u16>(bytes + 20);
    std::copy(bytes + 22, bytes + 26, e.modified.begin());
    e.first_cluster_low = common::load_le<u16>(bytes + 26);
    e.file_size = common::load_le<u32>(bytes + 28);
    return e;
}

bool FundamentalEntry::is_long_name() const {
    return (attributes & 0x3F) == attribute_long_name && first_cluster_low == 0;
}

int FundamentalEntry::get_entry_type_from_filename() const {
    switch (name[0]) {
    case 0:
        return entry_end;
    case '.':
        return entry_dot;
    case 0xE5:
        return entry_deleted;
    default:
        return entry_normal;
    }
}

std::string FundamentalEntry::get_filename() const {
    std::string out;
    for (const u8 c : name) {
        if (c == 0) {
            break;
        }
        out += static_cast<char>(c);
    }
    if (!out.empty() && (name[0] == '.' || name[0] == 0xE5)) {
        out.erase(0, 1);
    }
    if (!out.empty() && static_cast<u8>(out[0]) == 0x05) {
        out[0] = static_cast<char>(0xE5);
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

u8 FundamentalEntry::short_name_checksum() const {
    u8 sum = 0;
    for (int i = 0; i < 11; i++) {
        sum = static_cast<u8>(((sum & 1) << 7) + (sum >> 1) + raw[i]);
    }
    return sum;
}

std::u16string Entry::get_filename() const {
    bool long_ok = !long_parts.empty();
    const u8 sum = entry.short_name_checksum();
    for (const auto &part : long_parts) {
        long_ok = long_ok && part.raw[13] == sum;
    }
    if (long_ok) {
        static constexpr std::pair<int, int> runs[] = {{1, 5}, {14, 6}, {28, 2}};
        std::u16string name;
        for (auto part = long_parts.rbegin(); part != long_parts.rend(); ++part) {
            for (const auto &[at, count] : runs) {
                for (int i = 0; i < count; i++) {
                    const u16 unit = common::load_le<u16>(part->raw.data() + at + 2 * i);
                    if (unit == 0) {
                        return name;
                    }
                    name += static_cast<char16_t>(unit);
                }
            }
        }
        return name;
    }

    // Short names: each byte widened on its own, lower-cased where the
    // entry's case bits say so.
    auto widen = [](const std::string &text, bool lower) {
        std::u16string out;
        for (const char c : text) {
            const u8 b = static_cast<u8>(c);
            out += static_cast<char16_t>(lower && b >= 'A' && b <= 'Z' ? b + 32 : b);
        }
        return out;
    };
    std::u16string name = widen(entry.get_filename(), entry.case_flags & 0x08);
    std::string ext(entry.extension.begin(), entry.extension.end());
    while (!ext.empty() && (ext.back() == ' ' || ext.back() == 0)) {
        ext.pop_back();
    }
    if (!ext.empty()) {
        name += u'.';
        name += widen(ext, entry.case_flags & 0x10);
    }
    return name;
}

Image::Image(void *userdata, read_func read, seek_func seek)
    : read_(read)
    , seek_(seek)
    , userdata_(userdata) {
    if (!read_ || !seek_) {
        return;
    }
    std::vector<u8> probe(probe_bytes);
    seek_(userdata_, 0, 0);
    if (read_(userdata_, probe.data(), probe_bytes) != probe_bytes) {
        return;
    }
    const bool long_form = le16(probe, 19) == 0 || le16(probe, 22) == 0;
    boot_.raw.assign(long_form ? boot_block_long : boot_block_short, 0);
    seek_(userdata_, 0, 0);
    read_(userdata_, boot_.raw.data(), static_cast<u32>(boot_.raw.size()));

    const u32 bps = boot_.bytes_per_sector();
    valid_ = power_of_two(bps) && bps >= 512 && bps <= 4096 && power_of_two(boot_.sectors_per_cluster()) &&
             boot_.num_fats() >= 1 && boot_.universal_num_blocks_per_fat() != 0 && boot_.cluster_count() != 0;
}

bool Image::read_at(u64 offset, void *buffer, u32 size) {
    if (offset > 0xFFFFFFFFull || seek_(userdata_, static_cast<u32>(offset), 0) != offset) {
        return false;
    }
    return read_(userdata_, buffer, size) == size;
}

bool Image::read_through(loader::read_window &window, u64 offset, void *buffer, u32 size, bool keep_position) {
    bool moved = false;
    u32 position = 0;
    const u8 *bytes = window.get(offset, size, [&](u64 at, u8 *into, u64 n) -> u64 {
        if (keep_position && !moved) {
            position = seek_(userdata_, 0, 1);
        }
        moved = true;
        if (at > 0xFFFFFFFFull || seek_(userdata_, static_cast<u32>(at), 0) != at) {
            return 0;
        }
        return read_(userdata_, into, static_cast<u32>(std::min<u64>(n, 0xFFFFFFFFull)));
    });
    if (keep_position && moved) {
        seek_(userdata_, position, 0);
    }
    if (!bytes) {
        return false;
    }
    std::copy_n(bytes, size, static_cast<u8 *>(buffer));
    return true;
}

u32 Image::get_current_image_offset() {
    return valid_ ? seek_(userdata_, 0, 1) : 0;
}

u64 Image::image_size() {
    if (!valid_) {
        return 0;
    }
    const u32 here = seek_(userdata_, 0, 1);
    const u32 end = seek_(userdata_, 0, 2);
    seek_(userdata_, here, 0);
    return end;
}

u32 Image::bytes_per_cluster() const {
    return valid_ ? static_cast<u32>(boot_.sectors_per_cluster()) * boot_.bytes_per_sector() : 0;
}

bool Image::is_data_cluster(u32 cluster) const {
    return cluster >= 2 && cluster <= boot_.cluster_count() + 1;
}

bool Image::is_end_of_chain(u32 value) const {
    return !is_data_cluster(value);
}

u32 Image::first_cluster_of(const FundamentalEntry &entry) const {
    if (valid_ && boot_.fat_type() == fat32) {
        return ((static_cast<u32>(entry.first_cluster_high) << 16) | entry.first_cluster_low) & 0x0FFFFFFF;
    }
    return entry.first_cluster_low;
}

u32 Image::get_successor_cluster(u32 cluster) {
    if (!valid_) {
        return 0;
    }
    const u64 fat = boot_.fat_region_start();
    u8 raw[4] = {};
    switch (boot_.fat_type()) {
    case fat12:
        if (read_through(fat_bytes_, fat + cluster + cluster / 2, raw, 2, true)) {
            const u16 v = common::load_le<u16>(raw);
            return (cluster & 1) ? v >> 4 : v & 0xFFF;
        }
        return 0;
    case fat16:
        return read_through(fat_bytes_, fat + 2ull * cluster, raw, 2, true) ? common::load_le<u16>(raw) : 0;
    default:
        return read_through(fat_bytes_, fat + 4ull * cluster, raw, 4, true) ? common::load_le<u32>(raw) & 0x0FFFFFFF
                                                                            : 0;
    }
}

u32 Image::walk_chain(u32 start, u32 index) {
    if (!is_data_cluster(start)) {
        return 0;
    }
    if (chain_start_ != start || chain_index_ > index || chain_cluster_ == 0) {
        chain_start_ = start;
        chain_index_ = 0;
        chain_cluster_ = start;
        chain_seen_.clear();
        chain_seen_.insert(start);
    }
    while (chain_index_ < index) {
        const u32 next = get_successor_cluster(chain_cluster_);
        // A chain that comes back to a cluster it passed loops: it ends here.
        if (is_end_of_chain(next) || !chain_seen_.insert(next).second) {
            chain_cluster_ = 0;
            return 0;
        }
        chain_cluster_ = next;
        chain_index_++;
    }
    return chain_cluster_;
}

u32 Image::read_from_cluster(u8 *buffer, u32 offset, u32 cluster, u32 length) {
    const u32 size = bytes_per_cluster();
    if (size == 0 || length == 0) {
        return 0;
    }
    u32 index = offset / size;
    u32 within = offset % size;
    u32 copied = 0;
    u32 current = walk_chain(cluster, index);
    while (current != 0 && copied < length) {
        // Clusters that follow each other in the image are read at once.
        const u32 first_piece = std::min(size - within, length - copied);
        u32 run = first_piece;
        u32 last = current;
        u32 next = 0;
        while (copied + run < length) {
            next = walk_chain(cluster, ++index);
            if (next == 0 || next != last + 1) {
                break;
            }
            last = next;
            next = 0;
            run += std::min(size, length - copied - run);
        }
        const u64 at = boot_.data_region_start() + static_cast<u64>(current - 2) * size + within;
        if (!read_at(at, buffer + copied, run)) {
            // Short: the whole clusters the image holds count, as each
            // would alone.
            u32 done = 0;
            for (u32 piece = first_piece; done < run; piece = size) {
                const u32 n = std::min(piece, run - done);
                if (!read_at(at + done, buffer + copied + done, n)) {
                    break;
                }
                done += n;
            }
            return copied + done;
        }
        copied += run;
        within = 0;
        current = next;
    }
    return copied;
}

bool Image::read_entry(u32 chain, u32 offset, u8 *raw) {
    const u32 size = bytes_per_cluster();
    if (size == 0 || offset % size > size - entry_bytes) {
        return size != 0 && read_from_cluster(raw, offset, chain, entry_bytes) == entry_bytes;
    }
    const u32 cluster = walk_chain(chain, offset / size);
    return cluster != 0 &&
           read_through(entry_bytes_, boot_.data_region_start() + static_cast<u64>(cluster - 2) * size + offset % size,
               raw, entry_bytes, false);
}

bool Image::get_next_entry(Entry &e) {
    if (!valid_) {
        return false;
    }
    // The fixed root region of FAT12 and FAT16 holds root_entry_count
    // entries; every other directory is a cluster chain and ends with it.
    const bool fat32_volume = boot_.fat_type() == fat32;
    const bool fixed_root = e.cluster == 0 && !fat32_volume;
    const u32 chain = e.cluster != 0 ? e.cluster : boot_.root_cluster();
    e.long_parts.clear();
    while (true) {
        if (fixed_root && e.offset / entry_bytes >= boot_.root_entry_count()) {
            return false;
        }
        u8 raw[entry_bytes];
        const bool got = fixed_root ? read_through(entry_bytes_, boot_.root_directory_region_start() + e.offset, raw,
                                          entry_bytes, false)
                                    : read_entry(chain, e.offset, raw);
        if (!got || e.offset > 0xFFFFFFFFu - entry_bytes) {
            return false;
        }
        e.offset += entry_bytes;
        const FundamentalEntry found = FundamentalEntry::from_bytes(raw);
        if (found.is_long_name() && found.name[0] != 0) {
            // Parts of a deleted name belong to no entry.
            if (found.name[0] == 0xE5) {
                e.long_parts.clear();
            } else {
                e.long_parts.push_back(found);
            }
            continue;
        }
        e.entry = found;
        return true;
    }
}

bool Image::get_first_entry_dir(const Entry &dir_entry, Entry &out) {
    if (!(dir_entry.entry.attributes & attribute_directory)) {
        return false;
    }
    out = Entry{};
    out.cluster = first_cluster_of(dir_entry.entry);
    return true;
}

} // namespace tavrin::Fat
