#include <guestkit/device.h>
#include <guestkit/output.h>
#include <guestkit/rom.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>

namespace tavrin::guestkit {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::vector<u8> read_host(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        throw refusal("cannot read " + p.string());
    }
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<u8> text_bytes(const std::string &s) { return std::vector<u8>(s.begin(), s.end()); }

// A double-quoted YAML scalar: reads back as this text whatever it holds
// ("1.0", "yes", "~", a colon, leading blanks).
std::string yaml_text(const std::string &s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

struct stand_in {
    const char *guest_path;
    int exports;
    u32 uid3;
};

// ROM libraries from one kit ELF whose exports are <prefix>1, <prefix>2, ...
void add_stand_ins(device_spec &d, const char *elf, const char *entry, const std::string &prefix,
    std::initializer_list<stand_in> libraries) {
    for (const stand_in &s : libraries) {
        device_library lib;
        lib.guest_path = s.guest_path;
        lib.elf_file = elf;
        lib.entry = entry;
        for (int ordinal = 1; ordinal <= s.exports; ++ordinal) {
            lib.exports.push_back(prefix + std::to_string(ordinal));
        }
        lib.uid3 = s.uid3;
        d.rom_libraries.push_back(std::move(lib));
    }
}

} // namespace

device_spec device_preset(const std::string &name) {
    device_spec d;
    if (name == "epoc94" || name == "epoc91") {
        d.platver = "epoc94";
        d.firmware_code = "SYN-94";
        d.manufacturer = "Tavrin";
        d.model = "Synthetic 9.4";
        d.machine_uid = 0x2000F001;
        if (name == "epoc91") {
            d.platver = "epoc91";
            d.firmware_code = "SYN-91";
            d.model = "Synthetic 9.1 UIQ 3";
            d.machine_uid = 0x2000F003;
            // Its presence is what marks a UIQ 3 phone; the content is never run.
            d.rom_files.emplace_back("\\sys\\bin\\qikctl.dll", text_bytes("UIQ 3 control library"));
        }
        d.languages = {"01", "02,d", "03"};
        d.programs = {{"hello_v94.e32", "hello_v94.elf", "hello.exe", 0xE0001001},
                      {"ticks_v10.e32", "", "ticks.exe", 0xE0001003},
                      {"screen_v94.e32", "", "screen.exe", 0xE000100A},
                      {"gl_triangle_v94.e32", "", "gl_triangle.exe", 0xE0001092},
                      {"screen_group_v94.e32", "", "screen_group.exe", 0xE00010A8},
                      {"stream_calls_v94.e32", "", "stream_calls.exe", 0xE00010A2},
                      {"stream_tone_v94.e32", "", "stream_tone.exe", 0xE00010A3},
                      {"leave_calls_v94.e32", "", "leave_calls.exe", 0xE00010A6},
                      {"leave_unhandled_v94.e32", "", "leave_unhandled.exe", 0xE00010A7},
                      {"screen_direct_v94.e32", "", "screen_direct.exe", 0xE00010D1},
                      {"goom_client_v94.e32", "", "goom_client.exe", 0xE00010D4},
                      {"clip_play_v94.e32", "", "clip_play.exe", 0xE00010B2},
                      {"tone_dtmf_v94.e32", "", "tone_dtmf.exe", 0xE00010B3},
                      {"clip_record_v94.e32", "", "clip_record.exe", 0xE00010B4}};
        // hello.exe needs user libraries the device does not have; the
        // screen program needs none and shows a picture.
        d.shortcut_program = "screen.exe";
        // The OpenGL ES 2.0 triangle draws through the two libraries below,
        // the green screen with a window group takes its application's
        // settings, the tone plays through the core's patch of the audio
        // stream library.
        d.more_shortcuts = {{"gl", "gl_triangle.exe"}, {"group", "screen_group.exe"}, {"tone", "stream_tone.exe"}};
        // Stand-ins the core patches, each export at an address of its own
        // (the patch jumps are written over them in place): the graphics
        // libraries' exports jump to dispatch trampolines once the ROM is
        // mapped, the audio stream libraries' to the core's built-in patch
        // library (an export that still runs ends the process).
        add_stand_ins(d, "gl_stub_v94.elf", "kit_gl_entry", "kit_gl_export_",
                      {{"\\sys\\bin\\libegl.dll", 35, 0xE0001093u}, {"\\sys\\bin\\libglesv2.dll", 143, 0xE0001094u}});
        add_stand_ins(d, "media_stand_in_v94.elf", "kit_media_entry", "kit_media_export_",
                      {{"\\sys\\bin\\mediaclientaudiostream.dll", 21, 0xE00010A4u},
                       {"\\sys\\bin\\mediaclientaudioinputstream.dll", 28, 0xE00010A5u},
                       {"\\sys\\bin\\mediaclientaudio.dll", 165, 0xE00010B0u},
                       {"\\sys\\bin\\audiooutputrouting.dll", 10, 0xE00010B1u}});
        // The video player and camera libraries, patched to the core's
        // built-in libraries, and the programs that call them.
        add_stand_ins(d, "media_stand_in_v94.elf", "kit_media_entry", "kit_media_export_",
                      {{"\\sys\\bin\\mediaclientvideo.dll", 165, 0xE00010C0u},
                       {"\\sys\\bin\\ecam.dll", 25, 0xE00010C1u}});
        d.programs.push_back({"video_play_v94.e32", "", "video_play.exe", 0xE00010C2});
        d.programs.push_back({"camera_calls_v94.e32", "", "camera_calls.exe", 0xE00010C3});
        // The screen driver, patched to the core's built-in library.
        add_stand_ins(d, "media_stand_in_v94.elf", "kit_media_entry", "kit_media_export_",
                      {{"\\sys\\bin\\scdv.dll", 45, 0xE00010D0u}});
        // What the patch library and the stream programs call of the user
        // library, at the phone's ordinals: in place, as the phone's is, so
        // that the patch library's imports resolve for every process.
        device_library euser;
        euser.guest_path = "\\sys\\bin\\euser.dll";
        euser.e32_file = "euser_kit_v94.e32";
        d.rom_libraries.push_back(std::move(euser));
    } else if (name == "epoc80") {
        d.platver = "epoc80";
        d.first_generation = true;
        d.firmware_code = "SYN-80";
        d.manufacturer = "Tavrin";
        d.model = "Synthetic 8.0";
        d.machine_uid = 0x1000F002;
        d.languages = {"01,d", "02"};
        d.programs = {{"hello_v80.e32", "hello_v80.elf", "hello.exe", 0x10001004},
                      {"ticks_v81a.e32", "", "ticks.exe", 0x10001006},
                      {"vibra_v80.e32", "", "vibra.exe", 0xE00010D2}};
        // The one program here that imports nothing.
        d.shortcut_program = "ticks.exe";
        // The user library's exports that the kernel's thread entry routine
        // calls: 166 makes a heap, 1127 switches to it, 397 ends the thread.
        device_library euser;
        euser.guest_path = "\\system\\libs\\euser.dll";
        euser.elf_file = "euser_boot_v80.elf";
        euser.entry = "tk_dll_entry";
        euser.exports.assign(1127, "tk_nothing");
        euser.exports[166 - 1] = "tk_no_heap";
        euser.exports[397 - 1] = "tk_thread_done";
        // What the core's first-generation patch libraries import.
        euser.exports[45 - 1] = "tk_alloc";
        euser.exports[172 - 1] = "tk_handle_close";
        euser.exports[285 - 1] = "tk_session_create";
        euser.exports[476 - 1] = "tk_free";
        euser.exports[630 - 1] = "tk_leave";
        euser.exports[858 - 1] = "tk_cleanup_push";
        euser.exports[972 - 1] = "tk_send_receive";
        euser.uid3 = 0x10001044;
        d.rom_libraries.push_back(std::move(euser));
        // The phone's vibration control, which the core patches (its UIDs
        // are the ones the map asks for).
        add_stand_ins(d, "media_stand_in_v80.elf", "kit_media_entry", "kit_media_export_",
                      {{"\\system\\libs\\vibractrl.dll", 7, 0x101FB429u}});
    } else {
        throw refusal("unknown device preset '" + name + "' (epoc94, epoc80 or epoc91)");
    }
    return d;
}

device_spec bare_device_preset(const std::string &name) {
    device_spec d = device_preset(name);
    d.programs.clear();
    d.shortcut_program.clear();
    d.more_shortcuts.clear();
    d.rom_libraries.clear();
    return d;
}

device_spec device_variant(const std::string &preset, const std::string &platver, const std::string &code,
    const std::string &model) {
    device_spec d = device_preset(preset);
    d.platver = platver;
    d.firmware_code = code;
    d.model = model;
    return d;
}

bool is_safe_firmware_code(const std::string &code) {
    if (code.empty() || code.size() > 64 || code == "." || code == "..") {
        return false;
    }
    return std::all_of(code.begin(), code.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == ' '; });
}

