/*
 * Places chunks at one base address that holds for every process, with page directories telling
 * the address spaces apart. Ranges come from linear sections: the control holds those for code,
 * global data and kernel and I/O mappings, while each process holds its own for local and DLL
 * static data. Sections that may overlap are joined in a section_group, which must be asked
 * whether a range is free and then told that it is taken. A process owns the chunks it creates and
 * keeps plain pointers to those it attaches. An MMU works through the directory of its current
 * address space.
 */
#pragma once

#include <mem/chunk.h>
#include <mem/control.h>
#include <mem/mmu.h>
#include <mem/page.h>

#include <common/allocator.h>

#include <memory>
#include <vector>

namespace tavrin::mem {

// One address range chunks of a region are placed in, page by page.
struct linear_section {
    u32 beg_;
    u32 end_;
    u64 psize_;
    common::bitmap_allocator alloc_;

    linear_section(u32 beg, u32 end, u64 psize);

    u32 page_count() const {
        // The end is exclusive: from 0x400000 to 0x500000 with pages of 0x1000 this gives 0x100000
        // / 0x1000 = 256. beg_ must not lie above end_, or the unsigned difference wraps, and
        // psize_ must not be 0.
        return static_cast<u32>((u64{end_} - beg_) / psize_);
    }
};

// Sections whose ranges may overlap: a range is handed out in all of them at
// once, so chunks of overlapping sections never collide.
struct section_group {
    std::vector<linear_section *> sections;

    // Takes a guest address and not a page index, because the index differs by section. With pages
    // of 0x1000, address 0x3000 is page 2 of a section starting at 0x1000 but page 0 of one
    // starting at 0x3000.
    bool is_free(u32 addr, u64 size) const;
    // Reports no conflict, so call is_free first when taking a range. Pass used as false, with the
    // same address and size, to give it back.
    void mark(u32 addr, u64 size, bool used);
};

// Consecutive numbers and not bits, so a chunk has a single region. Creation flags 0x5 hold both
// the global and the code bit, and code is tested first, so they select multiple_region_code.
enum multiple_region : u32 {
    multiple_region_none = 0,
    multiple_region_code,
    multiple_region_global,
    multiple_region_local,
    multiple_region_dll_static_data,
    multiple_region_kernel_mapping,
    multiple_region_io_mapping,
};

// The region the first region flag selects: code, global, local, DLL static
// data, kernel mapping, then I/O mapping.
multiple_region multiple_region_from_flags(u32 flags);

class mmu_multiple;
class multiple_mem_model_process;

class control_multiple : public control_base {
    friend class multiple_mem_model_chunk;
    friend class multiple_mem_model_process;

public:
    std::vector<std::unique_ptr<page_directory>> page_dirs_;
    // Held by value, so it exists as long as the control does, whether or not any process has a
    // directory.
    page_directory global_dir_;
    linear_section global_section_;
    linear_section code_section_;
    linear_section kernel_mapping_section_;
    linear_section io_mapping_section_;
    std::vector<std::unique_ptr<mmu_multiple>> mmus_;
    // Points at sections of this same object. Copying the control would leave the pointers aimed
    // at the old one, which the deleted copy operations of control_base prevent.
    section_group shared_group_;

    // Bounds the number of processes that can have an address space at once.
    static constexpr u32 max_process_dirs = 255;

    control_multiple(arm::exclusive_monitor *monitor, page_table_allocator *alloc, const settings *conf, u64 page_bits,
        bool old_layout);
    ~control_multiple() override;

    mmu_base *get_or_create_mmu(arm::core *core) override;
    mem_model_type model_type() const override {
        return mem_model_type_multiple;
    }
    void *get_host_pointer(int asid, u32 addr) override;
    page_info *get_page_info(int asid, u32 addr) override;
    bool get_space_view(int asid, space_view &view) override;
    // This model overrides the two cross-space accessors, which in control_base only report
    // failure.
    std::optional<u32> read_dword_data_from(int asid, int source_asid, u32 addr) override;
    bool write_dword_data_to(int asid, int source_asid, u32 addr, u32 value) override;
    int rollover_fresh_addr_space() override;
    void assign_page_table(page_table *table, u32 linear_addr, u32 flags, int *asids, u32 asid_count) override;
    std::vector<mmu_base *> mmus() override;

