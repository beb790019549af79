// The upscale filters the front end ships: each compiles and links through
// the driver on a desktop and an OpenGL ES context, and each family does
// what it is for. Pictures go through the front end's own frame (a bitmap
// drawn with the upscale shader into the frontend's framebuffer), mostly at
// 2x and 4x, and are compared with the pixels each filter's rule gives (a
// test that plain nearest or bilinear sampling in the filter's place would
// pass shows nothing) or with the same picture drawn by the default filter,
// which samples the nearest texel.
#include <graphics/backend/ogl/graphics_ogl.h>

#include <support/ogl_driver_harness.h>
#include <support/upscale_filter_files.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::drivers;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> &shipped_filters = test::shipped_upscale_filters();

const std::vector<std::string> edge_scalers = { "2xBR", "4xBR", "4xhq", "5xBR-lv2", "5xBR" };
const std::vector<std::string> scan_line_filters = { "CRT-Sharpline", "CRT-Maskglow-TV", "CRT-Maskglow", "scanline-emu",
    "scanline" };
const std::vector<std::string> cell_filters = { "dot", "dot_mobile", "dotpsp_color_mobile", "zfast_lcd",
    "zfast_lcd_mobile" };

struct colour {
    double r = 0, g = 0, b = 0;
};

// An RGB picture, top row first.
struct picture {
    int width = 0;
    int height = 0;
    std::vector<colour> pixels;

    picture() = default;
    picture(int w, int h, colour fill = {})
        : width(w)
        , height(h)
        , pixels(static_cast<std::size_t>(w * h), fill) {
    }
    colour &at(int x, int y) {
        return pixels[static_cast<std::size_t>(y * width + x)];
    }
    const colour &at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y * width + x)];
    }
};

constexpr int source_side = 16;
// Room for the picture at 5x.
constexpr int frame_side = 80;

std::string read_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The front end's context is desktop OpenGL: the frame's own programs are
// GLSL 1.40, so pictures are drawn there.
class upscale_filters : public ::testing::Test {
protected:
    test::ogl_driver_harness harness{ test::gl_flavour::desktop_33_core, frame_side, frame_side };

    void SetUp() override {
        TAVRIN_REQUIRE_GL(harness.gl());
        ASSERT_TRUE(harness.ready()) << "the driver did not come up";
        const std::string failed = test::install_upscale_filters(harness.resource_root());
        ASSERT_TRUE(failed.empty()) << failed;
    }

    ogl_graphics_driver *driver() {
        return harness.driver();
    }

    // A 32-bit bitmap holding the picture (its channels 0 to 255).
    u64 upload(const picture &p) {
        const u64 bmp = create_bitmap(driver(), vec2{ p.width, p.height }, 32, 24);
        std::vector<u8> bytes;
        for (const colour &c : p.pixels) {
            // Bitmaps keep the guest's 0xAARRGGBB words, little-endian.
            bytes.push_back(static_cast<u8>(std::lround(c.b)));
            bytes.push_back(static_cast<u8>(std::lround(c.g)));
            bytes.push_back(static_cast<u8>(std::lround(c.r)));
            bytes.push_back(255);
        }
        graphics_command_builder b;
        b.update_bitmap(bmp, reinterpret_cast<const char *>(bytes.data()), bytes.size(), vec2{ 0, 0 },
            vec2{ p.width, p.height }, static_cast<std::size_t>(p.width));
        harness.submit_and_wait(b);
        return bmp;
    }

    // The picture drawn through `filter` at `scale`, as the front end's frame
    // draws the screen.
    picture draw(const std::string &filter, const picture &source, int scale,
        filter_option sampling = filter_option::nearest) {
        const u64 bmp = upload(source);
        driver()->set_upscale_shader(filter);
        const int w = source.width * scale;
        const int h = source.height * scale;
        int status = -100;
        graphics_command_builder b;
        b.set_swapchain_size(vec2{ frame_side, frame_side });
        b.backup_state();
        b.bind_bitmap(0);
        for (graphics_feature f : { graphics_feature::cull, graphics_feature::depth_test, graphics_feature::blend,
                 graphics_feature::clipping, graphics_feature::stencil_test }) {
            b.set_feature(f, false);
        }
        b.set_viewport(rect{ vec2{ 0, 0 }, vec2{ frame_side, frame_side } });
        b.clear(vecx<float, 6>{ { 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f } }, 1);
        b.set_texture_filter(bmp, true, sampling);
        b.set_texture_filter(bmp, false, sampling);
        b.draw_bitmap(bmp, 0, rect{ vec2{ 0, 0 }, vec2{ w, h } }, rect{}, vec2{ 0, 0 }, 0.0f,
            bitmap_draw_flag_use_upscale_shader);
        b.load_backup_state();
        b.present(&status);
        command_list list = b.take_command_list();
        driver()->submit_command_list(list);
        driver()->wait_for(&status);
        const std::vector<u8> rgba = harness.gl().call(
            [&] { return test::read_rgba(harness.gl().frontend_fbo(), 0, frame_side - h, w, h); });
        // The framebuffer's rows run bottom-up.
        picture out(w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const u8 *p = &rgba[static_cast<std::size_t>(((h - 1 - y) * w + x) * 4)];
                out.at(x, y) = colour{ double(p[0]), double(p[1]), double(p[2]) };
            }
        }
        graphics_command_builder done;
        done.destroy_bitmap(bmp);
        harness.submit_and_wait(done);
        return out;
    }

    picture nearest(const picture &source, int scale) {
        return draw("Default", source, scale);
    }
};

