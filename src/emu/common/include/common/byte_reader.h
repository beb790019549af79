#pragma once

#include <common/buffer.h>
#include <common/bytes.h>
#include <common/types.h>

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstring>
#include <vector>

namespace tavrin::common {

// Little-endian fields of image, sound and resource files (and the big-endian
// ones of MIDI). Nothing here reads past
// its stream or buffer: a field that does not lie wholly inside is reported
// as missing, never filled with stray bytes.

// The value of the sizeof(T) little-endian bytes at p.
template <std::integral T>
T load_le(const void *p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::big) {
        value = byte_swap(value);
    }
    return value;
}

// The value of the sizeof(T) big-endian bytes at p (MIDI, TrueType).
template <std::integral T>
T load_be(const void *p) {
    if constexpr (sizeof(T) == 1) {
        return load_le<T>(p);
    } else {
        return byte_swap(load_le<T>(p));
    }
}

// The field at byte `at` of bytes, or `missing` when it does not lie inside.
template <std::integral T>
T load_le(const std::vector<u8> &bytes, u64 at, T missing = 0) {
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) {
        return missing;
    }
    return load_le<T>(bytes.data() + at);
}

// Reads fields from a stream it does not own.
class byte_reader {
    ro_stream &stream_;

    template <std::integral T>
    static void from_le(T *values, u64 count) {
        if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::big) {
            for (u64 i = 0; i < count; i++) {
                values[i] = byte_swap(values[i]);
            }
        }
    }

public:
    explicit byte_reader(ro_stream &stream)
        : stream_(stream) {}

    ro_stream &stream() {
        return stream_;
    }

    void seek(u64 offset) {
        stream_.seek(static_cast<s64>(offset), seek_where::beg);
    }

    // The next field; on a short read `value` keeps what it held and the
    // answer is false.
    template <std::integral T>
    bool read(T &value) {
        u8 raw[sizeof(T)];
        if (stream_.read(raw, sizeof(T)) != sizeof(T)) {
            return false;
        }
        value = load_le<T>(raw);
        return true;
    }

    // The next N fields; false on a short read (the whole fields read stay,
    // the others keep what they held).
    template <std::integral T, std::size_t N>
    bool read(std::array<T, N> &values) {
        const u64 room = std::min<u64>(N, stream_.left() / sizeof(T));
        const u64 got = room == 0 ? 0 : stream_.read(values.data(), room * sizeof(T)) / sizeof(T);
        from_le(values.data(), got);
        return got == N;
    }

    // Up to count fields into out: those that lie wholly inside the stream,
    // so a hostile count never sizes more than the stream holds. False when
    // fewer than count were read.
    template <std::integral T>
    bool read(std::vector<T> &out, u64 count) {
        const u64 room = std::min<u64>(count, stream_.left() / sizeof(T));
        out.resize(static_cast<std::size_t>(room));
        const u64 got = room == 0 ? 0 : stream_.read(out.data(), room * sizeof(T)) / sizeof(T);
        out.resize(static_cast<std::size_t>(got));
        from_le(out.data(), got);
        return got == count;
    }

    // The field at an offset from the start, `missing` when it is not
    // wholly inside; the stream is left after it.
    template <std::integral T>
    T read_at(u64 offset, T missing = 0) {
        seek(offset);
        T value = missing;
        read(value);
        return value;
    }

    // count fields at an offset from the start, as read(out, count) does.
    template <std::integral T>
    bool read_at(u64 offset, std::vector<T> &out, u64 count) {
        seek(offset);
        return read(out, count);
    }

    // Up to count bytes at an offset from the start: as many as lie inside.
    std::vector<u8> bytes_at(u64 offset, u64 count) {
        seek(offset);
        const u64 size = stream_.size();
        const u64 room = offset < size ? std::min(count, size - offset) : 0;
        std::vector<u8> out(static_cast<std::size_t>(room));
        out.resize(room == 0 ? 0 : static_cast<std::size_t>(stream_.read(out.data(), room)));
        return out;
    }
};

} // namespace tavrin::common
