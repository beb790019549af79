// The loader: names, search, E32 and ROM import, hostile images.
#include "libmanager_world.h"

#include <common/buffer.h>
#include <loader/e32img.h>

using namespace tavrin;
using namespace tavrin::kernel;
using namespace tavrin::kernel::test;

namespace {

guest_path gp(const std::string &s) { return guest_path::from_utf8(s); }

// engine.dll: export 1 adds R0 and R1, export 2 returns the address of its
// data word (a data relocation); 4 bytes of data, 8 of BSS.
guestkit::e32_content engine_content(const std::string &extra_import = "") {
    guestkit::e32_content c;
    c.uid1 = 0x10000079;
    c.uid2 = 0x1000008d;
    c.uid3 = 0xE0000010;
    // The load at offset 8 is relative to the program counter, which on ARM reads as 8 bytes
    // ahead, so it takes the word at offset 16. That last word holds the link address of the data,
    // and the data relocation below covers it. Moving or adding an instruction means changing the
    // relocation offset and the export offsets too.
    c.code = words_to_bytes({0xE0800001, 0xE12FFF1E, 0xE59F0000, 0xE12FFF1E, c.data_base});
    c.exports = {c.code_base, c.code_base + 8};
    c.entry = c.code_base;
    // Read as a little-endian word this is 0x11223344, the value expect_linked looks for.
    c.data = {0x44, 0x33, 0x22, 0x11};
    c.bss_size = 8;
    c.code_relocs = {{16, guestkit::reloc_kind::data}};
    if (!extra_import.empty()) {
        // The extra DLL is imported by ordinal 1 alone, which is enough to make this image depend
        // on it.
        c.imports.push_back({extra_import, {1}});
    }
    return c;
}

// app.exe: a code-relative word at offset 4 and imports of the given DLLs.
guestkit::e32_content app_content(std::vector<guestkit::e32_import> imports) {
    guestkit::e32_content c;
    c.uid3 = 0xE0000011;
    // The word at offset 4 holds the link address of the code itself, so once relocated it must
    // equal the address the code runs at.
    c.code = words_to_bytes({0xE12FFF1E, c.code_base});
    c.entry = c.code_base;
    c.code_relocs = {{4, guestkit::reloc_kind::code}};
    c.imports = std::move(imports);
    return c;
}

guestkit::e32_file write(const guestkit::e32_content &c, bool dll) {
    guestkit::e32_options o;
    o.dll = dll;
    return guestkit::write_e32(c, o);
}

std::vector<u8> engine_file() { return write(engine_content(), true).bytes; }

loader::e32img parse(const std::vector<u8> &bytes) {
    common::ro_buf_stream s(bytes.data(), bytes.size());
    // A failed parse is recorded without stopping the test, since a fatal assertion can't be used
    // in a function that returns a value. The caller then gets an empty image.
    auto img = loader::parse_e32img(&s, true);
    EXPECT_TRUE(img);
    return img ? *img : loader::e32img{};
}

// What a process sees of a loaded app.exe importing engine.dll.
void expect_linked(lm_world &w, codeseg *app, codeseg *engine, const guestkit::e32_file &app_file) {
    process *pr = w.make_process("p");
    // The segment is attached before anything is looked up, because the addresses and host
    // pointers below are those this process sees.
    ASSERT_TRUE(app->attach(pr, false));
    u8 *code = nullptr;
    const u32 code_run = app->get_code_run_addr(pr, &code);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(word_at(code + 4), code_run) << "code relocation";
    // The import words follow the text, one per ordinal in the order app_content's caller listed
    // them: ordinal 1 at text_size and ordinal 2 four bytes later.
    EXPECT_EQ(word_at(code + app_file.text_size), engine->lookup(pr, 1));
    EXPECT_EQ(word_at(code + app_file.text_size + 4), engine->lookup(pr, 2));
    // Without this, the comparisons above would also pass if lookups failed and the import words
    // were left at zero.
    EXPECT_NE(engine->lookup(pr, 1), 0u);

    u8 *data = nullptr;
    const u32 data_run = engine->get_data_run_addr(pr, &data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(word_at(data), 0x11223344u);
    // The two words after the four data bytes are the 8 bytes of BSS, which must start as zero.
    EXPECT_EQ(word_at(data + 4), 0u);
    EXPECT_EQ(word_at(data + 8), 0u);
    u8 *engine_code = nullptr;
    engine->get_code_run_addr(pr, &engine_code);
    ASSERT_NE(engine_code, nullptr);
    // The literal at offset 16 was linked to the data base with nothing added, so it must now hold
    // exactly the address of the data in this process.
    EXPECT_EQ(word_at(engine_code + 16), data_run) << "data relocation";
}

TEST(libmanager_names, dll_names_codeseg_names_and_bare_names) {
    const std::vector<std::pair<std::string, std::string>> real = {
        {"euser{000a0000}.dll", "euser.dll"}, {"euser[100039e5].dll", "euser.dll"},
        {"plain.dll", "plain.dll"},          {"noext{00010000}", "noext.dll"},
        {"a[1]b[2].dll", "a[1]b.dll"},       {"avkon{000a0000}[101f876e].dll", "avkon.dll"},
    };
    // A braced part and the last bracketed part are cut out, and .dll is added where there is no
    // extension. An earlier bracket belongs to the name: "a[1]b[2].dll" becomes "a[1]b.dll".
    for (const auto &[in, out] : real) {
        EXPECT_EQ(hle::get_real_dll_name(in), out) << in;
    }
    // The folder and drive are dropped and the rest is put in lower case, so segment names compare
    // equal however the path was written.
    EXPECT_EQ(hle::get_e32_codeseg_name_from_path(gp("Z:\\Sys\\Bin\\EUser.DLL")), "euser.dll");
    EXPECT_EQ(hle::get_e32_codeseg_name_from_path(gp("app.exe")), "app.exe");

    for (const char *bad : {"..\\evil.dll", "c:evil.dll", "sub/evil.dll", "a..dll", ""}) {
        EXPECT_FALSE(hle::is_bare_file_name(bad)) << bad;
    }
    // A single dot inside the name is allowed; the refused names have a drive, a folder separator,
    // two dots in a row, or nothing at all.
    EXPECT_TRUE(hle::is_bare_file_name("e.user.dll"));
}

TEST(libmanager_names, relocation_list_from_blocks) {
    std::vector<loader::e32_reloc_entry> blocks(2);
    blocks[0].base = 0;
    // Each entry has its type in the top four bits and an offset from the block's base in the low
    // twelve. 0x3004 is type 3 at 0x004, and 0x2010 in the block at 0x1000 is type 2 at 0x1010.
    blocks[0].rels_info = {0x3004, 0x1FFC};
    blocks[1].base = 0x1000;
    blocks[1].rels_info = {0x2010, 0x0000};
    // The list starts with an element of its own to show that entries are appended and earlier
    // ones are kept.
    std::vector<u64> out{42};
    hle::build_relocation_list(blocks, out, loader::relocate_section::data);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], 42u);
    EXPECT_EQ(out[1], make_relocation_entry(0x004, 3, loader::relocate_section::data));
    EXPECT_EQ(out[2], make_relocation_entry(0xFFC, 1, loader::relocate_section::data));
    EXPECT_EQ(out[3], make_relocation_entry(0x1010, 2, loader::relocate_section::data));
    // An entry of 0x0000 is not dropped as padding: it gives a type 0 relocation at the block's
    // base.
    EXPECT_EQ(out[4], make_relocation_entry(0x1000, 0, loader::relocate_section::data));
}