picture flat(colour c) {
    return picture(source_side, source_side, c);
}

// Two colours split by a one-pixel staircase: `a` above the diagonal, or
// above the other diagonal when mirrored.
picture staircase(colour a, colour b, bool mirrored = false) {
    picture p(source_side, source_side, b);
    for (int y = 0; y < source_side; ++y) {
        for (int x = y + 1; x < source_side; ++x) {
            p.at(mirrored ? source_side - 1 - x : x, y) = a;
        }
    }
    return p;
}

// `first` on the left (or upper) half, `second` on the other.
picture straight_edge(colour first, colour second, bool vertical) {
    picture p(source_side, source_side, first);
    for (int y = 0; y < source_side; ++y) {
        for (int x = 0; x < source_side; ++x) {
            if ((vertical ? x : y) >= source_side / 2) {
                p.at(x, y) = second;
            }
        }
    }
    return p;
}

double distance(const colour &a, const colour &b) {
    return std::max({ std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b) });
}

// Where `c` lies between b (0) and a (1), and how far it is off the line
// between them.
std::pair<double, double> along(const colour &c, const colour &a, const colour &b) {
    const double d[3] = { a.r - b.r, a.g - b.g, a.b - b.b };
    const double v[3] = { c.r - b.r, c.g - b.g, c.b - b.b };
    const double len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double t = (v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) / len2;
    double off = 0;
    for (int i = 0; i < 3; ++i) {
        off = std::max(off, std::abs(v[i] - t * d[i]));
    }
    return { t, off };
}

// How jagged the edge between a and b is: per row the share of a (a
// fractional boundary), then the squares of its row-to-row changes, away
// from the picture's border.
double roughness(const picture &p, const colour &a, const colour &b, int scale) {
    std::vector<double> boundary;
    for (int y = 2 * scale; y < p.height - 2 * scale; ++y) {
        double share = 0;
        for (int x = 0; x < p.width; ++x) {
            share += std::clamp(along(p.at(x, y), a, b).first, 0.0, 1.0);
        }
        boundary.push_back(share);
    }
    double sum = 0;
    for (std::size_t i = 1; i < boundary.size(); ++i) {
        sum += (boundary[i] - boundary[i - 1]) * (boundary[i] - boundary[i - 1]);
    }
    return sum;
}

double row_level(const picture &p, int y) {
    double sum = 0;
    for (int x = 0; x < p.width; ++x) {
        sum += p.at(x, y).r + p.at(x, y).g + p.at(x, y).b;
    }
    return sum / (3.0 * p.width);
}

double level(const colour &c) {
    return (c.r + c.g + c.b) / 3.0;
}

const colour flat_colour{ 90, 140, 200 };
const colour edge_a{ 20, 40, 160 };
const colour edge_b{ 240, 220, 60 };

// A picture with something in every channel and at every place.
picture gradient() {
    picture p(source_side, source_side);
    for (int y = 0; y < source_side; ++y) {
        for (int x = 0; x < source_side; ++x) {
            p.at(x, y) = colour{ 15.0 * x, 15.0 * y, 255.0 - 8.0 * (x + y) };
        }
    }
    return p;
}

TEST_F(upscale_filters, every_filter_links_and_draws_at_2x_and_4x) {
    test::captured_log logs;
    nearest(gradient(), 2);
    const u32 default_program = driver()->active_upscale_program_name();
    ASSERT_NE(default_program, 0u);
    for (const std::string &name : shipped_filters) {
        for (int scale : { 2, 4 }) {
            const picture out = draw(name, gradient(), scale);
            EXPECT_EQ(driver()->get_active_upscale_shader(), name);
            double lowest = 1e9, highest = -1e9;
            for (const colour &c : out.pixels) {
                lowest = std::min(lowest, level(c));
                highest = std::max(highest, level(c));
            }
            EXPECT_GT(highest - lowest, 40.0) << name << " at " << scale << "x drew no picture";
        }
        EXPECT_NE(driver()->active_upscale_program_name(), default_program) << name << " did not replace the default";
        // Back to the default, so that the next filter's link is its own.
        nearest(gradient(), 2);
    }
    EXPECT_FALSE(logs.contains("Error while compiling shader")) << logs.all();
    EXPECT_FALSE(logs.contains("Shader file stream with path")) << logs.all();
    EXPECT_FALSE(logs.contains("Error while linking")) << logs.all();
}

