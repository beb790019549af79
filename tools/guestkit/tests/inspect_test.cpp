// `tavrin_guestkit inspect` against a decoder of this test's own
// (inspect_decode.py, next to this file), field by field: real executables
// and resource files, the kit's guest programs, images and ROMs the kit
// writes, a calypso file the decoder writes; and files the readers refuse,
// whose answer must carry the reader's own message.
#include <guestkit/built_programs.h>
#include <guestkit/e32.h>
#include <guestkit/output.h>
#include <guestkit/rom.h>

#include <common/buffer.h>
#include <loader/e32img.h>
#include <loader/rom.h>
#include <loader/rsc.h>

#include <support/log_capture.h>

#include "inspect_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::guestkit;
namespace fs = std::filesystem;

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_decode.py");
const std::string guest_dir = TAVRIN_GUEST_DIR;

void write_bytes(const fs::path &p, const std::vector<u8> &bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The E32 images the build lists, by file name.
std::vector<std::string> listed_e32_files() {
    std::vector<std::string> out;
    std::ifstream in(guest_dir + "/guest_programs.txt");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream s(line);
        for (std::string item; std::getline(s, item, '|');) {
            f.push_back(item);
        }
        if (f.size() > 2) {
            out.push_back(fs::path(f[2]).filename().string());
        }
    }
    return out;
}

using inspector = scratch_test;

TEST_F(inspector, real_executables_and_resource_files_match_the_decoder) {
    expect_fixture_folders_agree(decoder, {"e32", "rsc"});
}

TEST_F(inspector, guest_programs_match_the_decoder) {
    const std::vector<std::string> names = listed_e32_files();
    TAVRIN_REQUIRE_GUEST_PROGRAMS(guest_dir, names);
    std::vector<std::string> files;
    for (const auto &n : names) {
        files.push_back(fs::path(guest_dir) / n);
    }
    expect_decoder_agrees(decoder, files);
}

// One linked program written in every layout, header format and body the
// writer knows, with imports and exports.
TEST_F(inspector, kit_images_of_every_layout_and_body_match_the_decoder) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(guest_dir, {"hello_v94.elf"});
    struct shape {
        const char *layout, *compression, *format;
    };
    const shape shapes[] = {{"first", "none", "0"},    {"first", "deflate", "1"},  {"first", "bytepair", "1"},
                            {"second", "none", "0"},   {"second", "none", "2"},    {"second", "deflate", "1"},
                            {"second", "deflate", "2"}, {"second", "bytepair", "2"}};
    std::vector<std::string> files;
    for (const auto &s : shapes) {
        const fs::path out = tmp / (std::string(s.layout) + "_" + s.compression + "_" + s.format + ".e32");
        const std::string cmd = quote(inspector_exe) + " e32 --elf " + quote(guest_dir + "/hello_v94.elf") +
                                " --out " + quote(out) + " --layout " + s.layout + " --compression " +
                                s.compression + " --format " + s.format +
                                " --uid3 0xE0000100 --exports tk_add,tk_divide"
                                " --import euser.dll=1,2,300 --import efsrv.dll=7 2>&1";
        const run_result r = run(cmd);
        ASSERT_EQ(r.code, 0) << cmd << "\n" << r.out;
        files.push_back(out);
    }
    expect_decoder_agrees(decoder, files);
}

e32_file small_image(e32_body body, const std::string &dll = "euser.dll") {
    e32_content c;
    c.uid3 = 0xE0000200;
    c.entry = 0x8000;
    c.code.assign(600, 0);
    for (std::size_t i = 0; i < c.code.size(); ++i) {
        c.code[i] = static_cast<u8>(i * 7 + i / 13);
    }
    c.data.assign(64, 0x5A);
    c.imports = {{dll, {1, 2}}};
    c.code_relocs = {{8, reloc_kind::code}};
    e32_options o;
    o.body = body;
    return write_e32(c, o);
}

