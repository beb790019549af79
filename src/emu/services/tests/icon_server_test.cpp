// The icon server over the font and bitmap server's test world: request
// sizes, MBM scaling, the pixel fill at each depth, the shared cache, and
// MIF renders held to rsvg-convert.
#include "fbs_world.h"

#include "../../loader/tests/support/icon_scenes.h"
#include "../../loader/tests/support/mbm_builder.h"
#include "svg_reference.h"

#include <services/fbs/svg_render.h>
#include <services/ui/icon/icon.h>

#include <common/buffer.h>
#include <kernel/svc/call_support.h>
#include <loader/mif.h>
#include <loader/nvg.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Icons holding text reach fontconfig through librsvg, which keeps its
// configuration for the life of the process; librsvg 2.54 also never frees
// an internal entity's parsed value. Both are the libraries' own.
extern "C" const char *__lsan_default_suppressions() {
    // LeakSanitizer calls this hook at start-up. The string holds one rule per line, and each rule
    // silences leaks whose allocation stack has a function, source file or module matching the
    // text after "leak:".
    return "leak:libfontconfig.so\nleak:xmlParseEntityValue\n";
}

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<u8>;

// Shifting out the low byte first gives little-endian output whatever the host's byte order: 16
// becomes 10 00 00 00 in hex.
void put32(bytes &out, u32 v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<u8>(v >> (8 * i)));
    }
}

// A version 2 MIF file with each SVG text as one icon.
bytes mif_of(const std::vector<std::string> &svgs) {
    std::vector<bytes> icons;
    for (const std::string &s : svgs) {
        icons.push_back(test::icons::mif_icon(loader::mif_type_svg, bytes(s.begin(), s.end())));
    }
    bytes out;
    put32(out, loader::mif_file_uid);
    put32(out, 2);
    // The four header words take 16 bytes, and the entry table starts right behind them at this
    // offset.
    put32(out, 16);
    put32(out, static_cast<u32>(icons.size()));
    // Each table row is an offset and a length, 8 bytes, so with one icon the first data byte is
    // at 16 + 8 = 24. The offsets add up in the order of the icons vector, so the loop that
    // appends the data must keep that same order.
    u32 at = 16 + static_cast<u32>(icons.size()) * 8;
    for (const bytes &i : icons) {
        put32(out, at);
        put32(out, static_cast<u32>(i.size()));
        at += static_cast<u32>(i.size());
    }
    for (const bytes &i : icons) {
        out.insert(out.end(), i.begin(), i.end());
    }
    return out;
}

// 16 x 8: the left half opaque red, the right half clear.
const std::string half_red_svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"8\">"
                                 "<rect x=\"0\" y=\"0\" width=\"8\" height=\"8\" fill=\"#ff0000\"/></svg>";

// A 48 x 48 32-bit MBM whose pixel (x, y) is B = x, G = y, R = x ^ y.
bytes gradient_mbm() {
    test::mbm::bitmap b;
    b.width = 48;
    b.height = 48;
    b.bpp = 32;
    for (u32 y = 0; y < 48; ++y) {
        for (u32 x = 0; x < 48; ++x) {
            // Each channel depends on the position in its own way, so a swapped channel or a wrong
            // row or column changes the bytes. Coordinates stay below 48 and fit a byte. A row is
            // 48 * 4 = 192 bytes, already whole words, so the rows follow one another with no
            // padding.
            b.stored.insert(b.stored.end(), {static_cast<u8>(x), static_cast<u8>(y), static_cast<u8>(x ^ y), 0xFF});
        }
    }
    return test::mbm::file_form({b});
}

// Builds the request as a client would send it. The name's first word is a descriptor header with
// the type in the top four bits and the length below, so "icons.mif" gives 0x30000009. The name
// must fit the file_name array, because the copy takes its length from the string alone.
epoc::akn_icon_params params_for(const std::u16string &name, s32 index, s32 width, s32 height) {
    epoc::akn_icon_params p;
    p.file_name_des = 0x30000000 | static_cast<u32>(name.size());
    std::copy(name.begin(), name.end(), p.file_name);
    p.icon_index = index;
    p.width = width;
    p.height = height;
    return p;
}

