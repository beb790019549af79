/*
 * Converts between the forms in which the window code describes display modes, pixels and keys,
 * using free functions that keep no state from one call to the next. The display mode queries feed
 * rgba_to_display_mode_layout, which takes the bit depth from one, the padded line length from
 * another, and for palette modes looks colours up through a cache that lives for a single
 * conversion. Input codes go through range tables or the caller's maps. Unknown input is mostly
 * met with a fallback value or an empty optional, so callers have to know which value means "not
 * found".
 */
#include <services/window/common.h>

#include <config/config.h>
#include <drivers/graphics/common.h>

#include <common/log.h>
#include <common/time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <unordered_map>

namespace tavrin::epoc {

// The payload is zeroed and the time is the current one; code that wants another time, or none,
// overwrites it after construction.
event::event(u32 handle, event_code type)
    : type(type), handle(handle), time(common::get_current_utc_time_in_microseconds_since_0ad()), data{} {}

int get_bpp_from_display_mode(display_mode mode) {
    switch (mode) {
    case display_mode_gray2:
        return 1;
    case display_mode_gray4:
        return 2;
    case display_mode_gray16:
    case display_mode_color16:
        return 4;
    case display_mode_gray256:
    case display_mode_color256:
        return 8;
    case display_mode_color4k:
        return 12;
    case display_mode_color64k:
        return 16;
    case display_mode_color16mu:
    case display_mode_color16ma:
    case display_mode_color16map:
        return 32;
    default:
        // color16m ends up here, and so does any value not listed above, so the result is never 0.
        return 24;
    }
}

int get_num_colors_from_display_mode(display_mode mode) {
    switch (mode) {
    case display_mode_gray2:
        return 2;
    case display_mode_gray4:
        return 4;
    case display_mode_gray16:
    case display_mode_color16:
        return 16;
    case display_mode_gray256:
    case display_mode_color256:
        return 256;
    case display_mode_color4k:
        return 4096;
    case display_mode_color64k:
        return 65536;
    case display_mode_color16m:
    case display_mode_color16mu:
    case display_mode_color16ma:
    case display_mode_color16map:
        return 16777216;
    default:
        // Unlike the bit depth query, an unlisted mode is reported as 0 colours.
        return 0;
    }
}

// This test and the one below rest on the order of the enum: grey modes up to gray256 come first,
// colour modes from color16 on. A mode inserted out of order would be sorted wrongly.
bool is_display_mode_color(display_mode mode) { return mode > display_mode_gray256; }

bool is_display_mode_mono(display_mode mode) { return mode < display_mode_color16; }

// The colour flag matters at 4 and 8 bits, where a grey and a palette mode share a depth. The way
// back from a depth is not exact: color16mu has 32 bits, and 32 yields color16ma.
display_mode get_display_mode_from_bpp(int bpp, bool colour) {
    switch (bpp) {
    case 1:
        return display_mode_gray2;
    case 2:
        return display_mode_gray4;
    case 4:
        return colour ? display_mode_color16 : display_mode_gray16;
    case 8:
        return colour ? display_mode_color256 : display_mode_gray256;
    case 12:
        return display_mode_color4k;
    case 16:
        return display_mode_color64k;
    case 24:
        return display_mode_color16m;
    case 32:
        return display_mode_color16ma;
    default:
        return display_mode_no_mode;
    }
}

// The two palette modes are excluded because their pixels are indices, which cannot be computed
// from RGBA without a palette.
bool has_rgba_layout(display_mode mode) {
    return mode != display_mode_color16 && mode != display_mode_color256 && get_bpp_from_display_mode(mode) > 0;
}

namespace {

// The palette index whose colour lies nearest, by squared distance.
class nearest_entry {
public:
    // The palette is held by reference and must outlive this object. The entry count limits the
    // search, so a 16-colour mode never gets an index that needs more than 4 bits.
    nearest_entry(const std::array<u32, 256> &palette, u32 entries)
        : palette_(palette), entries_(entries) {}

