/*
 * Sets up the state common to both memory models: the page geometry used to split addresses, and
 * the exclusive monitor's access callbacks. A callback finds the MMU of the calling core and
 * forwards the access to it, so one monitor can serve several cores. make_new_control picks the
 * model's control class.
 */
#include <mem/control.h>
#include <mem/mmu.h>
#include <mem/model/flexible.h>
#include <mem/model/multiple.h>

#include <cpu/exclusive_monitor.h>

namespace tavrin::mem {

control_base::control_base(arm::exclusive_monitor *monitor, page_table_allocator *alloc, const settings *conf,
    u64 page_bits, bool old_layout)
    : alloc_(alloc)
    , conf_(conf)
    , exclusive_monitor_(monitor)
    , old_layout_(old_layout) {
    // These values are copied once and must stay consistent with the directories and tables, which
    // split addresses by the same page bits.
    const page_geometry g = page_geometry::make(page_bits);
    page_size_bits_ = g.page_bits;
    offset_mask_ = g.offset_mask;
    page_index_mask_ = g.page_index_mask;
    page_index_shift_ = g.page_index_shift;
    page_table_index_shift_ = g.page_table_index_shift;
    chunk_shift_ = g.chunk_shift;
    chunk_size_ = g.chunk_size;
    chunk_mask_ = g.chunk_mask;
    page_per_tab_shift_ = g.page_per_table_shift;
    page_size_ = g.page_size;

    // Without a monitor the geometry is still complete; just the callbacks are left out.
    if (!monitor) {
        return;
    }
    // The callbacks hold this control by pointer, so it must be alive whenever the monitor uses
    // them. The MMU is looked up at call time and created if the core has none yet.
    monitor->read_8bit = [this](arm::core *c, u32 a, u8 *v) { return get_or_create_mmu(c)->read_8bit_data(a, v); };
    monitor->read_16bit = [this](arm::core *c, u32 a, u16 *v) { return get_or_create_mmu(c)->read_16bit_data(a, v); };
    monitor->read_32bit = [this](arm::core *c, u32 a, u32 *v) { return get_or_create_mmu(c)->read_32bit_data(a, v); };
    monitor->read_64bit = [this](arm::core *c, u32 a, u64 *v) { return get_or_create_mmu(c)->read_64bit_data(a, v); };
    // The new value comes before the expected one, the order the MMU's exclusive writes take.
    monitor->exclusive_write_8bit = [this](arm::core *c, u32 a, u8 v, u8 e) {
        return get_or_create_mmu(c)->exclusive_write_8bit(a, v, e);
    };
    monitor->exclusive_write_16bit = [this](arm::core *c, u32 a, u16 v, u16 e) {
        return get_or_create_mmu(c)->exclusive_write_16bit(a, v, e);
    };
    monitor->exclusive_write_32bit = [this](arm::core *c, u32 a, u32 v, u32 e) {
        return get_or_create_mmu(c)->exclusive_write_32bit(a, v, e);
    };
    monitor->exclusive_write_64bit = [this](arm::core *c, u32 a, u64 v, u64 e) {
        return get_or_create_mmu(c)->exclusive_write_64bit(a, v, e);
    };
}

control_base::~control_base() = default;

// Passes on this control's page bits, so that the new table fits the index masks used to reach its
// entries.
page_table *control_base::create_new_page_table() {
    return alloc_->create_new(page_size_bits_);
}

// Returns null for a type that is neither model, so the caller has to test the result.
std::unique_ptr<control_base> make_new_control(arm::exclusive_monitor *monitor, page_table_allocator *alloc,
    const settings *conf, u64 page_bits, bool old_layout, mem_model_type type) {
    switch (type) {
    case mem_model_type_multiple:
        return std::make_unique<control_multiple>(monitor, alloc, conf, page_bits, old_layout);
    case mem_model_type_flexible:
        return std::make_unique<flexible::control_flexible>(monitor, alloc, conf, page_bits, old_layout);
    default:
        return nullptr;
    }
}

} // namespace tavrin::mem
