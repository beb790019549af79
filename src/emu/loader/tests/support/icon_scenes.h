// Small icon scenes written in every icon encoding (the NVG command and TLV
// forms, SVGB of each version) beside a hand-written SVG of the same
// picture, and the MIF icon data that holds one. Header-only: the
// converter tests and the vector-icon render tests draw the same scenes.
#pragma once

#include "support/nvg_builder.h"
#include "support/svgb_builder.h"

#include <common/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tavrin::test::icons {

// One picture held three ways: commands is the finished output of nvg::command_form, tlv the
// output gathered by nvg::tlv_form, and svg a complete document to compare them with. A change to
// one has to be made in the other two, or the renders stop agreeing.
struct nvg_scene {
    const char *name;
    nvg::bytes commands;
    nvg::bytes tlv;
    std::string svg;
};

// Scene coordinates are y-down in a 32 x 32 box; the TLV form draws y-up.
inline std::vector<float> flip(std::vector<float> coords) {
    // Points are x, y pairs, so the odd indexes hold y. The 32 is the viewport height that the TLV
    // forms set: (4, 4) becomes (4, 28). The list came in by value, so the caller's own stays
    // y-down for the command form.
    for (std::size_t i = 1; i < coords.size(); i += 2) {
        coords[i] = 32 - coords[i];
    }
    return coords;
}

inline std::vector<nvg_scene> nvg_scenes() {
    // Read against the SVG paths, 2 starts a contour and 4 draws a line, each taking one point,
    // while 0 closes and takes none. Five codes therefore go with the four points of red and of
    // green.
    const std::vector<u8> square = {2, 4, 4, 4, 0};
    const std::vector<float> red = {4, 4, 20, 4, 20, 20, 4, 20};
    const std::vector<u8> triangle = {2, 4, 4, 0};
    const std::vector<float> blue = {8, 24, 28, 24, 28, 8};
    const std::vector<float> green = {14, 14, 30, 14, 30, 30, 14, 30};
    // A 32-unit box on a 64-pixel picture: one unit covers two pixels, so the stroke of width 2 is
    // four pixels wide.
    const std::string head =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" viewBox=\"0 0 32 32\">\n";
    std::vector<nvg_scene> out;
    {
        nvg::command_form f;
        f.fill_paint(0xFF0000FF);
        f.draw(square, red, true, false);
        f.stroke_paint(0x0000FFFF);
        f.stroke_width(2);
        f.draw(triangle, blue, false, true);
        // The colour's own alpha is full and 128 is a separate opacity. The TLV colour below folds
        // it into the low byte as 0x80, and the SVG writes 128 / 255 = 0.502.
        f.fill_paint(0x00FF00FF, 128);
        f.draw(square, green, true, false);
        nvg::tlv_form t;
        t.viewport(32, 32).create_path();
        // Each shape has its own paint number, bound before the draw. In these scenes 2 goes with
        // filled shapes and 1 with stroked ones, so set_paint and draw must be given the same
        // value.
        t.paint_colour(1, 0xFF0000FF).set_paint(1, 2).append(square, flip(red)).draw(2);
        t.paint_colour(2, 0x0000FFFF).set_paint(2, 1).float_param(0x1110, 2).append(triangle, flip(blue)).draw(1);
        t.paint_colour(3, 0x00FF0080).set_paint(3, 2).append(square, flip(green)).draw(2);
        out.push_back({"shapes", f.build(), t.out,
                       head + "<rect x=\"4\" y=\"4\" width=\"16\" height=\"16\" fill=\"#FF0000\"/>\n"
                              "<path d=\"M8 24 L28 24 L28 8 Z\" fill=\"none\" stroke=\"#0000FF\" stroke-width=\"2\"/>\n"
                              "<rect x=\"14\" y=\"14\" width=\"16\" height=\"16\" fill=\"#00FF00\" "
                              "fill-opacity=\"0.502\"/>\n</svg>\n"});
    }
    {
        const std::vector<float> box = {2, 2, 30, 2, 30, 30, 2, 30};
        nvg::command_form f;
        // A stop is offset, red, green, blue, alpha, in fractions of one. The TLV form passes the
        // same two stops as ten floats in a row.
        f.fill_linear(2, 0, 30, 0, {{0, 1, 0, 0, 1}, {1, 0, 0, 1, 1}});
        f.draw(square, box, true, false);
        f.stroke_paint(0x000000FF);
        f.draw({2, 10}, {4, 28, 16, 4, 28, 28}, false, true);
        nvg::tlv_form t;
        t.viewport(32, 32).create_path();
        // This axis runs at y 16 and the command form's at y 0. Both go from x 2 to x 30, and a
        // horizontal linear gradient does not vary with y, so the colours match without a flip.
        t.paint_int(4, 0x1A00, 0x1B01).paint_floats(4, 0x1A04, {2, 16, 30, 16});
        t.paint_floats(4, 0x1A03, {0, 1, 0, 0, 1, 1, 0, 0, 1, 1}).set_paint(4, 2);
        t.append(square, flip(box)).draw(2);
        // Code 10 is a quadratic curve that takes two points, control then end: from (4, 28) by
        // way of (16, 4) to (28, 28).
        t.paint_colour(5, 0x000000FF).set_paint(5, 1).append({2, 10, 0}, flip({4, 28, 16, 4, 28, 28})).draw(1);
        out.push_back({"gradient and curve", f.build(), t.out,
                       head + "<defs><linearGradient id=\"g\" x1=\"2\" y1=\"0\" x2=\"30\" y2=\"0\" "
                              "gradientUnits=\"userSpaceOnUse\"><stop offset=\"0\" stop-color=\"#FF0000\"/>"
                              "<stop offset=\"1\" stop-color=\"#0000FF\"/></linearGradient></defs>\n"
                              "<rect x=\"2\" y=\"2\" width=\"28\" height=\"28\" fill=\"url(#g)\"/>\n"
                              "<path d=\"M4 28 Q16 4 28 28 Z\" fill=\"none\" stroke=\"#000000\"/>\n</svg>\n"});
    }
    return out;
}