std::string qt_blob(const std::string &body) {
    // The bytes in front make the search find the marker inside the data, not just at its start.
    // The length of 6 is two control bytes and the four letters.
    std::string s("\x01\x02junk", 6);
    s += "pattern=QT_PLUGIN_VERIFICATION_DATA\n" + body;
    s.push_back('\0');
    // A second version after the terminator, so a parser that ran past it would report 9.9.9.
    s += "version=9.9.9\n";
    return s;
}

TEST(libmanager_names, qt_plugin_verification) {
    const std::string host = qt_blob("version=4.7.3\ndebug=false\nbuildkey=arm symbian full-config\n");
    const std::string old = qt_blob("version=4.6.2\ndebug=false\nbuildkey=arm symbian full-config\n");
    auto h = hle::find_qt_plugin_verification(host.data(), host.size());
    auto o = hle::find_qt_plugin_verification(old.data(), old.size());
    ASSERT_TRUE(h && o);
    // 4.7.3 is packed with one byte per part, which gives 0x040703.
    EXPECT_EQ(h->version, (4u << 16) | (7u << 8) | 3u) << "text after the NUL is not read";
    EXPECT_FALSE(h->debug);
    EXPECT_EQ(h->build_key, "arm symbian full-config");
    EXPECT_FALSE(hle::qt_accepts_plugin(*o, *h)) << "a 4.7 plugin on a 4.6 Qt";
    // The first argument is the running Qt and the second the plugin: an older minor version is
    // accepted, a newer one is not.
    EXPECT_TRUE(hle::qt_accepts_plugin(*h, *o));

    // Each copy starts from the plugin that was just accepted and changes one field, so the
    // refusal can only come from that field.
    auto d = *o;
    d.debug = true;
    EXPECT_FALSE(hle::qt_accepts_plugin(*h, d));
    d = *o;
    d.build_key = "other";
    EXPECT_FALSE(hle::qt_accepts_plugin(*h, d));

    const std::string none = "pattern=QT_PLUGIN_VERIFICATION_DAT";
    // The marker is cut short by its final letter and the newline, so a search that compared past
    // the given size could match by mistake.
    EXPECT_FALSE(hle::find_qt_plugin_verification(none.data(), none.size()));
    // The marker alone, at the very end, gives defaults.
    const std::string bare = "pattern=QT_PLUGIN_VERIFICATION_DATA\n";
    auto b = hle::find_qt_plugin_verification(bare.data(), bare.size());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->version, 0u);
    EXPECT_TRUE(b->build_key.empty());
}

