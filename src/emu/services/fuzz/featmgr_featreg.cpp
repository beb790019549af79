// Reads arbitrary bytes as a feature registration file.
#include <services/featmgr/featmgr.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    service::feature_registry registry;
    const bool ok = service::parse_featreg(data, size, registry);
    const std::size_t taken = registry.supported.size() + registry.ranges.size();
    // A refused file adds nothing; an accepted one only what its bytes hold.
    if ((!ok && taken != 0) || (ok && 16 + 8 * taken > size)) {
        std::abort();
    }
    return 0;
}
