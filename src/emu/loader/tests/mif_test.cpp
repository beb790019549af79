/*
 * Builds MIF files and gzip members byte by byte, checks how the loader reads them, and then how
 * it turns a single icon into SVG text. The builders stack up: icon wraps content in an icon
 * header, mif packs icons behind a file header and table, and the tests patch bytes at fixed
 * offsets to bend a count, offset or length. Parsing tests put the bytes in a ro_buf_stream and
 * call do_parse before read_mif_entry, while conversion tests mostly go through convert and look
 * at both the result and the text. The fixture test joins the two halves on files from a folder.
 */
#include <loader/mif.h>

#include <common/buffer.h>

#include "support/icon_scenes.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

using bytes = std::vector<u8>;

// Least significant byte first, whatever the host's byte order: 0x12345678 goes out as 78 56 34
// 12. The tests that patch single bytes rely on this, since the sign bit of a word is then in its
// fourth byte.
void put32(bytes &out, u32 v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<u8>(v >> (8 * i)));
    }
}

// The result is 32 bytes longer than the content, which the size checks below count on: the three
// bytes of "nvg" make an entry of 35.
bytes icon(u32 type, const bytes &content) { return test::icons::mif_icon(type, content); }

bytes text(const std::string &s) {
    return bytes(s.begin(), s.end());
}