class libmanager_drive_test : public ::testing::TestWithParam<bool> {};

// EXE and DLL as E32 files on C:, or as plain files inside the ROM on Z:.
TEST_P(libmanager_drive_test, exe_and_dll_load_and_link) {
    const bool on_rom = GetParam();
    lm_world w(12);
    // The import names the DLL with a version in braces while the file is plain engine.dll, so
    // linking works only if the loader reduces the name first.
    const auto app = write(app_content({{"engine{000a0000}.dll", {1, 2}}}), false);
    if (on_rom) {
        w.mount_rom({file_item("\\sys\\bin\\app.exe", app.bytes), file_item("\\sys\\bin\\engine.dll", engine_file())});
    } else {
        w.put_c("sys/bin/app.exe", app.bytes);
        w.put_c("sys/bin/engine.dll", engine_file());
    }
    const std::string drive = on_rom ? "Z:" : "C:";
    codeseg *cs = w.lm()->load(gp(drive + "\\sys\\bin\\app.exe"));
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->name(), "app.exe");
    codeseg *engine = w.find_codeseg("engine.dll");
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(cs->get_dependencies().size(), 1u);
    EXPECT_EQ(cs->get_dependencies()[0].dep, engine);
    EXPECT_EQ(engine->get_full_path(), gp(drive + "\\sys\\bin\\engine.dll"));
    // Both segments must have left the loading state by the time load returns, the dependency as
    // well as the one asked for.
    EXPECT_FALSE(cs->is_loading());
    EXPECT_FALSE(engine->is_loading());
    expect_linked(w, cs, engine, app);

    // Loading again by name or by path gives the same segment.
    EXPECT_EQ(w.lm()->load(gp("engine.dll")), engine);
    EXPECT_EQ(w.lm()->load(gp(drive + "\\sys\\bin\\app.exe")), cs);
    // The repeated loads by bare name and by full path must not have added a segment.
    EXPECT_EQ(w.codeseg_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(drives, libmanager_drive_test, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "rom_drive" : "c_drive"; });

// The DLL runs in place in the ROM; the EXE on C: imports it by its bare name.
TEST(libmanager_load, exe_imports_xip_dll_from_rom) {
    lm_world w(12);
    // The code is the same as in engine_content, except that its last word already holds the data
    // address 0x400000. The exports are given as offsets into the code, 0 and 8.
    auto item = xip_item("\\sys\\bin\\engine.dll",
                         words_to_bytes({0xE0800001, 0xE12FFF1E, 0xE59F0000, 0xE12FFF1E, 0x400000}), {0, 8});
    item.program.data = {0x44, 0x33, 0x22, 0x11};
    item.program.bss_size = 8;
    item.program.code_relocs = {{16, 0x400000}};
    w.mount_rom({item});
    const auto app = write(app_content({{"engine.dll", {1, 2}}}), false);
    w.put_c("sys/bin/app.exe", app.bytes);

    codeseg *cs = w.lm()->load(gp("app.exe"));
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->get_full_path(), gp("C:\\sys\\bin\\app.exe"));
    codeseg *engine = w.find_codeseg("engine.dll");
    ASSERT_NE(engine, nullptr);
    const auto *placed = w.placed("\\sys\\bin\\engine.dll");
    ASSERT_NE(placed, nullptr);
    EXPECT_TRUE(engine->is_code_fixed());
    // The segment must use the code where the ROM holds it instead of a copy, so its load address
    // is the one the ROM builder chose.
    EXPECT_EQ(engine->get_code_load_addr(), placed->code_address);
    // The code is fixed, so an export has the same address in every process and can be looked up
    // without one.
    EXPECT_EQ(engine->lookup(nullptr, 2), placed->code_address + 8);
    expect_linked(w, cs, engine, app);

    // A second image naming the same ROM DLL by another path shares it (by
    // entry point).
    auto again = w.lm()->try_search_and_parse(gp("Z:\\sys\\bin\\engine.dll"));
    ASSERT_TRUE(again.second);
    // The path given here is made up and names no file. The existing segment is returned all the
    // same, because the match is on the entry point and not on the name.
    EXPECT_EQ(w.lm()->load_as_romimg(*again.second, gp("Z:\\other\\name.dll")), engine);
}

