// Reads arbitrary bytes as a registry entry; what was read must write out
// and read back as the same record.
#include <package/registry.h>

#include <common/chunkyseri.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<u8> input(data, data + size);
    package::object obj;
    common::chunkyseri reader(input.data(), input.size(), common::seri_mode::read);
    obj.do_state(reader);

    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    obj.do_state(measure);
    std::vector<u8> out(static_cast<std::size_t>(measure.size()));
    common::chunkyseri writer(out.data(), out.size(), common::seri_mode::write);
    obj.do_state(writer);

    package::object again;
    common::chunkyseri second(out.data(), out.size(), common::seri_mode::read);
    again.do_state(second);
    if (!(again == obj)) {
        std::abort();
    }
    return 0;
}
