// The synthetic devices: what the device list, the ROM loader and the
// languages lookup read, what the shortcut's program needs, and a hostile
// firmware code refused.
#include <guestkit/device.h>
#include <guestkit/output.h>

#include <common/buffer.h>
#include <config/config.h>
#include <loader/e32img.h>
#include <loader/rom.h>
#include <utils/device.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

using namespace tavrin;
using namespace tavrin::guestkit;
namespace fs = std::filesystem;

namespace {

// The path is opened in binary mode so that ROM and program bytes arrive unchanged. A file that
// cannot be opened gives an empty vector, not an exception.
std::vector<u8> read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path &p) {
    const auto b = read_file(p);
    return std::string(b.begin(), b.end());
}

// One row per device already written under TAVRIN_SYNTH_DIR. The languages path is relative to the
// ROM drive's folder, while programs is relative to the device's root.
struct preset_case {
    const char *name;
    const char *code;
    const char *languages; // relative to drives/z/<code>/
    const char *programs;  // on drive C:
    // Picks the older layout: system/ folders in place of resource/ and sys/bin, and a ROM based
    // at 0x50000000 in place of 0x80000000.
    bool first;
};

// The loops below run over this table and read finished device folders, so a new row needs its
// folder under TAVRIN_SYNTH_DIR before the tests run.
const preset_case presets[] = {
    {"epoc94", "syn-94", "resource/bootdata/languages.txt", "drives/c/sys/bin", false},
    {"epoc80", "syn-80", "system/bootdata/languages.txt", "drives/c/system/programs", true},
};

fs::path synth(const preset_case &p) { return fs::path(TAVRIN_SYNTH_DIR) / p.name; }