// A ROM DLL whose reference table names another ROM DLL: by its header's
// address on the second generation, by its entry point on the first.
class libmanager_rom_reference_test : public ::testing::TestWithParam<int> {};

TEST_P(libmanager_rom_reference_test, rom_dll_dependencies_come_from_the_reference_table) {
    lm_world w(GetParam());
    const bool first_gen = GetParam() <= 6;
    const std::string folder = first_gen ? "\\System\\Libs\\" : "\\sys\\bin\\";
    const auto code = words_to_bytes({0xE12FFF1E, 0xE12FFF1E});
    // The 8 zero bytes of table.bin reserve room for a reference table of one head word and one
    // entry. They are filled in by the callback, since the entry depends on where b.dll was
    // placed.
    w.mount_rom({xip_item(folder + "a.dll", code, {0}, 0x10000A), xip_item(folder + "b.dll", code, {0}, 0x10000B),
                 file_item(folder + "table.bin", std::vector<u8>(8, 0))},
                {}, [&](guestkit::rom_file &rom) {
                    const auto &a = rom.files[0];
                    const auto &b = rom.files[1];
                    const auto &table = rom.files[2];
                    // The pointer is shifted back by the ROM base so that guest addresses can be
                    // added to it directly.
                    u8 *bytes = rom.bytes.data() - rom.rom_base;
                    // The entry point is the word at offset 16 of the ROM image header.
                    const u32 b_entry = word_at(bytes + b.address + 16);
                    // The upper half of the head word is the number of entries and the lower half
                    // the flags.
                    const u32 head = 1u << 16; // no flags, one entry
                    const u32 entry = first_gen ? b_entry : b.address;
                    std::memcpy(bytes + table.address, &head, 4);
                    std::memcpy(bytes + table.address + 4, &entry, 4);
                    // Offset 56 of a.dll's header holds the address of its reference table; this
                    // is what ties the table to a.dll.
                    std::memcpy(bytes + a.address + 56, &table.address, 4);
                });
    codeseg *a = w.lm()->load(gp("a.dll"));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->get_dependencies().size(), 1u);
    codeseg *b = a->get_dependencies()[0].dep;
    EXPECT_EQ(b->name(), "b.dll");
    EXPECT_EQ(b->get_uid3(), 0x10000Bu);
    EXPECT_EQ(b->get_full_path(), gp("Z:" + folder + "b.dll"));
    EXPECT_FALSE(b->is_loading());
    EXPECT_EQ(w.lm()->load(gp("b.dll")), b) << "found again by its entry point";
    EXPECT_EQ(w.codeseg_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(generations, libmanager_rom_reference_test, ::testing::Values(6, 12));

// 9.1: an execute-in-place image outside the ROM is staged at its link
// address before it is used.
TEST(libmanager_load, rom_image_outside_the_rom_is_staged_on_9_1) {
    // Builds a 120-byte header followed by three code words. The header says there is one export
    // and that its table is at code_address + 8, which is the third code word. That word holds
    // code_address, so export 1 is the start of the code.
    const auto xip_file = [](u32 code_address) {
        std::vector<u8> f(120, 0);
        const u32 words[] = {0x10000079, 0x1000008d, 0x10009191, 0, code_address, code_address, code_address + 12, 12,
                             8};
        std::memcpy(f.data(), words, sizeof(words));
        const u32 exports[] = {1, code_address + 8};
        std::memcpy(f.data() + 60, exports, sizeof(exports));
        const auto code = words_to_bytes({0xE3A0002A, 0xE12FFF1E, code_address});
        f.insert(f.end(), code.begin(), code.end());
        return f;
    };
    lm_world w(9);
    const u32 code_address = 0x81000078;
    w.put_c("sys/bin/rofs.dll", xip_file(code_address));
    // Linked at 0x40, this code has only 64 bytes below it, fewer than the 120 its header needs.
    w.put_c("sys/bin/low.dll", xip_file(0x40));
    w.restart();
    codeseg *cs = nullptr;
    {
        // The capture ends with this block, so the one for low.dll further down starts empty.
        tavrin::test::log_capture log;
        cs = w.lm()->load(gp("rofs.dll"));
        ASSERT_NE(cs, nullptr) << log.text();
    }
    EXPECT_EQ(cs->get_code_load_addr(), code_address);
    EXPECT_EQ(cs->lookup(nullptr, 1), code_address);
    u32 first = 0;
    ASSERT_TRUE(w.mem->read(code_address, &first, 4));
    EXPECT_EQ(first, 0xE3A0002Au);
    u32 header_uid = 0;
    // The header is staged in front of the code: 0x81000078 less 120 is 0x81000000, where the
    // file's first byte must appear.
    ASSERT_TRUE(w.mem->read(code_address - 120, &header_uid, 4));
    EXPECT_EQ(header_uid, 0x10000079u);

    tavrin::test::log_capture log;
    EXPECT_EQ(w.lm()->load(gp("low.dll")), nullptr);
    EXPECT_TRUE(log.contains("Can't map a ROM image linked at")) << log.text();
}

TEST(libmanager_load, missing_second_import_leaves_no_segment) {
    lm_world w(12);
    w.put_c("sys/bin/kept.dll", write(engine_content(), true).bytes);
    // first.dll imports kept.dll, so loading the app reaches a segment that was there before,
    // through one that was not.
    w.put_c("sys/bin/first.dll", write(engine_content("kept.dll"), true).bytes);
    w.put_c("sys/bin/app.exe",
            write(app_content({{"first.dll", {1}}, {"missing.dll", {1}}}), false).bytes);
    codeseg *kept = w.lm()->load(gp("kept.dll"));
    ASSERT_NE(kept, nullptr);
    // Taken before the failing load, to show later that any reference this load took on kept.dll
    // was given back.
    const s32 kept_count = kept->get_access_count();

    tavrin::test::log_capture log;
    EXPECT_EQ(w.lm()->load(gp("C:\\sys\\bin\\app.exe")), nullptr);
    EXPECT_TRUE(log.contains("Can't load app.exe: imported DLL missing.dll not found")) << log.text();
    EXPECT_EQ(w.codeseg_count(), 1u);
    // first.dll could be resolved, but it was wanted only by the load that failed, so it must go
    // as well.
    EXPECT_EQ(w.find_codeseg("first.dll"), nullptr);
    EXPECT_EQ(w.find_codeseg("kept.dll"), kept);
    EXPECT_EQ(kept->get_access_count(), kept_count);
    // The next load starts from an empty import stack.
    EXPECT_NE(w.lm()->load(gp("first.dll")), nullptr);
    EXPECT_FALSE(w.find_codeseg("first.dll")->is_loading());
}

TEST(libmanager_load, search_order_and_parent_folder) {
    lm_world w(12);
    w.tree.dir("d");
    ASSERT_TRUE(w.io.mount_physical_path(drive_d, drive_media::physical, 0, host_path(w.tree.path("d"))));
    guestkit::e32_content d_engine = engine_content();
    // The two engine.dll files differ in this UID, which tells the test which of them was loaded.
    d_engine.uid3 = 0xE00000DD;
    w.tree.file("d/sys/bin/engine.dll", write(d_engine, true).bytes);
    w.put_c("sys/bin/engine.dll", engine_file());
    // The app's own folder holds a helper that the search folders do not.
    w.put_c("private/app/helper.dll", engine_file());
    w.put_c("private/app/app.exe", write(app_content({{"helper.dll", {1}}}), false).bytes);
    w.restart();

    codeseg *engine = w.lm()->load(gp("engine.dll"));
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->get_uid3(), 0xE0000010u) << "C: comes before D:";
    EXPECT_EQ(engine->get_full_path(), gp("C:\\sys\\bin\\engine.dll"));

    const auto folders = w.lm()->search_folders();
    codeseg *app = w.lm()->load(gp("C:\\private\\app\\app.exe"));
    ASSERT_NE(app, nullptr);
    ASSERT_NE(w.find_codeseg("helper.dll"), nullptr);
    EXPECT_EQ(w.find_codeseg("helper.dll")->get_full_path(), gp("C:\\private\\app\\helper.dll"));
    // The app's folder was searched for helper.dll but must not remain in the list, or later loads
    // would find files there too.
    EXPECT_EQ(w.lm()->search_folders(), folders);

    // A folder pushed by the spawner counts until it is popped.
    {
        hle::search_folder_scope scope(w.lm(), gp("D:\\sys\\bin\\"));
        EXPECT_EQ(w.lm()->search_folders().front(), gp("D:\\sys\\bin\\"));
        guest_path found;
        // Uses the search alone rather than load, because engine.dll is already loaded from C: and
        // load would return that segment by name without showing which folder comes first.
        auto parsed = w.lm()->try_search_and_parse(gp("engine.dll"), &found);
        ASSERT_TRUE(parsed.first);
        EXPECT_EQ(found, gp("D:\\sys\\bin\\engine.dll"));
    }
    EXPECT_EQ(w.lm()->search_folders(), folders);
    EXPECT_EQ(w.lm()->load(gp("\\private\\app\\nothing.dll")), nullptr);

    // A search asks only the drives mounted now: one mounted after the
    // library manager was made is searched, by folder and by root path.
    w.tree.dir("e");
    w.tree.file("e/sys/bin/late.dll", engine_file());
    w.tree.file("e/private/late/root.dll", engine_file());
    // The file exists on the host but its drive isn't mounted yet. The failure must not be
    // remembered, since the same name has to be found after the mount.
    EXPECT_EQ(w.lm()->load(gp("late.dll")), nullptr);
    ASSERT_TRUE(w.io.mount_physical_path(drive_e, drive_media::physical, 0, host_path(w.tree.path("e"))));
    codeseg *late = w.lm()->load(gp("late.dll"));
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->get_full_path(), gp("E:\\sys\\bin\\late.dll"));
    // A path with a root but no drive is tried on the mounted drives, and only E: has this file.
    codeseg *root = w.lm()->load(gp("\\private\\late\\root.dll"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->get_full_path(), gp("E:\\private\\late\\root.dll"));
}

