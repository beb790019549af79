#include <common/cvt.h>
#include <common/fileutils.h>

#include <stdexcept>

namespace tavrin::common {

dynamic_ifile::dynamic_ifile(const host_path &path)
    : stream_(path.string(), std::ios::in | std::ios::binary) {
    unsigned char bom[2] = {0, 0};
    stream_.read(reinterpret_cast<char *>(bom), 2);
    const u16 first = stream_.gcount() == 2 ? static_cast<u16>(bom[0] | (bom[1] << 8)) : 0;
    if (first == 0xFEFF) {
        encoding_ = 0;
    } else if (first == 0xFFFE) {
        encoding_ = 1;
    } else {
        encoding_ = -1;
        stream_.clear();
        stream_.seekg(0);
    }
}

bool dynamic_ifile::getline_utf16(std::u16string &line) {
    // Only a read that already hit the end counts: a file ending in a line
    // feed yields one more, empty, line.
    if (!stream_.good()) {
        return false;
    }
    line.clear();
    while (true) {
        unsigned char unit[2];
        stream_.read(reinterpret_cast<char *>(unit), 2);
        if (stream_.gcount() != 2) {
            return true; // end or error; a half unit is dropped
        }
        const char16_t c = encoding_ == 0 ? static_cast<char16_t>(unit[0] | (unit[1] << 8))
                                          : static_cast<char16_t>((unit[0] << 8) | unit[1]);
        if (c == u'\n') {
            return true;
        }
        line.push_back(c);
    }
}

bool dynamic_ifile::getline(std::string &line) {
    if (encoding_ == -1) {
        return static_cast<bool>(std::getline(stream_, line));
    }
    std::u16string units;
    if (!getline_utf16(units)) {
        return false;
    }
    line = ucs2_to_utf8(units);
    return true;
}

bool dynamic_ifile::getline(std::u16string &line) {
    if (encoding_ != -1) {
        return getline_utf16(line);
    }
    std::string bytes;
    if (!std::getline(stream_, bytes)) {
        return false;
    }
    try {
        line = utf8_to_ucs2(bytes);
    } catch (const std::range_error &) {
        // Not UTF-8 (an old 8-bit code page): keep each byte as one unit
        // rather than lose the line.
        line.clear();
        for (const char b : bytes) {
            line.push_back(static_cast<char16_t>(static_cast<unsigned char>(b)));
        }
    }
    return true;
}

} // namespace tavrin::common
