#pragma once

// One world for the package tests: a temporary root holding the host folders
// of drives C:, E: and Z: (Z: write-protected), the data-storage folder and a
// sentinel outside every drive, an io_system over them and a registry on C:.

#include <config/config.h>
#include <common/types.h>
#include <package/manager.h>
#include <vfs/vfs.h>

#include "support/vfs_test_support.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test {

class package_world {
public:
    temp_tree tree;
    io_system io;
    config::state conf;
    std::unique_ptr<manager::package_registry> reg;

    package_world();

    // The host path of a drive folder ("c", "e", "z") or below it.
    std::string host(const std::string &relative) const { return tree.path(relative); }
    // What lies below the root (see snapshot).
    std::map<std::string, std::string> listing() const { return snapshot(tree.root()); }
    // The files below a folder of the root as "relative/path sha256".
    std::vector<std::string> manifest(const std::string &relative) const;
};

// A cancel callback for an installation that might write without end: it
// notes in `written` the bytes done that `progress` (the installation's
// progress calls) last showed, and stops the installation past `cut`.
std::function<bool()> cut_past(const std::vector<std::pair<u64, u64>> &progress, u64 cut, u64 &written);

// The script of the package tests (tests/data/package_tool.py) run with args;
// empty when python3 or the script fails.
std::optional<std::string> package_tool(const std::vector<std::string> &args);

// Whether python3 and the fixture builders can be run.
bool have_sis_builders();

// Builds a SIS v9 package from a JSON model with the fixture builder; false
// when python3 or the builder is missing (the caller skips) .
bool build_sis(const std::string &model_json, const std::string &out_path);
// The same for an old-format package.
bool build_old_sis(const std::string &model_json, const std::string &out_path);

} // namespace tavrin::test