// Import names are 8-bit text: bytes above 0x7F are the Latin-1 characters,
// whether or not they happen to form UTF-8.
TEST_F(inspector, eight_bit_import_names_match_the_decoder) {
    std::vector<std::string> files;
    for (const std::string dll : {"caf\xe9.dll", "\xc3\xa9t\xe9.dll"}) {
        files.push_back(tmp / ("image" + std::to_string(files.size()) + ".e32"));
        write_bytes(files.back(), small_image(e32_body::plain, dll).bytes);
    }
    expect_decoder_agrees(decoder, files);
}

// Both header variants, several roots, a directory entry pointing back at
// the root, padded and unpadded names, names outside ASCII and outside the
// 16-bit range, files at the root and, with the cross compiler, a program
// placed to run in place.
TEST_F(inspector, kit_roms_match_the_decoder) {
    const auto programs = check_built_programs(guest_dir, {"hello_v94.e32"});
    ASSERT_TRUE(programs.tool_absent || programs.problem.empty()) << programs.problem;
    const std::vector<std::pair<std::string, std::string>> host_files = {
        {"readme.txt", "hello rom"}, {"game.rsc", std::string(301, 'r')}, {"ab.txt", "ab"},
        {"abc.txt", "abc"},          {"top.bin", "top"},                  {"empty.dat", ""}};
    for (const auto &[name, text] : host_files) {
        write_bytes(tmp / name, std::vector<u8>(text.begin(), text.end()));
    }
    std::string manifest = "file \\sys\\bin\\readme.txt readme.txt\n"
                           "file Z:/Resource/Apps/Game.rsc game.rsc\n"
                           "file \\resource\\ab.txt ab.txt\n"
                           "file \\resource\\abc.txt abc.txt\n"
                           "file \\resource\\\xc3\x9cml\xc3\xa4ut.txt ab.txt\n"
                           "file \\resource\\\xf0\x9f\x8e\xae.txt ab.txt\n"
                           "file \\top.bin top.bin\n"
                           "file \\private\\10003a3f\\empty.dat empty.dat\n";
    if (!programs.tool_absent) {
        manifest += "xip \\sys\\bin\\hello.exe " + guest_dir + "/hello_v94.e32\n";
    }
    write_bytes(tmp / "rom.txt", std::vector<u8>(manifest.begin(), manifest.end()));

    const std::vector<std::pair<std::string, std::string>> variants = {
        {"second", ""}, {"first", "--epocver epoc80"}, {"second_roots", "--roots 3"},
        {"loop", "--parent-loop"}, {"declared", "--size 0x20000 --version 0x00020103"}};
    std::vector<std::string> roms;
    for (const auto &[name, flags] : variants) {
        const fs::path out = tmp / (name + ".rom");
        const std::string layout = name == "first" ? "first" : "second";
        const std::string cmd = quote(inspector_exe) + " rom --manifest " + quote(tmp / "rom.txt") + " --out " +
                                quote(out) + " --layout " + layout + " " + flags + " 2>&1";
        const run_result r = run(cmd);
        ASSERT_EQ(r.code, 0) << cmd << "\n" << r.out;
        roms.push_back(out);
    }
    expect_decoder_agrees(decoder, roms);
}

// Three resources of 2, 0 and 4 bytes in the plain legacy layout.
const std::vector<u8> plain_legacy = {10, 0, 8, 0, 'a', 'b', 'c', 'd', 'e', 'f', 4, 0, 6, 0, 6, 0, 10, 0};

// The decoder's own calypso file holds dictionary references (one inside an
// entry) and every literal form; its lengths are known here too, so the two
// decoders cannot agree on a wrong answer.
TEST_F(inspector, legacy_resource_files_match_the_decoder) {
    const fs::path calypso = tmp / "calypso.rsc", plain = tmp / "plain.rsc";
    ASSERT_NO_FATAL_FAILURE(make_files(decoder, calypso, "make-calypso"));
    write_bytes(plain, plain_legacy);
    expect_decoder_agrees(decoder, {calypso, plain});
    const run_result r = inspect({calypso});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\"kind\": \"rsc\", \"layout\": \"calypso\", \"resources\": [{\"id\": 1, \"length\": 3}, "
                     "{\"id\": 2, \"length\": 5}, {\"id\": 3, \"length\": 10}]}\n");
}