// Adds an icon server to the kernel of the font and bitmap world and wires it up by hand, so tests
// can call retrieve and release directly without a client connecting first. The default modes give
// 4 bytes per colour pixel and 1 per mask pixel, which the index arithmetic in the tests relies
// on.
struct icon_world : fbs_test::fbs_world {
    akn_icon_server *icons = nullptr;

    icon_world()
        : fbs_world(10) {
        icons = kern->create<akn_icon_server>(nullptr);
        icons->fbs = svr;
        icons->config.colour_mode = epoc::display_mode_color16mu;
        icons->config.mask_mode = epoc::display_mode_gray256;
    }

    // Gives null when the id no longer names an object, or names one that is not a bitmap; the
    // tests use this to see that a release really freed the pair.
    fbsbitmap *bitmap(s32 id) {
        return dynamic_cast<fbsbitmap *>(svr->object_container().get_by_id(static_cast<u32>(id)));
    }
    // Row y of a bitmap's pixel data.
    const u8 *row(s32 id, u32 y) {
        fbsbitmap *b = bitmap(id);
        EXPECT_TRUE(b);
        // ASSERT macros need a void function, so a missing bitmap is recorded with EXPECT and null
        // is returned. Callers have to check the pointer before they index it.
        const auto m = b ? svr->bitmap_memory(*b) : std::nullopt;
        EXPECT_TRUE(m && m->data);
        return m && m->data ? m->data + static_cast<u64>(y) * m->fields.byte_width : nullptr;
    }
    // Runs one request in-process. The stream lives only for this call, and a failing status is
    // recorded while the reply is still handed back.
    epoc::akn_icon_srv_return_data get(const bytes &file, const epoc::akn_icon_params &p) {
        common::ro_buf_stream s(file.data(), file.size());
        epoc::akn_icon_srv_return_data reply;
        EXPECT_EQ(icons->retrieve(p, &s, reply), epoc::error::none);
        return reply;
    }
};

