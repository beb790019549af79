/*
 * Splits guest memory into what is stored and where it is seen. A memory_object holds host memory
 * and the protection of its pages, and a mapping gives it an address range within one
 * address_space. A chunk owns its object, and a process that attaches the chunk holds a mapping of
 * its own, so the base address can differ between processes. The object keeps a list of its
 * mappings, through which a change of committed pages can reach the address spaces. The control
 * owns the page directories, the chunks and the kernel's address space, and an MMU works through
 * the directory it currently points to.
 */
#pragma once

#include <mem/chunk.h>
#include <mem/control.h>
#include <mem/mmu.h>
#include <mem/model/multiple.h>
#include <mem/page.h>

#include <common/allocator.h>

#include <array>
#include <memory>
#include <vector>

namespace tavrin::mem::flexible {

class control_flexible;
class memory_object;
class flexible_mem_model_process;

class page_directory_manager {
    std::vector<std::unique_ptr<page_directory>> dirs_;

public:
    // Limits how many address spaces can hold a directory at the same time.
    static constexpr int max_dirs = 512;

    page_directory_manager();

    // The directory stays owned by dirs_; the caller borrows it and gives it back by id through
    // free_one. When none is left the address space ends up without a directory, which
    // address_space::id reports as -1.
    page_directory *allocate(control_base *control);
    bool free_one(int id);
    page_directory *get(int id);
    const std::vector<std::unique_ptr<page_directory>> &dirs() const {
        return dirs_;
    }
};

class address_space {
    // Borrowed from the directory manager, and null when none was left, so check id() or dir()
    // before using the space.
    page_directory *dir_;
    std::vector<u32> page_tabs_created_;
    control_flexible *control_;
    // These two sections belong to the space itself, so two processes can be given the same
    // address independently. The kernel and I/O sections sit in control_flexible and are common to
    // the whole model.
    linear_section user_section_;
    linear_section dll_section_;

    // Lets mapping reach private state such as page_tabs_created_, which has no accessor.
    friend class mapping;

public:
    explicit address_space(control_flexible *control);
    ~address_space();

    address_space(const address_space &) = delete;
    address_space &operator=(const address_space &) = delete;

    // The section chunks of these creation flags take their addresses from.
    linear_section *section(u32 flags);
    // -1 when no directory was left for it.
    int id() const {
        return dir_ ? static_cast<int>(dir_->id) : -1;
    }
    page_directory *dir() {
        return dir_;
    }
};

// A window of one address space onto a memory object.
class mapping {
    u32 base_ = 0;
    // A plain pointer, so the address space has to outlive the mapping.
    address_space *owner_;
    u64 page_count_ = 0;
    u32 flags_ = 0;
    u32 section_index_ = 0;
    // Null means no section is recorded; section_index_ alone could not tell that from the first
    // page of a section, as both are 0.
    linear_section *section_ = nullptr;

public:
    explicit mapping(address_space *owner);
    ~mapping();

    mapping(const mapping &) = delete;
    mapping &operator=(const mapping &) = delete;

    // Has to succeed before map or unmap is of use: a newly constructed mapping has base 0 and
    // covers no pages.
    bool instantiate(u32 page_count, u32 flags, u32 forced_base);
    bool map(memory_object *obj, u32 page_offset, u32 count, prot perm);
    bool unmap(u32 page_offset, u32 count);

