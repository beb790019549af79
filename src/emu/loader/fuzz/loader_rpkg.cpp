// Extracts arbitrary bytes as an RPKG file into a scratch folder, removed
// after each input; anything that appears beside the target is a finding.
#include "confined_extraction.h"

#include <loader/rpkg.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tavrin::fuzz::extract_confined("rpkg", [&](const tavrin::host_path &target) {
        tavrin::common::ro_buf_stream stream(data, size);
        tavrin::loader::rpkg_header header;
        tavrin::loader::extract_rpkg(stream, target, header, size);
    });
    return 0;
}
