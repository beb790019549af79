// SVG rendering over librsvg and cairo (see the header). Any thread; no
// state outside one call.

#include <services/fbs/svg_render.h>

#include <common/buffer.h>
#include <loader/nvg.h>

#include <cairo.h>
#include <librsvg/rsvg.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace tavrin::epoc {

namespace {

struct handle_release {
    void operator()(RsvgHandle *h) const { g_object_unref(h); }
};
struct surface_release {
    void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
struct context_release {
    void operator()(cairo_t *c) const { cairo_destroy(c); }
};

using handle_ptr = std::unique_ptr<RsvgHandle, handle_release>;

// No base URI: librsvg then refuses every reference but data: URLs.
handle_ptr load(std::string_view svg) {
    if (svg.empty()) {
        return nullptr;
    }
    GError *error = nullptr;
    handle_ptr h(rsvg_handle_new_from_data(reinterpret_cast<const guint8 *>(svg.data()), svg.size(), &error));
    if (error) {
        g_error_free(error);
    }
    if (h) {
        rsvg_handle_set_dpi(h.get(), 96);
    }
    return h;
}

// The size the document draws itself at, what an identity render covers:
// its width and height, else its view box.
std::optional<RsvgRectangle> own_viewport(RsvgHandle *h) {
    RsvgRectangle r{0, 0, 0, 0};
    if (rsvg_handle_get_intrinsic_size_in_pixels(h, &r.width, &r.height)) {
        return r;
    }
    gboolean has_w = FALSE;
    gboolean has_h = FALSE;
    gboolean has_box = FALSE;
    RsvgLength lw{};
    RsvgLength lh{};
    RsvgRectangle box{};
    rsvg_handle_get_intrinsic_dimensions(h, &has_w, &lw, &has_h, &lh, &has_box, &box);
    if (has_box && box.width > 0 && box.height > 0) {
        r.width = box.width;
        r.height = box.height;
        return r;
    }
    return std::nullopt;
}

bool draw(RsvgHandle *h, u32 width, u32 height, u32 *pixels, const svg_matrix &m) {
    std::unique_ptr<cairo_surface_t, surface_release> surface(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char *>(pixels), CAIRO_FORMAT_ARGB32, static_cast<int>(width),
        static_cast<int>(height), static_cast<int>(width * 4)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return false;
    }
    std::unique_ptr<cairo_t, context_release> cr(cairo_create(surface.get()));
    const cairo_matrix_t cm{m.a, m.b, m.c, m.d, m.e, m.f};
    cairo_set_matrix(cr.get(), &cm);
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        return false;
    }
    const RsvgRectangle viewport =
        own_viewport(h).value_or(RsvgRectangle{0, 0, static_cast<double>(width), static_cast<double>(height)});
    GError *error = nullptr;
    const bool ok = rsvg_handle_render_document(h, cr.get(), &viewport, &error);
    if (error) {
        g_error_free(error);
    }
    cairo_surface_flush(surface.get());
    return ok && cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS;
}

bool render_parsed(RsvgHandle *h, u32 width, u32 height, u32 *pixels, const svg_matrix &matrix) {
    if (!pixels || width == 0 || height == 0 || width > svg_render_max_side || height > svg_render_max_side ||
        static_cast<u64>(width) * height > svg_render_max_pixels) {
        return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    std::memset(pixels, 0, bytes);
    if (!h || !draw(h, width, height, pixels, matrix)) {
        // A render that failed half-way leaves nothing behind.
        std::memset(pixels, 0, bytes);
        return false;
    }
    return true;
}

std::optional<svg_size> parsed_size(RsvgHandle *h) {
    const auto r = h ? own_viewport(h) : std::nullopt;
    if (!r || !(r->width > 0 && r->height > 0) || r->width > svg_render_max_side ||
        r->height > svg_render_max_side) {
        return std::nullopt;
    }
    const svg_size size{static_cast<u32>(std::ceil(r->width)), static_cast<u32>(std::ceil(r->height))};
    if (static_cast<u64>(size.width) * size.height > svg_render_max_pixels) {
        return std::nullopt;
    }
    return size;
}

} // namespace

struct svg_document::parsed {
    handle_ptr handle;
};

svg_document::svg_document(std::string_view svg) {
    if (handle_ptr h = load(svg)) {
        doc_ = std::make_unique<parsed>(parsed{std::move(h)});
    }
}

svg_document::~svg_document() = default;
svg_document::svg_document(svg_document &&) noexcept = default;
svg_document &svg_document::operator=(svg_document &&) noexcept = default;

std::optional<svg_size> svg_document::size() const { return doc_ ? parsed_size(doc_->handle.get()) : std::nullopt; }

bool svg_document::render(u32 width, u32 height, u32 *pixels, const svg_matrix &matrix) const {
    return render_parsed(doc_ ? doc_->handle.get() : nullptr, width, height, pixels, matrix);
}

bool render_svg(std::string_view svg, u32 width, u32 height, u32 *pixels, const svg_matrix &matrix) {
    if (!pixels || width == 0 || height == 0 || width > svg_render_max_side || height > svg_render_max_side ||
        static_cast<u64>(width) * height > svg_render_max_pixels) {
        return false;
    }
    // The caps are checked before the parse, which then is not paid for.
    const handle_ptr h = load(svg);
    return render_parsed(h.get(), width, height, pixels, matrix);
}

std::optional<svg_size> svg_document_size(std::string_view svg) {
    const handle_ptr h = load(svg);
    return parsed_size(h.get());
}

namespace {

// ceil(2^32 / a) for each alpha: (x * r) >> 32 is then x / a exactly for
// every x below 2^16, which c x 255 + a / 2 stays under.
struct alpha_reciprocals {
    u64 r[256] = {};
    constexpr alpha_reciprocals() {
        for (u64 a = 1; a < 256; ++a) {
            r[a] = ((u64{1} << 32) + a - 1) / a;
        }
    }
};
constexpr alpha_reciprocals reciprocals;

// Opaque: the rounding gives each channel back unchanged.
u32 opaque_to_rgba(u32 p) {
    return ((p >> 16) & 0xFF) | (p & 0xFF00) | ((p & 0xFF) << 16) | 0xFF000000u;
}

u32 straight_rgba(u32 p) {
    const u32 a = p >> 24;
    if (a == 255) {
        return opaque_to_rgba(p);
    }
    if (a == 0) {
        return 0;
    }
    // A colour above its alpha is no valid premultiplied pixel: it saturates.
    const u64 r = reciprocals.r[a];
    const auto straight = [a, r](u32 c) {
        return static_cast<u32>(std::min<u64>((u64{c * 255 + a / 2} * r) >> 32, 255));
    };
    return straight((p >> 16) & 0xFF) | (straight((p >> 8) & 0xFF) << 8) | (straight(p & 0xFF) << 16) | (a << 24);
}

// R, G, B, A in memory order whatever the host's byte order.
void put_rgba(u8 *o, u32 rgba) {
    o[0] = static_cast<u8>(rgba);
    o[1] = static_cast<u8>(rgba >> 8);
    o[2] = static_cast<u8>(rgba >> 16);
    o[3] = static_cast<u8>(rgba >> 24);
}

#if defined(__SSE2__)
// One channel of four pixels: the division straight_rgba makes, in single
// precision. Exact: a quotient below 256 lies at least 1/255 from the next
// integer, far beyond the rounding error, and one above saturates anyway.
template <int shift>
__m128i straight_channel4(__m128i px, __m128 alpha, __m128i half) {
    const __m128i top = _mm_set1_epi32(255);
    const __m128i c = _mm_and_si128(_mm_srli_epi32(px, shift), top);
    const __m128i x = _mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(c, 8), c), half);
    const __m128i q = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(x), alpha));
    const __m128i over = _mm_cmpgt_epi32(q, top);
    return _mm_or_si128(_mm_andnot_si128(over, q), _mm_and_si128(over, top));
}