    u32 base() const {
        return base_;
    }
    u64 page_count() const {
        return page_count_;
    }
    address_space *owner() {
        return owner_;
    }
};

// Four bits of protection per page for 256 pages; 0 is not committed.
class pages_segment {
    // 16 words of 16 four-bit entries give the 256 pages. The braces zero them, so a new segment
    // starts with nothing committed.
    std::array<u64, 16> words_{};

public:
    void alter(u32 offset, u32 count, prot perm, bool clear);
    u32 get(u32 page) const {
        // For page 37 the word is 37 / 16 = 2 and the entry 37 % 16 = 5, so the word is shifted
        // right by 20 bits and masked to four. The page has to be below 256, because the array
        // index is not checked.
        return static_cast<u32>((words_[page / 16] >> (4 * (page % 16))) & 0xF);
    }
    // A segment does not store its own position, so the caller passes it: page 5 of segment 2 is
    // page 2 * 256 + 5 = 517 of the object.
    void supply_mapping(memory_object *obj, mapping *map, u32 segment_index, u32 page_count);
};

class page_array {
    std::vector<std::unique_ptr<pages_segment>> segments_;
    u32 page_count_;
    u32 segment_count_;

public:
    // Has to match the capacity of pages_segment::words_. An object of 600 pages spans three
    // segments, the last one holding 88 pages, and its page 599 is entry 87 of segment 2.
    static constexpr u32 pages_per_segment = 256;

    explicit page_array(u32 page_count);

    void alter(u32 page_offset, u32 count, prot perm, bool clear);
    void supply_mapping(memory_object *obj, mapping *map);
    u32 get(u32 page) const;
    u32 committed_count(u32 page_offset, u32 count) const;
};

class memory_object {
    u8 *host_ = nullptr;
    u64 page_count_;
    control_flexible *control_;
    bool external_ = false;
    // Borrowed pointers: the mappings are owned by a process's attachment or by the chunk's
    // kernel_mapping_. A mapping has to be detached before it is destroyed, or the object would
    // keep a dangling pointer.
    std::vector<mapping *> mappings_;
    page_array page_array_;

public:
    memory_object(control_flexible *control, u32 page_count, void *host);
    ~memory_object();

    memory_object(const memory_object &) = delete;
    memory_object &operator=(const memory_object &) = delete;

    bool commit(u32 page_offset, u32 count, prot perm);
    bool decommit(u32 page_offset, u32 count);
    bool attach_mapping(mapping *map);
    bool detach_mapping(mapping *map);

    u8 *host_base() {
        return host_;
    }
    bool is_external() const {
        return external_;
    }
    u64 page_count() const {
        return page_count_;
    }
    const page_array &pages() const {
        return page_array_;
    }
};

class flexible_mem_model_chunk : public mem_model_chunk {
    friend class flexible_mem_model_process;

    u32 max_ = 0;
    u32 committed_ = 0;
    u32 flags_ = 0;
    flexible_mem_model_process *own_process_ = nullptr;
    // The counterpart of flexible_mem_model_process::attachments_. Both lists hold plain pointers
    // to the other side, so attaching, detaching and destroying have to update the two together.
    std::vector<flexible_mem_model_process *> attachers_;
    std::unique_ptr<memory_object> mem_obj_;
    std::unique_ptr<common::bitmap_allocator> page_bma_;
    u32 fixed_addr_ = 0;
    // Declared after mem_obj_ and therefore destroyed before it, so the object still exists while
    // this mapping goes away.
    std::unique_ptr<mapping> kernel_mapping_;
    bool is_kernel_space_ = false;

    control_flexible *control() const;

public:
    // An odd number, so it cannot equal the base of a page-aligned mapping.
    static constexpr u32 no_base = 0xDEADBEEF;

    flexible_mem_model_chunk(control_base *control, u32 asid);
    ~flexible_mem_model_chunk() override;

    int do_create(const mem_model_chunk_creation_info &info) override;
    s64 allocate(u64 size) override;
    u64 committed() const override {
        return committed_;
    }
    u64 max() const override {
        return max_;
    }
    // The process matters here, since each attachment has its own mapping and so its own base.
    u32 base(mem_model_process *process) override;
    s64 commit(u32 offset, u64 size, bool allow_committed) override;
    void decommit(u32 offset, u64 size) override;
    void *host_base() override;
    bool is_external() const override;
    bool is_page_committed(u32 page_index) override;
    page_run next_committed_run(u64 from) override;
    void unmap_from_cpu(mem_model_process *process, mmu_base *mmu) override;
    void map_to_cpu(mem_model_process *process, mmu_base *mmu) override;

