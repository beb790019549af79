#pragma once

#include <common/buffer.h>
#include <common/log.h>
#include <common/types.h>

#include <kernel/process.h>

#include <bridge/guest_copy.h>

#include <mem/mem.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace tavrin::epoc {

// The kind of a descriptor, bits 28-31 of its first header word. Kinds 5 to
// 15 are not descriptors.
enum class des_type : u32 {
    buf_const = 0,  // characters right after word 0
    ptr_const = 1,  // word 1: guest address of the characters
    ptr = 2,        // word 1: maximum length; word 2: guest address of the characters
    buf = 3,        // word 1: maximum length; characters right after it
    ptr_to_buf = 4, // word 1: maximum length; word 2: guest address of a buf_const header
};

namespace detail {

constexpr u64 guest_address_end = u64{1} << 32;
constexpr u32 des_length_mask = 0x00FFFFFF;

// Header words and character ranges are worked out in 64 bits, so a range
// that would wrap past the top of the address space is refused rather than
// turned into a low address.

// Host start of `size` guest bytes (at least the first one) when every page
// of the range is mapped and the pages follow each other in host memory, so
// the caller may touch the whole range through the pointer; else null.
inline u8 *host_run(kernel::process *pr, u64 addr, u64 size, hle::guest_access access = hle::guest_access::read) {
    if (addr + std::max<u64>(size, 1) > guest_address_end) {
        return nullptr;
    }
    return static_cast<u8 *>(
        hle::get_raw_pointer(pr, static_cast<address>(addr), static_cast<std::size_t>(size), access));
}

// Copies between guest and host through the bounded copy: a range touching an
// unmapped page copies nothing.
inline bool copy_guest(kernel::process *pr, u64 addr, void *host, u64 size, bool to_guest) {
    if (size == 0) {
        return true;
    }
    if (addr + size > guest_address_end) {
        return false;
    }
    return hle::copy_guest(pr, static_cast<address>(addr), host, static_cast<std::size_t>(size), to_guest);
}

inline std::optional<u32> read_word(kernel::process *pr, u64 addr) {
    u8 bytes[4];
    if (!copy_guest(pr, addr, bytes, 4, false)) {
        return std::nullopt;
    }
    return u32{bytes[0]} | (u32{bytes[1]} << 8) | (u32{bytes[2]} << 16) | (u32{bytes[3]} << 24);
}

inline bool write_word(kernel::process *pr, u64 addr, u32 value) {
    const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                         static_cast<u8>(value >> 24)};
    return copy_guest(pr, addr, const_cast<u8 *>(bytes), 4, true);
}

// One reading of a whole header: every word its kind has, and where the
// characters are.
struct des_header {
    des_type kind = des_type::buf_const;
    u32 info = 0;
    u32 length = 0;
    u32 max_length = 0;
    u64 chars = 0;
    // Kind 4: the buf_const header whose length follows ours.
    u64 target = 0;
};

// The words of one header, read through `word` (nothing for an unmapped
// word); only the words its kind has are asked for.
template <typename Word>
inline bool decode_header(u64 base, const Word &word, des_header &h) {
    const auto info = word(base);
    if (!info) {
        return false;
    }
    h = des_header{};
    h.info = *info;
    h.length = *info & des_length_mask;
    const u32 kind = *info >> 28;
    if (kind > static_cast<u32>(des_type::ptr_to_buf)) {
        return false;
    }
    h.kind = static_cast<des_type>(kind);
    switch (h.kind) {
    case des_type::buf_const:
        h.max_length = h.length;
        h.chars = base + 4;
        break;
    case des_type::ptr_const: {
        const auto p = word(base + 4);
        if (!p) {
            return false;
        }
        h.max_length = h.length;
        h.chars = *p;
        break;
    }
    case des_type::ptr:
    case des_type::ptr_to_buf: {
        const auto max = word(base + 4);
        const auto p = max ? word(base + 8) : std::optional<u32>{};
        if (!p) {
            return false;
        }
        h.max_length = *max;
        if (h.kind == des_type::ptr) {
            h.chars = *p;
        } else {
            h.target = *p;
            h.chars = u64{*p} + 4;
        }
        break;
    }
    case des_type::buf: {
        const auto max = word(base + 4);
        if (!max) {
            return false;
        }
        h.max_length = *max;
        h.chars = base + 8;
        break;
    }
    }
    return true;
}

