// The SVG render layer against rsvg-convert over the icon scenes of every
// encoding, its matrix, its straight-RGBA helper, and hostile documents that
// must neither reach outside nor break the render.

#include "svg_reference.h"

#include "../../loader/tests/support/icon_scenes.h"

#include <services/fbs/svg_render.h>

#include <common/buffer.h>
#include <loader/mif.h>
#include <loader/nvg.h>
#include <loader/svgb.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// librsvg 2.54 never frees the value libxml2 parsed for an internal entity
// declaration (100 bytes each, whatever the document does with it): a leak
// of the library's, which the entity case below shows to LeakSanitizer.
extern "C" const char *__lsan_default_suppressions() { return "leak:xmlParseEntityValue\n"; }

namespace tavrin::svg_test {
namespace {

using bytes = std::vector<u8>;

// One case for the comparison with rsvg-convert: the name goes into the failure trace to tell the
// encoding apart, and the SVG text is what both renderers are given.
struct converted {
    std::string name;
    std::string svg;
};

// Both sides of the picture are set to the size given, so a scene asked for at 32 comes out as a
// 32 x 32 document. A failed conversion is recorded without stopping, and the text written so far
// is still returned.
std::string nvg_text(const bytes &data, s32 size) {
    common::ro_buf_stream in(data.data(), data.size());
    common::wo_growable_buf_stream out;
    std::vector<loader::nvg_convert_error_description> errors;
    loader::nvg_options options{size, size, 0};
    EXPECT_TRUE(loader::convert_nvg_to_svg(in, out, errors, &options));
    return out.content();
}

// Takes no size, unlike the NVG path: the 64 x 64 that the comparison test demands has to come
// from the encoded scene itself.
std::string svgb_text(const bytes &data) {
    common::ro_buf_stream in(data.data(), data.size());
    common::wo_growable_buf_stream out;
    std::vector<loader::svgb_convert_error_description> errors;
    EXPECT_TRUE(loader::convert_svgb_to_svg(in, out, errors));
    return out.content();
}

// Wraps the content in an icon of the given type first, so the conversion has to choose its
// decoder from the icon. The 64 x 64 options are passed for both types.
std::string mif_text(u32 type, const bytes &content) {
    const bytes icon = test::icons::mif_icon(type, content);
    common::wo_growable_buf_stream out;
    loader::nvg_options options{64, 64, 0};
    EXPECT_TRUE(loader::convert_mif_icon_to_svg(icon.data(), icon.size(), out, &options));
    return out.content();
}

// Every scene in every encoding, and each in a MIF icon, as converted text.
std::vector<converted> converted_scenes() {
    std::vector<converted> out;
    for (const auto &s : test::icons::nvg_scenes()) {
        out.push_back({std::string(s.name) + " nvg commands", nvg_text(s.commands, 64)});
        out.push_back({std::string(s.name) + " nvg tlv", nvg_text(s.tlv, 64)});
        out.push_back({std::string(s.name) + " mif nvg", mif_text(loader::mif_type_nvg, s.tlv)});
    }
    for (const auto &s : test::icons::svgb_scenes()) {
        // Each version gets a fresh builder, because writing a scene adds to the builder it is
        // given. The MIF icon after this loop carries version 0 only, which makes five texts for
        // each scene.
        for (int version = 0; version < 4; version++) {
            test::svgb::builder b(version);
            s.write(b);
            out.push_back({std::string(s.name) + " svgb v" + std::to_string(version), svgb_text(b.data())});
        }
        test::svgb::builder b(0);
        s.write(b);
        out.push_back({std::string(s.name) + " mif svgb", mif_text(loader::mif_type_svg, b.data())});
    }
    return out;
}

// Turns rendered words into bytes in the order R, G, B, A with the colour no longer multiplied by
// alpha, the form the reference pixels are compared in. For example 0x80402001 becomes 80 40 02
// 80.
std::vector<u8> straight(const std::vector<u32> &argb) {
    std::vector<u8> rgba(argb.size() * 4);
    epoc::premultiplied_argb_to_rgba(argb.data(), argb.size(), rgba.data());
    return rgba;
}

// Looks at alpha alone, so opaque black counts as ink. The filler 0xDEADBEEF has alpha 0xDE and
// counts too, so a buffer the renderer failed to clear cannot pass for an empty picture.
bool any_ink(const std::vector<u32> &argb) {
    return std::any_of(argb.begin(), argb.end(), [](u32 p) { return (p >> 24) != 0; });
}

TEST(svg_render, converted_icon_scenes_equal_rsvg_convert) {
    if (!have_rsvg_convert()) {
        GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
    }
    const auto scenes = converted_scenes();
    // Two NVG scenes in three forms and three SVGB scenes in five, 6 + 15 = 21. A scene or
    // encoding that drops out of the list fails here instead of quietly narrowing the test.
    ASSERT_EQ(scenes.size(), 2u * 3 + 3u * 5);
    for (const auto &s : scenes) {
        SCOPED_TRACE(s.name + "\n" + s.svg);
        const auto want = rsvg_convert(s.svg);
        ASSERT_TRUE(want);
        ASSERT_EQ(want->width, 64u);
        ASSERT_EQ(want->height, 64u);
        std::vector<u32> got(64 * 64);
        ASSERT_TRUE(epoc::render_svg(s.svg, 64, 64, got.data()));
        // Two blank pictures would also be equal, so the render must have drawn something before
        // the exact comparison means anything.
        EXPECT_TRUE(any_ink(got));
        EXPECT_EQ(max_difference(straight(got), want->bytes), 0);
    }
}

TEST(svg_render, the_document_draws_at_its_own_size_through_the_matrix) {
    if (!have_rsvg_convert()) {
        GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
    }
    // Drawn at 32, smaller than the 48 and 64 pixel targets below, so that a renderer stretching
    // the document to fill its target would be caught.
    const std::string shapes = nvg_text(test::icons::nvg_scenes()[0].commands, 32);
    struct row {
        const char *name;
        std::string svg;
        u32 side;
        epoc::svg_matrix matrix;
        std::string reference; // what rsvg-convert is given for the same picture
    };
    // An empty reference means the row's own text is given to rsvg-convert. The scaled row builds
    // its reference by cutting out what lies between the first '>' and the last closing tag: in
    // "<svg a>X</svg>" these are at 6 and 8, so one character is taken from 7. This needs a text
    // whose first '>' ends the root tag, with no XML declaration before it.
    const std::vector<row> rows = {
        // Identity: 32 x 32 of a larger image; the rest stays clear.
        {"identity into a larger image", shapes, 48, {}, std::string(shapes)},
        {"scaled by two", shapes, 64, {2, 0, 0, 2, 0, 0},
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
         "<g transform=\"matrix(2 0 0 2 0 0)\">" + shapes.substr(shapes.find('>') + 1, shapes.rfind("</svg>") -
                                                                    shapes.find('>') - 1) + "</g></svg>"},
        {"view box only", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 20 10\">"
                          "<rect x=\"2\" y=\"2\" width=\"16\" height=\"6\" fill=\"#3366CC\"/></svg>",
         20, {}, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<u32> got(r.side * r.side);
        ASSERT_TRUE(epoc::render_svg(r.svg, r.side, r.side, got.data(), r.matrix));
        const auto want = rsvg_convert(r.reference.empty() ? r.svg : r.reference);
        ASSERT_TRUE(want);
        const std::vector<u8> rgba = straight(got);
        // The loops below visit only the target's pixels, so a larger reference would have parts
        // that are never compared.
        ASSERT_LE(want->width, r.side);
        ASSERT_LE(want->height, r.side);
        // The reference's pixels where it lies, clear everywhere else.
        int most = 0;
        for (u32 y = 0; y < r.side; ++y) {
            for (u32 x = 0; x < r.side; ++x) {
                for (u32 c = 0; c < 4; ++c) {
                    // The two images have rows of different length, so each is indexed by its own
                    // width. With a side of 48 and a reference of 32, pixel (1, 1) starts at byte
                    // 196 here and at byte 132 there.
                    const int mine = rgba[(y * r.side + x) * 4 + c];
                    const int theirs =
                        x < want->width && y < want->height ? want->bytes[(y * want->width + x) * 4 + c] : 0;
                    // Only the worst difference is kept, which gives one failure for the row
                    // instead of one for every channel of every pixel.
                    most = std::max(most, std::abs(mine - theirs));
                }
            }
        }
        EXPECT_EQ(most, 0);
        EXPECT_TRUE(any_ink(got));
        // Parsed once, the document draws the same pixels, and again.
        const epoc::svg_document doc(r.svg);
        for (int pass = 0; pass < 2; ++pass) {
            // The filler makes a pixel the render leaves unwritten show up as a difference. The
            // second pass would also reveal state that the first one left in the document.
            std::vector<u32> again(r.side * r.side, 0xDEADBEEF);
            ASSERT_TRUE(doc.render(r.side, r.side, again.data(), r.matrix));
            EXPECT_EQ(again, got) << "pass " << pass;
        }
    }
    // The size an identity render covers, rounded up; none without one or past the caps.
    struct size_row {
        std::string svg;
        u32 width, height; // 0: none
    };
    const std::string ns = "<svg xmlns=\"http://www.w3.org/2000/svg\" ";
    // Fractions go up on each side separately: 2.5 x 0.25 covers 3 x 1 pixels, and 10.2 x 3 covers
    // 11 x 3. A view box alone is enough to give a size, as the second row shows.
    const size_row sizes[] = {
        {shapes, 32, 32},
        {ns + "viewBox=\"0 0 20 10\"/>", 20, 10},
        {ns + "width=\"2.5\" height=\"0.25\" viewBox=\"0 0 1 1\"/>", 3, 1},
        {ns + "width=\"10.2\" height=\"3\"/>", 11, 3},
        {ns + "/>", 0, 0},
        {ns + "width=\"10000000\" height=\"1\"/>", 0, 0},
        {ns + "width=\"8192\" height=\"8192\"/>", 0, 0},
        {"<svg", 0, 0},
    };
    for (const auto &r : sizes) {
        const auto size = epoc::svg_document_size(r.svg);
        EXPECT_EQ(size ? size->width : 0, r.width) << r.svg;
        EXPECT_EQ(size ? size->height : 0, r.height) << r.svg;
        // The parsed document has to agree with the free function on every row, the ones without a
        // size included.
        const auto parsed = epoc::svg_document(r.svg).size();
        EXPECT_EQ(parsed ? parsed->width : 0, r.width) << r.svg;
        EXPECT_EQ(parsed ? parsed->height : 0, r.height) << r.svg;
    }
    // Text librsvg refuses gives a document that renders nothing and clears.
    const epoc::svg_document refused("<svg");
    // Construction gives no error of its own; the caller learns of the refusal from valid() or
    // from the result of render(), which still sets the whole buffer to zero.
    EXPECT_FALSE(refused.valid());
    std::vector<u32> cleared(8 * 8, 0xDEADBEEF);
    EXPECT_FALSE(refused.render(8, 8, cleared.data()));
    EXPECT_EQ(cleared, std::vector<u32>(8 * 8, 0));

    // A singular matrix draws nothing and says so.
    std::vector<u32> px(16 * 16, 0xDEADBEEF);
    // The determinant is 0 x 0 - 0 x 0 = 0, so the matrix has no inverse. The buffer starts with
    // ink in it, so the next check also shows that a refused matrix leaves no old pixels visible.
    EXPECT_FALSE(epoc::render_svg(shapes, 16, 16, px.data(), {0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(any_ink(px));
}

TEST(svg_render, straight_rgba_rounds_as_the_png_writer_does) {
    struct row {
        u32 argb;
        u8 rgba[4];
    };
    // Worked for 0x80402001, where alpha is 128: red is (64 x 255 + 64) / 128 = 128, green is 8224
    // / 128 = 64 and blue is 319 / 128 = 2, all rounded down after the half is added. In the last
    // row alpha is 16 and the quotient 4064 is held at 255.
    const row rows[] = {
        {0x00000000, {0, 0, 0, 0}},
        {0x00FFFFFF, {0, 0, 0, 0}},          // no alpha: the colour is dropped
        {0xFF112233, {0x11, 0x22, 0x33, 0xFF}},
        {0x80402001, {0x80, 0x40, 0x02, 0x80}}, // (c x 255 + a / 2) / a
        {0x01010000, {0xFF, 0, 0, 0x01}},
        {0x10FF0000, {0xFF, 0, 0, 0x10}},    // a colour above its alpha saturates
    };
    for (const auto &r : rows) {
        // Filled with ones so that a byte left unwritten is noticed, even where zero is expected.
        u8 out[4] = {1, 1, 1, 1};
        epoc::premultiplied_argb_to_rgba(&r.argb, 1, out);
        EXPECT_EQ(std::vector<u8>(out, out + 4), std::vector<u8>(r.rgba, r.rgba + 4)) << std::hex << r.argb;
    }
    // Every alpha with every channel value, saturating ones included, rounds
    // as the plain division does.
    std::vector<u32> all;
    // Alpha starts at 1 because the check below divides by it; the first two rows above cover
    // zero.
    for (u32 a = 1; a < 256; ++a) {
        for (u32 c = 0; c < 256; ++c) {
            // Each channel runs through all 256 values for every alpha, in a different order: red
            // rises, green falls, and blue steps by 7, which reaches every value because 7 is odd.
            // That makes 255 x 256 = 65280 pixels.
            all.push_back(a << 24 | c << 16 | (255 - c) << 8 | (c * 7 & 0xFF));
        }
    }
    std::vector<u8> got(all.size() * 4);
    epoc::premultiplied_argb_to_rgba(all.data(), all.size(), got.data());
    int wrong = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const u32 a = all[i] >> 24;
        for (int ch = 0; ch < 3; ++ch) {
            const u32 c = (all[i] >> (16 - 8 * ch)) & 0xFF;
            // The shift of 16, 8 and 0 picks red, green and blue from the word, in the order the
            // output bytes have. Mismatches are counted, so a broken rounding gives one number and
            // not thousands of messages.
            wrong += got[i * 4 + ch] != std::min<u32>((c * 255 + a / 2) / a, 255);
        }
        wrong += got[i * 4 + 3] != a;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(svg_render, straight_rgba_of_a_row_is_each_pixel_on_its_own) {
    // Runs of four clear, four opaque and mixed pixels, clear ones with
    // colour left in them, and a tail that is no whole run.
    const std::vector<u32> row = {
        0x00FF00FF, 0x00000000, 0x00123456, 0x00FFFFFF, // clear
        0xFF112233, 0xFFFFFFFF, 0xFF000000, 0xFF808080, // opaque
        0x00FF00FF, 0xFF112233, 0x80402001, 0x01010000, // mixed, a clear one first
        0x10FF0000, 0xFE010203, 0x00ABCDEF, 0xFF00FF00, // saturating, clear last
        0x7F7F7F7F, 0x80808080, 0x00FFFFFF,             // tail
    };
    std::vector<u8> whole(row.size() * 4, 1);
    epoc::premultiplied_argb_to_rgba(row.data(), row.size(), whole.data());
    for (std::size_t i = 0; i < row.size(); ++i) {
        u8 one[4] = {1, 1, 1, 1};
        // A call with a single pixel can never see a run, so its result serves as the reference
        // for the same pixel inside the row.
        epoc::premultiplied_argb_to_rgba(&row[i], 1, one);
        EXPECT_EQ(std::vector<u8>(whole.begin() + i * 4, whole.begin() + i * 4 + 4), std::vector<u8>(one, one + 4))
            << i << " " << std::hex << row[i];
    }
    // The same in the pixels' own storage.
    std::vector<u32> in_place = row;
    // Source and destination are the same 76 bytes. Each pixel's four output bytes land on the
    // word they come from, so the conversion must have read a word before it writes there.
    epoc::premultiplied_argb_to_rgba(in_place.data(), in_place.size(), reinterpret_cast<u8 *>(in_place.data()));
    // Compared as raw bytes, because the words now hold R, G, B, A in memory order and are no
    // longer ARGB values.
    EXPECT_EQ(std::memcmp(in_place.data(), whole.data(), whole.size()), 0);
}

TEST(svg_render, vector_icon_blocks_give_their_nvg_as_svg) {
    const bytes nvg = test::icons::nvg_scenes()[0].commands;
    // Builds a header of the given length with the NVG straight after it. Byte 3 holds the header
    // length and byte 11 the flags, so the header must be at least 12 bytes long.
    const auto block = [&](u8 header, u8 flags) {
        bytes b(header, 0);
        b[3] = header;
        b[11] = flags;
        b.insert(b.end(), nvg.begin(), nvg.end());
        return b;
    };
    {
        // The flags come to 0xA0: 0x20 with the value 2 in the top two bits. The SVG must carry
        // the 24 x 16 asked for and no preserved aspect ratio.
        const bytes b = block(20, 0x20 | (2 << 6));
        const auto svg = epoc::vector_icon_svg(b.data(), b.size(), 24, 16);
        ASSERT_TRUE(svg);
        EXPECT_NE(svg->find("width=\"24\" height=\"16\" preserveAspectRatio=\"none\""), std::string::npos) << *svg;
    }
    {
        // The header claims more than the block holds: no NVG at all.
        bytes b = block(20, 0x20);
        b[3] = 0xFF;
        // A header of 255 bytes cannot fit in a size of 200. The next call is one byte short of
        // reaching the flags at offset 11, and the last has a size but no data.
        EXPECT_FALSE(epoc::vector_icon_svg(b.data(), 200, 24, 16));
        EXPECT_FALSE(epoc::vector_icon_svg(b.data(), 11, 24, 16));
        EXPECT_FALSE(epoc::vector_icon_svg(nullptr, 100, 24, 16));
    }
    {
        // Cut inside the NVG header.
        const bytes b = block(20, 0x20);
        // After the 20 header bytes only two bytes of NVG remain.
        EXPECT_FALSE(epoc::vector_icon_svg(b.data(), 22, 24, 16));
    }
}

// Watches a file for being opened or read.
struct open_watch {
    int fd = -1;
    explicit open_watch(const fs::path &p) {
        // Must not block: when nothing touched the file the queue is empty, and a blocking read in
        // touched() would wait forever.
        fd = inotify_init1(IN_NONBLOCK);
        if (fd >= 0) {
            inotify_add_watch(fd, p.c_str(), IN_OPEN | IN_ACCESS);
        }
    }
    ~open_watch() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Reading takes the events out of the queue, so a second call reports only what happened since
    // the first. The buffer is aligned because the kernel fills it with inotify_event records.
    bool touched() const {
        alignas(inotify_event) char buf[4096];
        return ::read(fd, buf, sizeof(buf)) > 0;
    }
};

// A listening socket on the loopback that records whether anyone connected.
struct listener {
    int fd = -1;
    // Stays 0 unless every step of the set-up worked, which is how the test knows that the socket
    // really listens.
    u16 port = 0;
    listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // The port in the address is left at zero, so the system picks a free one; getsockname
        // then reads back which it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~listener() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // The kernel completes a connection into the backlog without an accept, so asking after the
    // render is early enough. The socket does not block, so accept fails at once when nobody came.
    // One connection is taken per call.
    bool called() const {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) {
            ::close(c);
        }
        return c >= 0;
    }
};

TEST(svg_render, hostile_documents_fail_cleanly_and_reach_nothing_outside) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("svg_hostile_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Files a document might name: a picture and another document, both red.
    const fs::path picture = dir / "sentinel.svg";
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    // That has to come before a watch is set up, or the test's own writing would count as a touch.
    std::ofstream(picture) << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">"
                              "<rect id=\"r\" width=\"16\" height=\"16\" fill=\"#FF0000\"/></svg>";
    const std::string url = "file://" + picture.string();
    const listener server;
    // Without a working listener called() would be false whatever a document did, and the check
    // for fetches would prove nothing.
    ASSERT_NE(server.port, 0);
    const std::string http = "http://127.0.0.1:" + std::to_string(server.port) + "/sentinel.svg";
    const std::string open = "<svg xmlns=\"http://www.w3.org/2000/svg\" "
                             "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"16\" height=\"16\">";
    struct row {
        const char *name;
        std::string svg;
        bool renders; // the text is a document librsvg takes
        bool ink;     // and draws something of its own
    };
    // Each entity names the one before it 16 times, and the first is 16 characters long. Fully
    // expanded, the last would be 16 to the 7th power, 268435456 characters, from a document of
    // well under a thousand.
    const std::string billion = "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"aaaaaaaaaaaaaaaa\">"
                                "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                                "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                                "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
                                "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                                "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
                                "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>" +
                                open + "<text>&g;</text></svg>";
    // A reference to something outside does not fail the document: it renders and the reference
    // draws nothing, hence true and false. The style sheet row keeps its own green rectangle, and
    // the use of "#s" shows that references within the document still work. The garbage row gives
    // its length of 16 because the bytes contain zeros, which would otherwise end the string
    // early.
    const std::vector<row> rows = {
        {"image by absolute file URL", open + "<image xlink:href=\"" + url + "\" width=\"16\" height=\"16\"/></svg>",
         true, false},
        {"image by absolute path", open + "<image xlink:href=\"" + picture.string() +
                                       "\" width=\"16\" height=\"16\"/></svg>", true, false},
        {"image by relative name", open + "<image xlink:href=\"sentinel.svg\" width=\"16\" height=\"16\"/></svg>",
         true, false},
        {"use of another document", open + "<use xlink:href=\"" + url + "#r\"/></svg>", true, false},
        {"image and use over http", open + "<image xlink:href=\"" + http + "\" width=\"16\" height=\"16\"/>"
                                          "<use xlink:href=\"" + http + "#r\"/></svg>", true, false},
        {"fill from another document", open + "<linearGradient id=\"g\" xlink:href=\"" + url +
                                           "#r\"/><rect width=\"16\" height=\"16\" fill=\"url(#g)\"/></svg>",
         true, false},
        {"style sheet of another document", "<?xml-stylesheet href=\"" + url + "\" type=\"text/css\"?>" + open +
                                                "<rect width=\"16\" height=\"16\" fill=\"#00FF00\"/></svg>",
         true, true},
        {"a use of itself inside", open + "<rect id=\"s\" width=\"8\" height=\"8\" fill=\"#0000FF\"/>"
                                          "<use xlink:href=\"#s\" x=\"8\"/></svg>", true, true},
        // Drawn into the 16 x 16 pixels asked for, never at the size declared.
        {"a declared size of a million", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000000\" "
                                         "height=\"1000000\"><rect width=\"100%\" height=\"100%\" "
                                         "fill=\"#00FF00\"/></svg>", true, true},
        {"entities growing past a billion", billion, false, false},
        {"garbage", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false, false},
        {"cut in a tag", open + "<rect width=\"16\" hei", false, false},
        {"no document element", "<?xml version=\"1.0\"?>", false, false},
        {"empty", "", false, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Made anew for each row, after the file was written, so a touch belongs to the document
        // being rendered.
        const open_watch watch(picture);
        ASSERT_GE(watch.fd, 0);
        std::vector<u32> px(16 * 16, 0xDEADBEEF);
        EXPECT_EQ(epoc::render_svg(r.svg, 16, 16, px.data()), r.renders);
        // For the refused rows this also demands that the filler was cleared, since its alpha
        // would count as ink.
        EXPECT_EQ(any_ink(px), r.ink);
        // Nothing red: the sentinel never reaches the picture...
        EXPECT_TRUE(std::none_of(px.begin(), px.end(), [](u32 p) { return (p & 0x00FFFFFF) == 0x00FF0000; }));
        // ...and is never opened, nor fetched.
        EXPECT_FALSE(watch.touched());
        EXPECT_FALSE(server.called());
    }
    // Sizes are refused before a pixel is touched.
    std::vector<u32> px(4, 0xDEADBEEF);
    // A valid document, so that the refusals below can come only from the size or the pointer.
    const std::string plain = open + "</svg>";
    EXPECT_FALSE(epoc::render_svg(plain, 0, 4, px.data()));
    EXPECT_FALSE(epoc::render_svg(plain, epoc::svg_render_max_side + 1, 1, px.data()));
    // Each side is within its limit here, and it is the two together that are refused. The buffer
    // holds only four pixels, so the refusal must come before any clearing or drawing.
    EXPECT_FALSE(epoc::render_svg(plain, epoc::svg_render_max_side, epoc::svg_render_max_side, px.data()));
    EXPECT_FALSE(epoc::render_svg(plain, 2, 2, nullptr));
    EXPECT_EQ(px, std::vector<u32>(4, 0xDEADBEEF));
    fs::remove_all(dir);
}

} // namespace
} // namespace tavrin::svg_test
