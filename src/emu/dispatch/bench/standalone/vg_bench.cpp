// OpenVG on llvmpipe, each figure beside a peer measured in the same run:
// recording a frame of 1,000 small filled and stroked paths beside cairo
// drawing the same scene into an image surface; the tessellator beside
// GLU's on the same contours; stroke and flatten points per second; pixel
// conversion beside memcpy; image creation and read-back beside a raw
// glTexImage2D and glReadPixels loop on the same context; and the compile
// time of each capability set the scenes use.

#include "libraries/egl/egl_controller.h"
#include "libraries/vg/context.h"
#include "libraries/vg/fill.h"
#include "libraries/vg/image.h"
#include "libraries/vg/paint.h"
#include "libraries/vg/path.h"
#include "libraries/vg/pixel_format.h"
#include "libraries/vg/shader.h"
#include "libraries/vg/simplified_path.h"
#include "libraries/vg/stroker.h"
#include "libraries/vg/tess/tess.h"

#include <support/ogl_driver_harness.h>
#include <graphics/backend/ogl/graphics_ogl.h>

#include <drivers/graphics/graphics.h>

#include <spdlog/spdlog.h>

#include <GL/glu.h>
#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#ifndef CALLBACK
#define CALLBACK
#endif

using namespace tavrin;
using namespace tavrin::gnuVG;

namespace {
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// A few repeats of the body; the best time per repeat.
template <typename F>
double best_of(int repeats, F &&body) {
    // Larger than any real time, so the first repeat replaces it.
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto t = clock_type::now();
        body();
        best = std::min(best, seconds_since(t));
    }
    return best;
}

// x and y are the corner of the bounding box; s is the side of the square or the diameter of the
// circle.
struct shape {
    float x, y, s;
    bool ellipse;
};

std::vector<shape> scene_shapes() {
    // The fixed seed gives the same scene in every run, and the braced initialiser below draws x,
    // y and size in that order. Positions up to 240 plus sizes up to 16 stay within the 256 x 256
    // surfaces.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 240), size(4, 16);
    std::vector<shape> out;
    for (int i = 0; i < 1000; ++i) {
        out.push_back({u(rng), u(rng), size(rng), i % 2 == 1});
    }
    return out;
}

// Member order matters: the controller is built from gl's driver, so gl has to come first and be
// destroyed last.
struct vg_setup {
    drivers::test::ogl_driver_harness gl{drivers::test::gl_flavour::desktop_33_core, 64, 64};
    dispatch::egl_controller controller{gl.driver()};
    Context *context = nullptr;
    GraphicState state;

    vg_setup() {
        const u64 bitmap = drivers::create_bitmap(gl.driver(), vec2(256, 256), 32, 24);
        auto s = std::make_unique<dispatch::egl_surface>(nullptr, nullptr, vec2(256, 256), bitmap,
                                                         dispatch::egl_config{});
        // The controller takes over the surface here and the context below, so raw pointers are
        // taken before the owners are handed in.
        dispatch::egl_surface *surface = s.get();
        controller.add_managed_surface(s);
        std::unique_ptr<dispatch::egl_context> c = std::make_unique<Context>();
        context = static_cast<Context *>(c.get());
        const u32 handle = controller.add_context(c);
        controller.make_current(1, handle);
        // Both surfaces and the state have to be in place before on_surface_changed, which works
        // on the context they belong to.
        context->draw_surface = context->read_surface = surface;
        state = {gl.driver(), &controller.vg_shaderman()};
        context->on_surface_changed(gl.driver(), nullptr, nullptr);
    }
};

std::shared_ptr<Path> shape_path(Context &c, const shape &s) {
    auto path = c.create<Path>(3, 1.0f, 0.0f, 0u);
    if (s.ellipse) {
        const u8 cmds[4] = {2, 18, 18, 0};
        const float r = s.s / 2;
        // Two half circles, from the rightmost point to the leftmost and back. With x = 10, y =
        // 20, s = 8 the radius is 4 and the path goes (18, 24), (10, 24), (18, 24). The
        // coordinates split 2 + 5 + 5 over the first three commands; the closing 0 takes none.
        const float coords[12] = {s.x + s.s, s.y + r, r, r, 0, s.x, s.y + r, r, r, 0, s.x + s.s, s.y + r};
        path->vgAppendPathData(4, cmds, coords);
    } else {
        const u8 cmds[5] = {2, 4, 4, 4, 0};
        const float coords[8] = {s.x, s.y, s.x + s.s, s.y, s.x + s.s, s.y + s.s, s.x, s.y + s.s};
        path->vgAppendPathData(5, cmds, coords);
    }
    return path;
}

