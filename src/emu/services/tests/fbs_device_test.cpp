// The font and bitmap server on a kit device: the palette it takes from the
// phone's own palette library, loaded through the library manager.
#include "applist_world.h"

#include <services/fbs/fbs.h>

#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <support/log_capture.h>
#include <system/system.h>

#include <mem/mem.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace tavrin::applist_test {
namespace {

// The server's name depends on the system version the kernel reports, so that version is asked for
// first. The dynamic_cast gives null for a server of another type, which is why the tests assert
// the result before they use it.
fbs_server *find_fbs(world &w) {
    kernel_system *kern = w.sys->get_kernel_system();
    return dynamic_cast<fbs_server *>(kern->get_by_name_and_type<service::server>(
        get_fbs_server_name_by_epocver(kern->get_epoc_version()), kernel::object_type::server));
}

// The preset's device with a kit font store library in its ROM: `stubs`
// stub exports named after the prefix, then the further exports.
guestkit::device_spec with_font_store(const std::string &preset, const std::string &guest_path,
    const std::string &elf, const std::string &stub_prefix, int stubs, const std::vector<std::string> &further,
    u32 uid3) {
    auto plan = guestkit::device_preset(preset);
    // The place in this list decides the export number, counting from 1. The stubs fill the front,
    // so the first further export gets number stubs + 1: after 50 stubs the further ones are 51,
    // 52 and 53. Dropping or reordering a name shifts the numbers behind it.
    std::vector<std::string> exports;
    for (int i = 1; i <= stubs; ++i) {
        exports.push_back(stub_prefix + std::to_string(i));
    }
    exports.insert(exports.end(), further.begin(), further.end());
    plan.rom_libraries.push_back({guest_path, elf, "main", exports, uid3});
    return plan;
}

// The table the server found, as the guest sees it; null when unmapped.
const u32 *found_table(world &w, const fbs_server &fbs) {
    return static_cast<const u32 *>(
        w.sys->get_kernel_system()->get_memory_system()->get_real_pointer(fbs.bmp_font_vtab, -1));
}

TEST(fbs_device, the_palette_comes_from_the_phones_palette_library) {
    REQUIRE_KIT("epoc94");
    // A problem with the guest program ends the test here with its text, before a device is
    // planned around that program.
    const auto check = guestkit::check_built_programs(TAVRIN_GUEST_DIR, {"palette_v94_thumb.elf"});
    ASSERT_TRUE(check.problem.empty()) << check.problem;
    // Declared before the world, so it is already capturing while the device starts and can
    // explain a world that is not ready.
    test::log_capture logs;
    // In the ROM, as the phone's own library is.
    auto plan = guestkit::device_preset("epoc94");
    plan.rom_libraries.push_back({"\\sys\\bin\\palette.dll", "palette_v94_thumb.elf", "main",
        {"kit_palette_count", "kit_palette_default_index", "kit_palette_table", "kit_palette_reserved"}, 0xE0001051});
    world w(plan);
    ASSERT_TRUE(w.ready) << logs.text();
    fbs_server *fbs = find_fbs(w);
    ASSERT_NE(fbs, nullptr);
    fbs->initialize_palette();
    for (u32 i = 0; i < 256; ++i) {
        // Entry i holds i times 0x030507, cut to 24 bits, so a shifted or swapped entry shows up.
        // Entry 1 is 0x030507; from entry 85 on the product passes 24 bits, and entry 255 is
        // 0x030201F9 cut to 0x0201F9.
        ASSERT_EQ(fbs->palette[i], (i * 0x030507u) & 0xFFFFFFu) << i << "\n" << logs.text();
    }
}

TEST(fbs_device, without_a_palette_library_the_built_in_table_stays) {
    REQUIRE_KIT("epoc94");
    test::log_capture logs;
    // The plain preset, with no library added to its ROM by the test.
    world w("epoc94");
    ASSERT_TRUE(w.ready) << logs.text();
    fbs_server *fbs = find_fbs(w);
    ASSERT_NE(fbs, nullptr);
    fbs->initialize_palette();
    // The whole table is compared, so a palette that was partly overwritten fails as well.
    EXPECT_EQ(fbs->palette, epoc::builtin_palette_256(false));
}

} // namespace
} // namespace tavrin::applist_test

