// Installs arbitrary bytes as a package file onto fresh drives: a failed
// installation registers nothing, and nothing is written outside the drive
// folders.
#include <package/manager.h>

#include "support/package_world.h"

#include <common/cvt.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    test::package_world w;
    const std::string path = w.host("data/input.sis");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    const auto before = w.listing();
    const s32 result = w.reg->install_package(
        common::utf8_to_ucs2(path), drive_e, {}, [] { return false; }, true, false);
    if (result != manager::install_done && !w.reg->installed_uids().empty()) {
        std::abort();
    }
    for (const auto &[entry, what] : w.listing()) {
        const bool on_a_drive = entry.rfind("c/", 0) == 0 || entry.rfind("e/", 0) == 0;
        if (!on_a_drive && (!before.count(entry) || before.at(entry) != what)) {
            std::abort();
        }
    }
    return 0;
}
