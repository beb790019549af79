/*
 * Sets up the temporary drives and registry that the package tests share, and runs the Python
 * script that builds their packages and lists their files. The SIS builders write a JSON model
 * beside the output and hand both paths to package_tool, whose empty result means failure. The
 * manifest goes through the same script and splits its output into lines.
 */
#include "support/package_world.h"

#include <support/config_test_support.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavrin::test {

package_world::package_world() {
    for (const char *d : {"c", "e", "z", "data", "outside"}) {
        tree.dir(d);
    }
    tree.file("outside/sentinel.txt", "keep me");
    auto fs = create_physical_filesystem(epocver::epoc94, "");
    io.add_filesystem(fs);
    io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal, host_path(tree.path("c")));
    io.mount_physical_path(drive_e, drive_media::physical, drive_attr_removable, host_path(tree.path("e")));
    io.mount_physical_path(drive_z, drive_media::physical, drive_attr_write_protected, host_path(tree.path("z")));
    conf.data_storage = host_path(tree.path("data"));
    // Built last, since it is handed pointers to io and conf; as the last member it is also
    // destroyed before them.
    reg = std::make_unique<manager::package_registry>(&io, &conf, drive_c);
}

std::optional<std::string> package_tool(const std::vector<std::string> &args) {
    return run_python(std::string(TAVRIN_SOURCE_ROOT) + "src/emu/package/tests/data/package_tool.py", args);
}

std::vector<std::string> package_world::manifest(const std::string &relative) const {
    std::vector<std::string> lines;
    const auto out = package_tool({"manifest", tree.path(relative)});
    if (!out) {
        // A marker line instead of an empty list, so that a failed script cannot pass for an empty
        // folder.
        return {"<manifest failed>"};
    }
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The callback keeps references to progress and written, so both must outlive it, while cut is
// copied. With a cut of 100 it lets 100 bytes pass and stops at 101; before the first progress
// call it counts 0.
std::function<bool()> cut_past(const std::vector<std::pair<u64, u64>> &progress, u64 cut, u64 &written) {
    return [&progress, cut, &written] {
        written = progress.empty() ? 0 : progress.back().first;
        return written > cut;
    };
}

bool have_sis_builders() {
    const std::string builders = std::string(TAVRIN_SOURCE_ROOT) + "tests/fixtures/builders/";
    // Runs an empty Python program to see whether the interpreter starts; the builders are only
    // checked for being readable.
    return std::system("python3 -c '' 2>/dev/null") == 0 && std::ifstream(builders + "sis_v9.py").good() &&
           std::ifstream(builders + "sis_old.py").good();
}

bool build_sis(const std::string &model_json, const std::string &out_path) {
    const std::string model_path = out_path + ".json";
    // The temporary stream is closed at the end of this statement, so the model is on disk before
    // the script opens it.
    std::ofstream(model_path, std::ios::binary) << model_json;
    return package_tool({"build", model_path, out_path}).has_value();
}

} // namespace tavrin::test

namespace tavrin::test {

// Differs from build_sis only in the script command, and also leaves its .json model beside the
// output.
bool build_old_sis(const std::string &model_json, const std::string &out_path) {
    const std::string model_path = out_path + ".json";
    std::ofstream(model_path, std::ios::binary) << model_json;
    return package_tool({"build_old", model_path, out_path}).has_value();
}

} // namespace tavrin::test