TEST(synthetic_device, devices_yml_reads_back_in_key_order) {
    // The reader here is a separate YAML library, so the file is not checked only by this
    // project's own code. Where the module cannot be imported the test skips instead of failing.
    if (std::system("/usr/bin/python3 -c 'import yaml' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-yaml missing";
    }
    for (const auto &p : presets) {
        SCOPED_TRACE(p.name);
        const fs::path yml = synth(p) / "devices.yml";
        ASSERT_TRUE(fs::exists(yml));
        // The process id keeps test processes that run at the same time from overwriting each
        // other's output.
        const fs::path out = fs::temp_directory_path() / ("guestkit_yml_" + std::to_string(::getpid()));
        // Python dictionaries keep insertion order, so list(d)[0] is the first device in the file
        // and joining v lists its keys as they were written. The last print puts the four values
        // on one line, separated by spaces.
        const std::string cmd = "/usr/bin/python3 -c \"import yaml,sys; d=yaml.safe_load(open(sys.argv[1])); "
                                "k=list(d)[0]; v=d[k]; print(k); print(','.join(v)); "
                                "print(v['platver'], v['firmcode'], v['machine-uid'], v['isolated-drives'])\" '" +
                                yml.string() + "' > '" + out.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::string text = read_text(out);
        fs::remove(out);
        const device_spec plan = device_preset(p.name);
        // The whole output is compared, so an added, missing or moved key fails. The UID is
        // expected in decimal, and False is how Python prints a YAML false.
        EXPECT_EQ(text, plan.firmware_code + "\nplatver,manufacturer,firmcode,model,machine-uid,isolated-drives\n" +
                            plan.platver + " " + plan.firmware_code + " " + std::to_string(plan.machine_uid) +
                            " False\n");
    }
}

TEST(synthetic_device, rom_languages_and_programs_lie_where_they_are_read) {
    for (const auto &p : presets) {
        SCOPED_TRACE(p.name);
        const auto rom_bytes = read_file(synth(p) / "roms" / p.code / "SYM.ROM");
        common::ro_buf_stream s(rom_bytes.data(), rom_bytes.size());
        const auto rom = loader::load_rom(s);
        ASSERT_TRUE(rom);
        // The address arithmetic further down subtracts this base, so a wrong base would also
        // shift each offset taken from it.
        EXPECT_EQ(rom->header.rom_base, p.first ? 0x50000000u : 0x80000000u);
        const std::string lang_guest =
            std::string("Z:\\") + (p.first ? "system" : "resource") + "\\bootdata\\languages.txt";
        const auto lang_entry = rom->burn_tree_find_entry(guest_path::from_utf8(lang_guest));
        ASSERT_TRUE(lang_entry);

        const fs::path lang = synth(p) / "drives" / "z" / p.code / p.languages;
        ASSERT_TRUE(fs::exists(lang));
        const auto text = read_file(lang);
        EXPECT_EQ(text.size(), lang_entry->size);
        // A linear address minus the ROM base is an offset into the image file: with base
        // 0x80000000, address 0x80001000 is byte 0x1000. The copy on the host drive must match the
        // bytes found there.
        EXPECT_TRUE(
            std::equal(text.begin(), text.end(), rom_bytes.begin() + (lang_entry->address_lin - rom->header.rom_base)));

        // Programs on C: are E32 images of the device's generation.
        const device_spec plan = device_preset(p.name);
        // Each directory entry is parsed and counted, so a stray file in the programs folder fails
        // the test just as a missing program does.
        std::size_t programs = 0;
        for (const auto &e : fs::directory_iterator(synth(p) / p.programs)) {
            const auto bytes = read_file(e.path());
            common::ro_buf_stream es(bytes.data(), bytes.size());
            const auto img = loader::parse_e32img(&es, true);
            ASSERT_TRUE(img) << e.path();
            ++programs;
        }
        EXPECT_EQ(programs, plan.programs.size());
    }
}

// Every shortcut names a program whose imports the device carries: a first
// run starts it. The epoc94 device's OpenGL ES 2.0 program finds its two
// libraries in the ROM, its tone program the audio stream libraries and
// euser.dll, and its window-group screen program imports nothing.
TEST(synthetic_device, each_shortcut_program_finds_every_library_it_imports) {
    for (const auto &p : presets) {
        SCOPED_TRACE(p.name);
        const device_spec plan = device_preset(p.name);
        // The main shortcut takes the firmware code as its file stem. The others append a suffix
        // to it, so they all sit side by side in content/.
        std::vector<std::pair<std::string, std::string>> shortcuts = {{p.code, plan.shortcut_program}};
        for (const auto &[suffix, program] : plan.more_shortcuts) {
            shortcuts.emplace_back(std::string(p.code) + "-" + suffix, program);
        }
        // For epoc94 this is the main shortcut plus three more; epoc80 has the main one alone.
        EXPECT_EQ(shortcuts.size(), std::string(p.name) == "epoc94" ? 4u : 1u);
        for (const auto &shortcut : shortcuts) {
            // Named: clang 14 cannot capture a structured binding.
            const std::string &stem = shortcut.first;
            const std::string &program = shortcut.second;
            SCOPED_TRACE(stem);
            // The expected UID comes from the plan's program entry, so a shortcut naming a program
            // outside the plan stops the test here, before named is dereferenced.
            const auto named = std::find_if(plan.programs.begin(), plan.programs.end(),
                                            [&](const device_program &d) { return d.name == program; });
            ASSERT_NE(named, plan.programs.end()) << program;
            char uid[16];
            // Eight hex digits after 0x make ten characters and a terminator, which fit the
            // 16-byte buffer.
            std::snprintf(uid, sizeof uid, "0x%08X", named->uid3);
            EXPECT_EQ(read_text(synth(p) / "content" / (stem + ".tavrin")), std::string("uid: ") + uid + "\n");

            const auto bytes = read_file(synth(p) / p.programs / named->name);
            common::ro_buf_stream es(bytes.data(), bytes.size());
            const auto img = loader::parse_e32img(&es, true);
            ASSERT_TRUE(img);
            // The same UID has to appear in three places: the plan, the shortcut file and the
            // image header. A change to one alone breaks the link from shortcut to program.
            EXPECT_EQ(img->header.uid3, named->uid3);
            const fs::path rom_bin = synth(p) / "drives" / "z" / p.code / (p.first ? "system/programs" : "sys/bin");
            for (const auto &block : img->import_blocks) {
                // "euser{000a0000}.dll" names euser.dll.
                std::string dll = block.dll_name;
                const auto brace = dll.find('{');
                const auto dot = dll.rfind('.');
                if (brace != std::string::npos && dot != std::string::npos && brace < dot) {
                    // In "euser{000a0000}.dll" the brace is at 5 and the last dot at 15, so ten
                    // characters go and "euser.dll" remains. The brace < dot test keeps the length
                    // from wrapping around.
                    dll.erase(brace, dot - brace);
                }
                // A library may lie beside the programs on C: or in the ROM drive's folder. The
                // lookup uses the host's file system, so where that is case-sensitive the import's
                // spelling must match the file's.
                EXPECT_TRUE(fs::exists(synth(p) / p.programs / dll) || fs::exists(rom_bin / dll))
                    << named->name << " imports " << block.dll_name << ", which the device lacks";
            }
        }
    }
}

// Text scalars are written quoted: codes and names that a YAML reader would
// otherwise take for numbers, booleans or nulls come back as written.
TEST(synthetic_device, devices_yml_text_reads_back_as_text_through_the_device_list) {
    struct yml_case {
        std::string code;
        std::string manufacturer;
        std::string model;
    };
    // Unquoted, 1.0 reads as a number, ~ as null, a leading "- " as a list item, and outer spaces
    // are dropped. The third row also needs its quotes and backslash escaped inside the quoted
    // text.
    const yml_case cases[] = {
        {"1.0", "yes", "1e3"},
        {"yes", "~", "null"},
        {"No", "a: b # not a comment", "say \"hi\" \\ back"},
        {"0x10", "- item", " padded "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        const fs::path out = fs::temp_directory_path() / ("guestkit_quoted_" + std::to_string(::getpid()));
        // Each case uses the same folder, and a failed assertion leaves it behind, so it is
        // cleared before writing as well as after.
        fs::remove_all(out);
        device_spec plan = bare_device_preset("epoc94");
        // The code is changed before writing because it is both the key in devices.yml and a
        // folder name under drives/z.
        plan.firmware_code = c.code;
        plan.manufacturer = c.manufacturer;
        plan.model = c.model;
        write_device(plan, out.string(), TAVRIN_GUEST_DIR);

        config::state conf;
        // The storage path must be set before the device manager is built: no separate load call
        // follows, and the device count is checked straight away.
        conf.data_storage = host_path(out.string());
        device_manager devices(&conf);
        ASSERT_EQ(devices.total(), 1u) << read_text(out / "devices.yml");
        // A bare 0 could also convert to a null pointer, so the cast fixes the argument as an
        // index.
        const device *d = devices.get(u8(0));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->firmware_code, c.code);
        EXPECT_EQ(d->manufacturer, c.manufacturer);
        EXPECT_EQ(d->model, c.model);
        EXPECT_EQ(d->ver, epocver::epoc94);
        EXPECT_EQ(d->machine_uid, plan.machine_uid);
        EXPECT_FALSE(d->isolated_drives);
        // The languages file was found under the code's folder.
        EXPECT_EQ(d->languages, (std::vector<u32>{1, 2, 3}));
        EXPECT_EQ(d->default_language, 2);
        fs::remove_all(out);
    }
}

// The tool runs again as its own process and its result is compared byte for byte with the folder
// made earlier. Anything that varies between runs, such as a time or a temporary path, would fail
// here if it reached one of these files.
TEST(synthetic_device, rerun_gives_identical_files) {
    const fs::path out = fs::temp_directory_path() / ("guestkit_rerun_" + std::to_string(::getpid()));
    const std::string cmd = std::string("'") + TAVRIN_GUESTKIT_EXE + "' device --preset epoc94 --out '" + out.string() +
                            "' --guest-dir '" + TAVRIN_GUEST_DIR + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char *f : {"devices.yml", "roms/syn-94/SYM.ROM", "drives/c/sys/bin/hello.exe"}) {
        EXPECT_EQ(read_file(out / f), read_file(fs::path(TAVRIN_SYNTH_DIR) / "epoc94" / f)) << f;
    }
    fs::remove_all(out);
}