// --- refusals ---------------------------------------------------------------------

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The last error line a reader logs over the bytes, in this process.
std::string reader_message(const std::function<void(common::ro_buf_stream &)> &read, const std::vector<u8> &bytes) {
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    read(stream);
    const auto errors = log.messages("error");
    return errors.empty() ? std::string() : errors.back();
}

std::string e32_message(const std::vector<u8> &bytes) {
    return reader_message([](common::ro_buf_stream &s) { loader::parse_e32img(&s, true); }, bytes);
}

std::string rom_message(const std::vector<u8> &bytes) {
    return reader_message([](common::ro_buf_stream &s) { loader::load_rom(s); }, bytes);
}

std::string rsc_message(const std::vector<u8> &bytes) {
    return reader_message([](common::ro_buf_stream &s) { loader::rsc_file file(&s); }, bytes);
}

std::vector<u8> cut(std::vector<u8> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

TEST_F(inspector, refused_and_unknown_files_answer_with_the_readers_message) {
    std::mt19937 random(4);
    std::vector<u8> noise(4096);
    for (auto &b : noise) {
        b = static_cast<u8>(random());
    }
    const std::vector<u8> plain = small_image(e32_body::plain).bytes;
    const std::vector<u8> deflated = small_image(e32_body::deflate).bytes;
    rom_item item;
    item.guest_path = "\\sys\\bin\\a.txt";
    item.bytes.assign(100, 'a');
    const std::vector<u8> rom = write_rom({item}, rom_options{}).bytes;

    const std::string header_refusal = "E32 header refused with result -20 (wrong signature or UID checksum)";
    auto refused = [](const std::string &kind, const std::string &message) {
        return "{\"kind\": \"" + kind + "\", \"error\": " + json_string(message) + "}\n";
    };
    // The header reader refuses with a result code alone; the inspector
    // names it.
    const std::string noise_e32 = e32_message(noise).empty() ? header_refusal : e32_message(noise);
    struct refusal_case {
        std::string name;
        std::vector<u8> bytes;
        std::string flags;
        int code;
        std::string answer;
        bool reader_speaks; // the reader itself logs why
    };
    const std::vector<u8> cut_plain = cut(plain, 156 + 40);
    const std::vector<u8> cut_deflated = cut(deflated, deflated.size() / 2);
    const std::vector<u8> cut_rom = cut(rom, 300);
    const std::vector<u8> cut_legacy = cut(plain_legacy, 14);
    const std::vector<refusal_case> cases = {
        {"cut_plain.e32", cut_plain, "", 1, refused("e32", e32_message(cut_plain)), true},
        {"cut_deflate.e32", cut_deflated, "", 1, refused("e32", e32_message(cut_deflated)), true},
        {"cut.rom", cut_rom, "", 1, refused("rom", rom_message(cut_rom)), true},
        {"noise.bin", noise, "", 2, "{\"kind\": null, \"error\": \"no kind known for these bytes\"}\n", false},
        {"noise_as.e32", noise, "--kind e32", 1, refused("e32", noise_e32), false},
        {"noise_as.rom", noise, "--kind rom", 1, refused("rom", rom_message(noise)), true},
        {"cut_legacy.rsc", cut_legacy, "", 2, "{\"kind\": null, \"error\": \"no kind known for these bytes\"}\n",
         false},
        {"cut_legacy_as.rsc", cut_legacy, "--kind rsc", 1, refused("rsc", rsc_message(cut_legacy)), true},
        {"noise_as.rsc", noise, "--kind rsc", 1, refused("rsc", rsc_message(noise)), true},
        {"short.rsc", {1, 2, 3}, "--kind rsc", 1, refused("rsc", "RSC implementation has not been created!"), true},
        {"plain_as.mbm", plain, "--kind mbm", 1, refused("mbm", "MBM trailer at 0x434f5045 lies past the end"), true},
    };
    const fs::path in = tmp / "in", work = tmp / "work";
    fs::create_directories(in);
    fs::create_directories(work);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reader_speaks) {
            EXPECT_EQ(c.answer.find("\"error\": \"\""), std::string::npos) << "the reader logged no error";
        }
        write_bytes(in / c.name, c.bytes);
        // Run from an empty folder: nothing may appear there.
        const run_result r = run("cd " + quote(work) + " && " + quote(inspector_exe) + " inspect " +
                                 quote(in / c.name) + " " + c.flags);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.answer);
    }

    const run_result missing = inspect({in / "not_there"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.out, "{\"kind\": null, \"error\": \"cannot read the file\"}\n");
    const run_result folder = inspect({in});
    EXPECT_EQ(folder.code, 2);

    EXPECT_TRUE(fs::is_empty(work));
}

