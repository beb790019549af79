// Writes binary SVG documents for tests, item by item, with numbers in the
// encoding of the chosen version. Header-only so that the icon readers'
// tests can write the same documents.
#pragma once

#include <common/types.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tavrin::test::svgb {

using bytes = std::vector<u8>;

class builder {
    bytes out_;
    int version_;

public:
    explicit builder(int version = 0) : version_(version) {
        u32(0x03FA56CC + static_cast<tavrin::u32>(version));
    }

    const bytes &data() const {
        return out_;
    }
    int version() const {
        return version_;
    }

    builder &u8(tavrin::u8 v) {
        out_.push_back(v);
        return *this;
    }
    builder &raw(const bytes &b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    builder &u16(tavrin::u16 v) {
        return u8(static_cast<tavrin::u8>(v)).u8(static_cast<tavrin::u8>(v >> 8));
    }
    builder &u32(tavrin::u32 v) {
        return u16(static_cast<tavrin::u16>(v)).u16(static_cast<tavrin::u16>(v >> 16));
    }

    // A number in the version's form: fixed point 16.16 (the fraction over
    // 65535) in versions 1 and 2, a float in 0 and 3.
    builder &number(float v) {
        if (version_ == 1 || version_ == 2) {
            const float whole = std::floor(v);
            const auto fraction = static_cast<tavrin::u16>(std::lround((v - whole) * 65535.0f));
            return u16(fraction).u16(static_cast<tavrin::u16>(static_cast<tavrin::s16>(whole)));
        }
        tavrin::u32 bits = 0;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    builder &numbers(const std::vector<float> &vs) {
        for (float v : vs) {
            number(v);
        }
        return *this;
    }

    // UTF-16LE bytes after a one-byte count (ASCII text here).
    builder &string16(const std::string &text) {
        u8(static_cast<tavrin::u8>(text.size() * 2));
        for (char c : text) {
            u16(static_cast<tavrin::u8>(c));
        }
        return *this;
    }
    builder &string8(const std::string &text) {
        u8(static_cast<tavrin::u8>(text.size()));
        for (char c : text) {
            u8(static_cast<tavrin::u8>(c));
        }
        return *this;
    }

    builder &element(tavrin::u8 id) {
        return u8(id);
    }
    builder &attr(tavrin::u16 id) {
        return u16(id);
    }
    // Ends the attribute list; `empty` closes the element at once.
    builder &end_attrs(bool empty) {
        u16(1000);
        return empty ? u8(0xFE) : *this;
    }
    builder &close() {
        return u8(0xFE);
    }
    builder &text(const std::string &t) {
        return u8(0xFD).string16(t);
    }
    builder &end() {
        return u8(0xFF);
    }

    // Colour bytes as the decoders read them for this version.
    builder &colour(tavrin::u32 rgb) {
        const tavrin::u8 r = static_cast<tavrin::u8>(rgb >> 16), g = static_cast<tavrin::u8>(rgb >> 8),
                         b = static_cast<tavrin::u8>(rgb);
        return version_ >= 2 ? u8(b).u8(g).u8(r).u8(0) : u8(r).u8(g).u8(b).u8(0);
    }
    builder &fill(tavrin::u32 rgb) {
        return attr(0).u8(0).colour(rgb);
    }
    builder &fill_none() {
        return attr(0).u8(0).u32(0x01FFFFFF);
    }
    builder &stroke(tavrin::u32 rgb) {
        return attr(1).colour(rgb);
    }
    builder &num_attr(tavrin::u16 id, float v) {
        return attr(id).number(v);
    }
    // svg width or height: the percent flag first.
    builder &svg_size(tavrin::u16 id, float v, bool percent = false) {
        return attr(id).u8(percent ? 1 : 0).number(v);
    }
    builder &view_box(float x, float y, float w, float h) {
        return attr(88).numbers({x, y, w, h});
    }
    builder &path(const bytes &types, const std::vector<float> &values) {
        attr(79).u16(static_cast<tavrin::u16>(types.size())).raw(types);
        return u16(static_cast<tavrin::u16>(values.size())).numbers(values);
    }
    builder &points(const std::vector<float> &values) {
        return attr(78).u16(0).u16(static_cast<tavrin::u16>(values.size())).numbers(values);
    }
    // Rows a c e / b d f as the format stores them, then the 4 bytes it skips.
    builder &transform(float a, float b, float c, float d, float e, float f) {
        return attr(66).numbers({a, c, e, b, d, f}).u32(0);
    }
};

} // namespace tavrin::test::svgb
