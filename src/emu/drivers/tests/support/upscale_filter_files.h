// The upscale filters the front end ships, as the build writes them
// (TAVRIN_UPSCALE_FILTER_DIR), and their installation into a driver
// harness's resource folder, where the driver looks for them. Shared by the
// filters' tests and their benchmark.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavrin::drivers::test {

inline const std::vector<std::string> &shipped_upscale_filters() {
    static const std::vector<std::string> names = { "2xBR", "4xBR", "4xhq", "5xBR-lv2", "5xBR", "CRT-Sharpline",
        "CRT-Maskglow-TV", "CRT-Maskglow", "aacolor", "dot", "dot_mobile", "dotpsp_color_mobile", "fxaa",
        "grayscale", "inversecolors", "natural", "scanline-emu", "scanline", "sharpen", "zfast_lcd",
        "zfast_lcd_mobile" };
    return names;
}

inline std::filesystem::path built_upscale_filter(const std::string &name) {
    return std::filesystem::path(TAVRIN_UPSCALE_FILTER_DIR) / (name + ".frag");
}

// Copies every shipped filter under `resource_root`; the first that cannot
// be copied, or an empty string.
inline std::string install_upscale_filters(const std::filesystem::path &resource_root) {
    for (const std::string &name : shipped_upscale_filters()) {
        std::error_code error;
        std::filesystem::copy_file(built_upscale_filter(name),
            resource_root / "resources" / "upscale" / (name + ".frag"),
            std::filesystem::copy_options::overwrite_existing, error);
        if (error) {
            return built_upscale_filter(name).string() + ": " + error.message();
        }
    }
    return {};
}

} // namespace tavrin::drivers::test
