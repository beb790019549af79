/*
 * Opens arbitrary bytes as a resource file and tries to decode each non-empty resource it gets
 * back as a string.
 */
#include <loader/rsc.h>

#include <common/buffer.h>
#include <common/chunkyseri.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tavrin::common::ro_buf_stream stream(data, size);
    tavrin::loader::rsc_file rsc(&stream);
    rsc.confirm_signature();
    const int total = rsc.get_total_resources();
    // A total of 3 gives ids 0 to 4, one past the total; no id above 63 is tried.
    for (int id = 0; id <= total + 1 && id < 64; id++) {
        const auto res = rsc.read(id);
        if (!res.empty()) {
            std::vector<std::uint8_t> copy(res);
            tavrin::common::chunkyseri seri(copy.data(), copy.size(), tavrin::common::seri_mode::read);
            std::u16string s;
            tavrin::loader::absorb_resource_string(seri, s);
        }
    }
    return 0;
}