TEST_F(upscale_filters, grayscale_and_inversecolors_transform_each_pixel) {
    const picture source = gradient();
    const picture reference = nearest(source, 2);
    const picture grey = draw("grayscale", source, 2);
    const picture inverse = draw("inversecolors", source, 2);
    for (int y = 0; y < reference.height; ++y) {
        for (int x = 0; x < reference.width; ++x) {
            const colour &c = reference.at(x, y);
            const double luma = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
            const colour &g = grey.at(x, y);
            ASSERT_LE(distance(g, colour{ luma, luma, luma }), 1.5) << "grayscale at " << x << "," << y;
            ASSERT_LE(distance(inverse.at(x, y), colour{ 255 - c.r, 255 - c.g, 255 - c.b }), 1.0)
                << "inversecolors at " << x << "," << y;
        }
    }
}

TEST_F(upscale_filters, edge_scalers_keep_flat_areas_and_smooth_a_staircase_within_its_two_colours) {
    for (int scale : { 2, 4 }) {
        for (const std::string &name : edge_scalers) {
            const picture same = draw(name, flat(flat_colour), scale);
            for (const colour &c : same.pixels) {
                ASSERT_LE(distance(c, flat_colour), 1.0) << name << " changed a flat picture at " << scale << "x";
            }
        }
        // Both diagonals, so that every corner's rule is met.
        for (bool mirrored : { false, true }) {
            const picture stairs = staircase(edge_a, edge_b, mirrored);
            const double jagged = roughness(nearest(stairs, scale), edge_a, edge_b, scale);
            for (const std::string &name : edge_scalers) {
                const picture out = draw(name, stairs, scale);
                for (const colour &c : out.pixels) {
                    ASSERT_LE(along(c, edge_a, edge_b).second, 3.0)
                        << name << " made a colour of its own at " << scale << "x";
                }
                EXPECT_LT(roughness(out, edge_a, edge_b, scale), 0.8 * jagged)
                    << name << " at " << scale << "x is as jagged as the nearest texels (" << jagged << ")"
                    << (mirrored ? ", mirrored" : "");
            }
        }
    }
}

TEST_F(upscale_filters, fxaa_softens_a_hard_diagonal_and_leaves_flat_pictures_alone) {
    const picture same = draw("fxaa", flat(flat_colour), 2);
    for (const colour &c : same.pixels) {
        ASSERT_LE(distance(c, flat_colour), 1.0);
    }
    const picture out = draw("fxaa", staircase(edge_a, edge_b), 2);
    int between = 0;
    for (const colour &c : out.pixels) {
        const double t = along(c, edge_a, edge_b).first;
        between += (t > 0.1 && t < 0.9) ? 1 : 0;
    }
    // The edge crosses every row: most rows gain a softened pixel.
    EXPECT_GE(between, source_side * 2 / 2) << "fxaa left the edge hard";
}

TEST_F(upscale_filters, scan_lines_darken_alternate_rows_of_a_flat_picture_by_one_ratio) {
    const colour grey{ 100, 100, 100 };
    for (const std::string &name : scan_line_filters) {
        const picture out = draw(name, flat(grey), 2);
        std::array<std::vector<double>, 2> rows;
        for (int y = 0; y < out.height; ++y) {
            rows[static_cast<std::size_t>(y % 2)].push_back(row_level(out, y));
        }
        std::array<double, 2> mean{};
        for (int i = 0; i < 2; ++i) {
            for (double v : rows[static_cast<std::size_t>(i)]) {
                mean[static_cast<std::size_t>(i)] += v / static_cast<double>(rows[static_cast<std::size_t>(i)].size());
            }
            for (double v : rows[static_cast<std::size_t>(i)]) {
                EXPECT_NEAR(v, mean[static_cast<std::size_t>(i)], 0.05 * mean[static_cast<std::size_t>(i)])
                    << name << ": rows of one kind differ";
            }
        }
        const double ratio = std::min(mean[0], mean[1]) / std::max(mean[0], mean[1]);
        EXPECT_LT(ratio, 0.9) << name << " did not darken alternate rows";
        EXPECT_GT(ratio, 0.2) << name << " blacked out its dark rows";
    }
}

TEST_F(upscale_filters, sharpen_raises_the_contrast_of_a_blurred_edge) {
    picture source(source_side, source_side, colour{ 60, 60, 60 });
    for (int y = 0; y < source_side; ++y) {
        for (int x = 6; x < source_side; ++x) {
            const double v = x < 10 ? 60.0 + 28.0 * (x - 5) : 200.0;
            source.at(x, y) = colour{ v, v, v };
        }
    }
    const picture reference = nearest(source, 2);
    const picture out = draw("sharpen", source, 2);
    const int y = reference.height / 2;
    double ref_low = 1e9, ref_high = -1e9, low = 1e9, high = -1e9;
    for (int x = 0; x < reference.width; ++x) {
        ref_low = std::min(ref_low, level(reference.at(x, y)));
        ref_high = std::max(ref_high, level(reference.at(x, y)));
        low = std::min(low, level(out.at(x, y)));
        high = std::max(high, level(out.at(x, y)));
    }
    EXPECT_LT(low, ref_low - 5.0);
    EXPECT_GT(high, ref_high + 5.0);
}