    u32 operator()(u32 r, u32 g, u32 b) {
        // Red sits in the low byte, as in the palette entries. Alpha is not part of the key, so
        // pixels differing only in alpha share one cached answer.
        const u32 key = r | (g << 8) | (b << 16);
        if (const auto known = seen_.find(key); known != seen_.end()) {
            return known->second;
        }
        u32 best = 0;
        u32 best_distance = ~0u;
        for (u32 i = 0; i < entries_; ++i) {
            const u32 e = palette_[i];
            // The differences are signed because either side may be larger. The greatest distance,
            // 3 * 255 * 255 = 195075, fits easily and lies below the starting value, so the first
            // entry is always taken at first.
            const s32 dr = static_cast<s32>(e & 0xFF) - static_cast<s32>(r);
            const s32 dg = static_cast<s32>((e >> 8) & 0xFF) - static_cast<s32>(g);
            const s32 db = static_cast<s32>((e >> 16) & 0xFF) - static_cast<s32>(b);
            const u32 d = static_cast<u32>(dr * dr + dg * dg + db * db);
            // A strict comparison lets the lowest index win a tie, also when the palette holds the
            // same colour twice.
            if (d < best_distance) {
                best_distance = d;
                best = i;
            }
        }
        seen_.emplace(key, best);
        return best;
    }

private:
    const std::array<u32, 256> &palette_;
    u32 entries_;
    std::unordered_map<u32, u32> seen_;
};

} // namespace

bool rgba_to_display_mode_layout(const std::vector<u8> &rgba, s32 width, s32 height, display_mode mode,
    std::vector<u8> &out, const std::array<u32, 256> *palette) {
    const int bpp = get_bpp_from_display_mode(mode);
    const u64 tight = static_cast<u64>(std::max(get_byte_width(width, bpp), 0));
    const u64 w = static_cast<u64>(std::max(width, 0));
    const u64 h = static_cast<u64>(std::max(height, 0));
    const bool indexed = mode == display_mode_color16 || mode == display_mode_color256;
    // Refused before out is touched: a palette mode without a palette, a width that gives no line
    // length, and a source with too few pixels. A height of 0 or less passes and yields an empty
    // buffer.
    if ((indexed ? !palette : !has_rgba_layout(mode)) || tight == 0 || rgba.size() / 4 < w * h) {
        return false;
    }
    std::optional<nearest_entry> nearest;
    if (indexed) {
        nearest.emplace(*palette, mode == display_mode_color16 ? 16u : 256u);
    }
    // The zeros are needed, not just tidy: depths below 8 bits OR their pixels into shared bytes.
    // The padding at the end of each line also stays 0.
    out.assign(tight * h, 0);
    for (u64 y = 0; y < h; ++y) {
        u8 *row = out.data() + y * tight;
        for (u64 x = 0; x < w; ++x) {
            // Source lines are packed without padding, unlike the output lines, which start every
            // "tight" bytes.
            const u8 *p = rgba.data() + (y * w + x) * 4;
            const u32 r = p[0], g = p[1], b = p[2];
            switch (bpp) {
            case 1:
            case 2:
            case 4:
            case 8: {
                // The grey weights 2, 5 and 1 add up to 8, hence the shift by 3: white gives 2040
                // >> 3 = 255, which at 4 bits becomes 15. Pure red gives 510 >> 3 = 63 and then 3.
                const u32 level = nearest ? (*nearest)(r, g, b) : ((2 * r + 5 * g + b) >> 3) >> (8 - bpp);
                // Pixels fill a byte from its low bits upwards: at 2 bits, pixel 5 starts at bit
                // 10, which is byte 1 shifted by 2.
                const u64 bit = x * static_cast<u64>(bpp);
                row[bit / 8] = static_cast<u8>(row[bit / 8] | (level << (bit % 8)));
                break;
            }
            case 12:
            case 16: {
                // Pure red becomes 0xF00 at 12 bits and 0xF800 at 16. Both depths take two bytes
                // per pixel, low byte first, so at 12 bits the top four bits stay 0.
                const u32 v = bpp == 12 ? ((r >> 4) << 8) | ((g >> 4) << 4) | (b >> 4)
                                        : ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
                row[x * 2] = static_cast<u8>(v);
                row[x * 2 + 1] = static_cast<u8>(v >> 8);
                break;
            }
            // The 24 and 32-bit depths store blue first; alpha is copied when there is a fourth
            // byte to hold it.
            default: {
                const u64 step = static_cast<u64>(bpp / 8);
                row[x * step] = static_cast<u8>(b);
                row[x * step + 1] = static_cast<u8>(g);
                row[x * step + 2] = static_cast<u8>(r);
                if (step == 4) {
                    row[x * step + 3] = p[3];
                }
                break;
            }
            }
        }
    }
    return true;
}

// Lines are padded to whole 32-bit words: 33 pixels at 1 bit need two words, so 8 bytes, and 3
// pixels at 12 bits, stored in two bytes each, also take 8.
int get_byte_width(int width, int bits_per_pixel) {
    if (width < 0) {
        return 0;
    }
    // In 64 bits: a wide line must not wrap before it is cut back to int.
    const s64 w = width;
    s64 bytes = 0;
    switch (bits_per_pixel) {
    case 1:
        bytes = ((w + 31) >> 5) << 2;
        break;
    case 2:
        bytes = ((w + 15) >> 4) << 2;
        break;
    case 4:
        bytes = ((w + 7) >> 3) << 2;
        break;
    case 8:
        bytes = ((w + 3) >> 2) << 2;
        break;
    case 12:
    case 16:
        bytes = ((w + 1) >> 1) << 2;
        break;
    case 24:
        // Here the line is rounded up to a multiple of 12 bytes, which is four pixels: 5 pixels
        // are 15 bytes and take 24.
        bytes = ((3 * w + 11) / 12) * 12;
        break;
    case 32:
        bytes = w << 2;
        break;
    default:
        return 0;
    }
    // A length beyond int is reported as 0, which the conversion above treats as failure:
    // 536870912 pixels at 32 bits would need 2147483648 bytes.
    return bytes > 0x7FFFFFFF ? 0 : static_cast<int>(bytes);
}

display_mode string_to_display_mode(std::string_view text) {
    std::string lower(text);
    for (char &c : lower) {
        // The cast to unsigned char is required, since std::tolower is undefined for negative
        // values other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    static constexpr std::pair<std::string_view, display_mode> names[] = {
        {"color4k", display_mode_color4k},     {"color64k", display_mode_color64k},
        {"color16ma", display_mode_color16ma}, {"color16mu", display_mode_color16mu},
        {"color16map", display_mode_color16map},
    };
    for (const auto &[name, mode] : names) {
        if (lower == name) {
            return mode;
        }
    }
    LOG_TRACE(service_window, "Unhandled string to convert to display mode: {}", text);
    // A name outside the table is logged and treated as color16ma, so the caller cannot tell it
    // from a real match.
    return display_mode_color16ma;
}

const char *display_mode_to_string(display_mode mode) {
    switch (mode) {
    case display_mode_gray2:
        return "gray2";
    case display_mode_gray4:
        return "gray4";
    case display_mode_gray16:
        return "gray16";
    case display_mode_gray256:
        return "gray256";
    case display_mode_color256:
        return "color256";
    case display_mode_color64k:
        return "color64k";
    case display_mode_color16m:
        return "color16m";
    case display_mode_color4k:
        return "color4k";
    case display_mode_color16mu:
        return "color16mu";
    case display_mode_color16ma:
        return "color16ma";
    case display_mode_color16map:
        return "color16map";
    default:
        return "unk";
    }
}

int get_approximate_pixel_to_twips_mul(epocver ver) {
    switch (static_cast<int>(ver)) {
    case 3:
        return 16;
    case 2:
    case 4:
    case 5:
    case 6:
    case 8:
        return 15;
    case 9:
    case 10:
    case 11:
    case 12:
        return 9;
    default:
        return 8;
    }
}

u32 map_scancode_to_keycode(std_scan_code scan) {
    // The ranges are tested in ascending order, so each check needs just its upper bound; moving
    // one would change which codes it catches.
    const u32 s = scan;
    if (s <= 5) {
        static constexpr std::array<u32, 6> first = {0, 8, 9, 13, 27, 32};
        return first[s];
    }
    if (s <= 12) {
        return 0xF800 + (s - 6);
    }
    if (s == 13) {
        return 127;
    }
    if (s <= 28) {
        // Continues where the block for 6 to 12 stopped at 0xF806: 14 gives 0xF807 and 28 gives
        // 0xF815.
        return 0xF807 + (s - 14);
    }
    if (s <= 95) {
        return s;
    }
    if (s <= 119) {
        return 0xF816 + (s - 96);
    }
    if (s <= 147) {
        return 0;
    }
    if (s <= 161) {
        // These 14 codes follow no arithmetic order, so they are listed by position from 148;
        // together they fill 0xF82E to 0xF83B.
        static constexpr std::array<u32, 14> keypad = {0xF836, 0xF831, 0xF832, 0xF833, 0xF82F, 0xF830, 0xF834,
                                                       0xF835, 0xF837, 0xF838, 0xF839, 0xF83A, 0xF82E, 0xF83B};
        return keypad[s - 148];
    }
    if (s <= 248) {
        return 0xF840 + (s - 162);
    }
    return 0;
}

std_scan_code post_processing_scancode(std_scan_code scan, int rotation_degrees) {
    // Arrows in quarter turns counter-clockwise from right.
    static constexpr std::array<std_scan_code, 4> by_turn = {std_key_right_arrow, std_key_up_arrow,
                                                             std_key_left_arrow, std_key_down_arrow};
    int index = 0;
    switch (scan) {
    case std_key_right_arrow:
        index = 0;
        break;
    case std_key_up_arrow:
        index = 1;
        break;
    case std_key_left_arrow:
        index = 2;
        break;
    case std_key_down_arrow:
        index = 3;
        break;
    default:
        return scan;
    }
    // The remainder of a negative number is negative in C++, so 4 is added before the second one:
    // right turned by -90 gives -1, then 3, which is down. Angles are cut to whole quarter turns,
    // so 45 changes nothing.
    const int turned = ((index + rotation_degrees / 90) % 4 + 4) % 4;
    return by_turn[turned];
}

// An empty result means no mapping, which keeps it distinct from a button mapped to code 0.
std::optional<u32> map_button_to_inputcode(const button_map &map, int controller, int button) {
    const auto it = map.find({controller, button});
    if (it == map.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<u32> map_key_to_inputcode(const key_map &map, u32 key) {
    const auto it = map.find(key);
    if (it == map.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Without settings the filter is linear.
drivers::filter_option configured_filter(const tavrin::config::state *settings) {
    return settings && settings->enable_nearest_neighbor_filter ? drivers::filter_option::nearest
                                                                : drivers::filter_option::linear;
}

} // namespace tavrin::epoc
