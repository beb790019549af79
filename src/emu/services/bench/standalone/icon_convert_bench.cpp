// Converting vector icons to SVG text beside librsvg parsing and rendering
// that text (through the render layer, at 64 x 64): every icon of the fixture
// folder's MIF files and its NVG and SVGB files, or the test scenes when the
// folder is absent. The ratio is conversion time over rendering time (aim:
// at most 0.2).
#include "../../../loader/tests/support/icon_scenes.h"

#include <services/fbs/svg_render.h>

#include <common/buffer.h>
#include <loader/mif.h>
#include <loader/nvg.h>
#include <loader/svgb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// Measures how long icon conversion takes relative to rendering its output. Icons are loaded from
// the fixture folder, or built from test scenes if none are found, and tagged with a kind that
// selects the converter. main first converts and renders every icon once, keeping those that pass
// along with their text. It then times repeated conversion of the kept icons and repeated
// rendering of the kept texts separately, so neither figure contains the other's work.
constexpr int side = 64;
constexpr int rounds = 20;

enum class icon_kind { mif_icon, nvg, svgb };

struct icon {
    icon_kind kind;
    std::vector<u8> data;
};

// A file that cannot be opened gives an empty vector, not an error.
std::vector<u8> read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each icon's SVG text, or nothing when the converter refuses it.
std::optional<std::string> convert(const icon &i) {
    common::wo_growable_buf_stream out;
    loader::nvg_options options{side, side, 0};
    bool done = false;
    if (i.kind == icon_kind::mif_icon) {
        done = loader::convert_mif_icon_to_svg(i.data.data(), i.data.size(), out, &options);
    } else if (i.kind == icon_kind::nvg) {
        common::ro_buf_stream in(i.data.data(), i.data.size());
        // The error list is required by the converter but dropped afterwards; only the returned
        // flag decides.
        std::vector<loader::nvg_convert_error_description> errors;
        done = loader::convert_nvg_to_svg(in, out, errors, &options);
    } else {
        common::ro_buf_stream in(i.data.data(), i.data.size());
        std::vector<loader::svgb_convert_error_description> errors;
        done = loader::convert_svgb_to_svg(in, out, errors);
    }
    if (!done) {
        return std::nullopt;
    }
    return out.content();
}

std::vector<icon> fixture_icons(const fs::path &root) {
    std::vector<icon> icons;
    const auto files_of = [&](const char *kind) {
        std::vector<fs::path> files;
        // A missing subfolder yields no files, so a fixture folder may hold just some of the
        // kinds.
        if (fs::is_directory(root / kind)) {
            for (const auto &e : fs::directory_iterator(root / kind)) {
                if (e.is_regular_file()) {
                    files.push_back(e.path());
                }
            }
        }
        return files;
    };
    for (const fs::path &p : files_of("mif")) {
        std::vector<u8> bytes = read_file(p);
        common::ro_buf_stream stream(bytes.data(), bytes.size());
        loader::mif_file mif(&stream);
        if (!mif.do_parse()) {
            continue;
        }
        for (std::size_t e = 0; e < mif.entries().size(); e++) {
            int size = 0;
            // The first call passes no buffer and only obtains the size; the second fills the
            // buffer and may update the size, to which the content is then cut.
            mif.read_mif_entry(e, nullptr, size);
            // A negative size would become a huge unsigned count, so it is raised to 0, and the
            // check below then skips the entry.
            std::vector<u8> content(static_cast<std::size_t>(std::max(size, 0)));
            if (size > 0 && mif.read_mif_entry(e, content.data(), size)) {
                content.resize(static_cast<std::size_t>(size));
                icons.push_back({icon_kind::mif_icon, std::move(content)});
            }
        }
    }
    for (const fs::path &p : files_of("nvg")) {
        icons.push_back({icon_kind::nvg, read_file(p)});
    }
    for (const fs::path &p : files_of("svgb")) {
        icons.push_back({icon_kind::svgb, read_file(p)});
    }
    return icons;
}

std::vector<icon> scene_icons() {
    std::vector<icon> icons;
    for (const auto &scene : test::icons::nvg_scenes()) {
        // Each NVG scene contributes two icons, one per encoding.
        icons.push_back({icon_kind::nvg, scene.commands});
        icons.push_back({icon_kind::nvg, scene.tlv});
    }
    for (const auto &scene : test::icons::svgb_scenes()) {
        test::svgb::builder b(1);
        scene.write(b);
        icons.push_back({icon_kind::svgb, b.data()});
    }
    return icons;
}

template <typename F>
double seconds_of(F &&run) {
    // steady_clock cannot jump when the system time is changed. The result is the total for all
    // rounds, not the time of one.
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        run();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    const fs::path fixtures = TAVRIN_FIXTURES_DIR;
    std::vector<icon> icons = fixture_icons(fixtures);
    const char *source = "fixture icons";
    // Also taken when the folder exists but yields no icon.
    if (icons.empty()) {
        std::printf("icon conversion: %s has no icons, measuring the test scenes\n", fixtures.c_str());
        icons = scene_icons();
        source = "test scenes";
    }
    // Only icons that convert and render are measured.
    std::vector<icon> measured;
    std::vector<std::string> texts;
    std::vector<u32> pixels(side * side);
    for (icon &i : icons) {
        auto text = convert(i);
        if (text && epoc::render_svg(*text, side, side, pixels.data())) {
            // The data is moved out, but icons keeps its length, so the final line can still
            // report how many were tried.
            measured.push_back(std::move(i));
            texts.push_back(std::move(*text));
        }
    }
    if (measured.empty()) {
        std::printf("icon conversion: no icon of the %s converted and rendered\n", source);
        return 1;
    }
    // Collects something from every result, and is printed from at the end, so the compiler cannot
    // discard the timed work.
    std::size_t sink = 0;
    const double converting = seconds_of([&] {
        for (const icon &i : measured) {
            // Dereferenced without a check because measured holds only icons that this same
            // conversion accepted before.
            sink += convert(i)->size();
        }
    });
    const double rendering = seconds_of([&] {
        for (const std::string &t : texts) {
            sink += epoc::render_svg(t, side, side, pixels.data()) ? 1 : 0;
        }
    });
    // Turns total seconds into microseconds per icon. With 20 rounds of 50 icons the factor is
    // 1000, so 0.5 s in total is 500 us each. The ratio needs no such factor, as both totals cover
    // the same number of icons and rounds.
    const double per = 1e6 / (static_cast<double>(rounds) * static_cast<double>(measured.size()));
    std::printf("icon conversion of %zu %s (of %zu): %.1f us per icon, librsvg parse and render at %d x %d "
                "%.1f us, ratio %.3f (aim: at most 0.2)%s\n",
        measured.size(), source, icons.size(), converting * per, side, side, rendering * per,
        converting / rendering, sink == 0 ? " (nothing measured)" : "");
    return 0;
}
