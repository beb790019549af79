// Loads arbitrary bytes as an INI file with both blank settings and walks
// the tree through the getters.
#include <common/ini.h>
#include <common/path.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::common;

namespace {

// Takes each child by its node type and calls the getters for it; the results are dropped, as only
// the calls themselves are being exercised.
void walk(ini_section &section, int depth) {
    for (const auto &child : section.children()) {
        switch (child->get_node_type()) {
        case ini_node_type::section:
            // Starting from depth 0, the children of levels 0 to 4 are visited; sections nested
            // deeper are not entered, which bounds the recursion.
            if (depth < 4) {
                walk(*static_cast<ini_section *>(child.get()), depth + 1);
            }
            break;
        case ini_node_type::pair: {
            auto *pair = static_cast<ini_pair *>(child.get());
            // Four slots are requested however many values the pair holds, so pairs with fewer
            // values are covered too.
            std::uint32_t nums[4] = {};
            bool flags[4] = {};
            pair->get(nums, 4, 0);
            pair->get(flags, 4, false);
            std::vector<std::string> strings(pair->get_value_count() ? 1 : 0);
            pair->get(strings);
            (void)pair->key_as<std::uint32_t>();
            // The name comes from a child of this same section, so both lookups run with a key
            // that is present.
            section.find(child->name());
            section.find_ignore_case(child->name());
            break;
        }
        case ini_node_type::value:
        default:
            (void)static_cast<ini_value *>(child.get())->get_as_native<int>();
            break;
        }
    }
}

// Unique to the process, so parallel runs do not overwrite each other's input.
const std::string &scratch_file() {
    static const std::string name = "/tmp/tavrin_ini_fuzz_" + std::to_string(::getpid()) + ".ini";
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string &name = scratch_file();
    FILE *f = std::fopen(name.c_str(), "wb");
    if (!f) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    // The file is written once and parsed twice, each time into a new ini_file so that nothing
    // carries over from the first setting.
    for (bool skip_blanks : {true, false}) {
        ini_file ini;
        const int result = ini.load(host_path(name), skip_blanks);
        // Arbitrary bytes may end in either of these two results; any other traps. The tree is
        // walked after both, so it must be usable after -2 as well.
        if (result != 0 && result != -2) {
            __builtin_trap();
        }
        walk(ini, 0);
    }
    return 0;
}
