#include <common/chunkyseri.h>
#include <common/log.h>

#include <algorithm>
#include <cstring>

namespace tavrin::common {

chunkyseri::chunkyseri(u8 *buffer, std::size_t size, seri_mode mode)
    : cursor_(buffer)
    , buffer_start_(buffer)
    , buffer_end_(buffer ? buffer + size : nullptr)
    , measured_(0)
    , mode_(mode) {
}

u64 chunkyseri::size() const noexcept {
    if (mode_ == seri_mode::measure) {
        return measured_;
    }
    return static_cast<u64>(cursor_ - buffer_start_);
}

u64 chunkyseri::left() const noexcept {
    if (mode_ == seri_mode::measure || !cursor_) {
        return 0;
    }
    return static_cast<u64>(buffer_end_ - cursor_);
}

bool chunkyseri::peek_u32(u32 &out) const {
    if (left() < 4) {
        return false;
    }
    std::memcpy(&out, cursor_, 4);
    return true;
}

void chunkyseri::absorb_impl(u8 *data, u64 count) {
    if (mode_ == seri_mode::measure) {
        measured_ += count;
        return;
    }
    if (count > left()) {
        return;
    }
    if (count != 0 && data) {
        if (mode_ == seri_mode::read) {
            std::memcpy(data, cursor_, count);
        } else {
            std::memcpy(cursor_, data, count);
        }
    }
    cursor_ += count;
}

bool chunkyseri::expect(const u8 *data, u64 count) {
    switch (mode_) {
    case seri_mode::measure:
        measured_ += count;
        return true;
    case seri_mode::write:
        if (count > left()) {
            return false;
        }
        if (count != 0) {
            std::memcpy(cursor_, data, count);
        }
        cursor_ += count;
        return true;
    case seri_mode::read:
    default:
        if (count > left()) {
            return false;
        }
        if (count != 0 && std::memcmp(cursor_, data, count) != 0) {
            return false;
        }
        cursor_ += count;
        return true;
    }
}

bool chunkyseri::do_marker(const std::string &name, u16 value) {
    if (mode_ == seri_mode::measure) {
        measured_ += 2;
        return true;
    }
    if (left() < 2) {
        return true;
    }
    u16 stored = value;
    absorb(stored);
    if (mode_ == seri_mode::read && stored != value) {
        LOG_ERROR(common, "Marker failed for {} ({} vs {})", name, value, stored);
        return false;
    }
    return true;
}

chunkyseri_section chunkyseri::section(const std::string &name, s16 min_version, s16 max_version) {
    chunkyseri_section result;
    result.name = name;

    const auto *name_bytes = reinterpret_cast<const u8 *>(name.data());
    s16 version = -1;

    switch (mode_) {
    case seri_mode::measure:
        measured_ += name.size() + 2;
        version = max_version;
        break;
    case seri_mode::write: {
        // The header is written whole or not at all.
        if (name.size() + 2 > left()) {
            return result;
        }
        expect(name_bytes, name.size());
        u16 stored = static_cast<u16>(max_version);
        absorb(stored);
        version = max_version;
        break;
    }
    case seri_mode::read:
    default: {
        if (name.size() + 2 > left() || std::memcmp(cursor_, name_bytes, name.size()) != 0) {
            return result;
        }
        cursor_ += name.size();
        u16 stored = 0;
        absorb(stored);
        version = static_cast<s16>(stored);
        break;
    }
    }

    if (version < min_version || version > max_version) {
        LOG_ERROR(common, "Chunk section {} has version that is not in range ({}-{})", name, min_version,
            max_version);
        return result;
    }

    result.data = cursor_;
    result.version = version;
    return result;
}

} // namespace tavrin::common