TEST(IconServer, RequestSizesScalingDepthsAndSharing) {
    const bytes mif = mif_of({half_red_svg});
    const bytes mbm = gradient_mbm();

    // Target sizes: 32 x 0 keeps the 16 x 8 aspect; a huge product is
    // computed wide before the clamp; invalid sides give the natural size.
    struct size_case {
        s32 w, h;
        s64 w0, h0;
        s32 ew, eh;
    };
    // 32 x 0 of a 16 x 8 picture gives a height of 32 * 8 / 16 = 16. The natural size is clamped
    // side by side without keeping the aspect, so 9000 x 2 becomes 4096 x 2. A natural width of 0
    // leaves no ratio to scale by, so 10 x 0 takes the natural height and gives 10 x 7.
    for (const size_case &c : std::vector<size_case>{{32, 0, 16, 8, 32, 16},
             {0, 24, 48, 48, 24, 24},
             {4096, 0, 1, 100000, 4096, 4096},
             {5000, 5000, 48, 48, 48, 48},
             {0, 0, 9000, 2, 4096, 2},
             {10, 0, 0, 7, 10, 7}}) {
        const vec2 t = icon_target_size(c.w, c.h, c.w0, c.h0);
        EXPECT_EQ(t.x, c.ew) << c.w << "x" << c.h << " of " << c.w0 << "x" << c.h0;
        EXPECT_EQ(t.y, c.eh) << c.w << "x" << c.h << " of " << c.w0 << "x" << c.h0;
    }

    {
        icon_world w;
        const auto r = w.get(mif, params_for(u"icons.mif", 0, 32, 0));
        EXPECT_EQ(r.width, 32);
        EXPECT_EQ(r.height, 16);
        // Left half red and opaque, right half clear: the stretch covers the
        // whole target.
        const u8 *colour = w.row(r.bitmap_id, 8);
        const u8 *mask = w.row(r.mask_id, 8);
        ASSERT_TRUE(colour && mask);
        // The 16 columns stretch to 32, so red ends at column 15. Columns 12 and 20 lie well to
        // either side of that edge, where smoothing cannot alter the values, and exact comparison
        // works. Bytes run B, G, R, A, so + 2 is red and + 3 is alpha.
        EXPECT_EQ(colour[12 * 4 + 2], 0xFF);
        EXPECT_EQ(colour[12 * 4 + 3], 0xFF);
        EXPECT_EQ(colour[20 * 4 + 2], 0x00);
        EXPECT_EQ(mask[12], 0xFF);
        EXPECT_EQ(mask[20], 0x00);
    }

    // 24 x 24 from 48 x 48 takes every second pixel of every second row.
    {
        icon_world w;
        const auto r = w.get(mbm, params_for(u"icons.mbm", 0, 24, 24));
        ASSERT_EQ(r.width, 24);
        ASSERT_EQ(r.height, 24);
        for (u32 y = 0; y < 24; ++y) {
            const u8 *row = w.row(r.bitmap_id, y);
            ASSERT_TRUE(row);
            for (u32 x = 0; x < 24; ++x) {
                // Target pixel (5, 3) must hold source pixel (10, 6): bytes 10, 6 and 10 ^ 6 = 12.
                // ASSERT stops at the first wrong pixel instead of reporting hundreds.
                ASSERT_EQ(row[x * 4], 2 * x) << x << "," << y;
                ASSERT_EQ(row[x * 4 + 1], 2 * y) << x << "," << y;
                ASSERT_EQ(row[x * 4 + 2], (2 * x) ^ (2 * y)) << x << "," << y;
            }
        }
        // Two zero sides ask for the natural size, so the picture comes back unscaled.
        const auto same = w.get(mbm, params_for(u"other.mbm", 0, 0, 0));
        EXPECT_EQ(same.width, 48);
        EXPECT_EQ(same.height, 48);
    }

    // Pixel bytes of the opaque red pixel (0, 0) and the clear one (11, 0)
    // of the icon stretched to 12 x 8 (red over columns 0-5).
    struct depth_case {
        epoc::display_mode colour_mode, mask_mode;
        bytes red, clear;
        u8 mask_red, mask_clear;
    };
    // In 5-6-5 opaque red is 0xF800, stored low byte first as 00 F8. The two 32-bit modes differ
    // in the clear pixel: color16mu keeps its fourth byte at 0xFF, while color16ma stores the real
    // alpha, 0.
    for (const depth_case &c : std::vector<depth_case>{
             {epoc::display_mode_color64k, epoc::display_mode_gray2, {0x00, 0xF8}, {0, 0}, 0x01, 0x00},
             {epoc::display_mode_color16m, epoc::display_mode_gray256, {0, 0, 0xFF}, {0, 0, 0}, 0xFF, 0x00},
             {epoc::display_mode_color16mu, epoc::display_mode_gray256, {0, 0, 0xFF, 0xFF}, {0, 0, 0, 0xFF}, 0xFF, 0},
             {epoc::display_mode_color16ma, epoc::display_mode_gray2, {0, 0, 0xFF, 0xFF}, {0, 0, 0, 0}, 0x01, 0}}) {
        // A new world for each row starts with an empty cache, so a pair drawn in an earlier row's
        // mode cannot be returned. The modes have to be set before the request, since the bitmaps
        // are created while it runs.
        icon_world w;
        w.icons->config.colour_mode = c.colour_mode;
        w.icons->config.mask_mode = c.mask_mode;
        const auto r = w.get(mif, params_for(u"icons.mif", 0, 12, 8));
        const u8 *colour = w.row(r.bitmap_id, 0);
        const u8 *mask = w.row(r.mask_id, 0);
        ASSERT_TRUE(colour && mask);
        // The pixel size comes from the expected bytes, 2, 3 or 4, so column 11 starts at byte 22,
        // 33 or 44.
        const std::size_t px = c.red.size();
        EXPECT_EQ(bytes(colour, colour + px), c.red) << "mode " << c.colour_mode;
        EXPECT_EQ(bytes(colour + 11 * px, colour + 12 * px), c.clear) << "mode " << c.colour_mode;
        if (c.mask_mode == epoc::display_mode_gray2) {
            // Bits 0-5 set, least significant first; 6-11 clear.
            EXPECT_EQ(mask[0], 0x3F);
            EXPECT_EQ(mask[1], 0x00);
        } else {
            EXPECT_EQ(mask[0], c.mask_red);
            EXPECT_EQ(mask[11], c.mask_clear);
        }
    }

    // One pair shared by two requests (a name in other letter case hits);
    // two releases free it, a third finds nothing.
    {
        icon_world w;
        const auto p = params_for(u"Z:\\Resource\\Apps\\Icons.mif", 0, 16, 8);
        const auto first = w.get(mif, p);
        const auto second = w.get(mif, params_for(u"z:\\resource\\apps\\ICONS.MIF", 0, 16, 8));
        EXPECT_EQ(first.bitmap_id, second.bitmap_id);
        EXPECT_EQ(first.mask_id, second.mask_id);
        // The size is part of the match: one row more makes a pair of its own although the name is
        // the same. It is stored behind the first entry, which the check after the releases
        // depends on.
        const auto other = w.get(mif, params_for(u"z:\\resource\\apps\\icons.mif", 0, 16, 9));
        EXPECT_NE(other.bitmap_id, first.bitmap_id);
        EXPECT_EQ(w.icons->release(p), epoc::error::none);
        EXPECT_TRUE(w.bitmap(first.bitmap_id));
        EXPECT_EQ(w.icons->release(p), epoc::error::none);
        EXPECT_FALSE(w.bitmap(first.bitmap_id));
        EXPECT_FALSE(w.bitmap(first.mask_id));
        EXPECT_TRUE(w.bitmap(other.bitmap_id));
        EXPECT_EQ(w.icons->release(p), epoc::error::not_found);
        // The entry after the freed one moved down a place and still hits.
        EXPECT_EQ(w.get(mif, params_for(u"Z:\\RESOURCE\\apps\\icons.mif", 0, 16, 9)).bitmap_id, other.bitmap_id);
        // The last request was a hit, so it raised a count and added no entry.
        EXPECT_EQ(w.icons->cache.size(), 1u);
    }

    // Nothing to render (no file, an index past the entries): a blank icon
    // of the asked size, 1 x 1 for invalid sides, with a clear mask.
    {
        icon_world w;
        epoc::akn_icon_srv_return_data r;
        // Neither side is usable here, 0 being absent and 9000 over the 4096 limit, and without a
        // file there is no natural size to fall back on. The call still succeeds, so the client
        // gets a bitmap it can draw.
        ASSERT_EQ(w.icons->retrieve(params_for(u"missing.mif", 0, 0, 9000), nullptr, r), epoc::error::none);
        EXPECT_EQ(r.width, 1);
        EXPECT_EQ(r.height, 1);
        const auto past = w.get(mif, params_for(u"icons.mif", 5, 12, 6));
        EXPECT_EQ(past.width, 12);
        EXPECT_EQ(past.height, 6);
        const u8 *mask = w.row(past.mask_id, 3);
        ASSERT_TRUE(mask);
        EXPECT_EQ(bytes(mask, mask + 12), bytes(12, 0));
        EXPECT_TRUE(w.log.contains("no renderer for icon idx 5"));
    }
}

