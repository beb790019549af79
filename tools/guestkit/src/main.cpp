// tavrin_guestkit: writes E32 images, ROMs and synthetic devices for tests,
// and shows what the loader's readers make of a file.
#include <guestkit/device.h>
#include <guestkit/e32.h>
#include <guestkit/inspect.h>
#include <guestkit/output.h>
#include <guestkit/rom.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::guestkit;

namespace {

// The inspector's kinds come from its table, so the text names every one.
std::string usage_text() {
    // Joins the names with a bar before each one but the first, so "skn" and "wav" give "skn|wav".
    std::string kinds;
    for (const std::string &k : inspect_kinds()) {
        kinds += (kinds.empty() ? "" : "|") + k;
    }
    return "usage:\n"
           "  tavrin_guestkit e32 --elf F --out F [--layout first|second] [--format 0|1|2]\n"
           "      [--compression none|deflate|bytepair] [--uid1 N] [--uid2 N] --uid3 N [--dll]\n"
           "      [--exports sym,sym] [--import dll=ord,ord]... [--inferred-relocs] [--caps N]\n"
           "      [--variant cut:N|export-past|import-past|reloc-past|odd-reloc|text-large|import-count]\n"
           "  tavrin_guestkit rom --manifest F --out F [--listing F] [--layout first|second]\n"
           "      [--version N] [--epocver epoc80|epoc94] [--size N] [--roots N] [--parent-loop]\n"
           "      [--paged [--pageable-start N] [--page-forms sb...] [--flat F]]\n"
           "  tavrin_guestkit device --preset epoc94|epoc80 --out DIR [--guest-dir DIR] [--firmware CODE]\n"
           "      [--shortcut PROGRAM]\n"
           "  tavrin_guestkit inspect FILE [--kind " + kinds + "] [--png OUT]\n"
           "      [--device VER[:WxH]] (wsini, text with no magic: --kind only; default epoc94:176x208)\n";
}

// Parsed options by name, without the leading dashes. An option keeps each value it was given, in
// command-line order, so the commands can choose between the last one and the whole list.
struct args {
    std::map<std::string, std::vector<std::string>> values;
    bool has(const std::string &k) const { return values.count(k) != 0; }
    // The last occurrence wins: after "--uid3 1 --uid3 2" this gives "2". Taking back() relies on
    // parse never leaving an empty list under a name.
    std::string get(const std::string &k, const std::string &def = "") const {
        auto it = values.find(k);
        return it == values.end() ? def : it->second.back();
    }
    const std::vector<std::string> &all(const std::string &k) const {
        // The result is a reference, so an absent option needs an empty list that outlives the
        // call.
        static const std::vector<std::string> none;
        auto it = values.find(k);
        return it == values.end() ? none : it->second;
    }
};

// Turns the arguments from index "from" on into an args. Names in "flags" stand alone; any other
// option takes the next argument as its value, so a new switch without a value must be added to
// the caller's list or it swallows what follows it. Positional arguments are refused.
args parse(int argc, char **argv, int from, const std::vector<std::string> &flags) {
    args a;
    for (int i = from; i < argc; ++i) {
        std::string k = argv[i];
        if (k.rfind("--", 0) != 0) {
            throw refusal("unexpected argument '" + k + "'");
        }
        k = k.substr(2);
        if (std::find(flags.begin(), flags.end(), k) != flags.end()) {
            // A placeholder value, so that has() finds the flag and its list is not empty.
            a.values[k].push_back("1");
            continue;
        }
        if (i + 1 >= argc) {
            throw refusal("--" + k + " needs a value");
        }
        a.values[k].push_back(argv[++i]);
    }
    return a;
}

// Cuts at each separator and keeps empty pieces: "a,,b" gives "a", "" and "b", and "a," gives "a"
// and "". An empty string gives no pieces at all, which is how a missing --exports comes to mean
// no exports.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (!s.empty()) {
        const auto at = s.find(sep, pos);
        out.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) {
            break;
        }
        pos = at + 1;
    }
    return out;
}