TEST(synthetic_device, hostile_firmware_code_is_refused_before_any_folder) {
    // The refused codes cover the empty string, dot names, both kinds of slash, a line break, a
    // colon and 65 characters. With the 64-character code accepted below, they pin the length
    // limit from both sides.
    for (const std::string code :
         std::vector<std::string>{"", ".", "..", "../escape", "a/b", "a\\b", "x\ny", std::string(65, 'a'), "c:"}) {
        EXPECT_FALSE(is_safe_firmware_code(code)) << code;
    }
    // Hyphen, space, dot and underscore are allowed inside a code; a dot is refused only where it
    // makes up the whole name, as "." or "..".
    for (const std::string code : std::vector<std::string>{"RM-505", "SYN 1.0_x", std::string(64, 'a')}) {
        EXPECT_TRUE(is_safe_firmware_code(code)) << code;
    }

    const fs::path base = fs::temp_directory_path() / ("guestkit_hostile_" + std::to_string(::getpid()));
    // The sentinel is a sibling of the output folder, so "../sentinel" and "x/../../sentinel",
    // taken from out, both lead to it. A stray write there shows up in the checks below.
    const fs::path sentinel = base / "sentinel";
    fs::create_directories(sentinel);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool starts.
    std::ofstream(sentinel / "keep.txt") << "unchanged";
    const fs::path out = base / "out";
    for (const std::string code : {"../sentinel", "..", "x/../../sentinel"}) {
        const std::string cmd = std::string("'") + TAVRIN_GUESTKIT_EXE + "' device --preset epoc80 --out '" +
                                out.string() + "' --guest-dir '" + TAVRIN_GUEST_DIR + "' --firmware '" + code +
                                "' 2>/dev/null";
        EXPECT_NE(std::system(cmd.c_str()), 0) << code;
    }
    // The code has to be checked before the output root is made; creating it first and then
    // refusing would fail here.
    EXPECT_FALSE(fs::exists(out));
    std::size_t entries = 0;
    for (const auto &e : fs::recursive_directory_iterator(sentinel)) {
        (void)e;
        ++entries;
    }
    // The iterator does not count the sentinel folder itself, so one entry means keep.txt alone.
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(read_text(sentinel / "keep.txt"), "unchanged");
    fs::remove_all(base);
}