// Four pixels as straight_rgba gives them, stored in memory order (x86 is
// little-endian: each lane's low byte first).
void straight_rgba4(const u32 *pixels, u8 *out) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels));
    const __m128i a = _mm_srli_epi32(px, 24);
    // A clear pixel divides by 1 here and is cleared below.
    const __m128 alpha = _mm_max_ps(_mm_cvtepi32_ps(a), _mm_set1_ps(1.0f));
    const __m128i half = _mm_srli_epi32(a, 1);
    __m128i rgba = straight_channel4<16>(px, alpha, half);
    rgba = _mm_or_si128(rgba, _mm_slli_epi32(straight_channel4<8>(px, alpha, half), 8));
    rgba = _mm_or_si128(rgba, _mm_slli_epi32(straight_channel4<0>(px, alpha, half), 16));
    rgba = _mm_or_si128(rgba, _mm_slli_epi32(a, 24));
    rgba = _mm_andnot_si128(_mm_cmpeq_epi32(a, _mm_setzero_si128()), rgba);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), rgba);
}
#endif

} // namespace

void premultiplied_argb_to_rgba(const u32 *pixels, u64 count, u8 *out) {
    u64 i = 0;
    // Icons are mostly runs of clear and of opaque pixels: four at a time
    // when all four are one or the other, without a branch per pixel. Each
    // run is read whole before it is written, so `out` may be the pixels'
    // own storage.
    for (; i + 4 <= count; i += 4) {
        const u32 *p = pixels + i;
        u8 *o = out + i * 4;
#if defined(__SSE2__)
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const int opaque = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(px, 24), _mm_set1_epi32(255)));
        const int clear = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(px, 24), _mm_setzero_si128()));
        if (opaque == 0xFFFF) {
            const __m128i byte = _mm_set1_epi32(0xFF);
            __m128i rgba = _mm_and_si128(_mm_srli_epi32(px, 16), byte);
            rgba = _mm_or_si128(rgba, _mm_and_si128(px, _mm_set1_epi32(0xFF00)));
            rgba = _mm_or_si128(rgba, _mm_slli_epi32(_mm_and_si128(px, byte), 16));
            rgba = _mm_or_si128(rgba, _mm_set1_epi32(static_cast<int>(0xFF000000u)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), rgba);
        } else if (clear == 0xFFFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_setzero_si128());
        } else {
            straight_rgba4(p, o);
        }
