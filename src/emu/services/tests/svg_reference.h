#pragma once

// rsvg-convert's render of an SVG text as straight RGBA, read back with
// libpng: the reference the in-process renders are held to.

#include <common/types.h>

#include <png.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::svg_test {

namespace fs = std::filesystem;

struct rgba_image {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> bytes; // R, G, B, A, rows of width x 4
};

inline bool have_rsvg_convert() { return std::system("command -v rsvg-convert >/dev/null 2>&1") == 0; }

inline std::optional<rgba_image> read_png(const fs::path &path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    rgba_image out;
    out.width = image.width;
    out.height = image.height;
    out.bytes.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.bytes.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// The PNG rsvg-convert writes for the text at the document's own size.
inline std::optional<rgba_image> rsvg_convert(const std::string &svg) {
    static std::atomic<int> serial{0};
    const fs::path dir = fs::temp_directory_path() /
                         ("svg_reference_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    fs::create_directories(dir);
    const fs::path in = dir / "in.svg";
    const fs::path out = dir / "out.png";
    std::ofstream(in, std::ios::binary) << svg;
    std::optional<rgba_image> image;
    const std::string cmd = "rsvg-convert -f png -o '" + out.string() + "' '" + in.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) == 0) {
        image = read_png(out);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return image;
}

// The largest channel difference, or 256 when the sizes differ.
inline int max_difference(const std::vector<u8> &a, const std::vector<u8> &b) {
    if (a.size() != b.size()) {
        return 256;
    }
    int most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        most = std::max(most, std::abs(int{a[i]} - int{b[i]}));
    }
    return most;
}

} // namespace tavrin::svg_test
