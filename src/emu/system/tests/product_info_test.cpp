#include <system/product_info.h>

#include "support/config_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace tavrin;

namespace fs = std::filesystem;

namespace {

// The HAL library's signature, filler, then the UID 48 bytes after the
// signature's start; `cut` ends the file that many bytes after the start.
std::string hal_library(u32 uid, std::size_t cut = 52) {
    std::string bytes = "prefix bytes";
    const std::size_t start = bytes.size();
    bytes += std::string("\x0b\0\0\0", 4);
    for (const char c : std::string("HAL-UserHal")) {
        bytes += c;
        bytes += '\0';
    }
    bytes += std::string(2, '\0');
    bytes += std::string(20, 'f');
    for (int i = 0; i < 4; i++) {
        bytes += static_cast<char>((uid >> (8 * i)) & 0xFF);
    }
    bytes += "trailer";
    return bytes.substr(0, start + cut);
}

std::string platform(const std::string &major, const std::string &minor) {
    return "SymbianOSMajorVersion=" + major + "\nSymbianOSMinorVersion=" + minor + "\n";
}

const std::string marker = "SIS";
const std::string sw_line = "V 20.0.016\\n28-09-07\\nRM-320\\n(c) Nokia\n";

struct product_case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files; // "/" paths below the dump
    epocver version;
    // Empty code: no product identity.
    std::string manufacturer, code, model;
    u32 machine_uid = 0;
};

class product_info_test : public ::testing::TestWithParam<product_case> {};

