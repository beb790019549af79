#pragma once

#include <mem/chunk.h>
#include <mem/control.h>
#include <mem/mem.h>
#include <mem/page.h>

#include <memory>

namespace tavrin::mem {

// The memory system of one run of a device: the model's control and the
// page-table allocator it draws from.
class memory_system_impl : public memory_system {
    std::unique_ptr<control_base> control_;
    std::unique_ptr<basic_page_table_allocator> alloc_;
    const settings *conf_;

public:
    memory_system_impl(arm::exclusive_monitor *monitor, const settings *conf, mem_model_type type, bool old_layout);
    ~memory_system_impl() override;

    mmu_base *get_mmu(arm::core *core) override;
    control_base *get_control() override {
        return control_.get();
    }
    mem_model_type get_model_type() const;

    void *get_real_pointer(address addr, s32 asid) override;
    bool get_space_view(s32 asid, space_view &view) override;
    // The range is translated and checked page by page: false, with nothing
    // copied, when a page is unmapped or lacks read (write) access.
    bool read(address addr, void *dst, u32 size) override;
    bool write(address addr, const void *src, u32 size) override;
    u32 get_page_size() const override;
};

// The model a device's OS version runs on, and whether it uses the old layout.
mem_model_type model_type_for_epocver(int epocver);
bool old_layout_for_epocver(int epocver);

} // namespace tavrin::mem