// Application information files: the fixture folder's and one of each form
// the decoder writes, field by field; the 8-bit stores are refused with
// their third UID named.
TEST_F(inspector, application_information_files_match_the_decoder) {
    ASSERT_NO_FATAL_FAILURE(make_files(decoder, tmp, "make-aifs"));
    std::vector<std::string> files = {tmp / "store.aif", tmp / "resource.aif"};
    // Skipped without the fixture folder, but after the decoder's own files.
    const auto fixtures = fixture_files({"aif"});
    if (!fixtures) {
        expect_decoder_agrees(decoder, files);
        return;
    }
    for (const auto &f : *fixtures) {
        std::ifstream in(f, std::ios::binary);
        std::vector<u8> head(12);
        in.read(reinterpret_cast<char *>(head.data()), 12);
        const u32 uid2 = head[4] | head[5] << 8 | head[6] << 16 | static_cast<u32>(head[7]) << 24;
        const u32 uid3 = head[8] | head[9] << 8 | head[10] << 16 | static_cast<u32>(head[11]) << 24;
        if (uid2 != 0x1000006A) {
            files.push_back(f);
            continue;
        }
        SCOPED_TRACE(f);
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", uid3);
        const run_result r = inspect({f});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "{\"kind\": \"aif\", \"error\": \"8-bit stream-store AIF (UID2 0x1000006a, uid3 " +
                             std::string(hex) + ") is not read\"}\n");
    }
    expect_decoder_agrees(decoder, files);
}

} // namespace

namespace {

// The kinds of the usage's --kind choice.
std::set<std::string> kinds_in_usage(const std::string &usage) {
    const std::string mark = "--kind ";
    const std::size_t at = usage.find(mark);
    std::set<std::string> kinds;
    if (at == std::string::npos) {
        return kinds;
    }
    const std::size_t end = usage.find(']', at);
    std::stringstream list(usage.substr(at + mark.size(), end - at - mark.size()));
    for (std::string k; std::getline(list, k, '|');) {
        kinds.insert(k);
    }
    return kinds;
}

} // namespace

TEST_F(inspector, the_usage_names_every_kind_and_each_named_kind_has_a_reader) {
    const run_result help = run(quote(inspector_exe) + " --help");
    ASSERT_EQ(help.code, 0);
    const std::set<std::string> every = {"e32", "rom", "rsc", "aif", "fat", "fpsx", "rofs", "rpkg", "vpl", "cre",
        "cenrep", "mbm", "gdr", "mif", "svgb", "nvg", "wsini", "tzdb", "featreg", "sis", "skn", "ttf", "sf2", "midi",
        "wav", "nokia_tone", "smart_tone"};
    EXPECT_EQ(kinds_in_usage(help.out), every) << help.out;
    // An empty file through each: a reader answers (took it or refused it),
    // never "no reader for kind".
    const fs::path empty = tmp / "empty";
    write_bytes(empty, {});
    for (const std::string &kind : every) {
        const run_result r = run(command(inspector_exe, {"inspect", empty.string(), "--kind", kind}));
        EXPECT_NE(r.code, 2) << kind << ": " << r.out;
        EXPECT_EQ(r.out.find("no reader"), std::string::npos) << kind << ": " << r.out;
    }
}
