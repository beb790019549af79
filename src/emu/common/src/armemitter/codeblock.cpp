#include <common/armemitter/codeblock.h>

#include <cstring>

namespace tavrin::common::armgen {

void armx_codeblock::poision_memory(int offset) {
    // An offset outside the region would fill memory the block does not own.
    if (!region || offset < 0 || static_cast<std::size_t>(offset) > region_size) {
        return;
    }
    std::memset(region + offset, 0xCC, region_size - static_cast<std::size_t>(offset));
    set_code_pointer(region + offset);
}

} // namespace tavrin::common::armgen
