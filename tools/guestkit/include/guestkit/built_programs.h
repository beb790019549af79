#pragma once

// Whether the build made the guest programs a test needs. The build lists
// every program it was able to define in guest_programs.txt beside them: an
// empty list means the cross compiler was missing, the one reason a test may
// skip; a listed program whose file is missing is a build fault.

#include <guestkit/device.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrin::guestkit {

struct program_check {
    bool tool_absent = false;
    std::string problem; // empty: every file is there
};

// files: names in the guest folder, such as "hello_v94.e32" or "hello_v94.elf".
inline program_check check_built_programs(const std::string &guest_dir, const std::vector<std::string> &files) {
    program_check out;
    std::ifstream list(guest_dir + "/guest_programs.txt");
    if (!list) {
        out.problem = "no guest_programs.txt in " + guest_dir + ": the guest test kit was not configured";
        return out;
    }
    // name|elf|e32|...
    std::vector<std::string> listed;
    for (std::string line; std::getline(list, line);) {
        std::size_t from = 0;
        for (int field = 0; field < 3; ++field) {
            const std::size_t to = line.find('|', from);
            if (field > 0) {
                listed.push_back(std::filesystem::path(line.substr(from, to - from)).filename().string());
            }
            if (to == std::string::npos) {
                break;
            }
            from = to + 1;
        }
    }
    if (listed.empty()) {
        out.tool_absent = true;
        out.problem = "arm-none-eabi-gcc was not found when the build was configured: no guest programs";
        return out;
    }
    for (const auto &file : files) {
        if (std::find(listed.begin(), listed.end(), file) == listed.end()) {
            out.problem = file + " is not one of the guest programs the build defines";
            return out;
        }
        if (!std::filesystem::exists(guest_dir + "/" + file)) {
            const std::string stem = std::filesystem::path(file).stem().string();
            out.problem = file + " was not built in " + guest_dir + " (target guest_" + stem + ")";
            return out;
        }
    }
    return out;
}

// The images a device preset installs.
inline std::vector<std::string> device_program_files(const std::vector<std::string> &presets) {
    std::vector<std::string> files;
    for (const auto &preset : presets) {
        for (const auto &p : device_preset(preset).programs) {
            for (const auto &name : {p.e32_file, p.elf_file}) {
                if (!name.empty()) {
                    files.push_back(name);
                }
            }
        }
        for (const auto &lib : device_preset(preset).rom_libraries) {
            files.push_back(lib.e32_file.empty() ? lib.elf_file : lib.e32_file);
        }
    }
    return files;
}

} // namespace tavrin::guestkit

// Skips the test when the build had no cross compiler; fails it when the
// build should have made the programs and did not.
#define TAVRIN_REQUIRE_GUEST_PROGRAMS(guest_dir, ...)                                                            \
    do {                                                                                                          \
        const auto tavrin_check_ = ::tavrin::guestkit::check_built_programs(guest_dir, __VA_ARGS__);             \
        if (tavrin_check_.tool_absent) {                                                                          \
            GTEST_SKIP() << tavrin_check_.problem;                                                                \
        }                                                                                                         \
        if (!tavrin_check_.problem.empty()) {                                                                     \
            FAIL() << tavrin_check_.problem;                                                                      \
        }                                                                                                         \
    } while (0)
