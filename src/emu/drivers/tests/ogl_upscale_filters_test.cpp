// The upscale filters the front end ships: each compiles and links through
// the driver on a desktop and an OpenGL ES context, and each family does
// what it is for. Pictures go through the front end's own frame (a bitmap
// drawn with the upscale shader into the frontend's framebuffer) at 2x and
// 4x and are compared with the same picture drawn by the default filter,
// which samples the nearest texel.
#include <graphics/backend/ogl/graphics_ogl.h>

#include <support/ogl_driver_harness.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::drivers;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> shipped_filters = { "2xBR", "4xBR", "4xhq", "5xBR-lv2", "5xBR", "CRT-Sharpline",
    "CRT-Maskglow-TV", "CRT-Maskglow", "aacolor", "dot", "dot_mobile", "dotpsp_color_mobile", "fxaa", "grayscale",
    "inversecolors", "natural", "scanline-emu", "scanline", "sharpen", "zfast_lcd", "zfast_lcd_mobile" };

const std::vector<std::string> edge_scalers = { "2xBR", "4xBR", "4xhq", "5xBR-lv2", "5xBR" };
const std::vector<std::string> scan_line_filters = { "CRT-Sharpline", "CRT-Maskglow-TV", "CRT-Maskglow", "scanline-emu",
    "scanline" };
const std::vector<std::string> cell_filters = { "dot", "dot_mobile", "dotpsp_color_mobile", "zfast_lcd",
    "zfast_lcd_mobile" };

struct colour {
    double r = 0, g = 0, b = 0;
};

// An RGB picture, rows in any order as long as both sides of a comparison
// share it.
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
constexpr int frame_side = 64;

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
        for (const std::string &name : shipped_filters) {
            const fs::path from = fs::path(TAVRIN_UPSCALE_FILTER_DIR) / (name + ".frag");
            ASSERT_TRUE(fs::exists(from)) << from;
            fs::copy_file(from, harness.resource_root() / "resources" / "upscale" / (name + ".frag"),
                fs::copy_options::overwrite_existing);
        }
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
    picture draw(const std::string &filter, const picture &source, int scale) {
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
        b.set_texture_filter(bmp, true, filter_option::nearest);
        b.set_texture_filter(bmp, false, filter_option::nearest);
        b.draw_bitmap(bmp, 0, rect{ vec2{ 0, 0 }, vec2{ w, h } }, rect{}, vec2{ 0, 0 }, 0.0f,
            bitmap_draw_flag_use_upscale_shader);
        b.load_backup_state();
        b.present(&status);
        command_list list = b.take_command_list();
        driver()->submit_command_list(list);
        driver()->wait_for(&status);
        const std::vector<u8> rgba = harness.gl().call(
            [&] { return test::read_rgba(harness.gl().frontend_fbo(), 0, frame_side - h, w, h); });
        picture out(w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const u8 *p = &rgba[static_cast<std::size_t>((y * w + x) * 4)];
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
            "#version 300 es\n" + read_text(fs::path(TAVRIN_UPSCALE_FILTER_DIR) / (name + ".frag"));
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
        const std::string text = read_text(fs::path(TAVRIN_UPSCALE_FILTER_DIR) / (name + ".frag"));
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