void bench_recording(vg_setup &vg, std::map<u32, double> &) {
    const std::vector<shape> shapes = scene_shapes();
    // Built before the timing starts, so a frame covers state changes, recording and flushing but
    // not the creation of paths.
    std::vector<std::shared_ptr<Path>> paths;
    for (const shape &s : shapes) {
        paths.push_back(shape_path(*vg.context, s));
    }
    auto fill = vg.context->create<Paint>();
    fill->vgSetColor(0xCC3322FFu);
    auto stroke = vg.context->create<Paint>();
    stroke->vgSetColor(0x112288FFu);
    // Fill is bit 2 and stroke is bit 1, which is why vgDrawPath is called with 3 to get both.
    vg.context->vgSetPaint(fill, 2);
    vg.context->vgSetPaint(stroke, 1);
    vg.context->vgSetf(0x1110, 1.5f);
    u64 commands = 0;
    const auto frame = [&] {
        for (const auto &p : paths) {
            // Read after any flush of the previous round, so the difference holds one draw's
            // commands. A flush between the two readings would empty the builder and wrap the
            // unsigned subtraction.
            const u64 before = vg.context->cmd_builder.size();
            vg.context->select_conversion_matrix(0);
            vg.context->reset_pre_translation();
            vg.context->apply_state_changes(vg.state);
            p->vgDrawPath(vg.state, 3);
            commands += vg.context->cmd_builder.size() - before;
            // Keeps a frame from piling up in one ever longer list; the rest goes out with the
            // final flush after the loop.
            if (vg.context->cmd_builder.size() >= 12000) {
                vg.context->flush_to_driver(vg.state, false);
            }
        }
        vg.context->flush_to_driver(vg.state, true);
    };
    frame(); // shaders made, buffers grown
    // The warm-up frame must not count, as the average below divides by the 20 timed frames alone.
    commands = 0;
    const int frames = 20;
    const double ours = best_of(frames, frame);
    // `commands` adds up over all 20 repeats, not just the best one: 3 commands a draw would give
    // 60,000, divided by 20,000 draws and multiplied by the command size.
    const double per_draw_bytes = static_cast<double>(commands) * sizeof(drivers::command) / (frames * 1000.0);

    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256);
    cairo_t *cr = cairo_create(surface);
    const double theirs = best_of(frames, [&] {
        for (const shape &s : shapes) {
            if (s.ellipse) {
                cairo_new_path(cr);
                cairo_arc(cr, s.x + s.s / 2, s.y + s.s / 2, s.s / 2, 0, 2 * M_PI);
            } else {
                cairo_rectangle(cr, s.x, s.y, s.s, s.s);
            }
            // The paint colours from above as fractions: 0xCC / 255 = 0.8, 0x33 / 255 = 0.2, 0x22
            // / 255 = 0.13. The stroke colour and the width of 1.5 are matched in the same way.
            cairo_set_source_rgb(cr, 0.8, 0.2, 0.13);
            // Keeps the path for the stroke that follows; cairo_stroke then clears it, so the next
            // shape starts from an empty path.
            cairo_fill_preserve(cr);
            cairo_set_source_rgb(cr, 0.07, 0.13, 0.53);
            cairo_set_line_width(cr, 1.5);
            cairo_stroke(cr);
        }
        cairo_surface_flush(surface);
    });
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    std::printf("record 1,000 filled+stroked paths: %.3f ms/frame, cairo %.3f ms/frame, ratio (cairo time / ours) "
                "%.2f; %.0f command bytes per draw\n",
                ours * 1e3, theirs * 1e3, theirs / ours, per_draw_bytes);
}

// GLU's triangles, counted.
int glu_count = 0;
// Runs once per output vertex, so three calls make a triangle.
void CALLBACK glu_vertex(void *) { ++glu_count; }
// Does nothing, but has to be registered: with an edge flag callback GLU emits separate triangles
// only, no fans or strips, and dividing the vertex count by 3 is then right.
void CALLBACK glu_edge(GLboolean) {}
// Holds the points GLU creates where contours cross. Their addresses must stay valid until the
// polygon ends; each point has its own heap block, so growth of the outer vector does not move
// them.
std::vector<std::vector<double>> glu_extra;
void CALLBACK glu_combine(GLdouble c[3], void *[4], GLfloat[4], void **out) {
    glu_extra.push_back({c[0], c[1], c[2]});
    *out = glu_extra.back().data();
}