TEST(IconServer, SessionRequests) {
    icon_world w;
    // Undoes the wiring of icon_world, so that connecting has to find the font and bitmap server
    // itself.
    w.icons->config = {};
    w.icons->fbs = nullptr;
    auto *client = w.kern->create<service::session>(w.icons, 0);
    ASSERT_TRUE(client);
    client->increase_access_count();
    client->set_handle(0x5432);
    // Sends one request and gives back its completion code. The status word is set to pending
    // first, so an answer left from the previous call cannot pass for a new one. send_receive only
    // queues the message; process_accepted_msg then handles it at once on this thread. The word is
    // read as signed because error codes are negative.
    const auto call = [&](int function, const ipc_arg &args) {
        w.put(0, fbs_test::pending);
        w.put(4, 0);
        EXPECT_EQ(client->send_receive(function, args, w.base), 0);
        w.icons->process_accepted_msg();
        return static_cast<s32>(w.word(0));
    };
    // The version packs 1 into the low byte and 100 into the upper half, 0x00640001. Function -1
    // is the connect message.
    const u32 version_word = 1 | (100u << 16);
    ASSERT_EQ(call(-1, ipc_arg(static_cast<s32>(version_word), fbs_test::arg_flags(0, fbs_test::type_value))), 0);
    // No drives here: set-up fails and is tried again on the next connect,
    // but the font and bitmap server is found by name.
    EXPECT_TRUE(w.log.contains("Can't find akniconsrv.rsc! Initialisation failed!"));
    EXPECT_EQ(w.icons->flags & 1, 0u);
    EXPECT_EQ(w.icons->fbs, w.svr);

    const u32 des8 = framework_test::type_des8;
    const auto buffer_arg = [&](u32 at) { return static_cast<s32>(w.at(at)); };
    // Opcode 5 before set-up: 28 zero bytes.
    w.put_buf(0x100, "xxxxxxxxxxxxxxxxxxxxxxxxxxxx", 28, 28);
    ASSERT_EQ(call(5, ipc_arg(buffer_arg(0x100), fbs_test::arg_flags(0, des8))), 0);
    // The buffer was filled with x, so the zeros must have been written by the server. The data
    // starts 8 bytes in, after the length and maximum length words.
    EXPECT_EQ(bytes(w.host + 0x108, w.host + 0x108 + 28), bytes(28, 0));
    for (const int op : {2, 7, 40}) {
        EXPECT_EQ(call(op, ipc_arg(0, 0)), epoc::error::not_supported) << op;
    }
    // These opcodes complete with success even without arguments, unlike the refused ones above.
    for (const int op : {3, 4, 6}) {
        EXPECT_EQ(call(op, ipc_arg(0, 0)), epoc::error::none) << op;
    }

    const auto p = params_for(u"c:\\missing.mif", 2, 7, 5);
    // The parameters start at 0x308, behind the two descriptor words, and must end before the
    // reply buffer at 0x600. The reply buffer starts empty with room for 16 bytes: two ids, a
    // width and a height.
    w.put_buf(0x300, &p, sizeof(p), sizeof(p));
    w.put_buf(0x600, nullptr, 0, 16);
    const u32 both = fbs_test::arg_flags(0, des8) | fbs_test::arg_flags(1, des8);
    // No reply descriptor.
    EXPECT_EQ(call(0, ipc_arg(buffer_arg(0x300), fbs_test::arg_flags(0, des8))), epoc::error::argument);
    // The request was refused before an entry was made; otherwise the cache would hold a reference
    // whose ids the client never received.
    EXPECT_TRUE(w.icons->cache.empty());

    w.icons->config.colour_mode = epoc::display_mode_color64k;
    w.icons->config.mask_mode = epoc::display_mode_gray2;
    ASSERT_EQ(call(0, ipc_arg(buffer_arg(0x300), buffer_arg(0x600), both)), epoc::error::none);
    epoc::akn_icon_srv_return_data reply;
    // The mask strips the descriptor type from the top of the word and leaves the length the
    // server wrote.
    ASSERT_EQ(w.word(0x600) & 0xFFFFFF, 16u);
    std::memcpy(&reply, w.host + 0x608, sizeof(reply));
    EXPECT_EQ(reply.width, 7);
    EXPECT_EQ(reply.height, 5);
    EXPECT_TRUE(w.bitmap(reply.bitmap_id));
    EXPECT_TRUE(w.bitmap(reply.mask_id));
    // The request must leave the client's parameters as they were, because the releases below send
    // the same buffer to name the icon.
    EXPECT_EQ(std::memcmp(w.host + 0x308, &p, sizeof(p)), 0);

    EXPECT_EQ(call(1, ipc_arg(0, 0)), epoc::error::argument);
    // One retrieve took one reference, so this release frees both bitmaps and the next one finds
    // no entry.
    EXPECT_EQ(call(1, ipc_arg(buffer_arg(0x300), fbs_test::arg_flags(0, des8))), epoc::error::none);
    EXPECT_FALSE(w.bitmap(reply.bitmap_id));
    EXPECT_EQ(call(1, ipc_arg(buffer_arg(0x300), fbs_test::arg_flags(0, des8))), epoc::error::not_found);
}