TEST(libmanager_load, first_generation_searches_libs_on_every_drive_first) {
    lm_world w(5);
    w.tree.dir("d");
    ASSERT_TRUE(w.io.mount_physical_path(drive_d, drive_media::physical, 0, host_path(w.tree.path("d"))));
    guestkit::e32_content d_engine = engine_content();
    d_engine.uid3 = 0xE00000DD;
    w.tree.file("d/system/libs/engine.dll", write(d_engine, true).bytes);
    // C: has the DLL in its programs folder only. If the search finished one drive before going to
    // the next, it would stop here rather than reach the libs folder on D:.
    w.put_c("system/programs/engine.dll", engine_file());
    w.restart();
    codeseg *cs = w.lm()->load(gp("engine.dll"));
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->get_uid3(), 0xE00000DDu);
}

TEST(libmanager_load, dll_tls_key_on_9_1_comes_from_euser) {
    {
        lm_world w(12);
        EXPECT_TRUE(w.lm()->is_dll_tls_keyed_by_uid());
        EXPECT_EQ(w.codeseg_count(), 0u) << "no need to look";
    }
    for (const bool has_2177 : {true, false}) {
        SCOPED_TRACE(has_2177);
        lm_world w(9);
        EXPECT_FALSE(w.lm()->is_dll_tls_keyed_by_uid()) << "no euser.dll yet";
        // The exports all point at offset 0 because only their number matters: 2177 gives the
        // answer true and 2176 gives false.
        std::vector<u32> exports(has_2177 ? 2177 : 2176, 0);
        w.mount_rom({xip_item("\\sys\\bin\\euser.dll", words_to_bytes({0xE12FFF1E}), exports)});
        EXPECT_EQ(w.lm()->is_dll_tls_keyed_by_uid(), has_2177);
        // Answering the question loads euser.dll, which is how its exports are counted, and the
        // segment stays afterwards.
        EXPECT_NE(w.find_codeseg("euser.dll"), nullptr);
    }
}