namespace tavrin::applist_test {
namespace {

TEST(fbs_device, the_bitmap_font_table_is_found_through_the_font_store_export) {
    REQUIRE_KIT("epoc94");
    const auto check = guestkit::check_built_programs(TAVRIN_GUEST_DIR, {"fntstr_v94.elf"});
    ASSERT_TRUE(check.problem.empty()) << check.problem;
    test::log_capture logs;
    // After 96 stubs the table's export is number 97.
    const auto plan = with_font_store("epoc94", "\\sys\\bin\\fntstr.dll", "fntstr_v94.elf", "kit_fntstr_stub_", 96,
        {"kit_bitmap_font_vtable"}, 0xE0001053);
    world w(plan);
    ASSERT_TRUE(w.ready) << logs.text();
    fbs_server *fbs = find_fbs(w);
    ASSERT_NE(fbs, nullptr);
    // The search for the table is part of the server's start, so the address can be checked only
    // after this call.
    ASSERT_TRUE(fbs->initialize_server()) << logs.text();
    EXPECT_NE(fbs->file_server, nullptr);
    ASSERT_NE(fbs->bmp_font_vtab, 0u) << logs.text();
    const u32 *table = found_table(w, *fbs);
    ASSERT_NE(table, nullptr);
    // These two words are the content of the kit library's table. A nonzero address alone would
    // not show that the server found the right place.
    EXPECT_EQ(table[0], 0xF0A7F0A7u);
    EXPECT_EQ(table[1], 0x0B17F0A7u);
}

} // namespace
} // namespace tavrin::applist_test

namespace tavrin::applist_test {
namespace {

TEST(fbs_device, old_phones_without_a_palette_library_take_the_graphics_librarys_table) {
    REQUIRE_KIT("epoc80");
    const auto check = guestkit::check_built_programs(TAVRIN_GUEST_DIR, {"gdi_v81a.elf"});
    ASSERT_TRUE(check.problem.empty()) << check.problem;
    test::log_capture logs;
    auto plan = guestkit::device_preset("epoc80");
    std::vector<std::string> exports;
    // 163 stubs put the palette export at number 164.
    for (int i = 1; i <= 163; ++i) {
        exports.push_back("kit_gdi_stub_" + std::to_string(i));
    }
    exports.push_back("kit_gdi_palette_entry");
    plan.rom_libraries.push_back({"\\system\\libs\\gdi.dll", "gdi_v81a.elf", "main", exports, 0x10001052});
    world w(plan);
    ASSERT_TRUE(w.ready) << logs.text();
    fbs_server *fbs = find_fbs(w);
    ASSERT_NE(fbs, nullptr);
    fbs->initialize_palette();
    for (u32 i = 0; i < 256; ++i) {
        // The factor differs from the one in the palette library test, so the two tables cannot be
        // taken for each other. Entry 1 is 0x0B0D11, and entry 24 is the first to pass 24 bits:
        // 0x1093998 is cut to 0x093998.
        ASSERT_EQ(fbs->palette[i], (i * 0x0B0D11u) & 0xFFFFFFu) << i << "\n" << logs.text();
    }
}

} // namespace
} // namespace tavrin::applist_test

namespace tavrin::applist_test {
namespace {

// The old compiler gives the table no export: the server finds it by two of
// its functions (exports 51 and 52), which need not stand side by side.
TEST(fbs_device, old_phones_find_the_bitmap_font_table_by_two_of_its_functions) {
    REQUIRE_KIT("epoc80");
    const auto check = guestkit::check_built_programs(TAVRIN_GUEST_DIR, {"fntstr_v80.elf"});
    ASSERT_TRUE(check.problem.empty()) << check.problem;
    test::log_capture logs;
    // 50 stubs, then the two functions as exports 51 and 52 and the table itself as 53.
    const auto plan = with_font_store("epoc80", "\\system\\libs\\fntstr.dll", "fntstr_v80.elf",
        "kit_fntstr_old_stub_", 50, {"kit_bitmap_font_first", "kit_bitmap_font_second", "kit_bitmap_font_vtable_old"},
        0x100010E2);
    world w(plan);
    ASSERT_TRUE(w.ready) << logs.text();
    fbs_server *fbs = find_fbs(w);
    ASSERT_NE(fbs, nullptr);
    ASSERT_TRUE(fbs->initialize_server()) << logs.text();
    ASSERT_NE(fbs->font_library, nullptr);
    // The kit library exports its table as 53, which gives the test an address to compare the
    // server's result with.
    const u32 table_export = fbs->font_library->lookup_no_relocate(53);
    ASSERT_NE(table_export, 0u);
    EXPECT_EQ(fbs->bmp_font_vtab, table_export) << logs.text();
    const u32 *table = found_table(w, *fbs);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0], 0u);
    // The two functions stand in words 2 and 4 with another word between them, so a search that
    // expected them in neighbouring words would miss this table.
    EXPECT_EQ(table[2], fbs->font_library->lookup_no_relocate(51));
    EXPECT_EQ(table[4], fbs->font_library->lookup_no_relocate(52));
}

} // namespace
} // namespace tavrin::applist_test