void bench_tessellation() {
    std::vector<std::vector<float>> contours;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-100, 100);
    for (int k = 0; k < 20; ++k) {
        std::vector<float> c;
        const float cx = u(rng), cy = u(rng);
        for (int i = 0; i < 40; ++i) {
            const double a = 2 * M_PI * i / 40;
            // The radius swings between 10 and 30 in five lobes: point 2 lies at 30, point 6 at
            // 10. Centres spread over 200 units, so the stars overlap and the winding rule has
            // crossings to resolve.
            const float r = 20 + 10 * std::sin(a * 5);
            c.push_back(cx + r * static_cast<float>(std::cos(a)));
            c.push_back(cy + r * static_cast<float>(std::sin(a)));
        }
        contours.push_back(c);
    }
    long ours_triangles = 0;
    const int rounds = 50;
    const double ours = best_of(3, [&] {
        // Reset in each repeat, so the count left at the end belongs to one repeat of 50 rounds
        // and can be divided by the best time of one repeat.
        ours_triangles = 0;
        for (int r = 0; r < rounds; ++r) {
            // Made and deleted in every round, as the GLU loop does with its own, so both sides
            // carry their set-up cost.
            tess::tessellator *t = new_pooled_tessellator();
            for (const auto &c : contours) {
                // Two floats a point, 8 bytes from one point to the next, 40 points a contour.
                tess::add_contour(t, 2, c.data(), 8, static_cast<int>(c.size() / 2));
            }
            tess::tesselate(t, tess::winding_odd, tess::element_polygons, 3, 2, nullptr);
            ours_triangles += tess::get_element_count(t);
            tess::delete_tess(t);
        }
    });
    // GLU takes three doubles a vertex and keeps the pointers until the polygon ends. Converting
    // up front keeps that work out of its time.
    std::vector<std::vector<double>> points;
    for (const auto &c : contours) {
        for (std::size_t i = 0; i < c.size(); i += 2) {
            points.push_back({c[i], c[i + 1], 0});
        }
    }
    glu_extra.reserve(1 << 20);
    long glu_triangles = 0;
    const double theirs = best_of(3, [&] {
        glu_triangles = 0;
        for (int r = 0; r < rounds; ++r) {
            glu_count = 0;
            glu_extra.clear();
            GLUtesselator *t = gluNewTess();
            gluTessCallback(t, GLU_TESS_VERTEX, reinterpret_cast<void(CALLBACK *)()>(&glu_vertex));
            gluTessCallback(t, GLU_TESS_EDGE_FLAG, reinterpret_cast<void(CALLBACK *)()>(&glu_edge));
            gluTessCallback(t, GLU_TESS_COMBINE, reinterpret_cast<void(CALLBACK *)()>(&glu_combine));
            gluTessProperty(t, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_ODD);
            // Contours lie in the z = 0 plane; naming the normal saves GLU from working it out
            // from the points.
            gluTessNormal(t, 0, 0, 1);
            gluTessBeginPolygon(t, nullptr);
            std::size_t at = 0;
            for (const auto &c : contours) {
                gluTessBeginContour(t);
                // `at` runs on across contours, since points holds all 800 in one sequence.
                for (std::size_t i = 0; i < c.size() / 2; ++i, ++at) {
                    gluTessVertex(t, points[at].data(), points[at].data());
                }
                gluTessEndContour(t);
            }
            gluTessEndPolygon(t);
            gluDeleteTess(t);
            glu_triangles += glu_count / 3;
        }
    });
    const double ours_rate = ours_triangles / ours, glu_rate = glu_triangles / theirs;
    // The two may cut the same contours into different numbers of triangles, so sets per second
    // compares equal work where triangles per second may not.
    const double ours_sets = rounds / ours, glu_sets = rounds / theirs;
    std::printf("tessellate 20 overlapping contours of 40 points: %.0f triangles/s (%ld a set), GLU %.0f (%ld a set), "
                "ratio %.2f (aim 0.5); contour sets/s ratio %.2f\n",
                ours_rate, ours_triangles / rounds, glu_rate, glu_triangles / rounds, ours_rate / glu_rate,
                ours_sets / glu_sets);
}

