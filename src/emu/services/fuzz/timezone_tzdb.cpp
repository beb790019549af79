// Reads arbitrary bytes as a tzdb.dbz zone database; every lookup stays
// inside the bytes and a match names the host's zone.
#include <services/timezone/timezone.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::vector<u8> bytes(data, data + size);
    for (const char *host : {"Europe/Berlin", "Europe/Busingen", "UTC", ""}) {
        const epoc::tz::zone_resolution found = epoc::tz::find_guest_zone(bytes, host);
        if (found.name != host || (!found.matched && found.id != 0)) {
            std::abort();
        }
    }
    return 0;
}
