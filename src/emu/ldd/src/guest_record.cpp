/*
 * Copies single words and whole records between host and guest memory, turning a failed copy into
 * an error code or an empty result. A record must be opened first, which loads the guest's present
 * bytes into a host buffer. Puts change that buffer alone, and the guest sees nothing until store
 * copies it back whole.
 */
#include "guest_record.h"

#include <bridge/guest_copy.h>
#include <system/epoc/des.h>

#include <cstring>

namespace tavrin::ldd {

int write_guest_word(kernel::process *pr, address at, u32 value) {
    if (!pr || at == 0 || !hle::write_guest(pr, at, &value, sizeof(value))) {
        return error::argument;
    }
    return error::none;
}

std::optional<u32> read_guest_word(kernel::process *pr, address at) {
    if (!pr || at == 0) {
        return std::nullopt;
    }
    return hle::read_guest_value<u32>(pr, at);
}

int guest_record::open(kernel::process *pr, address des, std::size_t size) {
    if (!pr || des == 0) {
        return error::argument;
    }
    const auto h = epoc::detail::read_header(pr, des);
    if (!h) {
        return error::argument;
    }
    const bool modifiable =
        h->kind == epoc::des_type::ptr || h->kind == epoc::des_type::buf || h->kind == epoc::des_type::ptr_to_buf;
    if (!modifiable || h->max_length < size) {
        return error::overflow;
    }
    pr_ = pr;
    header_ = des;
    data_ = h->chars;
    bytes_.assign(size, 0);
    if (!epoc::detail::copy_guest(pr, data_, bytes_.data(), size, false)) {
        return error::argument;
    }
    return error::none;
}

// A field that would cross the record's end is dropped without an error.
void guest_record::put(std::size_t offset, u32 value) {
    if (offset + sizeof(value) <= bytes_.size()) {
        std::memcpy(bytes_.data() + offset, &value, sizeof(value));
    }
}

void guest_record::put16(std::size_t offset, u16 value) {
    if (offset + sizeof(value) <= bytes_.size()) {
        std::memcpy(bytes_.data() + offset, &value, sizeof(value));
    }
}

int guest_record::store(bool set_length) {
    if (!pr_ || !epoc::detail::copy_guest(pr_, data_, bytes_.data(), bytes_.size(), true)) {
        return error::argument;
    }
    // The length is set after the data, so a failed copy leaves the old length in place.
    if (set_length && !epoc::des<char>(header_).set_length(pr_, static_cast<u32>(bytes_.size()))) {
        return error::argument;
    }
    return error::none;
}

} // namespace tavrin::ldd