void bench_stroke_and_flatten() {
    SimplifiedPath path;
    std::vector<u8> cmds = {2};
    std::vector<float> coords = {0, 0};
    for (int i = 0; i < 200; ++i) {
        cmds.push_back(12);
        const float x = static_cast<float>(i * 10);
        // Six floats a curve, swinging up to 40 and down to -40 and ending at y = 0, where the
        // next begins. With the starting point that makes 1,202 coordinates for 201 commands.
        coords.insert(coords.end(), {x + 3, 40, x + 7, -40, x + 10, 0});
    }
    path.simplify_path(cmds.data(), coords.data(), cmds.size(), coords.size());
    u64 points = 0;
    const double flatten = best_of(5, [&] {
        points = 0;
        // A new budget for each repeat, so what one repeat uses up cannot cut the next one short.
        flatten_budget budget;
        path.process_path([&](const Point &, bool) { ++points; }, [](bool) {},
                          [&](const Point &p0, const Point &c1, const Point &c2, const Point &p3) {
                              flatten_curve(Point(0.0125f, 0.0125f), p0, c1, c2, p3, budget,
                                            [&](const Point &) { ++points; });
                          });
    });
    stroke_params params;
    params.width = 3;
    params.join_style = 0x1801;
    // The same tolerance as the flattening above, so the point count found there can serve as the
    // stroker's input in the printed rate.
    params.tolerance = Point(0.0125f, 0.0125f);
    u64 vertices = 0;
    const double stroke = best_of(5, [&] {
        vertices = 0;
        get_stroke_shape(path, params, [&](const StrokeData &d) { vertices += d.vertex_count; });
    });
    std::printf("flatten: %.2f M points/s; stroke with round joins: %.2f M input points/s (%.2f M vertices/s)\n",
                points / flatten / 1e6, points / stroke / 1e6, vertices / stroke / 1e6);
}

void bench_pixels() {
    const u32 count = 256 * 256;
    std::vector<u8> in(count * 4), out(count * 4);
    std::mt19937 rng(1);
    // Random alpha as well as colour, so the premultiplying conversions meet varied values instead
    // of one constant case.
    for (u8 &b : in) {
        b = static_cast<u8>(rng());
    }
    const double copy = best_of(50, [&] {
        std::memcpy(out.data(), in.data(), in.size());
        asm volatile("" ::"r"(out.data()) : "memory");
    });
    const double bytes = static_cast<double>(in.size());
    struct conversion {
        const char *what;
        std::function<void()> run;
    };
    // All conversions share the buffers by reference and treat the 65,536 pixels as one row, so
    // the cost of the std::function call is spread thin. Rates count the four input bytes a pixel,
    // also for sRGB_565, which writes only two.
    const conversion conversions[] = {
        {"upload sARGB_8888 (reordered)", [&] { repack_row(in.data(), count, vg::sARGB_8888, false, false, out.data()); }},
        {"upload sARGB_8888 into a premultiplied image",
         [&] { repack_row(in.data(), count, vg::sARGB_8888, true, false, out.data()); }},
        {"read back as sARGB_8888", [&] { pack_row(in.data(), count, vg::sRGBA_8888, vg::sARGB_8888, out.data()); }},
        {"upload sARGB_8888_PRE into a non-premultiplied image",
         [&] { repack_row(in.data(), count, vg::sARGB_8888_PRE, false, true, out.data()); }},
        {"read back as sARGB_8888_PRE", [&] { pack_row(in.data(), count, vg::sRGBA_8888, vg::sARGB_8888_PRE, out.data()); }},
        {"read back a premultiplied image as sARGB_8888",
         [&] { pack_row(in.data(), count, vg::sRGBA_8888_PRE, vg::sARGB_8888, out.data()); }},
        {"read back as sRGB_565", [&] { pack_row(in.data(), count, vg::sRGBA_8888, vg::sRGB_565, out.data()); }},
    };
    std::printf("pixel conversion of 256x256 pixels, memcpy %.0f MB/s:\n", bytes / copy / 1e6);
    for (const conversion &c : conversions) {
        const double t = best_of(50, c.run);
        // Memcpy's time over the conversion's: 0.25 means the conversion takes four times as long.
        std::printf("  %s: %.0f MB/s, ratio to memcpy %.2f (aim 0.25)\n", c.what, bytes / t / 1e6, copy / t);
    }
}