// The words of a header from host bytes already found: its 12 bytes at `near`.
inline bool read_header_at(const u8 *near, address header, des_header &h) {
    const auto in_page = [near, header](u64 at) -> std::optional<u32> {
        const u8 *b = near + (at - header);
        return u32{b[0]} | (u32{b[1]} << 8) | (u32{b[2]} << 16) | (u32{b[3]} << 24);
    };
    return decode_header(header, in_page, h);
}

// The same reading into a caller's header, for the hot copy paths: no
// optional is made and then copied field by field. False leaves `h` partly
// written.
inline bool read_header_into(kernel::process *pr, address header, des_header &h) {
    if (!pr || header == 0) {
        return false;
    }
    // The header's words nearly always share a page: one look-up for all
    // three, read in place, else word by word, each checked on its own page.
    if (const u8 *near = hle::detail::page_span(pr, header, 12)) {
        return read_header_at(near, header, h);
    }
    return decode_header(header, [pr](u64 at) { return read_word(pr, at); }, h);
}

inline std::optional<des_header> read_header(kernel::process *pr, address header) {
    des_header h;
    if (!read_header_into(pr, header, h)) {
        return std::nullopt;
    }
    return h;
}

} // namespace detail

// A descriptor in a guest process's memory, named by the guest address of its
// header. The view holds no host pointer: every header word and character is
// translated through the process when used, so a header or content running
// into an unmapped page is refused rather than read past.
class desc_base {
protected:
    address header_ = 0;
    u32 char_size_ = 1;

    constexpr desc_base(address header, u32 char_size)
        : header_(header), char_size_(char_size) {}

public:
    constexpr address header_address() const { return header_; }
    constexpr u32 char_size() const { return char_size_; }

    // Null for a header that is unmapped (in any word of its kind) or of kind 5 to 15.
    std::optional<des_type> get_descriptor_type(kernel::process *pr) const {
        const auto h = detail::read_header(pr, header_);
        if (!h) {
            return std::nullopt;
        }
        return h->kind;
    }

    // Length in characters; 0 when there is no readable descriptor.
    u32 get_length(kernel::process *pr) const {
        const auto h = detail::read_header(pr, header_);
        return h ? h->length : 0;
    }

    // Word 1 for kinds 2 to 4, the length for kinds 0 and 1, else 0.
    u32 get_max_length(kernel::process *pr) const {
        const auto h = detail::read_header(pr, header_);
        return h ? h->max_length : 0;
    }

    // Host pointer to the first character. Null unless every character up to
    // the larger of the length and the maximum length is mapped in one run of
    // host memory, since callers read up to the one and write up to the other.
    // A caller that writes through it asks for write access.
    void *get_pointer_raw(kernel::process *pr, hle::guest_access access = hle::guest_access::read) const {
        const auto h = detail::read_header(pr, header_);
        if (!h) {
            return nullptr;
        }
        const u64 extent = u64{std::max(h->length, h->max_length)} * char_size_;
        return detail::host_run(pr, h->chars, extent, access);
    }

    // Stores the length in bits 0-23 of word 0 (and of the buffer a kind-4
    // descriptor points to), keeping bits 24-31. False, with nothing written,
    // when a header is unmapped, the kind is not a descriptor, the length
    // does not fit 24 bits or passes a modifiable kind's maximum (logged: a
    // longer length would let later reads run past the guest's buffer).
    bool set_length(kernel::process *pr, u32 length) {
        const auto h = detail::read_header(pr, header_);
        return h && set_length(pr, *h, length);
    }

    // The same with the header as just read from this descriptor, for a
    // caller that knows nothing has written it since; `word0`, when given, is
    // where the header's first word lies in host memory.
    bool set_length(kernel::process *pr, const detail::des_header &h, u32 length, u8 *word0 = nullptr) {
        if (length > detail::des_length_mask) {
            return false;
        }
        std::optional<u32> target_info;
        if (h.kind == des_type::ptr_to_buf) {
            target_info = detail::read_word(pr, h.target);
            if (!target_info) {
                return false;
            }
        }
        if (h.kind == des_type::ptr || h.kind == des_type::buf || h.kind == des_type::ptr_to_buf) {
            if (length > h.max_length) {
                LOG_ERROR(utils, "Length being set greater than maximum (max {} vs set {})", h.max_length, length);
                return false;
            }
        }
        const u32 info = (h.info & ~detail::des_length_mask) | length;
        if (word0) {
            const u8 bytes[4] = {static_cast<u8>(info), static_cast<u8>(info >> 8), static_cast<u8>(info >> 16),
                                 static_cast<u8>(info >> 24)};
            std::memcpy(word0, bytes, 4);
        } else if (!detail::write_word(pr, header_, info)) {
            return false;
        }
        if (target_info) {
            detail::write_word(pr, h.target, (*target_info & ~detail::des_length_mask) | length);
        }
        return true;
    }
};