TEST(synthetic_device, shortcut_names_the_program_asked_for) {
    const fs::path out = fs::temp_directory_path() / ("guestkit_shortcut_" + std::to_string(::getpid()));
    const std::string base = std::string("'") + TAVRIN_GUESTKIT_EXE + "' device --preset epoc94 --out '" +
                             out.string() + "' --guest-dir '" + TAVRIN_GUEST_DIR + "'";
    ASSERT_EQ(std::system((base + " --shortcut screen.exe").c_str()), 0);
    // The option changes which UID is written but not the file's name, which stays the firmware
    // code.
    EXPECT_EQ(read_text(out / "content" / "syn-94.tavrin"), "uid: 0xE000100A\n");
    // The screen program sits on C: with the UID the shortcut names.
    const auto bytes = read_file(out / "drives" / "c" / "sys" / "bin" / "screen.exe");
    common::ro_buf_stream es(bytes.data(), bytes.size());
    const auto img = loader::parse_e32img(&es, true);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->header.uid3, 0xE000100Au);
    // The refusal below reuses this output path and expects it not to exist, so the successful
    // run's folder must go first.
    fs::remove_all(out);

    // A program the device does not carry is refused before anything is written.
    EXPECT_NE(std::system((base + " --shortcut missing.exe 2>/dev/null").c_str()), 0);
    EXPECT_FALSE(fs::exists(out));
}

TEST(synthetic_device, unknown_preset_is_refused) { EXPECT_THROW(device_preset("epoc7"), refusal); }

} // namespace

// The presets table has no row for epoc91, so this test writes the device itself into a temporary
// folder.
TEST(synthetic_device, the_uiq3_preset_carries_its_control_library_in_the_rom) {
    const fs::path out = fs::temp_directory_path() / ("guestkit_uiq3_" + std::to_string(::getpid()));
    write_device(device_preset("epoc91"), out.string(), TAVRIN_GUEST_DIR);
    const auto rom_bytes = read_file(out / "roms" / "syn-91" / "SYM.ROM");
    common::ro_buf_stream s(rom_bytes.data(), rom_bytes.size());
    const auto rom = loader::load_rom(s);
    ASSERT_TRUE(rom);
    const auto entry = rom->burn_tree_find_entry(guest_path::from_utf8("Z:\\sys\\bin\\qikctl.dll"));
    ASSERT_TRUE(entry);
    // Only sizes are compared here: the copy on the host drive must be as long as the ROM's entry
    // for the same library.
    EXPECT_EQ(read_file(out / "drives" / "z" / "syn-91" / "sys" / "bin" / "qikctl.dll").size(), entry->size);
    // The search text includes the quotes, so writing the platform version as a bare word would
    // fail.
    EXPECT_NE(read_text(out / "devices.yml").find("platver: \"epoc91\""), std::string::npos);
    fs::remove_all(out);
}