TEST_F(upscale_filters, dot_and_lcd_filters_draw_every_texel_as_one_cell) {
    const colour grey{ 160, 160, 160 };
    for (const std::string &name : cell_filters) {
        const picture out = draw(name, flat(grey), 4);
        // Every 4x4 block is the same cell, lit in its middle and darker at
        // its rim.
        for (int y = 0; y + 4 < out.height; ++y) {
            for (int x = 0; x + 4 < out.width; ++x) {
                ASSERT_LE(distance(out.at(x, y), out.at(x + 4, y)), 1.0) << name << " at " << x << "," << y;
                ASSERT_LE(distance(out.at(x, y), out.at(x, y + 4)), 1.0) << name << " at " << x << "," << y;
            }
        }
        double lowest = 1e9, highest = -1e9;
        for (int y = 4; y < 8; ++y) {
            for (int x = 4; x < 8; ++x) {
                lowest = std::min(lowest, level(out.at(x, y)));
                highest = std::max(highest, level(out.at(x, y)));
            }
        }
        EXPECT_GT(highest, 1.15 * lowest) << name << " shows no cell";
    }
}

colour mix(const colour &from, const colour &to, double t) {
    return colour{ from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t, from.b + (to.b - from.b) * t };
}

std::string describe(const colour &c) {
    std::ostringstream s;
    s << "(" << c.r << ", " << c.g << ", " << c.b << ")";
    return s.str();
}

// Where the pixel (i, j) of a texel lies inside it, 0 to 1 from its top-left.
double inside(int i, int scale) {
    return (i + 0.5) / scale;
}

// Every pixel of the texel at `cell` against `expected(x inside, y inside)`.
template <typename F>
void expect_texel(const picture &out, int scale, int cx, int cy, F expected, double tolerance,
    const std::string &what) {
    for (int j = 0; j < scale; ++j) {
        for (int i = 0; i < scale; ++i) {
            const colour want = expected(inside(i, scale), inside(j, scale));
            const colour &got = out.at(cx * scale + i, cy * scale + j);
            EXPECT_LE(distance(got, want), tolerance) << what << " at " << scale << "x, texel " << cx << "," << cy
                                                      << " pixel " << i << "," << j << ": " << describe(got)
                                                      << " where " << describe(want) << " was due";
        }
    }
}

TEST_F(upscale_filters, pictures_read_back_the_right_way_up) {
    picture source = flat(colour{ 0, 0, 0 });
    source.at(1, 0) = colour{ 255, 255, 255 };
    const picture out = nearest(source, 2);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            const bool lit = x / 2 == 1 && y / 2 == 0;
            ASSERT_NEAR(out.at(x, y).r, lit ? 255.0 : 0.0, 1.0) << x << "," << y;
        }
    }
}

// The texture's own wrap mode is GL's default, repeat: a filter that reads
// past the border must see the border texel again, not the far side. The
// far column and row meet at a corner, so that the corner-cutting scalers
// find two agreeing neighbours across the opposite corner too.
TEST_F(upscale_filters, no_filter_blends_the_opposite_edge_into_the_border) {
    const colour far{ 250, 30, 230 };
    const int last = source_side - 1;
    for (filter_option sampling : { filter_option::nearest, filter_option::linear }) {
        for (const std::string &name : shipped_filters) {
            for (int scale : { 2, 4 }) {
                const picture plain = draw(name, flat(flat_colour), scale, sampling);
                for (const vec2 &corner : { vec2{ last, last }, vec2{ 0, last }, vec2{ last, 0 }, vec2{ 0, 0 } }) {
                    picture source = flat(flat_colour);
                    for (int k = 0; k < source_side; ++k) {
                        source.at(corner.x, k) = far;
                        source.at(k, corner.y) = far;
                    }
                    const picture out = draw(name, source, scale, sampling);
                    // The border column and row opposite the coloured ones,
                    // three texels or more from them.
                    const int column = last - corner.x;
                    const int row = last - corner.y;
                    double worst = 0;
                    for (int t = 0; t < source_side; ++t) {
                        const bool clear_of_column = std::abs(t - corner.x) >= 3;
                        const bool clear_of_row = std::abs(t - corner.y) >= 3;
                        for (int j = 0; j < scale; ++j) {
                            for (int i = 0; i < scale; ++i) {
                                if (clear_of_row) {
                                    const int x = column * scale + i, y = t * scale + j;
                                    worst = std::max(worst, distance(out.at(x, y), plain.at(x, y)));
                                }
                                if (clear_of_column) {
                                    const int x = t * scale + i, y = row * scale + j;
                                    worst = std::max(worst, distance(out.at(x, y), plain.at(x, y)));
                                }
                            }
                        }
                    }
                    EXPECT_LE(worst, 1.0) << name << " at " << scale << "x ("
                                          << (sampling == filter_option::nearest ? "nearest" : "linear")
                                          << " texture) blends the far edges of corner " << corner.x << ","
                                          << corner.y << " into the opposite border";
                }
            }
        }
    }
}