// First generation: the skip-listed drivers load from their bare ROM header.
TEST(libmanager_load, skip_listed_driver_loads_without_dependencies) {
    lm_world w(6);
    // The file is a header with no code behind it. Its entry point lies at an address where this
    // test puts nothing, so the load can succeed only by taking the header's values as they stand.
    std::vector<u8> header(60, 0);
    const u32 fields[] = {0x10000079, 0x100000AF, 0x10005555, 0, 0x50001000, 0x50001000};
    std::memcpy(header.data(), fields, sizeof(fields));
    w.mount_rom({file_item("\\System\\Libs\\VideoDriver.LDD", header)});
    codeseg *cs = w.lm()->load(gp("videodriver.ldd"));
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->name(), "videodriver.ldd");
    EXPECT_EQ(cs->get_raw_entry_point(), 0x50001000u);
    EXPECT_TRUE(cs->get_dependencies().empty());
    // The segment name is in lower case, but the full path keeps the case the file has in the ROM.
    EXPECT_EQ(cs->get_full_path(), gp("Z:\\System\\Libs\\VideoDriver.LDD"));
}

TEST(libmanager_load, image_info) {
    lm_world w(12);
    guestkit::e32_content c = engine_content();
    guestkit::e32_options o;
    o.dll = true;
    o.default_security_info = false;
    // Little-endian fields: four bytes of secure ID, giving 0x12345678, four of vendor ID, giving
    // 1, and eight of capabilities with bits 0 to 7 and bit 63 set. Having both ends set shows
    // that neither half of the 64-bit value is lost or swapped.
    o.security_info = {0x78, 0x56, 0x34, 0x12, 0x01, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0x80};
    const auto f = guestkit::write_e32(c, o);
    w.put_c("sys/bin/engine.dll", f.bytes);
    w.restart();
    epoc::lib_info info;
    ASSERT_TRUE(epoc::get_image_info(w.lm(), gp("engine.dll"), info));
    EXPECT_EQ(info.uid3, 0xE0000010u);
    EXPECT_EQ(info.sec_info.secure_id, 0x12345678u);
    EXPECT_EQ(info.sec_info.vendor_id, 1u);
    EXPECT_EQ(info.sec_info.caps, 0x80000000000000FFull);
    EXPECT_EQ(w.codeseg_count(), 0u) << "information needs no segment";
    EXPECT_FALSE(epoc::get_image_info(w.lm(), gp("missing.dll"), info));

    epoc::lib_info from_stream;
    common::ro_buf_stream s(f.bytes.data(), f.bytes.size());
    EXPECT_EQ(epoc::get_image_info_from_stream(&s, from_stream), 0);
    EXPECT_EQ(from_stream.uid2, 0x1000008du);
    EXPECT_EQ(from_stream.sec_info.secure_id, 0x12345678u);
    std::vector<u8> bad = f.bytes;
    // Offset 16 is the first letter of the EPOC signature, so the file is no longer an E32 image.
    bad[16] = 'X';
    epoc::lib_info untouched;
    // A value no image here carries, to show that a failed read leaves the caller's structure as
    // it was.
    untouched.uid1 = 77;
    common::ro_buf_stream bs(bad.data(), bad.size());
    EXPECT_EQ(epoc::get_image_info_from_stream(&bs, untouched), -20);
    EXPECT_EQ(untouched.uid1, 77u);
    EXPECT_EQ(epoc::get_image_info_from_stream(nullptr, untouched), -6);
}

