// Runs on the caller's thread over the caller's serializer or stream; no
// shared state.
#include <system/epoc/des_string.h>

#include <system/epoc/cardinality.h>

#include <common/buffer.h>
#include <common/chunkyseri.h>
#include <common/scsu.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace tavrin::epoc {

namespace {

// The compressor and expander take signed sizes.
constexpr u64 max_scsu_size = static_cast<u64>(std::numeric_limits<s32>::max() / 4);

std::vector<u8> utf16_bytes(const std::u16string &s) {
    std::vector<u8> raw;
    raw.reserve(s.size() * 2);
    for (const char16_t ch : s) {
        raw.push_back(static_cast<u8>(ch));
        raw.push_back(static_cast<u8>(ch >> 8));
    }
    return raw;
}

std::vector<u8> compress(const u8 *raw, u64 size) {
    s32 raw_size = static_cast<s32>(size);
    std::vector<u8> out(static_cast<std::size_t>(size * 2 + 16));
    common::unicode_compressor comp;
    const s32 written = comp.compress(raw, raw_size, out.data(), static_cast<s32>(out.size()));
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

// Expands exactly `want` bytes of UTF-16 from at most `available` input
// bytes; the input bytes consumed, or nothing when the text falls short.
std::optional<u64> expand(const u8 *input, u64 available, std::vector<u8> &out, u64 want) {
    s32 consumed = static_cast<s32>(std::min(available, max_scsu_size));
    out.assign(static_cast<std::size_t>(want), 0);
    common::unicode_expander exp;
    const s32 written = exp.expand(input, consumed, out.data(), static_cast<s32>(want));
    if (written < 0 || static_cast<u64>(written) != want) {
        return std::nullopt;
    }
    return static_cast<u64>(consumed);
}

template <typename T>
void assign_units(std::basic_string<T> &str, const std::vector<u8> &bytes) {
    str.assign(bytes.size() / sizeof(T), T{});
    for (std::size_t i = 0; i < str.size(); ++i) {
        if constexpr (sizeof(T) == 1) {
            str[i] = static_cast<T>(bytes[i]);
        } else {
            str[i] = static_cast<T>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
    }
}

template <typename T>
bool write_des_string(std::basic_string<T> &str, common::chunkyseri &seri, bool unicode) {
    const u64 length = str.size();
    if (length > utils::cardinality::max_count / 2 || length * 2 > max_scsu_size) {
        return false;
    }
    utils::cardinality count(static_cast<u32>(length << 1) | (sizeof(T) == 1 ? 1 : 0));
    std::vector<u8> payload;
    if constexpr (sizeof(T) == 1) {
        payload.assign(str.begin(), str.end());
        if (unicode) {
            payload = compress(payload.data(), payload.size());
        }
    } else {
        payload = utf16_bytes(str);
        if (unicode) {
            payload = compress(payload.data(), payload.size());
        }
    }
    if (seri.is_writing() && seri.left() < count.encoded_size() + payload.size()) {
        return false;
    }
    if (!count.serialize(seri)) {
        return false;
    }
    seri.absorb_impl(payload.data(), payload.size());
    return true;
}

template <typename T>
bool read_des_string_seri(std::basic_string<T> &str, common::chunkyseri &seri, bool unicode) {
    // Parsed on a view of the rest, so a refusal consumes nothing.
    common::chunkyseri view(seri.cursor(), static_cast<std::size_t>(seri.left()), common::seri_mode::read);
    utils::cardinality count;
    if (!count.serialize(view)) {
        return false;
    }
    const u64 head = view.size();
    const u8 *text = seri.cursor() + head;
    const u64 left = seri.left() - head;
    const u64 length = count.count >> 1;
    const u64 bytes = length * sizeof(T);
    std::vector<u8> data;
    u64 consumed = bytes;
    if (!unicode || (count.count & 1)) {
        if (bytes > left) {
            return false;
        }
        data.assign(text, text + bytes);
    } else {
        // Every compressed character takes at least one byte.
        if (length > left) {
            return false;
        }
        const auto used = expand(text, std::min(left, bytes * 2), data, bytes);
        if (!used) {
            return false;
        }
        consumed = *used;
    }
    seri.absorb_impl(nullptr, head + consumed);
    assign_units(str, data);
    return true;
}

} // namespace

template <typename T>
bool absorb_des_string(std::basic_string<T> &str, common::chunkyseri &seri, bool unicode) {
    if (seri.is_reading()) {
        return read_des_string_seri(str, seri, unicode);
    }
    return write_des_string(str, seri, unicode);
}

template bool absorb_des_string<char>(std::string &, common::chunkyseri &, bool);
template bool absorb_des_string<char16_t>(std::u16string &, common::chunkyseri &, bool);

bool read_des_string(std::u16string &str, common::ro_stream &stream, bool compressed) {
    utils::cardinality count;
    if (!count.internalize(stream)) {
        return false;
    }
    const u64 length = count.count >> 1;
    const u64 bytes = length * 2;
    const u64 left = stream.left();
    std::vector<u8> data;
    if (!compressed) {
        if (bytes > left) {
            return false;
        }
        data.resize(static_cast<std::size_t>(bytes));
        if (stream.read(data.data(), bytes) != bytes) {
            return false;
        }
        assign_units(str, data);
        return true;
    }
    if (length > left) {
        return false;
    }
    // The text is read ahead; the position then moves past what the
    // expansion used.
    const u64 at = stream.tell();
    std::vector<u8> input(static_cast<std::size_t>(std::min(left, bytes * 2 + 10)), 0);
    const u64 got = stream.read(input.data(), input.size());
    const auto used = expand(input.data(), got, data, bytes);
    if (!used) {
        stream.seek(static_cast<s64>(at), common::seek_where::beg);
        return false;
    }
    stream.seek(static_cast<s64>(at + *used), common::seek_where::beg);
    assign_units(str, data);
    return true;
}

} // namespace tavrin::epoc