// The xBR rule on a one-texel staircase (b below the diagonal, a above):
// the texel E = (k, k) has a above and to its right, so its top-right
// corner beyond the line x + y = 1.5 (in quarters measured towards that
// corner) turns a, blended across SOFTNESS target pixels; the a texel to
// its right loses its bottom-left corner to b alike. Level 2 also follows a
// shallow edge (two texels across for one down) with the wedge
// x / 2 + y = 1. Nearest texels keep E all b; a bilinear blend tints every
// pixel of E by how near it lies to a.
struct xbr_variant {
    const char *name;
    int level;
    double softness;
};
const xbr_variant xbr_variants[] = { { "2xBR", 1, 0.25 }, { "4xBR", 1, 0.6 }, { "5xBR", 1, 1.0 },
    { "5xBR-lv2", 2, 1.0 } };

double coverage(double value, double gradient, double softness) {
    return std::clamp(value / (gradient * softness) + 0.5, 0.0, 1.0);
}

TEST_F(upscale_filters, xbr_scalers_cut_the_corners_of_a_diagonal_by_their_rule) {
    const picture stairs = staircase(edge_a, edge_b);
    // b where x + 2y < 20: a shallow edge; E = (9, 5) has a to its right,
    // below and below-left, b above.
    picture shallow(source_side, source_side, edge_b);
    for (int y = 0; y < source_side; ++y) {
        for (int x = 0; x < source_side; ++x) {
            if (x + 2 * y >= 20) {
                shallow.at(x, y) = edge_a;
            }
        }
    }
    const int k = 7;
    for (const xbr_variant &v : xbr_variants) {
        for (int scale : { 2, 4 }) {
            const double step = 1.0 / scale;
            const picture out = draw(v.name, stairs, scale);
            auto diagonal = [&](double qx, double qy) { return coverage(qx + qy - 1.5, 2 * step, v.softness); };
            expect_texel(out, scale, k, k,
                [&](double x, double y) { return mix(edge_b, edge_a, diagonal(x, 1 - y)); }, 2.5,
                std::string(v.name) + " below the diagonal");
            expect_texel(out, scale, k + 1, k,
                [&](double x, double y) { return mix(edge_a, edge_b, diagonal(1 - x, y)); }, 2.5,
                std::string(v.name) + " above the diagonal");
            expect_texel(out, scale, k - 3, k + 3, [&](double, double) { return edge_b; }, 1.0,
                std::string(v.name) + " away from the edge");

            const picture out_shallow = draw(v.name, shallow, scale);
            expect_texel(out_shallow, scale, 9, 5,
                [&](double x, double y) {
                    double amount = diagonal(x, y);
                    if (v.level >= 2) {
                        amount = std::max(amount, coverage(0.5 * x + y - 1.0, 1.5 * step, v.softness));
                    }
                    return mix(edge_b, edge_a, amount);
                },
                2.5, std::string(v.name) + " on a shallow edge");
        }
    }
}

// hq's rule on the same staircase: the quarter of E towards the corner whose
// two side neighbours agree (a) blends towards them, by 0 at the quarter's
// inner end up to 7/8 at the corner; E's other quarters stay b.
TEST_F(upscale_filters, hq_blends_the_quarter_cut_by_a_diagonal_towards_its_corner) {
    const picture stairs = staircase(edge_a, edge_b);
    const int k = 7;
    auto weight = [](double x, double y) {
        const double qx = std::abs(x - 0.5) + 0.5;
        const double qy = std::abs(y - 0.5) + 0.5;
        return std::clamp((qx + qy - 1.25) * 1.6, 0.0, 1.0) * 0.875;
    };
    for (int scale : { 2, 4 }) {
        const picture out = draw("4xhq", stairs, scale);
        expect_texel(out, scale, k, k,
            [&](double x, double y) { return x > 0.5 && y < 0.5 ? mix(edge_b, edge_a, weight(x, y)) : edge_b; },
            2.5, "4xhq below the diagonal");
        expect_texel(out, scale, k + 1, k,
            [&](double x, double y) { return x < 0.5 && y > 0.5 ? mix(edge_a, edge_b, weight(x, y)) : edge_a; },
            2.5, "4xhq above the diagonal");
    }
}

// At odd scales the middle column of target pixels lies on the texel's
// middle: it must not lean to one side.
TEST_F(upscale_filters, edge_scalers_draw_a_mirrored_edge_mirrored_at_every_scale) {
    const picture stairs = staircase(edge_a, edge_b);
    const picture mirrored = staircase(edge_a, edge_b, true);
    for (const std::string &name : edge_scalers) {
        for (int scale : { 2, 3, 4, 5 }) {
            const picture out = draw(name, stairs, scale);
            const picture out_mirrored = draw(name, mirrored, scale);
            double worst = 0;
            for (int y = 0; y < out.height; ++y) {
                for (int x = 0; x < out.width; ++x) {
                    worst = std::max(worst, distance(out.at(x, y), out_mirrored.at(out.width - 1 - x, y)));
                }
            }
            EXPECT_LE(worst, 1.0) << name << " at " << scale << "x draws the mirrored edge differently";
        }
    }
}