#else
        const u32 run[4] = {p[0], p[1], p[2], p[3]};
        if (((run[0] & run[1] & run[2] & run[3]) >> 24) == 255) {
            for (int k = 0; k < 4; ++k) {
                put_rgba(o + k * 4, opaque_to_rgba(run[k]));
            }
        } else if (((run[0] | run[1] | run[2] | run[3]) >> 24) == 0) {
            std::memset(o, 0, 16);
        } else {
            for (int k = 0; k < 4; ++k) {
                put_rgba(o + k * 4, straight_rgba(run[k]));
            }
        }
#endif
    }
    for (; i < count; ++i) {
        put_rgba(out + i * 4, straight_rgba(pixels[i]));
    }
}

std::optional<std::string> vector_icon_svg(const u8 *block, u64 size, s32 width, s32 height) {
    if (!block || size < 12) {
        return std::nullopt;
    }
    const u64 header = block[3];
    const u64 nvg_size = header < size ? size - header : 0;
    common::ro_buf_stream in(block + (nvg_size ? header : 0), nvg_size);
    common::wo_growable_buf_stream out;
    std::vector<loader::nvg_convert_error_description> errors;
    loader::nvg_options options{width, height, (block[11] >> 6) & 3};
    if (!loader::convert_nvg_to_svg(in, out, errors, &options)) {
        return std::nullopt;
    }
    return out.content();
}

} // namespace tavrin::epoc
