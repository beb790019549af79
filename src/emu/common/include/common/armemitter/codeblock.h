#pragma once

#include <common/armemitter/armx_emitter.h>
#include <common/types.h>
#include <common/virtualmem.h>

#include <cstddef>

namespace tavrin::common {

// The host memory a code block owns.
class codeblock_common {
public:
    u8 *region = nullptr;
    std::size_t region_size = 0;

    virtual ~codeblock_common() = default;
};

// An emitter that writes into the region it owns.
template <typename T>
class codeblock : public codeblock_common, public T {
public:
    codeblock()
        : T(nullptr) {
    }

    ~codeblock() override {
        if (region) {
            change_protection(region, region_size, prot::read_write);
            decommit(region, region_size);
            unmap_memory(region, region_size);
            region = nullptr;
            region_size = 0;
        }
    }

    virtual void set_code_ptr(u8 *ptr) {
        T::set_code_pointer(ptr);
    }

    virtual const u8 *read_code_ptr() const {
        return T::get_code_pointer();
    }

    virtual u8 *get_writeable_code_ptr() {
        return T::get_writeable_code_ptr();
    }

    // Fills the region from offset to its end so that stray jumps trap.
    virtual void poision_memory(int offset) = 0;
};

namespace armgen {

class armx_codeblock : public codeblock<armx_emitter> {
public:
    void poision_memory(int offset) override;
};

} // namespace armgen
} // namespace tavrin::common