void bench_images(vg_setup &vg) {
    const int n = 100;
    const double create = best_of(3, [&] {
        for (int i = 0; i < n; ++i) {
            // Covers an image's whole life: creation, entry under a handle, and release through
            // that handle, like the glGenTextures to glDeleteTextures round of the raw loop.
            auto image = std::make_shared<Image>(vg.context, vg.state, vg::sRGBA_8888, 64, 64, 1u);
            vg.context->enter(image, vg.context->charge_entry());
            vg.context->dereference(vg.state, image->get_handle());
        }
        // Creation only records commands, so they are flushed inside the timed body; the one-pixel
        // read after it stands where the raw loop has glFinish.
        vg.context->flush_to_driver(vg.state, true);
        drivers::read_framebuffer(vg.gl.driver(), 0, vec2(0, 0), vec2(1, 1), drivers::texture_format::rgba,
                                  drivers::texture_data_type::ubyte, nullptr);
    });
    auto image = std::make_shared<Image>(vg.context, vg.state, vg::sRGBA_8888, 64, 64, 1u);
    vg.context->enter(image, vg.context->charge_entry());
    std::vector<u8> pixels(64 * 64 * 4);
    const double read = best_of(3, [&] {
        for (int i = 0; i < n; ++i) {
            // 256 is the row stride of the destination, 64 pixels of four bytes.
            vg.context->copy_framebuffer_to_memory(vg.state, image->framebuffer, nullptr, pixels.data(), 256,
                                                   vg::sRGBA_8888, 0, 0, 64, 64);
        }
    });
    double raw_create = 0, raw_read = 0;
    // Raw GL calls need a current context, so they go through the harness, which runs them on the
    // one the driver uses.
    vg.gl.gl().run([&] {
        std::vector<u8> zero(64 * 64 * 4, 0);
        raw_create = best_of(3, [&] {
            for (int i = 0; i < n; ++i) {
                GLuint t = 0;
                glGenTextures(1, &t);
                glBindTexture(GL_TEXTURE_2D, t);
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, zero.data());
                glDeleteTextures(1, &t);
            }
            // GL may return before the uploads are done; finishing inside the timed body counts
            // their real cost.
            glFinish();
        });
        GLuint t = 0, fb = 0;
        glGenTextures(1, &t);
        glBindTexture(GL_TEXTURE_2D, t);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, zero.data());
        // glReadPixels reads from the bound framebuffer, so the texture has to be attached to one
        // first.
        glGenFramebuffers(1, &fb);
        glBindFramebuffer(GL_FRAMEBUFFER, fb);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t, 0);
        std::vector<u8> out(64 * 64 * 4);
        raw_read = best_of(3, [&] {
            for (int i = 0; i < n; ++i) {
                glReadPixels(0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
            }
        });
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fb);
        glDeleteTextures(1, &t);
    });
    // Ratios divide the raw time by ours, which equals our rate over the raw rate: 2 ms against 1
    // ms for 100 images is 50,000/s against 100,000/s, or 0.50.
    std::printf("vgCreateImage 64x64: %.0f/s, raw glTexImage2D %.0f/s, ratio %.2f (aim 0.5); read-back 64x64: %.0f/s, "
                "raw glReadPixels %.0f/s, ratio %.2f (aim 0.25)\n",
                n / create, n / raw_create, raw_create / create, n / read, n / raw_read, raw_read / read);
}

void bench_compile(vg_setup &vg) {
    // The capability sets of the scene table: flat fills and strokes, the
    // gradients with their spreads, a pattern, a scissored clear.
    const u32 sets[] = {0x200, 0x211, 0x221, 0x231, 0x212, 0x222, 0x232, 0x203, 0x0};
    std::printf("capability sets of the scenes and their compile and link time:\n");
    for (u32 set : sets) {
        // A new manager for each set, so no shader made for an earlier set or by the recording
        // scene is found ready. It is constructed before the clock starts.
        ShaderMan fresh;
        const auto t = clock_type::now();
        Shader *s = fresh.get_shader(vg.gl.driver(), set);
        // A set without a program is marked as failed and the loop goes on to the next.
        std::printf("  0x%08X: %.1f ms%s\n", set, seconds_since(t) * 1e3, s->program() ? "" : " (failed)");
    }
}
} // namespace

int main() {
    // Keeps log output from the driver and the VG code out of both the timings and the printed
    // results.
    spdlog::set_level(spdlog::level::off);
    vg_setup vg;
    if (!vg.gl.ready()) {
        std::printf("no llvmpipe context\n");
        return 1;
    }
    std::map<u32, double> unused;
    bench_recording(vg, unused);
    bench_tessellation();
    bench_stroke_and_flatten();
    bench_pixels();
    bench_images(vg);
    bench_compile(vg);
    return 0;
}
