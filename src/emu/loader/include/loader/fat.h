#pragma once

// A reader of FAT12, FAT16 and FAT32 images with VFAT long names, over two
// callbacks of the caller (a host file, a stream, anything that reads and
// seeks). It never writes to the image. Runs on the caller's thread; an
// Image holds the boot block and a cursor into the last chain it followed.

#include <common/types.h>
#include <loader/read_window.h>

#include <array>
#include <string>
#include <unordered_set>
#include <vector>

namespace tavrin::Fat {

// Answers the bytes read.
using read_func = u32 (*)(void *userdata, void *buffer, u32 size);
// origin 0 from the start, 1 from the current position; answers the new position.
using seek_func = u32 (*)(void *userdata, u32 offset, int origin);

enum fat_kind : int {
    fat12 = 0,
    fat16 = 1,
    fat32 = 2
};

inline constexpr u8 attribute_read_only = 0x01;
inline constexpr u8 attribute_volume_label = 0x08;
inline constexpr u8 attribute_directory = 0x10;
inline constexpr u8 attribute_archive = 0x20;
inline constexpr u8 attribute_long_name = 0x0F;

// The raw boot sector: 512 bytes, or 540 when the image uses the 32-bit fields.
struct BootBlockBase {
    std::vector<u8> raw;

    u16 bytes_per_sector() const;
    u8 sectors_per_cluster() const;
    u16 reserved_sectors() const;
    u8 num_fats() const;
    u16 root_entry_count() const;
    u32 universal_total_block_count() const;
    u32 universal_num_blocks_per_fat() const;
    // The first cluster of a FAT32 root directory.
    u32 root_cluster() const;

    u64 fat_region_start() const;
    u64 root_directory_region_start() const;
    u64 data_region_start() const;
    u32 cluster_count() const;
    int fat_type() const;
};

enum entry_type : int {
    entry_normal = 0,
    entry_dot = 1,
    entry_deleted = 2,
    entry_end = 3
};

// One 32-byte directory entry.
struct FundamentalEntry {
    std::array<u8, 8> name{};
    std::array<u8, 3> extension{};
    u8 attributes = 0;
    // Bit 3: the base name is lower case; bit 4: the extension is.
    u8 case_flags = 0;
    u8 checksum_or_time = 0;
    std::array<u8, 6> times{};
    u16 first_cluster_high = 0;
    std::array<u8, 4> modified{};
    u16 first_cluster_low = 0;
    u32 file_size = 0;
    // The entry as read, for the long-name units.
    std::array<u8, 32> raw{};

    static FundamentalEntry from_bytes(const u8 (&bytes)[32]);

    bool is_long_name() const;
    int get_entry_type_from_filename() const;
    std::string get_filename() const;
    // The checksum of the short name that its long-name parts carry.
    u8 short_name_checksum() const;
};

// A position in a directory and the entry found there. A zeroed entry
// stands for the root directory.
struct Entry {
    u32 offset = 0;  // of the next entry within the directory
    u32 cluster = 0; // the directory's first cluster; 0 for the root
    FundamentalEntry entry;
    std::vector<FundamentalEntry> long_parts; // in the order read

    // The long name when its parts belong to the short entry, else the
    // short name with its extension.
    std::u16string get_filename() const;
};

class Image {
    BootBlockBase boot_;
    bool valid_ = false;
    read_func read_ = nullptr;
    seek_func seek_ = nullptr;
    void *userdata_ = nullptr;
    // The cluster reached at an index of the chain that starts at chain_start_,
    // so that reading a file in order follows its chain once.
    u32 chain_start_ = 0;
    u32 chain_index_ = 0;
    u32 chain_cluster_ = 0;
    std::unordered_set<u32> chain_seen_;
    // The FAT and the directories are read a piece at a time, not an entry
    // at a time.
    loader::read_window fat_bytes_{64 * 1024};
    loader::read_window entry_bytes_{4096};

    bool read_at(u64 offset, void *buffer, u32 size);
    // read_at through a window; with keep_position the stream's position
    // stays where it was.
    bool read_through(loader::read_window &window, u64 offset, void *buffer, u32 size, bool keep_position);
    bool is_data_cluster(u32 cluster) const;
    // The 32-byte directory entry at `offset` of the chain at `chain`.
    bool read_entry(u32 chain, u32 offset, u8 *raw);
    // The cluster `index` steps along the chain from `start`; 0 past its end.
    u32 walk_chain(u32 start, u32 index);

public:
    Image(void *userdata, read_func read, seek_func seek);

    // False when the boot sector could not be read or does not describe a
    // FAT volume; every other operation then fails.
    bool valid() const {
        return valid_;
    }
    const BootBlockBase &boot_block() const {
        return boot_;
    }

    u32 get_current_image_offset();
    // The bytes of the image behind the callbacks; the position stays.
    u64 image_size();
    u32 bytes_per_cluster() const;
    // The FAT entry of a cluster; 0 on a short read.
    u32 get_successor_cluster(u32 cluster);
    // The end-of-chain, bad and reserved values, and 0.
    bool is_end_of_chain(u32 value) const;
    // The first cluster of the entry: 28 bits on FAT32, 16 otherwise.
    u32 first_cluster_of(const FundamentalEntry &entry) const;

    // Copies up to length bytes from byte `offset` of the chain at `cluster`;
    // answers the bytes copied, fewer when the chain ends first.
    u32 read_from_cluster(u8 *buffer, u32 offset, u32 cluster, u32 length);

    bool get_next_entry(Entry &entry);
    bool get_first_entry_dir(const Entry &dir_entry, Entry &out);
};

} // namespace tavrin::Fat
