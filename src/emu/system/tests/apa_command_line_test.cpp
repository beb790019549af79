// The application command line in its text and buffer forms, and the
// descriptor strings of guest streams it is made of.
#include <system/epoc/apa_command_line.h>
#include <system/epoc/des_string.h>

#include <common/buffer.h>
#include <common/chunkyseri.h>
#include <common/cvt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using epoc::apa::command_line;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (const int b : list) {
        s += static_cast<char>(b);
    }
    return s;
}

// The launch command and the six extra values at their defaults.
const std::string default_integers = bytes({2, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});

std::u16string packed(const std::string &b) {
    std::u16string s((b.size() + 1) / 2, u'\0');
    for (std::size_t i = 0; i < b.size(); ++i) {
        s[i / 2] = static_cast<char16_t>(s[i / 2] | (static_cast<u8>(b[i]) << (8 * (i % 2))));
    }
    return s;
}

command_line make(std::u16string exe, std::u16string doc, std::string tail, s32 launch) {
    command_line c;
    c.executable_path = guest_path(std::move(exe));
    c.document_name = std::move(doc);
    c.tail = std::move(tail);
    c.launch_command = launch;
    return c;
}

TEST(apa_command_line, the_default_buffer_form_is_32_bytes) {
    const command_line c;
    EXPECT_EQ(c.launch_command, 2);
    const std::string buffer = c.to_buffer();
    EXPECT_EQ(buffer, bytes({0, 0, 2, 2}) + default_integers);
    EXPECT_EQ(buffer.size(), 32u);
    EXPECT_EQ(c.to_string(false), packed(buffer));
}

TEST(apa_command_line, text_and_buffer_forms) {
    struct row {
        const char *what;
        command_line cmd;
        bool text_form;
        std::u16string expected;
    } rows[] = {
        {"run", make(u"Z:\\sys\\bin\\app.exe", u"app", "", 2), true, u"\"Z:\\sys\\bin\\app.exe\" R\"app\" "},
        {"launch command 9 is a run", make(u"C:\\a.exe", u"a", "", 9), true, u"\"C:\\a.exe\" R\"a\" "},
        {"letters", make(u"C:\\a.exe", u"", "", 5), true, u"\"C:\\a.exe\" W\"\" "},
        // A 3-byte tail adds two units, the second holding its last byte.
        {"odd tail", make(u"C:\\a.exe", u"", "abc", 1), true,
            std::u16string(u"\"C:\\a.exe\" C\"\" ") + char16_t(u'a' | (u'b' << 8)) + char16_t(u'c')},
        // Counts: one unit doubled is 2 (byte 0x04), four units 8 (0x10),
        // one byte doubled plus 1 is 3 (0x06); e acute is one byte in the
        // compression's first window, which starts at U+0080.
        {"buffer form", make(u"Z:\\a", u"\u00e9", "t", 2), false,
            packed(bytes({4, 0xE9, 0x10, 'Z', ':', '\\', 'a', 2, 6, 't'}) + default_integers)},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.cmd.to_string(r.text_form), r.expected) << r.what;
    }

    // The launch command goes into the buffer as it is.
    const std::string nine = make(u"", u"", "", 9).to_buffer();
    ASSERT_EQ(nine.size(), 32u);
    EXPECT_EQ(nine.substr(4, 4), bytes({9, 0, 0, 0}));
}

TEST(apa_command_line, the_buffer_form_reads_back_equal) {
    command_line c = make(u"E:\\System\\Apps\\Game\\Game.app", u"\u0393\u03b5\u03b9\u03ac \u65e5\u672c", "tail\x01", 4);
    c.opaque_data = bytes({0, 1, 0xFF, 0x80, 7});
    c.extra_values = {7, -2, 3, 0x7FFFFFFF, -0x7FFFFFFF - 1, 11};
    std::string buffer = c.to_buffer();

    command_line back;
    common::chunkyseri reader(reinterpret_cast<u8 *>(buffer.data()), buffer.size(), common::seri_mode::read);
    ASSERT_TRUE(back.do_it_newarch(reader));
    EXPECT_EQ(reader.left(), 0u);
    EXPECT_EQ(back, c);
    EXPECT_EQ(back.executable_path.text(), c.executable_path.text());

    // Cut anywhere, the buffer is refused.
    for (std::size_t cut = 0; cut < buffer.size(); ++cut) {
        std::string part = buffer.substr(0, cut);
        command_line partial;
        common::chunkyseri r(reinterpret_cast<u8 *>(part.data()), part.size(), common::seri_mode::read);
        EXPECT_FALSE(partial.do_it_newarch(r)) << cut;
    }
}