// A MIF file: header, table right after it, icons after the table.
bytes mif(s32 version, const std::vector<bytes> &icons, u32 uid = 0x12345678) {
    bytes out;
    // Version 3 has a fifth header word, so its table starts at 20 instead of 16. This offset is
    // also stored in the header, where a test below replaces it to send the reader past the file.
    const u32 header = version == 3 ? 20 : 16;
    put32(out, uid);
    put32(out, static_cast<u32>(version));
    put32(out, header);
    put32(out, static_cast<u32>(icons.size()));
    if (version == 3) {
        put32(out, 0);
    }
    // Offsets count from the start of the file, so the first icon lies behind header and table:
    // with two icons in version 2 that is 16 + 2 * 8 = 32. Each later offset adds the length of
    // the icon before it, because the icons are packed without gaps.
    u32 at = header + static_cast<u32>(icons.size()) * 8;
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

// The member `gzip -n` writes for the bytes, or nothing without the tool.
bytes gzip_n(const bytes &data) {
    // The process id keeps test processes that run at the same time from sharing one input file.
    const std::string in = (fs::temp_directory_path() / ("mif_test_" + std::to_string(::getpid()))).string();
    {
        // The inner block closes the stream, which flushes the data before gzip opens the file.
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    bytes out;
    // With -n the header carries no name or time, so the deflate data starts right after the 10
    // fixed bytes. If gzip cannot be run, nothing arrives on the pipe and the result stays empty.
    if (FILE *p = ::popen(("gzip -n -c " + in + " 2>/dev/null").c_str(), "r")) {
        u8 buf[4096];
        std::size_t got;
        while ((got = std::fread(buf, 1, sizeof(buf), p)) > 0) {
            out.insert(out.end(), buf, buf + got);
        }
        ::pclose(p);
    }
    // gzip -c leaves its input in place, so it has to be removed here.
    fs::remove(in);
    return out;
}

bytes raw_deflate(const bytes &data) {
    z_stream z{};
    // Negative window bits ask zlib for bare deflate data without its own header and checksum;
    // gzip_member writes the gzip framing around it.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // deflateBound gives room for the worst case, so one call with Z_FINISH can complete the
    // stream. The buffer is then cut to what was written.
    bytes out(deflateBound(&z, data.size()));
    z.next_in = const_cast<Bytef *>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A member with a file name and the given trailer size.
bytes gzip_member(const bytes &data, u32 isize, bool with_name = true) {
    // Magic, method 8 for deflate, flags, four time bytes, extra flags and the system byte. Flag
    // 0x08 announces a file name between these ten bytes and the deflate data.
    bytes out = {0x1F, 0x8B, 0x08, static_cast<u8>(with_name ? 0x08 : 0), 0, 0, 0, 0, 0, 3};
    if (with_name) {
        for (const char c : std::string("icon.svg")) {
            out.push_back(static_cast<u8>(c));
        }
        // The name ends at the first zero byte; without it a reader would take deflate data for
        // more of the name.
        out.push_back(0);
    }
    const bytes deflated = raw_deflate(data);
    out.insert(out.end(), deflated.begin(), deflated.end());
    // The checksum is computed from the real data even when isize is not, so a false size is the
    // one thing wrong with such a member.
    put32(out, static_cast<u32>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
    put32(out, isize);
    return out;
}

struct conversion {
    bool ok;
    std::string out;
};

conversion convert(const bytes &data) {
    common::wo_growable_buf_stream out;
    const bool ok = loader::convert_mif_icon_to_svg(data.data(), data.size(), out, nullptr);
    return {ok, out.content()};
}

// Has to come back byte for byte when an icon of type 1 carries it plain or gzipped.
const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\">"
                        "<rect width=\"4\" height=\"4\" fill=\"#ff0000\"/></svg>";

TEST(mif_file, table_of_both_versions) {
    for (const s32 version : {2, 3}) {
        const bytes file = mif(version, {icon(1, text(svg)), icon(2, text("nvg")), icon(1, text("<x/>"))}, 0xDEADBEEF);
        common::ro_buf_stream stream(file.data(), file.size());
        loader::mif_file reader(&stream);
        ASSERT_TRUE(reader.do_parse()) << version;
        ASSERT_EQ(reader.entries().size(), 3u);
        EXPECT_EQ(reader.header().uid, 0xDEADBEEFu);
        EXPECT_EQ(reader.entries()[1].length, 35);

        // Index 3 is one past the last entry. The refusal must leave size as the caller set it,
        // hence the odd start value.
        int size = -7;
        EXPECT_FALSE(reader.read_mif_entry(3, nullptr, size));
        EXPECT_EQ(size, -7);
        // With a null buffer the call measures: size becomes the full length, 32 header bytes plus
        // the text.
        ASSERT_TRUE(reader.read_mif_entry(0, nullptr, size));
        EXPECT_EQ(size, static_cast<int>(32 + svg.size()));
        bytes buffer(200);
        // size goes in as the room in the buffer and comes out as the bytes copied. Room for 100
        // yields the whole 36-byte icon; room for 10 below yields its first 10 bytes.
        ASSERT_TRUE(reader.read_mif_entry(2, buffer.data(), size = 100));
        EXPECT_EQ(size, 36);
        EXPECT_EQ(std::string(buffer.begin() + 32, buffer.begin() + 36), "<x/>");
        ASSERT_TRUE(reader.read_mif_entry(2, buffer.data(), size = 10));
        EXPECT_EQ(size, 10);
        EXPECT_EQ(buffer[0], 0x43);
    }
}

TEST(mif_file, refused_headers) {
    struct header_case {
        const char *name;
        bytes file;
    };
    bytes v4 = mif(2, {icon(1, text(svg))});
    // Byte 4 is the low byte of the version word, so version 2 becomes 4.
    v4[4] = 4;
    bytes negative = mif(2, {});
    // Byte 15 is the top byte of the count; 0x80 there sets the sign bit and turns 0 into
    // -2147483648.
    negative[15] = 0x80;
    bytes cut = mif(3, {});
    // Leaves 18 of the 20 header bytes, so the fifth word is cut in half.
    cut.resize(18);
    const header_case cases[] = {
        {"version 4", v4},
        {"negative count", negative},
        {"no version", {0x37, 0, 0, 0x10, 2, 0}},
        {"version 3 header cut", cut},
    };
    for (const auto &c : cases) {
        common::ro_buf_stream stream(c.file.data(), c.file.size());
        loader::mif_file reader(&stream);
        EXPECT_FALSE(reader.do_parse()) << c.name;
        // A reader whose parse failed must refuse entry 0 as well.
        int size = 0;
        EXPECT_FALSE(reader.read_mif_entry(0, nullptr, size)) << c.name;
    }
}

TEST(mif_file, hostile_counts_offsets_and_lengths) {
    // A count of 2^31 - 1 is held to what the file can hold after the table.
    bytes file = mif(2, {icon(1, text(svg)), icon(1, text(svg))});
    file[12] = 0xFF, file[13] = 0xFF, file[14] = 0xFF, file[15] = 0x7F;
    {
        common::ro_buf_stream stream(file.data(), file.size());
        loader::mif_file reader(&stream);
        ASSERT_TRUE(reader.do_parse());
        // The icons' own bytes are counted as table entries too, so there are more than the two
        // real ones. The first still has its true offset, 16 + 2 * 8 = 32.
        EXPECT_EQ(reader.entries().size(), (file.size() - 16) / 8);
        EXPECT_EQ(reader.entries()[0].offset, 32);
    }
    // Negative offset and negative length: empty icons. A table offset past
    // the file: no entries.
    bytes bent = mif(3, {icon(1, text(svg)), icon(1, text(svg))});
    // The version 3 table starts at 20 and an entry takes 8 bytes. Byte 3 of an entry tops its
    // offset and byte 7 its length, so each entry gets one negative field while its other field
    // stays valid.
    bent[20 + 3] = 0x80; // first entry's offset
    bent[28 + 7] = 0xFF; // second entry's length
    common::ro_buf_stream stream(bent.data(), bent.size());
    loader::mif_file reader(&stream);
    ASSERT_TRUE(reader.do_parse());
    // The filler shows afterwards that reading an empty icon writes nothing into the buffer.
    bytes buffer(64, 0xAA);
    for (const std::size_t i : {0u, 1u}) {
        int size = 64;
        ASSERT_TRUE(reader.read_mif_entry(i, nullptr, size));
        EXPECT_EQ(size, 0) << i;
        size = 64;
        ASSERT_TRUE(reader.read_mif_entry(i, buffer.data(), size));
        EXPECT_EQ(size, 0) << i;
    }
    EXPECT_EQ(buffer, bytes(64, 0xAA));
    // A length of 2^31 - 1 measures only the bytes after the offset.
    bytes liar = mif(2, {icon(1, text(svg))});
    // The first entry starts at 16, so its length is in bytes 20 to 23.
    liar[20] = 0xFF, liar[21] = 0xFF, liar[22] = 0xFF, liar[23] = 0x7F;
    common::ro_buf_stream liar_stream(liar.data(), liar.size());
    loader::mif_file liar_reader(&liar_stream);
    ASSERT_TRUE(liar_reader.do_parse());
    int measured = 0;
    ASSERT_TRUE(liar_reader.read_mif_entry(0, nullptr, measured));
    EXPECT_EQ(measured, static_cast<int>(32 + svg.size()));
    bytes far = mif(2, {icon(1, text(svg))});
    // Bytes 8 to 11 hold the table offset. The low two become 0xFFF0, which is 65520 and far
    // beyond this small file.
    far[8] = 0xF0, far[9] = 0xFF;
    common::ro_buf_stream far_stream(far.data(), far.size());
    loader::mif_file far_reader(&far_stream);
    ASSERT_TRUE(far_reader.do_parse());
    EXPECT_TRUE(far_reader.entries().empty());
}

TEST(mif_convert, plain_svg_and_short_data) {
    const conversion plain = convert(icon(1, text(svg)));
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.out, svg);
    EXPECT_FALSE(convert(icon(1, {})).ok);           // 32 bytes
    EXPECT_FALSE(convert(icon(1, text("<"))).ok);    // too short for an SVGB signature
    EXPECT_FALSE(convert(icon(7, text(svg))).ok);    // no such type
    EXPECT_FALSE(convert(icon(2, text(svg))).ok);    // no NVG signature
    common::wo_growable_buf_stream out;
    EXPECT_FALSE(loader::convert_mif_icon_to_svg(nullptr, 100, out, nullptr));
    EXPECT_EQ(out.content(), "");
}

TEST(mif_convert, gzip_members) {
    const bytes doc = text(svg);
    if (std::system("command -v gzip >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "gzip is not installed";
    }
    const bytes member = gzip_n(doc);
    ASSERT_FALSE(member.empty()) << "gzip -n wrote nothing";
    const conversion from_tool = convert(icon(1, member));
    EXPECT_TRUE(from_tool.ok);
    EXPECT_EQ(from_tool.out, svg);

    // A name field and ISIZE 0; and a text larger than its first buffer.
    std::string big = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
    // Three thousand elements of some 35 bytes make about 100 KB of text. The declared size of 0
    // gives no hint of that, so the output has to grow during inflation.
    for (int i = 0; i < 3000; i++) {
        big += "<rect x=\"" + std::to_string(i % 97) + "\" width=\"1\" height=\"1\"/>";
    }
    big += "</svg>";
    for (const std::string &s : {svg, big}) {
        const conversion named = convert(icon(1, gzip_member(text(s), 0)));
        EXPECT_TRUE(named.ok);
        EXPECT_EQ(named.out, s);
    }
    // A trailer that declares 4 GiB - 1 allocates no such thing.
    const conversion liar = convert(icon(1, gzip_member(doc, 0xFFFFFFFF, false)));
    EXPECT_TRUE(liar.ok);
    EXPECT_EQ(liar.out, svg);

    // Cut in the middle of the deflate data, or corrupt: false, not the
    // compressed bytes passed on as text.
    bytes cut = member;
    // Keeps the 10 header bytes, the first 10 of deflate data and the 8-byte trailer, so the gap
    // has to be noticed in the stream itself.
    cut.erase(cut.begin() + 20, cut.end() - 8);
    bytes corrupt = member;
    // The deflate data starts at 10, so bytes 12 and 13 damage the stream while the gzip header
    // stays valid.
    corrupt[12] ^= 0xFF;
    corrupt[13] ^= 0xFF;
    for (const bytes &bad : {cut, corrupt}) {
        const conversion c = convert(icon(1, bad));
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.out, "");
    }
}

TEST(mif_convert, deflate_bomb_stops_at_the_cap) {
    // 200 MiB of spaces deflate to some 200 KiB; inflation stops at 64 MiB.
    const bytes spaces(200u << 20, ' ');
    const bytes member = gzip_member(spaces, 0, false);
    // Makes sure the input is small, so that the refusal below concerns the amount of output.
    ASSERT_LT(member.size(), 1u << 20);
    std::vector<u8> inflated;
    EXPECT_FALSE(loader::inflate_gzip_member(member.data(), member.size(), inflated));
    EXPECT_TRUE(inflated.empty());
    EXPECT_FALSE(convert(icon(1, member)).ok);
}

TEST(mif_convert, fixture_icons) {
    const fs::path dir = fs::path(TAVRIN_FIXTURES_DIR) / "mif";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        GTEST_SKIP() << "fixture folder " << dir << " is absent";
    }
    const bool xmllint = std::system("command -v xmllint >/dev/null 2>&1") == 0;
    const bool rsvg = std::system("command -v rsvg-convert >/dev/null 2>&1") == 0;
    if (!xmllint || !rsvg) {
        std::cout << "xmllint or rsvg-convert is not installed: the icons' text is not checked\n";
    }
    int icons = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        common::ro_buf_stream stream(file.data(), file.size());
        loader::mif_file reader(&stream);
        ASSERT_TRUE(reader.do_parse()) << e.path();
        for (std::size_t i = 0; i < reader.entries().size(); i++) {
            int size = 0;
            ASSERT_TRUE(reader.read_mif_entry(i, nullptr, size));
            if (size == 0) {
                continue; // a slot the file leaves empty
            }
            bytes data(static_cast<std::size_t>(size));
            ASSERT_TRUE(reader.read_mif_entry(i, data.data(), size));
            ASSERT_EQ(static_cast<std::size_t>(size), data.size());
            const u32 type = loader::mif_icon_type(data.data(), data.size());
            ASSERT_TRUE(type == loader::mif_type_svg || type == loader::mif_type_nvg) << e.path();
            const conversion c = convert(data);
            ASSERT_TRUE(c.ok) << e.path() << " icon " << i;
            if (xmllint && rsvg) {
                const std::string out =
                    (fs::temp_directory_path() / ("mif_icon_" + std::to_string(::getpid()) + ".svg")).string();
                // The temporary stream is destroyed at the end of this statement, so the text is
                // in the file before the tools open it.
                std::ofstream(out, std::ios::binary) << c.out;
                EXPECT_EQ(std::system(("xmllint --noout --nonet " + out + " 2>/dev/null").c_str()), 0)
                    << e.path() << " icon " << i;
                EXPECT_EQ(std::system(("rsvg-convert -o " + out + ".png " + out + " 2>/dev/null").c_str()), 0)
                    << e.path() << " icon " << i;
                fs::remove(out);
                fs::remove(out + ".png");
            }
            icons++;
        }
    }
    // Empty slots are not counted, so a folder with no files, or with nothing but empty slots,
    // fails here instead of passing unnoticed.
    EXPECT_GT(icons, 0);
}

} // namespace