    void remove_attacher(flexible_mem_model_process *process);
    u32 flags() const {
        return flags_;
    }
    bool is_kernel_space() const {
        return is_kernel_space_;
    }
    memory_object *get_memory_object() {
        return mem_obj_.get();
    }
};

// Owns the mapping but only refers to the chunk: removing an entry destroys the window and leaves
// the chunk with chunk_manager.
struct flexible_mem_model_chunk_attach_info {
    flexible_mem_model_chunk *chunk;
    std::unique_ptr<mapping> map;
};

// Owns the chunks on behalf of the control, so a chunk's lifetime is not tied to the process that
// created it. The pointer from allocate is borrowed and is dead after destroy or clear.
class chunk_manager {
    std::vector<std::unique_ptr<flexible_mem_model_chunk>> chunks_;

public:
    flexible_mem_model_chunk *allocate(control_base *control, u32 asid);
    bool destroy(flexible_mem_model_chunk *chunk);
    void clear();
};

class flexible_mem_model_process : public mem_model_process {
    friend class flexible_mem_model_chunk;

    // Declared before attachments_, so members are destroyed in the order mappings first, address
    // space second, and a mapping's owner pointer stays valid to the end.
    std::unique_ptr<address_space> asp_;
    std::vector<flexible_mem_model_chunk_attach_info> attachments_;

    control_flexible *control() const;

public:
    explicit flexible_mem_model_process(control_base *control);
    ~flexible_mem_model_process() override;

    int address_space_id() const override;
    int create_chunk(mem_model_chunk *&chunk, const mem_model_chunk_creation_info &info) override;
    void delete_chunk(mem_model_chunk *chunk) override;
    void *get_pointer(u32 addr) override;
    bool attach_chunk(mem_model_chunk *chunk) override;
    bool detach_chunk(mem_model_chunk *chunk) override;
    void unmap_from_cpu(mmu_base *mmu) override;
    void remap_to_cpu(mmu_base *mmu) override;

    // The mapping through which this process sees the chunk, or null.
    mapping *get_mapping(mem_model_chunk *chunk);
};

class mmu_flexible;

class control_flexible : public control_base {
public:
    // Declared first so that it is destroyed last: address spaces and MMUs hold plain pointers to
    // the directories it owns.
    std::unique_ptr<page_directory_manager> dir_mngr_;
    std::unique_ptr<chunk_manager> chunk_mngr_;
    std::unique_ptr<address_space> kern_addr_space_;
    linear_section kernel_section_;
    linear_section io_section_;
    std::vector<std::unique_ptr<mmu_flexible>> mmus_;

    control_flexible(arm::exclusive_monitor *monitor, page_table_allocator *alloc, const settings *conf, u64 page_bits,
        bool old_layout);
    ~control_flexible() override;

    mmu_base *get_or_create_mmu(arm::core *core) override;
    mem_model_type model_type() const override {
        return mem_model_type_flexible;
    }
    void *get_host_pointer(int asid, u32 addr) override;
    page_info *get_page_info(int asid, u32 addr) override;
    bool get_space_view(int asid, space_view &view) override;
    int rollover_fresh_addr_space() override;
    void assign_page_table(page_table *table, u32 linear_addr, u32 flags, int *asids, u32 asid_count) override;
    std::vector<mmu_base *> mmus() override;

    // Takes the address as well as the id, so that one address space can be served by different
    // directories in different ranges.
    page_directory *dir_for(int asid, u32 addr);
};

class mmu_flexible : public mmu_base {
    // The current address space is held as a borrowed directory pointer, so a switch has to go
    // through set_current_addr_space, and the directory must not be destroyed while it is current.
    page_directory *dir_;

public:
    mmu_flexible(control_base *manager, arm::core *cpu, const settings *conf);

    void *get_host_pointer(u32 addr) override;
    page_info *get_page_info(u32 addr) override;
    bool set_current_addr_space(int asid) override;
    int current_addr_space() const override;
};

} // namespace tavrin::mem::flexible