TEST(synthetic_device, a_rom_file_leaving_its_drive_folder_is_refused_before_any_folder) {
    const fs::path out = fs::temp_directory_path() / ("guestkit_rom_escape_" + std::to_string(::getpid()));
    // The first and third paths climb above the drive root, one with backslashes and one with
    // forward slashes. The second would stay inside, yet its single-dot component is refused too.
    for (const char *path : {"\\..\\..\\escape.txt", "\\sys\\.\\x.dll", "/sys/../../x.dll"}) {
        device_spec plan = device_preset("epoc94");
        // The rest of the plan is an unchanged preset, so the added file is what brings the
        // refusal.
        plan.rom_files.emplace_back(path, std::vector<u8>{1, 2, 3});
        EXPECT_THROW(write_device(plan, out.string(), TAVRIN_GUEST_DIR), refusal) << path;
        EXPECT_FALSE(fs::exists(out)) << path;
    }
}

// The epoc94 ROM carries libegl.dll and libglesv2.dll executing in place,
// each export at its own address (the core writes a jump over each), and
// each library's data in a slot of its own above every process's local data,
// where the kit links a program's data.
TEST(synthetic_device, the_epoc94_rom_libraries_have_own_exports_and_data_slots) {
    const auto rom_bytes = read_file(fs::path(TAVRIN_SYNTH_DIR) / "epoc94" / "roms" / "syn-94" / "SYM.ROM");
    common::ro_buf_stream s(rom_bytes.data(), rom_bytes.size());
    const auto rom = loader::load_rom(s);
    ASSERT_TRUE(rom);
    // Reads four bytes at a ROM address in the host's byte order; the address must lie inside the
    // image. The memcpy avoids a misaligned access: with base 0x80000000, address 0x80000010 reads
    // bytes 16 to 19.
    const auto word = [&](u32 address) {
        u32 v = 0;
        std::memcpy(&v, rom_bytes.data() + (address - rom->header.rom_base), 4);
        return v;
    };
    // The two data addresses are 0x100000 apart, so each library has a megabyte before the next
    // slot begins.
    struct lib_case {
        const char *path;
        u32 exports;
        u32 data_address;
    } libs[] = {{"Z:\\sys\\bin\\libegl.dll", 35, 0x38100000u}, {"Z:\\sys\\bin\\libglesv2.dll", 143, 0x38200000u}};
    for (const auto &lib : libs) {
        SCOPED_TRACE(lib.path);
        const auto entry = rom->burn_tree_find_entry(guest_path::from_utf8(lib.path));
        ASSERT_TRUE(entry);
        const u32 header = entry->address_lin;
        // This stops the test on a mismatch because the loop below trusts the count to stay within
        // the export table.
        ASSERT_EQ(word(header + 60), lib.exports) << "export count";
        const u32 table = word(header + 64);
        std::set<u32> addresses;
        for (u32 n = 1; n <= lib.exports; ++n) {
            // Ordinals start at 1, so ordinal 1 is at the table's start and ordinal 35 is 136
            // bytes in.
            addresses.insert(word(table + 4 * (n - 1)));
        }
        // The set drops repeated addresses, so it reaches the full count only when no two exports
        // share one.
        EXPECT_EQ(addresses.size(), lib.exports);
        EXPECT_EQ(word(header + 84 + 12), lib.data_address);
    }
}

