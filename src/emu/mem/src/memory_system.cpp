/*
 * Ties the page table allocator and the control together and gives the emulator checked access to
 * guest memory. Pointer and view requests are passed to the control, and answer null or false when
 * there is none. Reads and writes share copy_checked, which validates the whole range before it
 * moves a byte. The last two functions choose the model and layout from a version number.
 */
#include <mem/memory_system.h>
#include <mem/mmu.h>

#include <cstring>

namespace tavrin::mem {

// The allocator is built first because the control receives a plain pointer to it.
memory_system_impl::memory_system_impl(arm::exclusive_monitor *monitor, const settings *conf, mem_model_type type,
    bool old_layout)
    : alloc_(std::make_unique<basic_page_table_allocator>())
    , conf_(conf) {
    control_ = make_new_control(monitor, alloc_.get(), conf, 12, old_layout, type);
}

memory_system_impl::~memory_system_impl() {
    // The control's address spaces hand their tables back to the allocator.
    control_.reset();
    alloc_.reset();
}

mmu_base *memory_system_impl::get_mmu(arm::core *core) {
    return control_ ? control_->get_or_create_mmu(core) : nullptr;
}

mem_model_type memory_system_impl::get_model_type() const {
    return control_ ? control_->model_type() : static_cast<mem_model_type>(0);
}

void *memory_system_impl::get_real_pointer(address addr, s32 asid) {
    if (addr == 0 || !control_) {
        return nullptr;
    }
    return control_->get_host_pointer(asid, addr);
}

bool memory_system_impl::get_space_view(s32 asid, space_view &view) {
    return control_ && control_->get_space_view(asid, view);
}

namespace {

// Works in two passes, so a range with a bad page in the middle fails with nothing copied. A size
// of zero succeeds once the address is non-zero and the view is resolved.
bool copy_checked(control_base *control, address addr, u8 *buffer, u32 size, bool to_guest) {
    space_view view;
    if (addr == 0 || !control || !control->get_space_view(-1, view)) {
        return false;
    }
    const u32 page = control->get_page_size();
    // Writing needs both read and write permission on the page.
    const prot need = to_guest ? prot::read_write : prot::read;
    const u64 end = u64{addr} + size;
    // An end of exactly 4 GiB is allowed, as it makes 0xFFFFFFFF the last byte. The sum is 64-bit,
    // so it can't wrap past this test.
    if (end > 0x100000000ull) {
        return false;
    }
    // The first pages' host addresses are kept from the check; a longer
    // range looks its later pages up again while copying.
    constexpr u32 kept_pages = 16;
    u8 *kept[kept_pages];
    u32 pages = 0;
    // Steps to the next page start. With 4 KiB pages, 0x20 bytes from 0x1FF0 check the pages at
    // 0x1000 and 0x2000, and are later copied as two pieces of 0x10.
    for (u64 at = addr; at < end; at = (at & ~u64{page - 1}) + page, ++pages) {
        const page_info *info = view.get_page_info(static_cast<u32>(at));
        if (!info || !info->host_addr || (static_cast<u32>(info->perm) & static_cast<u32>(need)) != static_cast<u32>(need)) {
            return false;
        }
        if (pages < kept_pages) {
            kept[pages] = info->host_addr;
        }
    }
    u32 index = 0;
    for (u64 at = addr; at < end; ++index) {
        const u64 next = std::min<u64>((at & ~u64{page - 1}) + page, end);
        // kept holds page starts, so the offset within the page is added afterwards.
        u8 *base = index < kept_pages ? kept[index] : view.get_page_info(static_cast<u32>(at))->host_addr;
        u8 *host = base + (static_cast<u32>(at) & control->offset_mask_);
        if (to_guest) {
            std::memcpy(host, buffer + (at - addr), next - at);
        } else {
            std::memcpy(buffer + (at - addr), host, next - at);
        }
        at = next;
    }
    return true;
}

} // namespace

bool memory_system_impl::read(address addr, void *dst, u32 size) {
    return copy_checked(control_.get(), addr, static_cast<u8 *>(dst), size, false);
}

// The const is dropped just to share the helper; in this direction the buffer is read and not
// changed.
bool memory_system_impl::write(address addr, const void *src, u32 size) {
    return copy_checked(control_.get(), addr, static_cast<u8 *>(const_cast<void *>(src)), size, true);
}

u32 memory_system_impl::get_page_size() const {
    return control_ ? control_->get_page_size() : default_page_size;
}

// Versions below 13 take the multiple model, and those below 7 also the old layout: 6 gives
// multiple with the old layout, 9 multiple with the new one, 13 flexible.
mem_model_type model_type_for_epocver(int epocver) {
    return epocver < 13 ? mem_model_type_multiple : mem_model_type_flexible;
}

bool old_layout_for_epocver(int epocver) {
    return epocver < 7;
}

} // namespace tavrin::mem