// Peak signal-to-noise ratio in decibels over all bytes. Every byte off by 2 gives a mean square
// of 4 and 42.1 dB; off by 3 gives 9 and 38.6 dB. Buffers of unequal size, or empty ones, score 0
// and fail any positive limit, and identical ones score 1000 to avoid dividing by zero.
double psnr(const bytes &a, const bytes &b) {
    if (a.size() != b.size() || a.empty()) {
        return 0;
    }
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? 1000 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(IconServer, MifFixturesMatchRsvgConvert) {
    const fs::path dir = "/work/shared/fixtures/mif";
    if (!fs::is_directory(dir)) {
        GTEST_SKIP() << "no fixture folder " << dir;
    }
    if (!svg_test::have_rsvg_convert()) {
        GTEST_SKIP() << "rsvg-convert is not installed";
    }
    // Counts the icons really compared, since the loop passes over those it cannot convert.
    // Without the check at the end, a folder where every icon was skipped would pass.
    int compared = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".mif") {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        const bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        common::ro_buf_stream s(file.data(), file.size());
        loader::mif_file mif(&s);
        ASSERT_TRUE(mif.do_parse()) << entry.path();
        for (std::size_t i = 0; i < mif.entries().size(); ++i) {
            int size = 0;
            // With a null buffer the call only reports the entry's length; the second call reads
            // the data into a buffer of that size.
            if (!mif.read_mif_entry(i, nullptr, size) || size <= 0) {
                continue;
            }
            bytes data(static_cast<std::size_t>(size));
            ASSERT_TRUE(mif.read_mif_entry(i, data.data(), size));
            // The text the server renders for a 0 x 0 request (hint 64 x 64).
            loader::nvg_options hint{64, 64, 0};
            common::wo_growable_buf_stream svg;
            if (!loader::convert_mif_icon_to_svg(data.data(), data.size(), svg, &hint) || svg.content().empty()) {
                continue;
            }
            const auto doc = epoc::svg_document_size(svg.content());
            if (!doc) {
                continue;
            }
            const auto mine = render_mif_icon(s, static_cast<s32>(i), 0, 0);
            const auto ref = svg_test::rsvg_convert(svg.content());
            ASSERT_TRUE(mine) << entry.path() << " icon " << i;
            ASSERT_TRUE(ref) << entry.path() << " icon " << i;
            ASSERT_EQ(mine->width, ref->width) << entry.path() << " icon " << i;
            ASSERT_EQ(mine->height, ref->height) << entry.path() << " icon " << i;
            // 40 dB allows a root mean square error of 2.55 per byte, enough for small rounding
            // differences in edge smoothing.
            EXPECT_GE(psnr(mine->rgba, ref->bytes), 40.0) << entry.path() << " icon " << i;
            ++compared;
        }
    }
    EXPECT_GT(compared, 0) << "no icon of the fixtures rendered";
}

