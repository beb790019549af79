#pragma once

#include <common/types.h>
#include <common/virtualmem.h>

#include <memory>

namespace tavrin {

namespace common {
class bitmap_allocator;
}

namespace mem {

class control_base;
class mmu_base;
class mem_model_process;

enum mem_model_chunk_flags : u32 {
    chunk_region_global = 0x1,
    chunk_region_local = 0x2,
    chunk_region_code = 0x4,
    chunk_region_kernel_mapping = 0x8,
    chunk_region_io_mapping = 0x10,
    chunk_region_dll_static_data = 0x20,
    chunk_type_disconnected = 0x40,
    chunk_type_normal = 0x80,
    chunk_type_double_ended = 0x100,
    chunk_fixed_address = 0x200,
};

struct mem_model_chunk_creation_info {
    u64 size = 0;
    u32 flags = 0;
    prot perm = prot::none;
    u32 addr = 0;
    void *host_map = nullptr;
};

struct page_run {
    u64 first = 0;
    u64 end = 0;
};

class mem_model_chunk {
protected:
    prot permission_ = prot::none;
    control_base *control_;
    u32 addr_space_id_;
    u32 bottom_ = 0;
    u32 top_ = 0;

    // Maps (or unmaps) every committed page from one MMU, in runs.
    void manipulate_cpu_map(common::bitmap_allocator *bmp, mem_model_process *process, mmu_base *mmu, bool map);

public:
    mem_model_chunk(control_base *control, u32 addr_space_id);
    virtual ~mem_model_chunk() = default;

    mem_model_chunk(const mem_model_chunk &) = delete;
    mem_model_chunk &operator=(const mem_model_chunk &) = delete;

    virtual int do_create(const mem_model_chunk_creation_info &info) = 0;
    virtual s64 allocate(u64 size) = 0;
    // Moves the committed region; false when committing a page failed (the
    // region then stays as it was).
    virtual bool adjust(u32 bottom, u32 top);
    virtual u32 bottom() const;
    virtual u32 top() const;
    virtual u64 committed() const = 0;
    virtual u64 max() const = 0;
    virtual u32 base(mem_model_process *process) = 0;
    virtual s64 commit(u32 offset, u64 size, bool allow_committed) = 0;
    virtual void decommit(u32 offset, u64 size) = 0;
    virtual void *host_base() = 0;
    virtual bool is_external() const = 0;
    virtual bool is_page_committed(u32 page_index) = 0;
    // The next run of committed pages from page `from` on: its first page
    // and the page after its last, both the page count of max() when no
    // page is committed from there. The same answer as is_page_committed
    // page by page; models look a table or a bitmap word at a time.
    virtual page_run next_committed_run(u64 from);
    virtual void unmap_from_cpu(mem_model_process *process, mmu_base *mmu) = 0;
    virtual void map_to_cpu(mem_model_process *process, mmu_base *mmu) = 0;

    u32 page_size() const;
    void set_bounds(u32 bottom, u32 top);
    prot permission() const {
        return permission_;
    }
    u32 address_space_id() const {
        return addr_space_id_;
    }
};

class mem_model_process {
protected:
    control_base *control_;

public:
    explicit mem_model_process(control_base *control)
        : control_(control) {
    }
    virtual ~mem_model_process() = default;

    mem_model_process(const mem_model_process &) = delete;
    mem_model_process &operator=(const mem_model_process &) = delete;

    // -1 when no address space was left for it.
    virtual int address_space_id() const = 0;
    virtual int create_chunk(mem_model_chunk *&chunk, const mem_model_chunk_creation_info &info) = 0;
    virtual void delete_chunk(mem_model_chunk *chunk) = 0;
    virtual void *get_pointer(u32 addr) = 0;
    virtual bool attach_chunk(mem_model_chunk *chunk) = 0;
    virtual bool detach_chunk(mem_model_chunk *chunk) = 0;
    virtual void unmap_from_cpu(mmu_base *mmu) = 0;
    virtual void remap_to_cpu(mmu_base *mmu) = 0;
};

// An empty chunk of the control's model for address space asid (0 for the
// kernel's own chunks); null for an unknown model.
std::unique_ptr<mem_model_chunk> make_new_mem_model_chunk(control_base *control, u32 asid, u32 type);
std::unique_ptr<mem_model_process> make_new_mem_model_process(control_base *control, u32 type);

} // namespace mem
} // namespace tavrin