// FXAA on the staircase: at E's top-right pixel the diagonal neighbours give
// a direction along the edge, and the blend along it (a on one side, b on
// the other at 2x; a on both at 4x) is kept. Straight edges have a
// direction along themselves and stay as sharp as the texels.
TEST_F(upscale_filters, fxaa_blends_a_staircase_along_it_and_keeps_straight_edges_sharp) {
    const int k = 7;
    const picture out2 = draw("fxaa", staircase(edge_a, edge_b), 2);
    EXPECT_LE(distance(out2.at(2 * k + 1, 2 * k), mix(edge_b, edge_a, 0.5)), 2.5) << describe(out2.at(2 * k + 1, 2 * k));
    const picture out4 = draw("fxaa", staircase(edge_a, edge_b), 4);
    EXPECT_LE(distance(out4.at(4 * k + 3, 4 * k), edge_a), 1.5) << describe(out4.at(4 * k + 3, 4 * k));

    for (bool vertical : { true, false }) {
        const picture straight = straight_edge(edge_b, edge_a, vertical);
        for (int scale : { 2, 4 }) {
            const picture out = draw("fxaa", straight, scale);
            for (int y = 0; y < out.height; ++y) {
                for (int x = 0; x < out.width; ++x) {
                    const colour &want = (vertical ? x : y) >= out.width / 2 ? edge_a : edge_b;
                    ASSERT_LE(distance(out.at(x, y), want), 1.0)
                        << "fxaa blurred a " << (vertical ? "vertical" : "horizontal") << " edge at " << scale
                        << "x, pixel " << x << "," << y;
                }
            }
        }
    }
}

// Half of every source line is lit and half is dark, at odd scales too: the
// mean over a texel's rows is the mean of its lit and its dark row.
TEST_F(upscale_filters, scan_lines_light_half_of_each_line_at_odd_scales) {
    const colour grey{ 100, 100, 100 };
    for (const std::string &name : scan_line_filters) {
        for (int scale : { 2, 3, 4, 5 }) {
            const picture out = draw(name, flat(grey), scale);
            const int cy = source_side / 2;
            double sum = 0, lit = 0, dark = 1e9;
            for (int j = 0; j < scale; ++j) {
                const double v = row_level(out, cy * scale + j);
                sum += v;
                lit = std::max(lit, v);
                dark = std::min(dark, v);
            }
            EXPECT_NEAR(sum / scale, (lit + dark) / 2, 1.0) << name << " at " << scale << "x";
            EXPECT_LT(dark, 0.9 * lit) << name << " at " << scale << "x";
        }
    }
}

// Which channel leads a pixel (-1 when none leads by 10 levels).
int leading_channel(const colour &c) {
    const double v[3] = { c.r, c.g, c.b };
    for (int i = 0; i < 3; ++i) {
        if (v[i] > v[(i + 1) % 3] + 10 && v[i] > v[(i + 2) % 3] + 10) {
            return i;
        }
    }
    return -1;
}

// The aperture grille lights target columns red, green, blue in turn on every
// row; the slot mask shifts the triads by half a triad on every other band of
// three framebuffer rows (two columns, as the pixels' centres fall); the sharp-line CRT has no mask and keeps grey grey.
TEST_F(upscale_filters, crt_masks_tint_the_target_columns_in_phosphor_triads) {
    const colour grey{ 120, 120, 120 };
    struct mask_case {
        const char *name;
        int kind;
    };
    for (const mask_case &m : { mask_case{ "CRT-Maskglow", 1 }, mask_case{ "CRT-Maskglow-TV", 2 },
             mask_case{ "CRT-Sharpline", 0 } }) {
        for (int scale : { 2, 4 }) {
            const picture out = draw(m.name, flat(grey), scale);
            for (int y = 0; y < out.height; ++y) {
                const int framebuffer_row = frame_side - 1 - y;
                const int shift = m.kind == 2 ? 2 * ((framebuffer_row / 3) % 2) : 0;
                for (int x = 0; x < out.width; ++x) {
                    const int want = m.kind == 0 ? -1 : (x + shift) % 3;
                    ASSERT_EQ(leading_channel(out.at(x, y)), want)
                        << m.name << " at " << scale << "x, pixel " << x << "," << y << ": "
                        << describe(out.at(x, y));
                }
            }
        }
    }
}

// The glow is the mean of the 3x3 texels around a pixel's texel, added at its
// share: a lone white texel lights the texels around it by share / 9 (the
// television form then tints it warm), where the filters without glow leave
// them black.
TEST_F(upscale_filters, crt_glow_lights_the_texels_around_a_bright_one) {
    picture dot = flat(colour{ 0, 0, 0 });
    dot.at(8, 8) = colour{ 255, 255, 255 };
    struct glow_case {
        const char *name;
        colour around;
    };
    const double mask_glow = 0.2 * 255 / 9;
    const double tv_glow = 0.3 * 255 / 9;
    for (const glow_case &g : { glow_case{ "CRT-Maskglow", { mask_glow, mask_glow, mask_glow } },
             glow_case{ "CRT-Maskglow-TV", { tv_glow * 1.04, tv_glow, tv_glow * 0.93 } },
             glow_case{ "CRT-Sharpline", {} }, glow_case{ "scanline", {} }, glow_case{ "scanline-emu", {} } }) {
        const picture out = draw(g.name, dot, 4);
        for (const vec2 &t : { vec2{ 8, 7 }, vec2{ 8, 9 }, vec2{ 7, 7 }, vec2{ 9, 9 } }) {
            expect_texel(out, 4, t.x, t.y, [&](double, double) { return g.around; }, 1.0, g.name);
        }
        // Two texels away nothing reaches.
        expect_texel(out, 4, 8, 10, [&](double, double) { return colour{}; }, 0.5, g.name);
    }
}

