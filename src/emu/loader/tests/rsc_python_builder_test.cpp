// The Python fixture builder's resource files against this folder's C++
// builder: the application list fixtures are made by the former, the reader
// is tested with the latter, so both must write the same bytes.
#include "support/image_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Two lowercase digits a byte, high half first: 0x4A gives "4a", and no bytes give an empty
// string. python_rsc hands this form to bytes.fromhex, and the test compares in it so that a
// mismatch prints readably.
std::string hex(const bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (u8 v : b) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

// Empty when the builder failed.
bytes python_rsc(const std::vector<bytes> &resources, u32 uid2, u32 uid3, bool signature, u32 id_base) {
    const std::string out = ::testing::TempDir() + "rsc_python_builder.bin";
    // A Python list literal: {9}, {} and {0x41} become ['09','','41']. The strings take single
    // quotes because the whole script stands inside the shell's double quotes. An empty resource
    // stays in the list as an item, so the ones after it keep their numbers.
    std::string list = "[";
    for (std::size_t i = 0; i < resources.size(); ++i) {
        list += (i ? ",'" : "'") + hex(resources[i]) + "'";
    }
    list += "]";
    const std::string cmd = "python3 -c \"import sys; sys.path.insert(0, '" + std::string(TAVRIN_SOURCE_ROOT) +
        "tests/fixtures/builders'); import applist; open('" + out + "', 'wb').write(applist.rsc_4a6b([bytes.fromhex(r) "
        "for r in " + list + "], " + std::to_string(uid2) + ", " + std::to_string(uid3) + ", " +
        (signature ? "True" : "False") + ", " + std::to_string(id_base) + "))\" 2>/dev/null";
    // A nonzero status also covers a failed import or a Python exception, whose text went to
    // /dev/null; the caller sees just an empty result.
    if (std::system(cmd.c_str()) != 0) {
        return {};
    }
    std::ifstream f(out, std::ios::binary);
    bytes got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(out.c_str());
    return got;
}

} // namespace

TEST(rsc_python_builder, writes_the_bytes_of_the_cpp_builder) {
    // Without an interpreter the test is skipped, whereas a script that fails with python3 present
    // is a failure at the ASSERT_FALSE below.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 is not installed: the fixture builder cannot run";
    }
    struct row {
        const char *name;
        std::vector<bytes> resources;
        u32 uid2, uid3;
        bool signature;
        u32 id_base;
    } rows[] = {
        {"one resource", {{1, 2, 3, 4, 5}}, 0x101F8021, 0xE0001234, false, 0},
        {"odd sizes and an empty one", {{9}, {}, bytes(300, 0x41)}, 0, 0x10005678, false, 0},
        {"signature with an id base", {{0x10, 0x20}, {0x30}}, 0, 0x20000001, true, 0x5A000},
        {"nine resources: a two-byte bitmap", std::vector<bytes>(9, bytes{7, 7}), 0x12345678, 0x9ABCDEF0, false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        rsc_4a6b_spec plan;
        plan.uid2 = r.uid2;
        plan.uid3 = r.uid3;
        plan.signature = r.signature;
        plan.id_base = r.id_base;
        for (const auto &res : r.resources) {
            // No runs are given, so the C++ builder also writes the resource as plain bytes.
            plan.resources.push_back(rsc_resource{res, {}});
        }
        const bytes py = python_rsc(r.resources, r.uid2, r.uid3, r.signature, r.id_base);
        ASSERT_FALSE(py.empty()) << "the Python fixture builder failed";
        EXPECT_EQ(hex(py), hex(build_rsc_4a6b(plan)));
    }
}