// Each image is taken apart and spoilt in one place; the import fails with
// its reason and makes nothing.
TEST(libmanager_hostile, bad_images_fail_with_their_reason) {
    struct hostile {
        const char *what;
        std::function<void(loader::e32img &)> spoil;
        const char *reason;
    };
    // The relocation and fixup cases use an offset two bytes before the end of the section. The
    // start is inside but the four-byte word is not, so a check of the start alone would let them
    // through.
    const std::vector<hostile> cases = {
        {"code relocation past the code section",
         [](loader::e32img &i) {
             i.code_reloc_section.entries.push_back({0, 0, {static_cast<u16>(0x1000 | (i.header.code_size - 2))}});
         },
         "lies outside its code section"},
        {"data relocation past the data section",
         [](loader::e32img &i) { i.data_reloc_section.entries.push_back({0, 0, {0x2002}}); },
         "lies outside its data section"},
        {"import fixup past the code section",
         [](loader::e32img &i) { i.import_blocks[0].imports[0] = i.header.code_size - 2; },
         "Import fixup at"},
        {"code past the image",
         [](loader::e32img &i) { i.header.code_size = static_cast<u32>(i.data.size()); },
         "Code of app.exe lies outside its image"},
        {"data past the image",
         [](loader::e32img &i) {
             i.header.data_size = 4;
             // Four bytes of data starting two bytes before the end of the image, so the last two
             // lie outside it.
             i.header.data_offset = static_cast<u32>(i.data.size()) - 2;
         },
         "Data of app.exe lies outside its image"},
        {"import name with a backslash",
         [](loader::e32img &i) { i.import_blocks[0].dll_name = "..\\..\\evil.dll"; }, "is not a bare file name"},
        {"import name with a drive", [](loader::e32img &i) { i.import_blocks[0].dll_name = "c:evil.dll"; },
         "is not a bare file name"},
        {"import name with dots", [](loader::e32img &i) { i.import_blocks[0].dll_name = "..evil.dll"; },
         "is not a bare file name"},
        {"import name that is no UTF-8", [](loader::e32img &i) { i.import_blocks[0].dll_name = "\xFF\xFE.dll"; },
         "is not a bare file name"},
        {"import of ordinal 0",
         [](loader::e32img &i) {
             // The fixup is an offset into the code section, so the section's place in the file is
             // added to find the word in the raw image.
             const u32 at = i.header.code_offset + i.import_blocks[0].imports[0];
             // The ordinal is in the low 16 bits of the import word; clearing these two bytes
             // makes it 0.
             std::memset(i.data.data() + at, 0, 2);
         },
         "imports ordinal 0 of engine.dll"},
    };
    lm_world w(12);
    w.put_c("sys/bin/engine.dll", engine_file());
    auto app = write(app_content({{"engine.dll", {1, 2}}}), false);
    // A small data section for the data relocation case.
    guestkit::e32_content with_data = app_content({{"engine.dll", {1, 2}}});
    // With four bytes of data, the bad relocation at offset 2 would end at 6. Without a data
    // section the case would not show a word that crosses the end.
    with_data.data = {1, 2, 3, 4};
    const auto app_data = write(with_data, false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The image is parsed again for each case because the spoiling changes it. The one with
        // data is picked by the start of the case's name, so a renamed case can end up with the
        // wrong image.
        loader::e32img img = parse(std::string(c.what).starts_with("data reloc") ? app_data.bytes : app.bytes);
        c.spoil(img);
        tavrin::test::log_capture log;
        EXPECT_EQ(w.lm()->import_e32img(&img, gp("C:\\sys\\bin\\app.exe")), nullptr);
        EXPECT_TRUE(log.contains(c.reason)) << log.text();
        // engine.dll is on the drive and could be loaded, so this also shows that no dependency is
        // left behind by the failed import.
        EXPECT_EQ(w.codeseg_count(), 0u);
    }
    // The unspoilt image loads.
    loader::e32img good = parse(app.bytes);
    // This shows that the refusals above come from the spoilt field and not from the image, its
    // path or the DLL it imports.
    EXPECT_NE(w.lm()->import_e32img(&good, gp("C:\\sys\\bin\\app.exe")), nullptr);
}

