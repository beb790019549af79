#include <common/crypt.h>

#include <array>
#include <string_view>

namespace tavrin::crypt {

namespace {

constexpr std::array<u16, 256> make_crc_table() {
    std::array<u16, 256> table{};
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i << 8;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        }
        table[i] = static_cast<u16>(crc);
    }
    return table;
}

constexpr std::array<u16, 256> crc_table = make_crc_table();
static_assert(crc_table[1] == 0x1021);

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six bits of a base64 character, -1 for one outside the alphabet.
int base64_value(u8 c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

} // namespace

void crc16(u16 &crc, const void *data, u64 size) {
    const auto *bytes = static_cast<const u8 *>(data);
    for (u64 i = 0; i < size; i++) {
        crc = static_cast<u16>(crc_table[((crc >> 8) ^ bytes[i]) & 0xFF] ^ (crc << 8));
    }
}

u32 calculate_checked_uid_checksum(const u32 *uids) {
    u8 even[6];
    u8 odd[6];
    for (int i = 0; i < 3; i++) {
        const u32 uid = uids[i];
        even[i * 2] = static_cast<u8>(uid);
        odd[i * 2] = static_cast<u8>(uid >> 8);
        even[i * 2 + 1] = static_cast<u8>(uid >> 16);
        odd[i * 2 + 1] = static_cast<u8>(uid >> 24);
    }
    u16 high = 0;
    u16 low = 0;
    crc16(high, odd, sizeof(odd));
    crc16(low, even, sizeof(even));
    return (static_cast<u32>(high) << 16) | low;
}

s32 is_imei_valid(const std::string &imei) {
    if (imei.size() != 15) {
        return -1;
    }
    u32 sum = 0;
    for (int pos = 14; pos >= 1; pos--) {
        const char c = imei[pos - 1];
        if (c < '0' || c > '9') {
            return -3;
        }
        u32 digit = static_cast<u32>(c - '0');
        if (pos % 2 == 0) {
            digit *= 2;
            digit = digit / 10 + digit % 10;
        }
        sum += digit;
    }
    const char last = imei[14];
    if (last < '0' || last > '9') {
        return -3;
    }
    const u32 check = (10 - sum % 10) % 10;
    return static_cast<u32>(last - '0') == check ? 0 : -2;
}

u64 base64_encode(const u8 *data, u64 size, char *out, u64 out_size) {
    const u64 length = 4 * ((size + 2) / 3);
    if (!out) {
        return length;
    }
    u64 written = 0;
    for (u64 i = 0; i < size; i += 3) {
        const u64 left = size - i;
        const u32 group = (static_cast<u32>(data[i]) << 16) | (left > 1 ? static_cast<u32>(data[i + 1]) << 8 : 0) |
            (left > 2 ? data[i + 2] : 0);
        const char chars[4] = {
            base64_alphabet[(group >> 18) & 0x3F],
            base64_alphabet[(group >> 12) & 0x3F],
            left > 1 ? base64_alphabet[(group >> 6) & 0x3F] : '=',
            left > 2 ? base64_alphabet[group & 0x3F] : '=',
        };
        for (const char c : chars) {
            if (written == out_size) {
                return out_size;
            }
            out[written++] = c;
        }
    }
    return written;
}

std::string base64_encode(const u8 *data, u64 size) {
    std::string text(base64_encode(data, size, nullptr, 0), '\0');
    base64_encode(data, size, text.data(), text.size());
    return text;
}

u64 base64_decode(const u8 *text, u64 size, char *out, u64 out_size) {
    if (size % 4 != 0) {
        return 0;
    }
    // "=" stands for zero bits in the last two places of a group; anything
    // else outside the alphabet ends the decoding before its group.
    const auto group_value = [text](u64 at, u32 &group) {
        group = 0;
        for (int j = 0; j < 4; j++) {
            const u8 c = text[at + j];
            int value = base64_value(c);
            if (value < 0 && c == '=' && j >= 2) {
                value = 0;
            }
            if (value < 0) {
                return false;
            }
            group = (group << 6) | static_cast<u32>(value);
        }
        return true;
    };
    u64 groups = 0;
    bool stopped = false;
    u32 group = 0;
    for (u64 i = 0; i < size; i += 4) {
        if (!group_value(i, group)) {
            stopped = true;
            break;
        }
        groups++;
    }
    u64 result = groups * 3;
    if (!stopped && size >= 4) {
        result -= (text[size - 1] == '=') + (text[size - 2] == '=');
    }
    if (!out) {
        return result;
    }
    const u64 to_write = result < out_size ? result : out_size;
    for (u64 written = 0; written < to_write; written += 3) {
        group_value(written / 3 * 4, group);
        const u8 bytes[3] = {static_cast<u8>(group >> 16), static_cast<u8>(group >> 8), static_cast<u8>(group)};
        for (u64 k = 0; k < 3 && written + k < to_write; k++) {
            out[written + k] = static_cast<char>(bytes[k]);
        }
    }
    return to_write;
}

} // namespace tavrin::crypt
