#pragma once

#include <common/types.h>

#include <string>

namespace tavrin::crypt {

// CRC-16-CCITT (polynomial 0x1021, MSB first, no reflection, no final XOR),
// updated in place from the caller's start value.
void crc16(u16 &crc, const void *data, u64 size);

// The Symbian checksum of a UID triple (three u32 values).
u32 calculate_checked_uid_checksum(const u32 *uids);

// 0 valid, -1 length is not 15, -2 bad Luhn check digit, -3 not a digit.
s32 is_imei_valid(const std::string &imei);

// Writes at most out_size characters; a null out only measures.
u64 base64_encode(const u8 *data, u64 size, char *out, u64 out_size);
std::string base64_encode(const u8 *data, u64 size);

// Writes at most out_size bytes; a null out only measures.
u64 base64_decode(const u8 *text, u64 size, char *out, u64 out_size);

} // namespace tavrin::crypt
