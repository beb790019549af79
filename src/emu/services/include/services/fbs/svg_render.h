#pragma once

// SVG text to pixels over librsvg and cairo, for vector icons in guest
// bitmaps (the font and bitmap server's rasterising, the window server's
// bitmap cache). The text comes from memory with no base URI, so nothing it
// references outside itself is ever opened. Every call keeps its own
// librsvg handle and cairo surface: any thread may render.

#include <common/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::epoc {

// An affine map in cairo's order: x' = a x + c y + e, y' = b x + d y + f.
struct svg_matrix {
    double a = 1;
    double b = 0;
    double c = 0;
    double d = 1;
    double e = 0;
    double f = 0;
};

// Neither side of a render may pass this, nor the picture 64 MiB.
inline constexpr u32 svg_render_max_side = 8192;
inline constexpr u64 svg_render_max_pixels = u64{16} << 20;

// Renders the document at its own size (its width and height, else its view
// box, else width x height), through the matrix, into width x height pixels
// of premultiplied ARGB32 in native 32-bit words, rows of width x 4 bytes.
// The pixels are cleared first. False, with the pixels left clear, for text
// librsvg refuses, a zero size or one past the caps.
bool render_svg(std::string_view svg, u32 width, u32 height, u32 *pixels, const svg_matrix &matrix = {});

struct svg_size {
    u32 width = 0;
    u32 height = 0;
};

// The pixels an identity render of the document covers (its own size,
// rounded up); empty for text librsvg refuses, a document without a size or
// one past the caps.
std::optional<svg_size> svg_document_size(std::string_view svg);

// A document parsed once, for callers that need its size before they
// render it: size() and render() answer as svg_document_size and render_svg
// do over the same text, without parsing it again. Not shared between
// threads.
class svg_document {
    struct parsed;
    std::unique_ptr<parsed> doc_;

public:
    explicit svg_document(std::string_view svg);
    ~svg_document();
    svg_document(svg_document &&) noexcept;
    svg_document &operator=(svg_document &&) noexcept;

    // False for text librsvg refuses.
    bool valid() const { return doc_ != nullptr; }
    std::optional<svg_size> size() const;
    bool render(u32 width, u32 height, u32 *pixels, const svg_matrix &matrix = {}) const;
};

// Premultiplied ARGB32 words to straight R, G, B, A bytes, rounded as
// cairo's PNG writer rounds; out holds count x 4 bytes and may be the
// pixels' own storage.
void premultiplied_argb_to_rgba(const u32 *pixels, u64 count, u8 *out);

// The SVG text of a vector-icon block (a header whose length is byte 3,
// the aspect-ratio mode in bits 6-7 of byte 11, then NVG data up to size)
// for a width x height picture; empty when the NVG does not convert.
std::optional<std::string> vector_icon_svg(const u8 *block, u64 size, s32 width, s32 height);

} // namespace tavrin::epoc