// The handheld's gamut, in linear light: red's light falls 87 % on red, 8 %
// on green and 2 % on blue; each row of the matrix sums to 1, so grey stays.
TEST_F(upscale_filters, dotpsp_maps_colours_through_the_handheld_gamut) {
    const int centre = 4 * 8 + 1;
    const colour red{ 200, 0, 0 };
    const colour plain = draw("dot_mobile", flat(red), 4).at(centre, centre);
    const colour handheld = draw("dotpsp_color_mobile", flat(red), 4).at(centre, centre);
    ASSERT_GT(plain.r, 200.0);
    const double gamma = 1.0 / 2.2;
    const colour want{ plain.r * std::pow(0.87, gamma), plain.r * std::pow(0.08, gamma),
        plain.r * std::pow(0.02, gamma) };
    EXPECT_LE(distance(handheld, want), 2.0) << describe(handheld) << " where " << describe(want) << " was due";
    const colour grey{ 150, 150, 150 };
    EXPECT_LE(distance(draw("dotpsp_color_mobile", flat(grey), 4).at(centre, centre),
                  draw("dot_mobile", flat(grey), 4).at(centre, centre)),
        1.5);
}

// Natural vision: every channel to the power 1.15 (more contrast), then the
// chroma grown by a quarter in YIQ, where the hue stays where it was.
TEST_F(upscale_filters, natural_raises_contrast_and_chroma_keeping_the_hue) {
    auto yiq = [](const colour &c) {
        return std::array<double, 3>{ 0.299 * c.r + 0.587 * c.g + 0.114 * c.b,
            0.596 * c.r - 0.274 * c.g - 0.322 * c.b, 0.211 * c.r - 0.523 * c.g + 0.312 * c.b };
    };
    auto contrast = [](const colour &c) {
        auto f = [](double v) { return 255.0 * std::pow(v / 255.0, 1.15); };
        return colour{ f(c.r), f(c.g), f(c.b) };
    };
    for (const colour &c : { colour{ 128, 128, 128 }, colour{ 150, 110, 90 }, colour{ 70, 120, 160 } }) {
        const colour out = draw("natural", flat(c), 2).at(5, 5);
        const auto before = yiq(contrast(c));
        const auto after = yiq(out);
        EXPECT_NEAR(after[0], before[0], 1.5) << describe(c);
        EXPECT_NEAR(after[1], 1.25 * before[1], 1.5) << describe(c);
        EXPECT_NEAR(after[2], 1.25 * before[2], 1.5) << describe(c);
    }
}

// aacolor: along a staircase the edge becomes a ramp within each texel (not
// one colour a texel, as nearest texels are), an edge along the grid stays
// as sharp as the texels (where a bilinear blend would blur it), and every
// colour is lifted: its chroma grows by 15 % around its luma.
TEST_F(upscale_filters, aacolor_smooths_a_staircase_keeps_straight_edges_and_lifts_colour) {
    const colour dark{ 40, 40, 40 };
    const colour light{ 210, 210, 210 };
    const int k = 7;
    for (int scale : { 2, 4 }) {
        const picture stairs = staircase(dark, light);
        const picture out = draw("aacolor", stairs, scale);
        EXPECT_LT(roughness(out, dark, light, scale), 0.6 * roughness(nearest(stairs, scale), dark, light, scale))
            << scale << "x";
        for (const colour &c : out.pixels) {
            ASSERT_LE(along(c, dark, light).second, 2.0);
        }
        // Within E the ramp rises towards the edge.
        double low = 1e9, high = -1e9;
        for (int j = 0; j < scale; ++j) {
            for (int i = 0; i < scale; ++i) {
                low = std::min(low, level(out.at(k * scale + i, k * scale + j)));
                high = std::max(high, level(out.at(k * scale + i, k * scale + j)));
            }
        }
        EXPECT_GT(high - low, 40.0) << "aacolor drew one colour for the texel at " << scale << "x";

        for (bool vertical : { true, false }) {
            const picture straight = straight_edge(light, dark, vertical);
            const picture sharp = draw("aacolor", straight, scale);
            const picture reference = nearest(straight, scale);
            for (std::size_t i = 0; i < sharp.pixels.size(); ++i) {
                ASSERT_LE(distance(sharp.pixels[i], reference.pixels[i]), 1.0)
                    << "aacolor blurred a straight edge at " << scale << "x";
            }
        }
    }
    const colour c{ 150, 110, 90 };
    const double luma = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    const colour want = mix(colour{ luma, luma, luma }, c, 1.15);
    for (const colour &got : draw("aacolor", flat(c), 2).pixels) {
        ASSERT_LE(distance(got, want), 1.5) << describe(got) << " where " << describe(want) << " was due";
    }
}

