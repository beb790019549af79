#pragma once

// The application list fixtures written by the Python builder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tavrin::applist_test {

inline const std::string builders_dir = std::string(TAVRIN_SOURCE_ROOT) + "tests/fixtures/builders/";

inline bool have_python() { return std::system("python3 -c 'import json' >/dev/null 2>&1") == 0; }

// Writes the files that the builder items (JSON objects) list, each "out"
// taken relative to `root`.
inline void build_files(const std::string &root, const std::vector<std::string> &items) {
    std::string plan = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string item = items[i];
        const auto at = item.find("\"out\":\"");
        ASSERT_NE(at, std::string::npos) << item;
        item.insert(at + 7, root + "/");
        plan += (i ? "," : "") + item;
    }
    plan += "]";
    const std::string plan_file = root + "/applist_plan.json";
    std::ofstream(plan_file) << plan;
    const std::string cmd = "python3 '" + builders_dir + "applist.py' '" + plan_file + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::filesystem::remove(plan_file);
}

inline std::vector<unsigned char> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace tavrin::applist_test