// The compressed strings of the buffer form, decoded by ICU's converter.
std::string uconv_scsu(const std::string &scsu) {
    const auto dir = std::filesystem::temp_directory_path() / ("tavrin_scsu_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto in = dir / "in.bin";
    const auto out = dir / "out.txt";
    std::ofstream(in, std::ios::binary).write(scsu.data(), static_cast<std::streamsize>(scsu.size()));
    const std::string command = "uconv -f SCSU -t UTF-8 '" + in.string() + "' > '" + out.string() + "'";
    std::string text;
    if (std::system(command.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } else {
        text = "<uconv failed>";
    }
    std::filesystem::remove_all(dir);
    return text;
}

TEST(apa_command_line, its_strings_decode_as_scsu_with_icu) {
    if (std::system("command -v uconv >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "uconv (icu-devtools) is not installed";
    }
    const std::u16string texts[] = {u"app", u"Z:\\sys\\bin\\\u00e9t\u00e9.exe", u"\u0393\u03b5\u03b9\u03ac",
        u"\u65e5\u672c\u8a9e\u30b2\u30fc\u30e0", u"mixed \u0436 and \u00fc and \u4e2d"};
    for (const auto &text : texts) {
        SCOPED_TRACE(common::ucs2_to_utf8(text));
        // Alone in its field, the compressed bytes lie between a one-byte
        // count and the empty fields that follow.
        command_line doc;
        doc.document_name = text;
        const std::string a = doc.to_buffer();
        ASSERT_GT(a.size(), 32u);
        EXPECT_EQ(static_cast<u8>(a[0]), text.size() << 2); // the length doubled, in the one-byte form
        EXPECT_EQ(uconv_scsu(a.substr(1, a.size() - 32)), common::ucs2_to_utf8(text));

        command_line exe;
        exe.executable_path = guest_path(text);
        const std::string b = exe.to_buffer();
        EXPECT_EQ(b[0], 0);
        EXPECT_EQ(static_cast<u8>(b[1]), text.size() << 2);
        EXPECT_EQ(uconv_scsu(b.substr(2, b.size() - 32)), common::ucs2_to_utf8(text));
    }
}

template <typename T>
std::string absorb_out(std::basic_string<T> s, bool unicode) {
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    EXPECT_TRUE(epoc::absorb_des_string(s, measure, unicode));
    std::string out(static_cast<std::size_t>(measure.size()), '\0');
    common::chunkyseri write(reinterpret_cast<u8 *>(out.data()), out.size(), common::seri_mode::write);
    EXPECT_TRUE(epoc::absorb_des_string(s, write, unicode));
    EXPECT_EQ(write.left(), 0u);
    return out;
}

TEST(des_string, descriptor_strings_in_both_widths) {
    // The count of 8-bit text is (2 << 1) | 1 = 5, in its one-byte form 10.
    EXPECT_EQ(absorb_out(std::string("ab"), false), bytes({10, 'a', 'b'}));
    EXPECT_EQ(absorb_out(std::u16string(u"ab"), false), bytes({8, 'a', 0, 'b', 0}));
    EXPECT_EQ(absorb_out(std::u16string(u"ab"), true), bytes({8, 'a', 'b'}));
    // 64 characters count 129, which takes the two-byte form.
    const std::string long_text(64, 'x');
    EXPECT_EQ(absorb_out(long_text, false).substr(0, 2), bytes({0x05, 0x02}));

    // A 16-bit count with bit 0 set marks raw units even when reading
    // compressed text.
    std::string raw = bytes({10, 'h', 0, 'i', 0, 0x55});
    std::u16string back;
    common::chunkyseri r(reinterpret_cast<u8 *>(raw.data()), raw.size(), common::seri_mode::read);
    ASSERT_TRUE(epoc::absorb_des_string(back, r, true));
    EXPECT_EQ(back, u"hi");
    EXPECT_EQ(r.left(), 1u);
}

TEST(des_string, refused_reads_consume_nothing_and_keep_the_string) {
    const std::string cases[] = {
        bytes({18, 'a', 'b', 'c'}),    // 8-bit: four counted, three there
        bytes({0x07, 'a'}),            // no count has this first byte
        bytes({0x01}),                 // a two-byte count cut short
    };
    for (const auto &c : cases) {
        std::string data = c;
        std::string s = "kept";
        common::chunkyseri r(reinterpret_cast<u8 *>(data.data()), data.size(), common::seri_mode::read);
        EXPECT_FALSE(epoc::absorb_des_string(s, r, false));
        EXPECT_EQ(s, "kept");
        EXPECT_EQ(r.size(), 0u);
    }
    // Three compressed units counted, two there.
    std::string data = bytes({12, 'a', 'b'});
    std::u16string s = u"kept";
    common::chunkyseri r(reinterpret_cast<u8 *>(data.data()), data.size(), common::seri_mode::read);
    EXPECT_FALSE(epoc::absorb_des_string(s, r, true));
    EXPECT_EQ(s, u"kept");

    // A write that does not fit writes nothing.
    std::string small(2, '\0');
    std::string text = "abc";
    common::chunkyseri w(reinterpret_cast<u8 *>(small.data()), small.size(), common::seri_mode::write);
    EXPECT_FALSE(epoc::absorb_des_string(text, w, false));
    EXPECT_EQ(w.size(), 0u);
}

TEST(des_string, stream_store_strings) {
    const std::string compressed = bytes({12, 'a', 'b', 'c', 0x77});
    common::ro_buf_stream in(reinterpret_cast<const u8 *>(compressed.data()), compressed.size());
    std::u16string s;
    ASSERT_TRUE(epoc::read_des_string(s, in, true));
    EXPECT_EQ(s, u"abc");
    EXPECT_EQ(in.tell(), 4u);

    const std::string plain = bytes({8, 'a', 0, 'b', 0});
    common::ro_buf_stream in2(reinterpret_cast<const u8 *>(plain.data()), plain.size());
    ASSERT_TRUE(epoc::read_des_string(s, in2, false));
    EXPECT_EQ(s, u"ab");

    for (const std::string &bad : {bytes({12, 'a', 'b'}), bytes({8, 'a', 0, 'b'}), bytes({0xFF})}) {
        common::ro_buf_stream b(reinterpret_cast<const u8 *>(bad.data()), bad.size());
        std::u16string kept = u"kept";
        EXPECT_FALSE(epoc::read_des_string(kept, b, bad.size() == 3));
        EXPECT_EQ(kept, u"kept");
    }
}

} // namespace
} // namespace tavrin
