// Pure readers over the caller's stream; any thread.
#include <loader/rsc.h>

#include <common/buffer.h>
#include <common/byte_reader.h>

#include <type_traits>
#include <vector>

namespace tavrin::loader {

// The length byte counts units, not bytes. False means the stream ended early, and str is then
// unchanged.
template <typename T>
bool read_resource_string(common::ro_stream &stream, std::basic_string<T> &str) {
    common::byte_reader in(stream);
    u8 length = 0;
    if (!in.read(length)) {
        return false;
    }
    // An empty string succeeds but leaves str as the caller passed it.
    if (length == 0) {
        return true;
    }
    if constexpr (sizeof(T) == 2) {
        // Wide text starts at an even stream offset: after a length byte at 10, offset 11 is
        // skipped.
        if (stream.tell() & 1) {
            stream.seek(1, common::seek_where::cur);
        }
    }
    std::vector<std::conditional_t<sizeof(T) == 1, u8, u16>> units;
    if (!in.read(units, length)) {
        return false;
    }
    str.assign(units.begin(), units.end());
    return true;
}

template bool read_resource_string<char>(common::ro_stream &, std::string &);
template bool read_resource_string<char16_t>(common::ro_stream &, std::u16string &);

} // namespace tavrin::loader
