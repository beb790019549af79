// Extracts arbitrary bytes as a ROFS partition into a scratch folder, removed
// after each input; anything that appears beside the target is a finding.
#include "confined_extraction.h"

#include <loader/rofs.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tavrin::fuzz::extract_confined("rofs", [&](const tavrin::host_path &target) {
        tavrin::common::ro_buf_stream stream(data, size);
        tavrin::loader::dump_rofs_system(stream, target);
    });
    return 0;
}