TEST_P(product_info_test, reads_the_dump) {
    const product_case &c = GetParam();
    test::log_capture log;
    test::data_dir dir;
    const std::string dump = dir.file("dump");
    fs::create_directories(dump);
    for (const auto &[path, text] : c.files) {
        test::write_text(dump + "/" + path, text);
    }
    const host_path folder(dump);

    EXPECT_EQ(loader::determine_rpkg_symbian_version(folder), c.version);
    EXPECT_EQ(loader::determine_rpkg_machine_uid(folder), c.machine_uid);

    std::string manufacturer = "untouched", code = "untouched", model = "untouched";
    const bool found = loader::determine_rpkg_product_info(folder, manufacturer, code, model);
    if (c.code.empty()) {
        EXPECT_FALSE(found);
        EXPECT_EQ(manufacturer + code + model, "untoucheduntoucheduntouched");
    } else {
        ASSERT_TRUE(found);
        EXPECT_EQ(manufacturer, c.manufacturer);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(model, c.model);
    }
    // Only reading: the dump holds what it held.
    std::size_t count = 0;
    for (const auto &item : fs::recursive_directory_iterator(dump)) {
        count += item.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(count, c.files.size());
}

const std::string sis9300 = "system/install/dev9300.sis";

INSTANTIATE_TEST_SUITE_P(dumps, product_info_test, ::testing::Values(
    // Marker files are looked at before platform.txt.
    product_case{"uiq21_marker_wins", {{"system/install/uiq21platform.sis", marker},
        {"resource/versions/platform.txt", platform("9", "4")}, {sis9300, marker}}, epocver::epoc70,
        "Nokia", "RAE-6", "Nokia 9300"},
    product_case{"series90_marker", {{"system/install/series90v11.sis", marker}}, epocver::epoc7},
    product_case{"platform_9_2_is_9_4", {{"resource/versions/platform.txt", platform("9", "2")}}, epocver::epoc94},
    product_case{"platform_major_8_is_9_4", {{"resource/versions/platform.txt", platform("8", "0")}},
        epocver::epoc94},
    product_case{"platform_hex_101", {{"resource/versions/platform.txt", platform("0x65", "0")}},
        epocver::epoc100},
    product_case{"platform_without_minor", {{"resource/versions/platform.txt", "SymbianOSMajorVersion=9\n"}},
        epocver::epoc94},
    product_case{"platform_9_3_with_s60_3_1", {{"resource/versions/platform.txt", platform("9", "3")},
        {"system/install/series60v3.1.sis", marker}}, epocver::epoc93fp1},
    product_case{"platform_9_3_with_s60_5_0", {{"resource/versions/platform.txt", platform("9", "3")},
        {"system/install/series60v5.0.sis", marker}}, epocver::epoc93fp2},
    product_case{"platform_9_3_alone", {{"resource/versions/platform.txt", platform("9", "3")}},
        epocver::epoc93fp2},
    product_case{"s60_names_take_the_highest", {{"system/install/series60v3.0.sis", marker},
        {"system/install/series60v3.2.sis", marker}}, epocver::epoc93fp2},
    product_case{"s60_2_6", {{"system/install/Series60v2.6.sis", marker}}, epocver::epoc80},
    product_case{"s60_4_0_maps_to_nothing", {{"system/install/series60v4.0.sis", marker}}, epocver::epoc94},
    product_case{"s60_4_0_then_series80", {{"system/install/series60v4.0.sis", marker},
        {"system/install/series80v20.sis", marker}}, epocver::epoc7},
    product_case{"series80_1_0", {{"system/install/series80v10.sis", marker}}, epocver::epoc6},
    // A signature too near the end gives nothing; the other library is tried.
    product_case{"hal_signature_near_the_end", {{"system/libs/hal.dll", hal_library(0x11111111, 40)},
        {"sys/bin/hal.dll", hal_library(0x20001234)}}, epocver::epoc94, "", "", "", 0x20001234},
    product_case{"p90x_with_p900_uid", {{"system/install/sonyericssonp90xplatform.sis", marker},
        {"system/Libs/HAL.DLL", hal_library(0x101FB2AE)}}, epocver::epoc94,
        "Sony Ericsson", "P900", "Sony Ericsson P900", 0x101FB2AE},
    product_case{"p90x_without_hal", {{"system/install/sonyericssonp90xplatform.sis", marker}}, epocver::epoc94,
        "Sony Ericsson", "P90x", "Sony Ericsson P90x"},
    product_case{"productinfo_key_4", {{"system/install/uiq30platform.sis", marker},
        {"resource/apps/productinfo.ini", "# comment\n\n3=12\nx=1\n4=1346234000\r\n4=1\n"}}, epocver::epoc91,
        "Sony Ericsson", "P990i", "Sony Ericsson P990i"},
    // Without key 4 the next methods run.
    product_case{"productinfo_without_key_4", {{"system/install/uiq30platform.sis", marker},
        {"resource/apps/productinfo.ini", "3=1346234000\n"}, {sis9300, marker}}, epocver::epoc91,
        "Nokia", "RAE-6", "Nokia 9300"},
    product_case{"product_txt_keeps_blanks", {{"resource/versions/product.txt",
        "Manufacturer=Nokia Corp\nProduct=RM-51\nModel=Nokia N-Gage QD\n"}, {"resource/versions/sw.txt", sw_line}},
        epocver::epoc94, "Nokia Corp", "RM-51", "Nokia N-Gage QD"},
    product_case{"product_txt_climbing_code_falls_through", {{"resource/versions/product.txt",
        "Manufacturer=Evil\nProduct=../../x\nModel=M\n"}, {"resource/versions/sw.txt", sw_line}},
        epocver::epoc94, "(c) Nokia", "RM-320", "V 20.0.016"},
    product_case{"product_txt_without_model_falls_through", {{"resource/versions/product.txt",
        "Manufacturer=Nokia\nProduct=RM-1\n"}, {sis9300, marker}}, epocver::epoc94, "Nokia", "RAE-6", "Nokia 9300"},
    product_case{"sw_txt_four_fields", {{"Resource/Versions/SW.TXT", sw_line}}, epocver::epoc94,
        "(c) Nokia", "RM-320", "V 20.0.016"},
    product_case{"sw_txt_three_fields_and_model_txt", {{"resource/versions/sw.txt", "V 1.0\\n01-01-05\\nRM-<1>\n"},
        {"resource/versions/model.txt", "N-Gage\r\n"}}, epocver::epoc94, "Unknown", "RM-1", "N-Gage"},
    product_case{"langsw_txt_in_system_versions", {{"system/versions/langsw.txt", sw_line}}, epocver::epoc94,
        "(c) Nokia", "RM-320", "V 20.0.016"},
    product_case{"sw_txt_dotdot_code_fails", {{"resource/versions/sw.txt", "V\\nD\\n..\\nM\n"}}, epocver::epoc94},
    product_case{"sw_txt_two_fields_then_dev_sis", {{"resource/versions/sw.txt", "V\\nD\n"}, {sis9300, marker}},
        epocver::epoc94, "Nokia", "RAE-6", "Nokia 9300"},
    product_case{"dev9500_is_no_device", {{"system/install/dev9500.sis", marker}}, epocver::epoc94},
    product_case{"empty_dump", {}, epocver::epoc94}),
    [](const ::testing::TestParamInfo<product_case> &info) { return std::string(info.param.name); });

TEST(product_info, naming_files_in_order) {
    const std::vector<std::u16string> expected = {u"resource\\versions\\product.txt", u"resource\\versions\\sw.txt",
        u"resource\\versions\\langsw.txt", u"system\\versions\\sw.txt", u"system\\versions\\langsw.txt",
        u"system\\install\\sonyericssonp90xplatform.sis"};
    EXPECT_EQ(loader::device_naming_files(), expected);
}

TEST(product_info, unsupported_platform_major_is_logged) {
    test::log_capture log;
    test::data_dir dir;
    test::write_text(dir.file("dump/resource/versions/platform.txt"), platform("8", "0"));
    EXPECT_EQ(loader::determine_rpkg_symbian_version(host_path(dir.file("dump"))), epocver::epoc94);
    EXPECT_TRUE(log.contains("Unsupport Symbian version 8, will default to 9.4"));
}

} // namespace
