#pragma once

// Descriptor strings as guest streams keep them: a compact count, then the
// characters, raw or in the Standard Compression Scheme for Unicode.

#include <common/types.h>

#include <string>

namespace tavrin::common {
class chunkyseri;
class ro_stream;
} // namespace tavrin::common

namespace tavrin::epoc {

// Reads, writes or measures one descriptor through the serializer: 8-bit
// text counts (length << 1) | 1, 16-bit text length << 1. With `unicode`
// the characters are compressed on write; on read a count with bit 0 set
// marks raw characters whatever `unicode` says. False, with the string
// unchanged when reading, for a count that does not fit, data cut short or
// compressed text that does not expand to the counted length.
template <typename T>
bool absorb_des_string(std::basic_string<T> &str, common::chunkyseri &seri, bool unicode);

// One 16-bit string of a stream store read from a stream: a compact count,
// then the units, compressed or not. False, with the string unchanged, on a
// short read or compressed text that does not expand to the counted length.
bool read_des_string(std::u16string &str, common::ro_stream &stream, bool compressed);

} // namespace tavrin::epoc