    // Gives a process's address space back: its directory is emptied and
    // handed out again.
    void free_addr_space(int asid);

    // Depends on the address alone, so the answer is the same for every process.
    bool is_global_view(u32 addr) const;
    // A freed address space is handed out again under its id, so neither an id nor a directory
    // pointer should be kept past the end of its process.
    page_directory *get_process_dir(int asid);
};

class mmu_multiple : public mmu_base {
    page_directory *dir_;

public:
    mmu_multiple(control_base *manager, arm::core *cpu, const settings *conf);

    void *get_host_pointer(u32 addr) override;
    page_info *get_page_info(u32 addr) override;
    bool set_current_addr_space(int asid) override;
    int current_addr_space() const override;
};

class multiple_mem_model_chunk : public mem_model_chunk {
    friend class multiple_mem_model_process;

    // One base for all attached processes, which is why base() ignores its process argument.
    u32 base_ = 0;
    u8 *host_base_ = nullptr;
    u64 committed_ = 0;
    u64 max_ = 0;
    std::vector<s32> page_tabs_;
    std::vector<int> attachments_;
    u32 flags_ = 0;
    multiple_mem_model_process *own_process_ = nullptr;
    u32 chunk_id_in_mmp_ = 0;
    std::unique_ptr<common::bitmap_allocator> page_bma_;
    bool is_local_ = false;
    bool is_code_ = false;
    bool is_external_ = false;
    bool placed_ = false;
    // The group the chunk's range belongs to, which may be the control's or a process's. A range
    // has to be released in the group where it was marked, and that group has to outlive the
    // chunk's use of it.
    section_group *group_ = nullptr;

    control_multiple *control() const;
    int owner_asid() const;
    void assign_table(page_table *table, u32 addr);

public:
    multiple_mem_model_chunk(control_base *control, u32 asid);
    ~multiple_mem_model_chunk() override;

    int do_create(const mem_model_chunk_creation_info &info) override;
    s64 allocate(u64 size) override;
    u64 committed() const override {
        return committed_;
    }
    u64 max() const override {
        return max_;
    }
    u32 base(mem_model_process *process) override {
        return base_;
    }
    s64 commit(u32 offset, u64 size, bool allow_committed) override;
    void decommit(u32 offset, u64 size) override;
    // The pages out of the tables and the CPU; their host memory closed too
    // when `close_host` (not where it is unmapped next anyway).
    void drop_pages(u32 offset, u64 size, bool close_host);
    void *host_base() override {
        return host_base_;
    }
    bool is_external() const override {
        return is_external_;
    }
    bool is_page_committed(u32 page_index) override;
    page_run next_committed_run(u64 from) override;
    void unmap_from_cpu(mem_model_process *process, mmu_base *mmu) override;
    void map_to_cpu(mem_model_process *process, mmu_base *mmu) override;

    u32 flags() const {
        return flags_;
    }
    bool is_local() const {
        return is_local_;
    }
};

class multiple_mem_model_process : public mem_model_process {
    friend class multiple_mem_model_chunk;

    // Can be -1 when no address space was left, so check it before using it to look up a
    // directory.
    int addr_space_id_;
    linear_section local_data_section_;
    linear_section dll_static_section_;
    section_group group_;
    // Owning list of the chunks made by this process, whereas attached_ only borrows. Deleting a
    // chunk therefore requires that no process still has it in attached_.
    std::vector<std::unique_ptr<multiple_mem_model_chunk>> chunks_;
    std::vector<multiple_mem_model_chunk *> attached_;

    control_multiple *control() const;

public:
    // Caps the chunks of one process, independently of how much address space is still free.
    static constexpr std::size_t max_chunks = 1024;

    explicit multiple_mem_model_process(control_base *control);
    ~multiple_mem_model_process() override;

    int address_space_id() const override {
        return addr_space_id_;
    }
    int create_chunk(mem_model_chunk *&chunk, const mem_model_chunk_creation_info &info) override;
    void delete_chunk(mem_model_chunk *chunk) override;
    void *get_pointer(u32 addr) override;
    bool attach_chunk(mem_model_chunk *chunk) override;
    bool detach_chunk(mem_model_chunk *chunk) override;
    void unmap_from_cpu(mmu_base *mmu) override;
    void remap_to_cpu(mmu_base *mmu) override;
};

} // namespace tavrin::mem