// Collects the program, its imports and the options, and writes only once everything has been
// accepted. A refusal thrown on the way therefore leaves the output path untouched.
int run_e32(const args &a) {
    if (!a.has("elf") || !a.has("out") || !a.has("uid3")) {
        throw refusal("e32 needs --elf, --out and --uid3");
    }
    const elf_program elf = read_elf(a.get("elf"));
    std::vector<e32_import> imports;
    for (const auto &arg : a.all("import")) {
        imports.push_back(parse_import(arg));
    }
    e32_content c = content_from_elf(elf, split(a.get("exports"), ','), imports, a.has("inferred-relocs"));
    c.uid1 = parse_u32(a.get("uid1", "0x1000007a"));
    c.uid2 = parse_u32(a.get("uid2", "0"));
    c.uid3 = parse_u32(a.get("uid3"));
    e32_options o;
    const std::string layout = a.get("layout", "second");
    if (layout != "first" && layout != "second") {
        throw refusal("--layout is first or second");
    }
    o.layout = layout == "first" ? e32_layout::first : e32_layout::second;
    o.format = parse_u32(a.get("format", "2"));
    const std::string comp = a.get("compression", "none");
    if (comp == "none") {
        o.body = e32_body::plain;
    } else if (comp == "deflate") {
        o.body = e32_body::deflate;
    } else if (comp == "bytepair") {
        o.body = e32_body::bytepair;
    } else {
        throw refusal("--compression is none, deflate or bytepair");
    }
    o.dll = a.has("dll");
    if (a.has("caps")) {
        // Capabilities 0 to 31 as bits; the secure id stays UID3.
        const u32 caps = parse_u32(a.get("caps"));
        o.default_security_info = false;
        // Bytes 4 to 7 are not set below, so the fill is what makes them zero. With UID3
        // 0x10001234 and caps 0x6000, bytes 0 to 3 become 34 12 00 10 and bytes 8 to 11 become 00
        // 60 00 00.
        o.security_info.fill(0);
        for (int i = 0; i < 4; ++i) {
            o.security_info[i] = static_cast<u8>(c.uid3 >> (8 * i));
            o.security_info[8 + i] = static_cast<u8>(caps >> (8 * i));
        }
    }
    const std::string v = a.get("variant", "none");
    // "none" is an entry of its own, so the default passes through the same lookup as a name typed
    // by the user.
    static const std::map<std::string, e32_variant> variants = {{"none", e32_variant::none},
                                                                {"export-past", e32_variant::export_past_image},
                                                                {"import-past", e32_variant::import_past_image},
                                                                {"reloc-past", e32_variant::reloc_past_image},
                                                                {"odd-reloc", e32_variant::odd_reloc_block},
                                                                {"text-large", e32_variant::text_too_large},
                                                                {"import-count", e32_variant::import_count_large}};
    // This form carries a number and so cannot sit in the table: "cut:100" leaves "100" after the
    // four-character prefix, and that is parsed as the place to cut.
    if (v.rfind("cut:", 0) == 0) {
        o.variant = e32_variant::cut;
        o.cut_at = parse_u32(v.substr(4));
    } else if (variants.count(v)) {
        o.variant = variants.at(v);
    } else {
        throw refusal("unknown --variant '" + v + "'");
    }
    const e32_file f = write_e32(c, o);
    write_file_atomic(a.get("out"), f.bytes);
    return 0;
}

// Turns the command line into rom_options and leaves most checks of their combinations to
// write_rom. The layout is read first because the default base address and the default version
// both depend on it.
int run_rom(const args &a) {
    if (!a.has("manifest") || !a.has("out")) {
        throw refusal("rom needs --manifest and --out");
    }
    rom_options o;
    const std::string layout = a.get("layout", "second");
    if (layout != "first" && layout != "second") {
        throw refusal("--layout is first or second");
    }
    o.first_generation = layout == "first";
    if (a.has("base")) {
        o.rom_base = parse_u32(a.get("base"));
    } else {
        o.rom_base = o.first_generation ? 0x50000000u : 0x80000000u;
    }
    o.version = parse_u32(a.get("version", "0"));
    o.epoc81b_or_later = a.get("epocver", o.first_generation ? "epoc80" : "epoc94") != "epoc80";
    // Zero means no declared size: write_rom then makes the image as large as its contents need.
    o.declared_size = parse_u32(a.get("size", "0"));
    o.root_count = parse_u32(a.get("roots", "1"));
    o.parent_loop = a.has("parent-loop");
    o.paged = a.has("paged");
    // Zero lets write_rom choose the first page boundary at or after the end of the directories.
    o.pageable_start = parse_u32(a.get("pageable-start", "0"));
    o.page_forms = a.get("page-forms", "sb");
    const auto manifest = read_manifest(a.get("manifest"));
    const rom_file rom = write_rom(manifest, o);
    if (a.has("listing")) {
        const std::string text = rom_listing(rom);
        write_file_atomic(a.get("listing"), std::vector<u8>(text.begin(), text.end()));
    }
    write_file_atomic(a.get("out"), rom.bytes);
    if (a.has("flat")) {
        if (!o.paged) {
            throw refusal("--flat goes with --paged");
        }
        write_file_atomic(a.get("flat"), rom.flat);
    }
    return 0;
}

