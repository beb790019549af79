// Runs on the caller's thread (content launch, the application list); no
// shared state.
#include <system/epoc/apa_command_line.h>

#include <system/epoc/des_string.h>

#include <common/chunkyseri.h>

namespace tavrin::epoc::apa {

namespace {

char16_t launch_letter(s32 cmd) {
    static constexpr char16_t letters[] = {u'O', u'C', u'R', u'B', u'V', u'W'};
    return cmd >= 0 && cmd < 6 ? letters[cmd] : u'R';
}

// Byte pairs as little-endian UTF-16 units; an odd last byte gets a zero.
void append_packed(std::u16string &out, const std::string &bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const u8 lo = static_cast<u8>(bytes[i]);
        const u8 hi = i + 1 < bytes.size() ? static_cast<u8>(bytes[i + 1]) : 0;
        out += static_cast<char16_t>(lo | (hi << 8));
    }
}

} // namespace

bool command_line::do_it_newarch(common::chunkyseri &seri) {
    std::u16string executable = executable_path.text();
    if (!absorb_des_string(document_name, seri, true) || !absorb_des_string(executable, seri, true) ||
        !absorb_des_string(opaque_data, seri, false) || !absorb_des_string(tail, seri, false)) {
        return false;
    }
    if (seri.is_reading()) {
        const auto path = guest_path::try_from_utf16(executable);
        if (!path) {
            return false;
        }
        executable_path = *path;
    }
    const u64 integers = 4 * (1 + extra_values.size());
    if (!seri.is_measuring() && seri.left() < integers) {
        return false;
    }
    seri.absorb(launch_command);
    for (s32 &v : extra_values) {
        seri.absorb(v);
    }
    return true;
}

std::string command_line::to_buffer() const {
    command_line copy = *this;
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    if (!copy.do_it_newarch(measure)) {
        return {};
    }
    std::string buffer(static_cast<std::size_t>(measure.size()), '\0');
    common::chunkyseri write(reinterpret_cast<u8 *>(buffer.data()), buffer.size(), common::seri_mode::write);
    copy.do_it_newarch(write);
    return buffer;
}

std::u16string command_line::to_string(bool text_form) const {
    std::u16string out;
    if (!text_form) {
        append_packed(out, to_buffer());
        return out;
    }
    out = u"\"" + executable_path.text() + u"\" ";
    out += launch_letter(launch_command);
    out += u"\"" + document_name + u"\" ";
    append_packed(out, tail);
    return out;
}

} // namespace tavrin::epoc::apa
