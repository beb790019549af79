/*
 * Gives font tests their inputs and an independent answer to compare with. A test first runs the
 * skip macros, then loads the font's bytes for the adapter and asks reference_lines for the same
 * face, size and codes. That call builds a shell command, run_tool collects its output and exit
 * code, and the text comes back as words by line. The small converters at the end turn those
 * words, or raw table bytes, into numbers.
 */
#pragma once

// Font files of Debian's font packages and the host tools the font adapter
// tests compare against (ftdump, python3-freetype). A test skips, naming the
// package, when one is absent.

#include <services/fbs/adapter/adapter.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::test {

// The path is what gets tested and opened; the package name only serves the skip message.
struct font_file {
    const char *path;
    const char *package;
};

inline const font_file dejavu_sans{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "fonts-dejavu-core"};
inline const font_file dejavu_sans_bold{"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "fonts-dejavu-core"};
inline const font_file noto_cjk{"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "fonts-noto-cjk"};
inline const font_file free_sans_otf{"/usr/share/fonts/opentype/freefont/FreeSans.otf", "fonts-freefont-otf"};

// A file that cannot be opened gives an empty vector and no error, so callers check for that
// themselves.
inline std::vector<u8> read_font_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct tool_output {
    // Stays -1 when the command could not be started or did not exit normally, so 0 means a real
    // success.
    int status = -1;
    std::string text;
};

// Standard output only: the reference scripts' lines are parsed.
inline tool_output run_tool(const std::string &command) {
    tool_output out;
    FILE *p = ::popen(command.c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[8192];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        // Appended by count, so zero bytes in the output survive. Reading to the end before pclose
        // keeps the command from stopping on a full pipe.
        out.text.append(buf, n);
    }
    const int rc = ::pclose(p);
    // pclose returns a wait status, not the exit code; the macros extract the code once a normal
    // exit is confirmed.
    out.status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline bool python_freetype_present() {
    // The file test comes first, so no shell is started without an interpreter. The result is not
    // cached: each call starts Python again.
    return std::filesystem::exists("/usr/bin/python3") &&
           run_tool("/usr/bin/python3 -c 'import freetype, numpy' 2>/dev/null").status == 0;
}

inline std::string freetype_reference_script() {
    return std::string(TAVRIN_TEST_DATA_DIR) + "/freetype_reference.py";
}

inline std::vector<u8> from_hex(const std::string &hex) {
    std::vector<u8> bytes;
    // A lone dash stands for no bytes; an empty word could not survive the splitting at blanks in
    // reference_lines.
    if (hex == "-") {
        return bytes;
    }
    // Takes whole pairs, so an odd last digit is dropped: "7f8" gives the single byte 0x7F.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Lines of the reference script, split into words.
inline std::vector<std::vector<std::string>> reference_lines(const std::string &font, int face,
    const std::string &pixels, const std::string &mode, const std::vector<u32> &codes) {
    // The words are joined without quoting, so the shell splits them at blanks. The codes follow
    // the mode as decimal numbers.
    std::string command = "/usr/bin/python3 " + freetype_reference_script() + " " + font + " " +
                          std::to_string(face) + " " + pixels + " " + mode;
    for (const u32 code : codes) {
        command += " " + std::to_string(code);
    }
    const tool_output out = run_tool(command);
    std::vector<std::vector<std::string>> lines;
    // Marks the test as failed but does not stop it; the caller receives an empty list and must
    // not index into it.
    if (out.status != 0) {
        ADD_FAILURE() << "the reference script failed: " << command;
        return lines;
    }
    std::istringstream text(out.text);
    std::string line;
    while (std::getline(text, line)) {
        // A blank line gives an empty entry, so positions still match the script's lines.
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) {
            fields.push_back(w);
        }
        lines.push_back(fields);
    }
    return lines;
}

// For a plain pixel size; the string form passes its size text to the script unchanged.
inline std::vector<std::vector<std::string>> reference_lines(const std::string &font, int face, int pixels,
    const std::string &mode, const std::vector<u32> &codes) {
    return reference_lines(font, face, std::to_string(pixels), mode, codes);
}

// The array type admits exactly four characters and the terminator. The first goes to the top
// byte, so "head" is 0x68656164. The casts to u8 keep a negative char from spreading into the
// upper bits.
inline u32 font_tag(const char (&t)[5]) {
    return (u32{static_cast<u8>(t[0])} << 24) | (u32{static_cast<u8>(t[1])} << 16) |
           (u32{static_cast<u8>(t[2])} << 8) | u32{static_cast<u8>(t[3])};
}

// Most significant byte first: 01 02 gives 0x0102. The result holds four bytes; with more, the
// leading ones are shifted out. The caller guarantees that the bytes are there.
inline u32 read_be(const u8 *p, int bytes) {
    u32 v = 0;
    for (int i = 0; i < bytes; i++) {
        v = (v << 8) | p[i];
    }
    return v;
}

} // namespace tavrin::test

// GTEST_SKIP returns from the enclosing function, so this belongs in the test body itself; in a
// helper it would leave only the helper.
#define TAVRIN_SKIP_WITHOUT_FONT(font)                                                                     \
    if (!std::filesystem::exists((font).path)) {                                                           \
        GTEST_SKIP() << (font).path << " is absent: install " << (font).package;                          \
    }

// Runs the interpreter to try the imports, which costs a process start in each test that uses it.
#define TAVRIN_SKIP_WITHOUT_PYTHON_FREETYPE()                                                              \
    if (!tavrin::test::python_freetype_present()) {                                                        \
        GTEST_SKIP() << "/usr/bin/python3 with freetype and numpy is absent: install python3-freetype and "  \
                        "python3-numpy";                                                                   \
    }
