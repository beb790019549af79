// Drawing a converted icon whose references name a file on the host, by path
// and by file: URL, and a host over http: under strace the inspector that
// draws it through the emulator's render layer opens none of those files and
// connects nowhere.
#include "inspect_support.h"

#include <common/buffer.h>
#include <loader/svgb.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace tavrin::guestkit::decoder_check;

// Binary SVG of version 0, item by item.
struct svgb_writer {
    std::vector<unsigned char> out;

    svgb_writer() {
        u32(0x03FA56CC);
    }
    svgb_writer &u8(unsigned v) {
        out.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    svgb_writer &u16(unsigned v) {
        return u8(v & 0xFF).u8((v >> 8) & 0xFF);
    }
    svgb_writer &u32(unsigned v) {
        return u16(v & 0xFFFF).u16(v >> 16);
    }
    svgb_writer &number(float v) {
        unsigned bits = 0;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    // xlink:href as a long string.
    svgb_writer &href(const std::string &target) {
        u16(136).u32(static_cast<unsigned>(target.size()));
        for (const char c : target) {
            u8(static_cast<unsigned char>(c));
        }
        return *this;
    }
    svgb_writer &end_attrs() {
        return u16(1000);
    }
};

// It runs no decoder.
class inspect_svgb_strace : public scratch_test {
protected:
    inspect_svgb_strace() : scratch_test(std::vector<std::string>{}) {}
};

TEST_F(inspect_svgb_strace, references_open_no_file_and_connect_nowhere) {
    if (!fs::exists("/usr/bin/strace")) {
        GTEST_SKIP() << "/usr/bin/strace is absent: install strace";
    }
    // Real files, so that an open of them would succeed if it were tried.
    const fs::path by_path = tmp / "sentinel_by_path.svg";
    const fs::path by_url = tmp / "sentinel_by_url.png";
    const fs::path by_use = tmp / "sentinel_by_use.svg";
    for (const fs::path &p : {by_path, by_url, by_use}) {
        std::ofstream(p) << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><rect id=\"r\" "
                            "width=\"8\" height=\"8\" fill=\"red\"/></svg>";
    }

    svgb_writer w;
    w.u8(0).u16(26).u8(0).number(32).u16(27).u8(0).number(32).end_attrs();
    // An image by absolute path, one by file: URL, one with no size (its own
    // size would come from the file), a use of another document and an image
    // on a host.
    w.u8(22).href(by_path.string()).u16(26).number(16).u16(27).number(16).end_attrs().u8(0xFE);
    w.u8(22).href("file://" + by_url.string()).u16(26).number(16).u16(27).number(16).end_attrs().u8(0xFE);
    w.u8(22).href("file://" + by_path.string()).end_attrs().u8(0xFE);
    w.u8(26).href("file://" + by_use.string() + "#r").end_attrs().u8(0xFE);
    w.u8(22).href("http://127.0.0.1:9/sentinel.svg").u16(26).number(16).u16(27).number(16).end_attrs().u8(0xFE);
    w.u8(33).u16(26).number(8).u16(27).number(8).end_attrs().u8(0xFE); // ink of its own
    w.u8(0xFE).u8(0xFF);
    const fs::path doc = tmp / "references.svgb";
    std::ofstream(doc, std::ios::binary)
        .write(reinterpret_cast<const char *>(w.out.data()), static_cast<std::streamsize>(w.out.size()));

    // The references reach the converted text: they are the renderer's to refuse.
    tavrin::common::ro_buf_stream stream(w.out.data(), w.out.size());
    tavrin::common::wo_growable_buf_stream converted;
    std::vector<tavrin::loader::svgb_convert_error_description> errors;
    ASSERT_TRUE(tavrin::loader::convert_svgb_to_svg(stream, converted, errors));
    const std::string svg = converted.content();
    for (const fs::path &p : {by_path, by_url, by_use}) {
        EXPECT_NE(svg.find(p.string()), std::string::npos) << svg;
    }

    const fs::path png = tmp / "references.png";
    const fs::path trace = tmp / "trace.txt";
    // LeakSanitizer cannot run under ptrace: a sanitizer build traces the
    // inspector without it.
    const run_result done = run("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 /usr/bin/strace -f -qq -e trace=open,openat,openat2,connect -o " +
                                quote(trace.string()) + " " +
                                command(inspector_exe, {"inspect", doc.string(), "--png", png.string()}));
    ASSERT_EQ(done.code, 0) << done.out;
    ASSERT_TRUE(fs::exists(png)) << "the icon was not drawn";

    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    const std::string calls = text.str();
    // The trace saw the inspector open its own input: it is a real trace.
    ASSERT_NE(calls.find(doc.filename().string()), std::string::npos) << calls;
    for (const fs::path &p : {by_path, by_url, by_use}) {
        EXPECT_EQ(calls.find(p.filename().string()), std::string::npos) << p << " was opened:\n" << calls;
    }
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("connect("), std::string::npos) << line;
    }
}

} // namespace