// Starts from a named preset and replaces just the fields given on the command line. Without
// --guest-dir the writer receives an empty string.
int run_device(const args &a) {
    if (!a.has("preset") || !a.has("out")) {
        throw refusal("device needs --preset and --out");
    }
    device_spec plan = device_preset(a.get("preset"));
    if (a.has("firmware")) {
        plan.firmware_code = a.get("firmware");
    }
    if (a.has("shortcut")) {
        plan.shortcut_program = a.get("shortcut");
    }
    write_device(plan, a.get("out"), a.get("guest-dir"));
    return 0;
}

// Exit 0 with the reader's record, 1 with its refusal, 2 for no kind known
// or an unreadable file, each as one JSON object; 2 with the usage for a
// wrong command line.
int run_inspect(int argc, char **argv) {
    // Scans the arguments itself because parse refuses positional ones. An option that is last and
    // lacks its value, an unknown option and a second file name all fall through to the usage
    // text.
    std::string path, kind, png, device;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kind" && i + 1 < argc) {
            kind = argv[++i];
        } else if (arg == "--png" && i + 1 < argc) {
            png = argv[++i];
        } else if (arg == "--device" && i + 1 < argc) {
            device = argv[++i];
        } else if (arg.rfind("--", 0) != 0 && path.empty()) {
            path = arg;
        } else {
            std::fprintf(stderr, "%s", usage_text().c_str());
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "%s", usage_text().c_str());
        return 2;
    }
    // Only regular files: a pipe or a device could block the read.
    std::error_code ec;
    std::ifstream in;
    // The error_code form answers false for a missing or unreachable path where the other form
    // would throw. The stream then stays unopened, and the one is_open test below covers that case
    // and a failed open alike.
    if (std::filesystem::is_regular_file(path, ec)) {
        in.open(path, std::ios::binary);
    }
    if (!in.is_open()) {
        std::printf("{\"kind\": null, \"error\": \"cannot read the file\"}\n");
        return 2;
    }
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Made absolute first, since a bare name such as "a.skn" has an empty parent path.
    const std::string folder = std::filesystem::absolute(path, ec).parent_path().string();
    // Only the window server's settings depend on the device.
    const inspection result = kind == "wsini" && !device.empty()
        ? inspect_wsini(bytes, device)
        : inspect_bytes(bytes, kind, folder, std::filesystem::path(path).filename().string());
    // Rendering is tried only after the reader has accepted the file. If it fails, its error
    // object is printed in place of the record, so there is one JSON object on the output either
    // way.
    if (!png.empty() && result.exit_code == 0) {
        const std::string error = render_png(bytes, kind, png);
        if (!error.empty()) {
            // An empty kind means the user gave none, so it is detected again here to name it in
            // the error.
            std::printf("{\"kind\": \"%s\", \"error\": \"%s\"}\n", kind.empty() ? detect_kind(bytes).c_str() : kind.c_str(),
                error.c_str());
            return 1;
        }
    }
    std::printf("%s\n", result.json.c_str());
    return result.exit_code;
}

} // namespace

// Picks the command and turns exceptions into exit codes: 1 for anything thrown, including a bad
// option found by parse, and 2 for no command or an unknown one. Inspect returns codes of its own.
int main(int argc, char **argv) {
    // The count is tested first, so argv[1] is compared only when it exists. Help that was asked
    // for goes to stdout with code 0; the same text for an empty command line goes to stderr with
    // code 2.
    if (argc < 2 || !std::strcmp(argv[1], "--help")) {
        std::fputs(usage_text().c_str(), argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string cmd = argv[1];
    try {
        if (cmd == "e32") {
            return run_e32(parse(argc, argv, 2, {"dll", "inferred-relocs"}));
        }
        if (cmd == "rom") {
            return run_rom(parse(argc, argv, 2, {"parent-loop", "paged"}));
        }
        if (cmd == "device") {
            return run_device(parse(argc, argv, 2, {}));
        }
        if (cmd == "inspect") {
            return run_inspect(argc, argv);
        }
        std::fprintf(stderr, "unknown command '%s'\n%s", cmd.c_str(), usage_text().c_str());
        return 2;
    } catch (const refusal &e) {
        std::fprintf(stderr, "tavrin_guestkit %s: %s\n", cmd.c_str(), e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tavrin_guestkit %s: %s\n", cmd.c_str(), e.what());
        return 1;
    }
}