// ROM headers read from memory in the reference-table walk stop where their
// mapping does.
TEST(libmanager_hostile, rom_reference_table_at_the_end_of_a_mapping) {
    lm_world w(12);
    chunk *c = w.global_chunk(0x1000, prot::read_write);
    ASSERT_NE(c, nullptr);
    const u32 base = c->base(nullptr);
    // The fixture itself: without an unmapped page there the walk is not tested.
    ASSERT_EQ(w.mem->get_real_pointer(base + 0x1000, -1), nullptr) << "the page after the chunk is mapped";
    auto *host = static_cast<u8 *>(w.mem->get_real_pointer(base, -1));
    ASSERT_NE(host, nullptr);

    // Takes a guest address inside the chunk and writes the word through the host pointer, so the
    // cases can be laid out with the addresses the loader will see.
    const auto put = [&](u32 at, u32 v) { std::memcpy(host + (at - base), &v, 4); };
    struct layout {
        const char *what;
        u32 table;
        std::function<void()> fill;
        const char *reason;
    };
    // The first address past the chunk. A table at end - 4 has room for its head word but for none
    // of the two entries it claims.
    const u32 end = base + 0x1000;
    const std::vector<layout> cases = {
        {"table count runs past the page", end - 4, [&] { put(end - 4, 2u << 16); }, "runs past its mapping (2"},
        {"referenced header cut by the page end", base,
         [&] {
             put(base, 1u << 16);
             // The entry names a header with 40 bytes left before the page ends. Its entry point
             // at offset 16 can still be read, but the rest of the 120-byte header can't.
             put(base + 4, end - 40);
             put(end - 40 + 16, 0x12345678); // an entry point no segment has
         },
         "runs past its mapping"},
        {"table itself unmapped", end, [] {}, "is not mapped"},
    };
    for (const auto &l : cases) {
        SCOPED_TRACE(l.what);
        // Clears what the previous case wrote, so each layout stands alone.
        std::memset(host, 0, 0x1000);
        l.fill();
        loader::romimg img;
        img.header.uid1 = 0x10000079;
        // A segment with the same entry point would be returned without its table being read, so
        // the cases must not share one.
        img.header.entry_point = 0x7000000 + l.table; // unique per case
        img.header.code_address = 0x7000000;
        // This is the header word at offset 44 + 3 * 4 = 56, the reference table's address.
        img.header.words_44[3] = l.table;
        tavrin::test::log_capture log;
        EXPECT_EQ(w.lm()->load_as_romimg(img, gp("Z:\\sys\\bin\\hostile.dll")), nullptr);
        EXPECT_TRUE(log.contains(l.reason)) << log.text();
        EXPECT_EQ(w.codeseg_count(), 0u);
    }
}

} // namespace