// The window server chooses the focused application's filter at every change
// of focus: a filter built once comes back without a compile, the one that
// did not build is not tried again, and each draws with its own program.
TEST_F(upscale_filters, a_filter_chosen_again_is_not_compiled_again) {
    std::ofstream(harness.resource_root() / "resources" / "upscale" / "broken.frag") << "not a shader\n";
    const picture source = gradient();
    nearest(source, 2);
    const u32 first = driver()->upscale_filter_build_count();
    const std::vector<std::string> names = { "2xBR", "scanline", "broken", "Default", "scanline" };
    std::map<std::string, u32> programs;
    for (int round = 0; round < 3; ++round) {
        for (const std::string &name : names) {
            draw(name, source, 2);
            const u32 program = driver()->active_upscale_program_name();
            if (name == "broken") {
                // The one before it stays.
                EXPECT_EQ(program, programs["scanline"]);
                continue;
            }
            if (round == 0 && !programs.count(name)) {
                programs[name] = program;
            }
            EXPECT_EQ(program, programs[name]) << name << " in round " << round;
        }
        EXPECT_EQ(driver()->upscale_filter_build_count(), first + 3) << "round " << round;
    }
    // Focus moving between applications that share the shown filter.
    for (int i = 0; i < 3; ++i) {
        draw("scanline", source, 2);
    }
    EXPECT_EQ(driver()->upscale_filter_build_count(), first + 3);

    // The kept programs go with a lost context: the filters are built
    // again on the new one and draw as before.
    const picture scan_lines = draw("scanline", source, 2);
    const picture xbr = draw("2xBR", source, 2);
    harness.gl().loop_driver(nullptr);
    harness.gl().run([&] { driver()->release_gl_objects(); });
    ASSERT_TRUE(harness.gl().recreate_context()) << harness.gl().error();
    harness.gl().run([&] { driver()->rebuild_gl_objects(); });
    harness.gl().loop_driver(driver());
    const u32 before = driver()->upscale_filter_build_count();
    const picture xbr_after = draw("2xBR", source, 2);
    const picture scan_lines_after = draw("scanline", source, 2);
    draw("2xBR", source, 2);
    EXPECT_EQ(driver()->upscale_filter_build_count(), before + 2);
    for (std::size_t i = 0; i < xbr.pixels.size(); ++i) {
        ASSERT_LE(distance(xbr_after.pixels[i], xbr.pixels[i]), 0.5) << i;
        ASSERT_LE(distance(scan_lines_after.pixels[i], scan_lines.pixels[i]), 0.5) << i;
    }
}

// On an OpenGL ES host the driver puts the GLSL ES 3.00 line in front: each
// filter compiles and links there too, with a vertex stage of the same
// interface as the frame's.
TEST(upscale_filters_es, each_compiles_and_links_on_an_es_context) {
    test::ogl_driver_harness es(test::gl_flavour::es_3, 8, 8);
    TAVRIN_REQUIRE_GL(es.gl());
    ASSERT_TRUE(es.ready()) << "the driver did not come up";
    ASSERT_TRUE(es.driver()->is_stricted());
    const std::string vertex_text = "#version 300 es\nin vec2 in_position;\nin vec2 in_texcoord;\n"
                                    "out vec2 r_texcoord;\nuniform mat4 u_proj;\nuniform mat4 u_model;\n"
                                    "void main() { gl_Position = u_proj * u_model * vec4(in_position, 0.0, 1.0);\n"
                                    "r_texcoord = in_texcoord; }\n";
    std::string log;
    const u64 vertex = create_shader_module(es.driver(), vertex_text.data(), vertex_text.size(),
        shader_module_type::vertex, &log);
    ASSERT_NE(vertex, 0u) << log;
    for (const std::string &name : shipped_filters) {
        const std::string text =
            "#version 300 es\n" + read_text(test::built_upscale_filter(name));
        const u64 fragment = create_shader_module(es.driver(), text.data(), text.size(),
            shader_module_type::fragment, &log);
        ASSERT_NE(fragment, 0u) << name << ": " << log;
        EXPECT_NE(create_shader_program(es.driver(), vertex, fragment, nullptr, &log), 0u) << name << ": " << log;
    }
}

// The OpenGL ES text exactly as the driver builds it, checked by the
// reference compiler as well as by Mesa above.
TEST(upscale_filter_texts, each_compiles_as_glsl_es_300) {
    if (std::system("command -v glslangValidator > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "glslangValidator is not installed";
    }
    const fs::path dir = fs::temp_directory_path() / ("tavrin_upscale_es_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const std::string &name : shipped_filters) {
        const std::string text = read_text(test::built_upscale_filter(name));
        ASSERT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.find("#version"), std::string::npos) << name << " brings a version line of its own";
        const fs::path file = dir / "filter.frag";
        std::ofstream(file, std::ios::binary) << "#version 300 es\n" << text;
        const fs::path log = dir / "log.txt";
        const std::string command = "glslangValidator '" + file.string() + "' > '" + log.string() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << name << ":\n" << read_text(log);
    }
    fs::remove_all(dir);
}

} // namespace
