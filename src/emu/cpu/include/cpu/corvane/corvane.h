#pragma once

#include <cpu/arm.h>
#include <cpu/exclusive_monitor.h>

#include <cstddef>
#include <memory>

namespace tavrin::arm {

// The in-house interpreter backend (emulator type 5).
std::unique_ptr<core> make_corvane_interpreter(exclusive_monitor *monitor);

namespace corvane {

// Run-time switches of the interpreter's fast paths; all on by default. With
// every one off the generic executor runs everything. Tests and benchmarks
// turn them off to compare.
struct switches {
    bool thumb_runner = true;
    bool arm_runner = true;
    bool pair_fusion = true;
    bool block_fusion = true;
    bool word_loops = true;
    // Bytes of decoded pages kept (the JIT's code cache is as large); past
    // it the least recently entered quarter is dropped and built again on
    // its next use.
    std::size_t code_cache_bytes = std::size_t{128} << 20;
};

// False when `c` is not a corvane interpreter. Changing them drops the
// decoded pages, since fusion is decided when a page is built.
bool set_switches(core &c, const switches &s);
bool get_switches(core &c, switches &out);

} // namespace corvane
} // namespace tavrin::arm