TEST(IconServer, ExternalReferenceIsNotFollowed) {
    // A host picture the reference would name: a solid green PNG.
    const fs::path png = fs::temp_directory_path() / ("icon_server_href_" + std::to_string(::getpid()) + ".png");
    {
        // libpng's simplified interface needs the structure zeroed and its version set before use.
        // In the write call, a row stride of 0 means tightly packed rows.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = 8;
        image.height = 8;
        image.format = PNG_FORMAT_RGBA;
        std::vector<u8> green(8 * 8 * 4);
        for (std::size_t i = 0; i < green.size(); i += 4) {
            green[i + 1] = 0xFF;
            green[i + 3] = 0xFF;
        }
        ASSERT_TRUE(png_image_write_to_file(&image, png.c_str(), 0, green.data(), 0, nullptr));
    }
    const std::string open = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                             "width=\"16\" height=\"16\"><rect x=\"0\" y=\"0\" width=\"4\" height=\"4\" fill=\"#00f\"/>";
    // The picture is drawn last over the whole 16 x 16 area, so following the reference would turn
    // even the blue square green and the two renders would differ.
    const std::string with_ref = open + "<image x=\"0\" y=\"0\" width=\"16\" height=\"16\" xlink:href=\"file://" +
                                 png.string() + "\"/></svg>";
    const std::string without = open + "</svg>";
    const bytes a = mif_of({with_ref});
    const bytes b = mif_of({without});
    common::ro_buf_stream sa(a.data(), a.size());
    common::ro_buf_stream sb(b.data(), b.size());
    const auto ra = render_mif_icon(sa, 0, 32, 32);
    const auto rb = render_mif_icon(sb, 0, 32, 32);
    // Removed after both renders, so the file existed while they ran, and before the assertions,
    // which may leave the test early. The error_code overload does not throw.
    std::error_code ec;
    fs::remove(png, ec);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->width, 32u);
    EXPECT_EQ(ra->rgba, rb->rgba);
    // The blue square is there: the render itself did happen.
    EXPECT_EQ(rb->rgba[2], 0xFF);
    EXPECT_EQ(rb->rgba[3], 0xFF);
}

} // namespace
} // namespace tavrin
