// The test kit's font client on the epoc94 device, run on the JIT: it takes
// a nearest font from the font and bitmap server, reads the records and a
// rasterised glyph in the server's shared chunk itself, and prints what it
// read; the host compares each value with its own adapter over the same file.
#include "applist_world.h"
#include "fbs_font_files.h"

#include <services/fbs/adapter/adapter.h>

#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tavrin::applist_test {
namespace {

namespace fs = std::filesystem;

// Runs the program until its process ends (at most ten seconds); its exit
// reason, or none when it did not end.
std::optional<s32> run_to_end(world &w, const std::u16string &path, const std::string &name) {
    std::optional<s32> reason;
    w.kern()->register_process_exit_callback([&](kernel::process *pr) {
        if (pr->name().find(name) != std::string::npos) {
            reason = pr->exit_reason;
        }
    });
    if (!w.sys->load(path, u"")) {
        return std::nullopt;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reason && std::chrono::steady_clock::now() < give_up) {
        w.sys->loop();
    }
    return reason;
}

// "font NN: value" lines by step.
std::map<int, s64> font_reports(const std::string &log) {
    std::map<int, s64> out;
    const std::regex line("font (\\d\\d): (-?\\d+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        out[std::stoi((*it)[1].str())] = std::stoll((*it)[2].str());
    }
    return out;
}

TEST(fbs_font_guest, a_kit_program_reads_its_nearest_fonts_records_and_a_glyph_in_place) {
    REQUIRE_KIT("epoc94");
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"font_client_v94.e32"});
    if (!fs::exists(test::dejavu_sans.path)) {
        GTEST_SKIP() << test::dejavu_sans.path << " is absent (package " << test::dejavu_sans.package << ")";
    }
    test::log_capture logs;
    world w(guestkit::device_preset("epoc94"), [](const std::string &root) {
        const fs::path c = fs::path(root) / "drives" / "c";
        fs::copy_file(fs::path(TAVRIN_GUEST_DIR) / "font_client_v94.e32", c / "sys" / "bin" / "font_client.exe",
            fs::copy_options::overwrite_existing);
        // A font the user installed on C:, read at the server's start.
        const fs::path fonts = fs::path(root) / "drives" / "c" / "resource" / "fonts";
        fs::create_directories(fonts);
        fs::copy_file(test::dejavu_sans.path, fonts / "DejaVuSans.ttf", fs::copy_options::overwrite_existing);
    });
    ASSERT_TRUE(w.ready) << logs.text();
    const auto reason = run_to_end(w, u"C:\\sys\\bin\\font_client.exe", "font_client");
    ASSERT_TRUE(reason) << "the program did not end\n" << logs.text();
    EXPECT_EQ(*reason, 42) << "step " << *reason / 100 << " gave " << -(*reason % 100) << "\n" << logs.text();

    // The host's answers over the same file and size.
    std::vector<u8> bytes = test::read_font_bytes(test::dejavu_sans.path);
    auto adapter = epoc::adapter::make_font_file_adapter(epoc::adapter::font_file_adapter_kind::freetype, bytes);
    ASSERT_TRUE(adapter && adapter->is_valid());
    u32 metric_index = 0;
    const auto metrics = adapter->get_nearest_supported_metric(0, 12, &metric_index, true);
    ASSERT_TRUE(metrics);
    epoc::glyph_bitmap_type type = adapter->get_output_bitmap_type();
    epoc::open_font_character_metric glyph;
    s32 width = 0;
    s32 height = 0;
    u32 size = 0;
    u8 *data = adapter->get_glyph_bitmap(0, 65, metric_index, &width, &height, size, &type, glyph);
    ASSERT_NE(data, nullptr);
    // One coverage byte per pixel: the program sums width x height of them.
    ASSERT_EQ(type, epoc::glyph_bitmap_type::antialiased);
    s64 sum = 0;
    for (u32 i = 0; i < std::min<u64>(size, static_cast<u64>(glyph.width) * glyph.height); i++) {
        sum += data[i];
    }
    adapter->free_glyph_bitmap(data);

    const auto got = font_reports(logs.text());
    const std::map<int, s64> expected = {
        {6, 15 * metrics->design_height},
        {7, 0},
        {8, 1},
        {10, metrics->design_height},
        {11, metrics->ascent},
        {12, adapter->line_gap(0, metric_index) + metrics->ascent + metrics->descent},
        {13, 1},
        {14, glyph.width},
        {15, glyph.height},
        {16, glyph.horizontal_advance},
        {17, sum},
        {18, 65},
    };
    for (const auto &[step, value] : expected) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(got.count(step)) << logs.text();
        EXPECT_EQ(got.at(step), value);
    }
}

} // namespace
} // namespace tavrin::applist_test