// A descriptor of 8-bit (char) or 16-bit (char16_t) characters.
template <typename T>
class desc : public desc_base {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2, "descriptors hold 8-bit or 16-bit characters");

public:
    constexpr desc()
        : desc_base(0, sizeof(T)) {}
    constexpr explicit desc(address header)
        : desc_base(header, sizeof(T)) {}

    // The characters up to the length; empty when there is no readable
    // descriptor or its characters are not all mapped.
    std::basic_string<T> to_std_string(kernel::process *pr) const {
        const auto h = detail::read_header(pr, header_);
        if (!h || h->length == 0) {
            return {};
        }
        // The length is the guest's: nothing is allocated for characters
        // that are not there to copy.
        const u64 bytes = u64{h->length} * sizeof(T);
        if (h->chars + bytes > detail::guest_address_end ||
            !hle::copy_range(pr, static_cast<address>(h->chars), static_cast<std::size_t>(bytes)).mapped()) {
            return {};
        }
        std::basic_string<T> text(h->length, T{});
        if (!detail::copy_guest(pr, h->chars, text.data(), bytes, false)) {
            return {};
        }
        return text;
    }
};

// A modifiable descriptor (kinds 2 to 4 in the guest; the view accepts any).
template <typename T>
class des : public desc<T> {
public:
    constexpr des() = default;
    constexpr explicit des(address header)
        : desc<T>(header) {}
};

// A host stream over the room (up to the maximum length) of one 8-bit
// descriptor of one process. Reads and writes are cut to the room left;
// seeks outside it are ignored.
class rw_des_stream : public common::rw_stream {
    des<char> des_;
    kernel::process *pr_;
    u64 pos_ = 0;

    // Copies up to n bytes at the position; the count moved, 0 on a fault.
    u64 transfer(void *host, u64 n, bool to_guest) {
        const u64 count = std::min(n, left());
        if (count == 0 || !host) {
            return 0;
        }
        const auto h = detail::read_header(pr_, des_.header_address());
        if (!h || !detail::copy_guest(pr_, h->chars + pos_, host, count, to_guest)) {
            return 0;
        }
        pos_ += count;
        return count;
    }

public:
    rw_des_stream(des<char> *descriptor, kernel::process *pr)
        : des_(descriptor ? *descriptor : des<char>{}), pr_(pr) {}

    void seek(s64 offset, common::seek_where where) override {
        const s64 max = des_.get_max_length(pr_);
        s64 target = 0;
        switch (where) {
        case common::seek_where::beg:
            target = offset;
            break;
        case common::seek_where::cur:
            if (__builtin_add_overflow(static_cast<s64>(pos_), offset, &target)) {
                return;
            }
            break;
        case common::seek_where::end:
            if (offset > 0) {
                return;
            }
            target = max + offset;
            break;
        default:
            return;
        }
        if (target < 0) {
            return;
        }
        if (where == common::seek_where::end ? target > max : target >= max) {
            return;
        }
        pos_ = static_cast<u64>(target);
        if (pos_ > des_.get_length(pr_)) {
            des_.set_length(pr_, static_cast<u32>(pos_));
        }
    }

    bool valid() override { return pos_ < des_.get_max_length(pr_); }

    // A guest that shrinks the maximum under the stream leaves no room, not
    // a negative one.
    u64 left() override {
        const u64 max = des_.get_max_length(pr_);
        return max > pos_ ? max - pos_ : 0;
    }

    u64 tell() override { return pos_; }
    u64 size() override { return des_.get_max_length(pr_); }

    u64 read(void *buffer, u64 size) override { return transfer(buffer, size, false); }

    // Leaves the descriptor's length as it is.
    u64 write(const void *data, u64 size) override { return transfer(const_cast<void *>(data), size, true); }
};

} // namespace tavrin::epoc