void write_device(const device_spec &plan, const std::string &out, const std::string &guest_dir) {
    if (!is_safe_firmware_code(plan.firmware_code)) {
        throw refusal("firmware code '" + plan.firmware_code + "' is not a plain folder name");
    }
    for (const auto &p : plan.programs) {
        for (const std::string &n : {p.name, p.e32_file, p.elf_file}) {
            if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos || n == "." || n == "..") {
                throw refusal("program file name '" + n + "' is not a plain file name");
            }
        }
    }
    std::vector<std::string> rom_paths;
    for (const auto &file : plan.rom_files) {
        rom_paths.push_back(file.first);
    }
    for (const auto &lib : plan.rom_libraries) {
        rom_paths.push_back(lib.guest_path);
        const std::string &n = lib.e32_file.empty() ? lib.elf_file : lib.e32_file;
        if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos || n == "." || n == "..") {
            throw refusal("library file name '" + n + "' is not a plain file name");
        }
    }
    for (const auto &path : rom_paths) {
        // Each part becomes a folder below the drive's host folder.
        std::string part;
        for (const char ch : path + "\\") {
            if (ch == '\\' || ch == '/') {
                if (part == "." || part == "..") {
                    throw refusal("ROM file path '" + path + "' leaves its drive folder");
                }
                part.clear();
            } else {
                part += ch;
            }
        }
    }
    const auto carried = [&](const std::string &name) {
        const auto named = std::find_if(plan.programs.begin(), plan.programs.end(),
                                        [&](const device_program &p) { return p.name == name; });
        if (named == plan.programs.end()) {
            throw refusal("the shortcut names '" + name + "', which the device does not carry");
        }
        return &*named;
    };
    const device_program *shortcut = plan.programs.empty() ? nullptr : &plan.programs.front();
    if (!plan.shortcut_program.empty()) {
        shortcut = carried(plan.shortcut_program);
    }
    // A plan that drops a program drops its further shortcut with it.
    std::vector<std::pair<std::string, const device_program *>> more;
    for (const auto &entry : plan.more_shortcuts) {
        // Named: clang 14 cannot capture a structured binding.
        const std::string &suffix = entry.first;
        const std::string &program = entry.second;
        if (suffix.empty() || !is_safe_firmware_code(suffix)) {
            throw refusal("shortcut suffix '" + suffix + "' is not a plain name");
        }
        const auto named = std::find_if(plan.programs.begin(), plan.programs.end(),
                                        [&](const device_program &p) { return p.name == program; });
        if (named != plan.programs.end()) {
            more.emplace_back(suffix, &*named);
        }
    }
    const std::string fw = lower(plan.firmware_code);
    const fs::path root(out);
    const fs::path guests(guest_dir.empty() ? "." : guest_dir);

    // Everything is read and built before the first folder is made.
    const std::string boot =
        plan.first_generation ? "system\\bootdata\\languages.txt" : "resource\\bootdata\\languages.txt";
    std::string languages;
    for (const auto &l : plan.languages) {
        languages += l + "\r\n";
    }
    std::vector<rom_item> items;
    {
        rom_item lang;
        lang.guest_path = "\\" + boot;
        lang.bytes = text_bytes(languages);
        items.push_back(std::move(lang));
    }
    // The window server reads its screens from here; a device that brings
    // its own file keeps it.
    const std::string wsini = "\\system\\data\\wsini.ini";
    const bool own_wsini = std::any_of(plan.rom_files.begin(), plan.rom_files.end(), [&](const auto &f) {
        return lower(f.first) == wsini;
    });
    if (!own_wsini) {
        rom_item ws;
        ws.guest_path = wsini;
        ws.bytes = text_bytes("[SCREEN0]\r\nNUMSCREENMODES 1\r\nSCR_WIDTH1 240\r\nSCR_HEIGHT1 320\r\n"
                              "SCR_ROTATION1 0\r\nSCR_WINDOWMODE1 color16ma\r\n");
        items.push_back(std::move(ws));
    }
    for (const auto &[path, bytes] : plan.rom_files) {
        rom_item file;
        file.guest_path = path;
        file.bytes = bytes;
        items.push_back(std::move(file));
    }
    const std::string bin = plan.first_generation ? "\\system\\programs\\" : "\\sys\\bin\\";
    std::vector<std::pair<std::string, std::vector<u8>>> c_files;
    for (const auto &p : plan.programs) {
        if (!p.elf_file.empty()) {
            rom_item xip;
            xip.what = rom_item::kind::xip;
            xip.guest_path = bin + "rom_" + p.name; // beside, not behind, the C: copy
            xip.program = read_elf((guests / p.elf_file).string());
            xip.uid3 = p.uid3;
            items.push_back(std::move(xip));
        }
        c_files.emplace_back(p.name, read_host(guests / p.e32_file));
    }
    for (const auto &lib : plan.rom_libraries) {
        rom_item xip;
        xip.what = rom_item::kind::xip;
        if (!lib.e32_file.empty()) {
            xip.guest_path = lib.guest_path;
            program_from_e32(read_host(guests / lib.e32_file), xip);
            items.push_back(std::move(xip));
            continue;
        }
        xip.guest_path = lib.guest_path;
        xip.program = read_elf((guests / lib.elf_file).string());
        const auto entry = xip.program.symbols.find(lib.entry);
        if (entry == xip.program.symbols.end()) {
            throw refusal(lib.elf_file + " has no entry symbol '" + lib.entry + "'");
        }
        xip.program.entry = entry->second;
        xip.exports = lib.exports;
        xip.uid1 = 0x10000079;
        xip.uid2 = 0x1000008D;
        xip.uid3 = lib.uid3;
        items.push_back(std::move(xip));
    }
    rom_options ro;
    ro.first_generation = plan.first_generation;
    ro.rom_base = plan.first_generation ? 0x50000000u : 0x80000000u;
    ro.epoc81b_or_later = !plan.first_generation;
    ro.version = plan.first_generation ? 0 : 0x00010009u; // major 9, minor 0, build 1
    const rom_file rom = write_rom(items, ro);

    std::string yml = yaml_text(plan.firmware_code) + ":\n";
    yml += "  platver: " + yaml_text(plan.platver) + "\n";
    yml += "  manufacturer: " + yaml_text(plan.manufacturer) + "\n";
    yml += "  firmcode: " + yaml_text(plan.firmware_code) + "\n";
    yml += "  model: " + yaml_text(plan.model) + "\n";
    yml += "  machine-uid: " + std::to_string(plan.machine_uid) + "\n";
    yml += "  isolated-drives: false\n";

    fs::create_directories(root / "roms" / fw);
    write_file_atomic(root / "roms" / fw / "SYM.ROM", rom.bytes);
    // The ROM drive folder mirrors the ROM's files: the drive lists and
    // finds them there and reads their bytes from the mapped ROM.
    const fs::path z = root / "drives" / "z" / fw;
    for (const auto &placed : rom.files) {
        fs::path host = z;
        std::string part;
        for (char ch : placed.guest_path + "\\") {
            if (ch == '\\' || ch == '/') {
                if (!part.empty()) {
                    host /= lower(part);
                }
                part.clear();
            } else {
                part += ch;
            }
        }
        fs::create_directories(host.parent_path());
        const auto first_byte = rom.bytes.begin() + (placed.address - rom.rom_base);
        write_file_atomic(host, std::vector<u8>(first_byte, first_byte + placed.size));
    }
    const fs::path c_bin =
        plan.first_generation ? root / "drives" / "c" / "system" / "programs" : root / "drives" / "c" / "sys" / "bin";
    fs::create_directories(c_bin);
    for (const auto &[name, bytes] : c_files) {
        write_file_atomic(c_bin / name, bytes);
    }
    const auto write_shortcut = [&](const std::string &stem, const device_program &program) {
        fs::create_directories(root / "content");
        char uid[16];
        std::snprintf(uid, sizeof uid, "0x%08X", program.uid3);
        write_file_atomic(root / "content" / (stem + ".tavrin"), text_bytes(std::string("uid: ") + uid + "\n"));
    };
    if (shortcut) {
        write_shortcut(fw, *shortcut);
    }
    for (const auto &[suffix, program] : more) {
        write_shortcut(fw + "-" + lower(suffix), *program);
    }
    write_file_atomic(root / "devices.yml", text_bytes(yml));
}

} // namespace tavrin::guestkit
