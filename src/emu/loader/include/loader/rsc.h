#pragma once

#include <common/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::common {
class ro_stream;
class chunkyseri;
} // namespace tavrin::common

namespace tavrin::loader {

inline constexpr u32 rsc_uid_compressed_unicode = 0x101F4A6B;
inline constexpr u32 rsc_uid_dictionary = 0x101F5010;

class rsc_file_impl_base {
public:
    virtual ~rsc_file_impl_base() = default;
    // Resource by id: number in the low 12 bits, the file's id base above.
    virtual std::vector<u8> read(int id) = 0;
    virtual int get_total_resources() const = 0;
    virtual u32 get_uid(int type) = 0;
    virtual bool confirm_signature() = 0;
};

// The UID-headed layouts: 0x101F4A6B (resources may hold compressed
// Unicode) and 0x101F5010 (also dictionary compressed).
class rsc_file_morden : public rsc_file_impl_base {
public:
    enum flag : u32 {
        potentially_have_compressed_unicode = 0x1000,
        dictionary_compressed = 0x2000,
        third_uid_is_offset = 0x8000,
        generate_first_resource = 0x10000,
        first_resource_is_unicode_bitmap = 0x20000
    };

    u32 uid1 = 0;
    u32 uid2 = 0;
    u32 uid3 = 0;
    u8 bits_per_index = 0;
    u16 total_resources = 0;
    s32 dictionary_entries = 0;
    // File offsets of the dictionary-compressed layout: its index, its
    // data and the first resource bit (as a byte offset).
    u16 dictionary_index_offset = 0;
    u16 dictionary_data_offset = 0;
    u16 resource_data_offset = 0;
    u16 data_start = 0;
    u16 index_offset = 0;
    u32 flags = 0;
    // Largest resource size plus one; kept wider than the file's 16 bits so
    // that 0xFFFF + 1 does not wrap to an empty buffer.
    u32 buffer_size = 0;
    u32 signature_word = 0;
    u32 own_id_base = 0;
    std::vector<u8> unicode_bitmap;
    std::vector<u8> data;
    std::vector<u16> resource_index;
    std::vector<u16> dictionary_index;

    explicit rsc_file_morden(common::ro_stream *stream);

    std::vector<u8> read(int id) override;
    int get_total_resources() const override {
        return total_resources;
    }
    u32 get_uid(int type) override;
    bool confirm_signature() override;

    bool own_res_id(int id) const;
    bool does_resource_contain_unicode(int r, bool first_is_bitmap) const;
    // Copies or decodes table entry `index` into dst (at most `size` bytes);
    // the resource's length, or a negative value.
    s32 decompress(u8 *dst, u32 size, int index);

private:
    void read_header_and_resource_index(common::ro_stream *stream);
    s32 decompress_dictionary(u8 *dst, u32 size, int index);
    // Bit range of a dictionary-compressed table entry or dictionary entry.
    std::optional<std::pair<s32, s32>> resource_bits(int index) const;
    std::optional<std::pair<s32, s32>> dictionary_bits(int entry) const;
    std::vector<u8> expand_unicode_runs(const std::vector<u8> &raw) const;
};

// The layouts without UIDs: plain and calypso.
class rsc_file_legacy : public rsc_file_impl_base {
public:
    // 0 or 1: plain (the flag bit of the index word); 2: calypso.
    s32 layout = 0;
    u16 total_resources = 0;
    u16 index_offset = 0;
    u16 dictionary_data_offset = 0;
    u16 stored_word = 0;
    u8 bits_per_index = 0;
    std::vector<u8> data;
    std::vector<u16> resource_index;
    std::vector<u16> dictionary_index;
    std::vector<u8> dictionary_data;
    bool in_dictionary = false;

    explicit rsc_file_legacy(common::ro_stream *stream);

    bool read_header(common::ro_stream *stream);
    std::vector<u8> read(int id) override;
    int get_total_resources() const override {
        return total_resources;
    }
    u32 get_uid(int type) override {
        return 0;
    }
    bool confirm_signature() override {
        return true;
    }

    // `count` bits (LSB first) at `position` of the block `in_dictionary`
    // selects, and the position after them. Empty above 16 bits or outside
    // the block; 0 for a count of 0 or less.
    std::optional<std::pair<u16, s32>> read_bits(s32 position, s32 count) const;

private:
    struct walk_state;
    void read_internal(int index, std::vector<u8> &out, bool from_dictionary, walk_state &walk);
};

class rsc_file {
    std::unique_ptr<rsc_file_impl_base> impl_;

public:
    // The stream is used only here; its first word chooses the reader.
    explicit rsc_file(common::ro_stream *stream);

    std::vector<u8> read(int id);
    u32 get_uid(int type);
    int get_total_resources();
    bool confirm_signature();

    rsc_file_impl_base *impl() const {
        return impl_.get();
    }
};

// One length-prefixed UTF-16 resource string through the serializer.
void absorb_resource_string(common::chunkyseri &seri, std::u16string &str);

// A resource string from a stream over a resource's bytes: a length byte
// (0 to 255), for 16-bit text a pad byte when the position is then odd,
// then the characters. A length of 0 leaves the string as it was; false on
// a short read. Instantiated for char and char16_t.
template <typename T>
bool read_resource_string(common::ro_stream &stream, std::basic_string<T> &str);

} // namespace tavrin::loader