// A scene written as SVGB and by hand as SVG; both must render alike.
struct svgb_scene {
    const char *name;
    // Writes a whole document, root and end included, into the builder it is given, so one scene
    // can be run through several builders.
    std::function<void(svgb::builder &)> write;
    // Lacks the opening tag, which svgb_svg_open supplies, but does carry the closing one.
    const char *svg;
};

// end_attrs(false) leaves the root open for children, so each scene has to close it before calling
// end().
inline void svgb_root(svgb::builder &b) {
    b.element(0).svg_size(26, 64).svg_size(27, 64).view_box(0, 0, 64, 64).end_attrs(false);
}

inline const char *const svgb_svg_open = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" viewBox=\"0 0 64 64\">";

inline std::vector<svgb_scene> svgb_scenes() {
    return {
        {"shapes",
         [](svgb::builder &b) {
             svgb_root(b);
             b.element(33).num_attr(49, 4).num_attr(48, 4).num_attr(26, 24).num_attr(27, 20).fill(0xCC2200)
                 .end_attrs(true);
             // Elements and attributes are numbered separately: element 27 is this circle, while
             // attribute 27 above is the rectangle's height of 20.
             b.element(27).num_attr(46, 44).num_attr(47, 16).num_attr(28, 10).fill(0x0044AA).stroke(0xFFCC00)
                 .num_attr(2, 3).end_attrs(true);
             // Attribute 22 fades the whole element; 24 in the next scene fades the fill alone.
             b.element(28).num_attr(46, 32).num_attr(47, 46).num_attr(29, 20).num_attr(30, 8).fill(0x22AA44)
                 .num_attr(22, 0.5f).end_attrs(true);
             b.close().end();
         },
         "<rect x=\"4\" y=\"4\" width=\"24\" height=\"20\" fill=\"#CC2200\"/>"
         "<circle cx=\"44\" cy=\"16\" r=\"10\" fill=\"#0044AA\" stroke=\"#FFCC00\" stroke-width=\"3\"/>"
         "<ellipse cx=\"32\" cy=\"46\" rx=\"20\" ry=\"8\" fill=\"#22AA44\" opacity=\"0.5\"/></svg>"},
        {"paths",
         [](svgb::builder &b) {
             svgb_root(b);
             // The shift by (8, 4) holds until the matching close(), so it moves the two paths and
             // not the polygon after them: the corner (4, 4) is drawn at (12, 8).
             b.element(11).transform(1, 0, 0, 1, 8, 4).end_attrs(false);
             // Path codes differ from the NVG ones: 0 moves, 1 draws a line, 3 a cubic curve with
             // three points, and 4 closes without taking any.
             b.element(30).path({0, 1, 1, 4}, {4, 4, 40, 4, 22, 30}).fill(0x8800AA).end_attrs(true);
             b.element(30).path({0, 3}, {0, 50, 10, 30, 30, 60, 48, 40}).fill_none().stroke(0x000000)
                 .num_attr(2, 2.5f).end_attrs(true);
             b.close();
             b.element(31).points({40, 40, 60, 44, 50, 60}).fill(0x00AAAA).num_attr(24, 0.75f).end_attrs(true);
             // SVG fills shapes black by default, so an open polyline needs the explicit none to
             // stay a bare line.
             b.element(32).points({2, 62, 20, 56, 30, 62}).fill_none().stroke(0xAA0000).end_attrs(true);
             b.element(29).num_attr(52, 2).num_attr(50, 2).num_attr(53, 62).num_attr(51, 2).stroke(0x444444)
                 .end_attrs(true);
             b.close().end();
         },
         "<g transform=\"matrix(1 0 0 1 8 4)\"><path d=\"M4 4L40 4L22 30z\" fill=\"#8800AA\"/>"
         "<path d=\"M0 50C10 30 30 60 48 40\" fill=\"none\" stroke=\"#000000\" stroke-width=\"2.5\"/></g>"
         "<polygon points=\"40 40 60 44 50 60\" fill=\"#00AAAA\" fill-opacity=\"0.75\"/>"
         "<polyline points=\"2 62 20 56 30 62\" fill=\"none\" stroke=\"#AA0000\"/>"
         "<line x1=\"2\" y1=\"2\" x2=\"62\" y2=\"2\" stroke=\"#444444\"/></svg>"},
        {"gradient",
         [](svgb::builder &b) {
             svgb_root(b);
             b.element(3).end_attrs(false);
             // The name has to match the one the rectangle's fill gives below. With no units
             // stated, 0 to 1 spans the filled box, here x 8 to 56.
             b.element(40).attr(92).string16("grad").num_attr(52, 0).num_attr(50, 0).num_attr(53, 1)
                 .num_attr(51, 0).end_attrs(false);
             b.element(42).num_attr(84, 0).attr(81).colour(0xFF0000).end_attrs(true);
             b.element(42).num_attr(84, 1).attr(81).colour(0x0000FF).num_attr(87, 0.5f).end_attrs(true);
             b.close().close();
             b.element(33).num_attr(49, 8).num_attr(48, 8).num_attr(26, 48).num_attr(27, 48).attr(0).u8(1)
                 .string16("grad").end_attrs(true);
             b.close().end();
         },
         "<defs><linearGradient id=\"grad\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"0\">"
         "<stop offset=\"0\" stop-color=\"#FF0000\"/><stop offset=\"1\" stop-color=\"#0000FF\" stop-opacity=\"0.5\"/>"
         "</linearGradient></defs><rect x=\"8\" y=\"8\" width=\"48\" height=\"48\" fill=\"url(#grad)\"/></svg>"},
    };
}

// One MIF icon: the 32-byte icon header (content type at 16), then the content.
inline std::vector<u8> mif_icon(u32 type, const std::vector<u8> &content) {
    std::vector<u8> out;
    // A signature and three zero words make the 16 bytes that put the type at its offset.
    for (int i = 0; i < 4; i++) {
        nvg::put32(out, i == 0 ? 0x34232343 : 0);
    }
    nvg::put32(out, type);
    // Three more words complete the 32 bytes. The content's length is not recorded in them.
    for (int i = 0; i < 3; i++) {
        nvg::put32(out, 0);
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

} // namespace tavrin::test::icons