// The first-generation kernel builds each thread's entry routine from three
// exports of the ROM's euser.dll: the epoc80 device carries one that
// executes in place, with the other ordinals doing nothing.
TEST(synthetic_device, the_epoc80_rom_carries_an_execute_in_place_euser) {
    const fs::path out = fs::temp_directory_path() / ("guestkit_euser_" + std::to_string(::getpid()));
    write_device(device_preset("epoc80"), out.string(), TAVRIN_GUEST_DIR);
    const auto rom_bytes = read_file(out / "roms" / "syn-80" / "SYM.ROM");
    common::ro_buf_stream s(rom_bytes.data(), rom_bytes.size());
    const auto rom = loader::load_rom(s);
    ASSERT_TRUE(rom);
    const auto entry = rom->burn_tree_find_entry(guest_path::from_utf8("Z:\\system\\libs\\euser.dll"));
    ASSERT_TRUE(entry);
    const auto word = [&](u32 address) {
        u32 v = 0;
        std::memcpy(&v, rom_bytes.data() + (address - rom->header.rom_base), 4);
        return v;
    };
    const u32 header = entry->address_lin;
    // The count is asserted first because ordinal(1127) reads the last slot, 4504 bytes into the
    // table.
    ASSERT_EQ(word(header + 60), 1127u) << "export count";
    const u32 table = word(header + 64);
    const auto ordinal = [&](u32 n) { return word(table + 4 * (n - 1)); };
    // The first and last ordinals share one do-nothing routine. Ordinals 166 and 397 must differ
    // from it and from each other, which shows that real code stands behind them.
    EXPECT_EQ(ordinal(1), ordinal(1127));
    EXPECT_NE(ordinal(166), ordinal(1));
    EXPECT_NE(ordinal(397), ordinal(1));
    EXPECT_NE(ordinal(166), ordinal(397));
    // The entry point is not the kit's start-up code, which would end the process.
    EXPECT_NE(word(header + 16), word(header + 20));
    // The folder is removed before the refusals because each one checks that the same path does
    // not exist.
    fs::remove_all(out);

    // A library outside its drive folder or without its entry symbol is refused
    // before anything is written.
    const auto refused = [&](const std::string &path, const std::string &symbol) {
        device_spec plan = device_preset("epoc80");
        plan.rom_libraries.front().guest_path = path;
        plan.rom_libraries.front().entry = symbol;
        EXPECT_THROW(write_device(plan, out.string(), TAVRIN_GUEST_DIR), refusal) << path << " " << symbol;
        EXPECT_FALSE(fs::exists(out)) << path;
    };
    // The first call has a path that climbs above the drive root; the second has a proper path and
    // a symbol that is not found. Each reason to refuse is thus tried by itself.
    refused("\\system\\..\\..\\euser.dll", "tk_dll_entry");
    refused("\\system\\libs\\euser.dll", "no_such_symbol");
}

// The window server reads its screens from the ROM: one 240 x 320 mode,
// unless the device brings a file of its own.
TEST(synthetic_device, the_rom_describes_one_240_by_320_screen) {
    // The carriage returns count: the ROM's copy is compared with this text byte by byte, line
    // endings included.
    const std::string kit_file = "[SCREEN0]\r\nNUMSCREENMODES 1\r\nSCR_WIDTH1 240\r\nSCR_HEIGHT1 320\r\n"
                                 "SCR_ROTATION1 0\r\nSCR_WINDOWMODE1 color16ma\r\n";
    for (const auto &p : presets) {
        SCOPED_TRACE(p.name);
        const auto rom_bytes = read_file(synth(p) / "roms" / p.code / "SYM.ROM");
        common::ro_buf_stream s(rom_bytes.data(), rom_bytes.size());
        const auto rom = loader::load_rom(s);
        ASSERT_TRUE(rom);
        const auto entry = rom->burn_tree_find_entry(guest_path::from_utf8("Z:\\system\\data\\wsini.ini"));
        ASSERT_TRUE(entry);
        // The sizes must agree first, since the comparison below covers just the length of the
        // expected text and would miss extra bytes at the end.
        ASSERT_EQ(entry->size, kit_file.size());
        EXPECT_TRUE(std::equal(kit_file.begin(), kit_file.end(),
                               rom_bytes.begin() + (entry->address_lin - rom->header.rom_base)));
        EXPECT_EQ(read_text(synth(p) / "drives" / "z" / p.code / "system" / "data" / "wsini.ini"), kit_file);
    }

    const fs::path out = fs::temp_directory_path() / ("guestkit_own_wsini_" + std::to_string(::getpid()));
    device_spec plan = device_preset("epoc94");
    // The name is given in mixed case but read back in lower case, so the device's own file must
    // replace the kit's whatever the case of its path.
    plan.rom_files.emplace_back("\\System\\Data\\WSINI.INI", std::vector<u8>{'X', '\n'});
    write_device(plan, out.string(), TAVRIN_GUEST_DIR);
    EXPECT_EQ(read_text(out / "drives" / "z" / "syn-94" / "system" / "data" / "wsini.ini"), "X\n");
    fs::remove_all(out);
}
