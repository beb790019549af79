#pragma once

#include <kernel/codeseg_link.h>
#include <kernel/kernel_obj.h>
#include <kernel/process.h>

#include <common/path.h>
#include <common/types.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace tavrin::loader {
// The section a relocation entry patches.
enum class relocate_section : u32 { code = 0, data = 1 };
} // namespace tavrin::loader

namespace tavrin::kernel {

class chunk;
class process;
class thread;
class codeseg;

enum class codeseg_state : s32 { attached = 1, attach_reported = 2, detach_reported = 3, none = 4 };

enum class relocation_type : u32 { none = 0, code = 1, data = 2, inferred = 3 };

// One relocation-list entry: bits 0-31 the offset in its section, 44-47 the
// type, 48 and up the section.
constexpr u64 make_relocation_entry(u32 offset, u32 type, loader::relocate_section section) {
    return u64{offset} | (u64{type & 0xF} << 44) | (u64{static_cast<u32>(section)} << 48);
}
constexpr u32 relocation_offset(u64 entry) { return static_cast<u32>(entry); }
constexpr u32 relocation_type_of(u64 entry) { return static_cast<u32>(entry >> 44) & 0xF; }
constexpr u32 relocation_section_of(u64 entry) { return static_cast<u32>(entry >> 48); }

// One import fix-up: bits 0-15 the ordinal, 16-31 an addend, 32-63 the offset
// in the importer's code where export address plus addend goes.
constexpr u64 make_import_fixup(u16 ordinal, u16 addend, u32 offset) {
    return u64{ordinal} | (u64{addend} << 16) | (u64{offset} << 32);
}
constexpr u16 fixup_ordinal(u64 fixup) { return static_cast<u16>(fixup); }
constexpr u16 fixup_addend(u64 fixup) { return static_cast<u16>(fixup >> 16); }
constexpr u32 fixup_offset(u64 fixup) { return static_cast<u32>(fixup >> 32); }

// What the loader read from an image; vectors and the path are moved in.
struct codeseg_create_info {
    guest_path full_path;
    u32 uid1 = 0;
    u32 uid2 = 0;
    u32 uid3 = 0;
    u32 code_base = 0;
    u32 data_base = 0;
    u32 code_size = 0;
    u32 data_size = 0;
    u32 text_size = 0;
    u32 bss_size = 0;
    u32 exception_descriptor = 0;
    // Where the code already runs (ROM, patch images); 0: placed per attach.
    u32 code_run_addr = 0;
    // For ROM images, where the initial data lies in the ROM.
    u32 data_run_addr = 0;
    u32 entry_point = 0;
    std::vector<u32> export_table;
    std::vector<u64> relocation_list;
    epoc::security_info sec_info;
    const u8 *initial_data = nullptr;
    const u8 *code_data = nullptr;
};

struct codeseg_dependency_info {
    codeseg *dep = nullptr;
    std::vector<u64> fixups;
};

// One process's placement of a code segment.
struct codeseg_attached_info {
    process *attached_process = nullptr;
    codeseg *parent_seg = nullptr;
    s32 count = 1;
    chunk *data_chunk = nullptr;
    chunk *code_chunk = nullptr;
    codeseg_state state = codeseg_state::attached;
    queue_link<codeseg_attached_info> thread_link{this};
    queue_link<codeseg_attached_info> process_link{this};
    queue_link<codeseg_attached_info> collector_link{this};
    u32 once_bits = 0;
    // The thread whose released-code list holds the record (0: none).
    u64 releasing_thread = 0;

    codeseg_attached_info() = default;
    codeseg_attached_info(const codeseg_attached_info &) = delete;
    codeseg_attached_info &operator=(const codeseg_attached_info &) = delete;
};

// One loaded executable image, shared by every process that uses it.
class codeseg : public kernel_obj {
public:
    using attached_info = codeseg_attached_info;

private:
    u32 uid1_ = 0, uid2_ = 0, uid3_ = 0;
    u32 code_run_addr_ = 0, data_run_addr_ = 0;
    u32 code_base_ = 0, data_base_ = 0;
    u32 code_size_ = 0, text_size_ = 0, data_size_ = 0, bss_size_ = 0;
    u32 entry_point_ = 0, exception_descriptor_ = 0;
    guest_path full_path_;
    std::vector<u32> export_table_;
    std::vector<codeseg_dependency_info> dependencies_;
    epoc::security_info sec_info_;
    std::vector<u8> initial_data_;
    std::vector<u8> code_;
    bool mark_ = false;
    bool loading_ = true;
    std::vector<std::unique_ptr<attached_info>> attaches_;
    std::vector<u32> premade_eps_;
    chunk *shared_code_chunk_ = nullptr;
    std::vector<u64> relocation_list_;
    u32 hash_ = 0;
    std::vector<bool> patched_exports_;
    bool patched_ = false;
    bool ep_disabled_ = false;
    bool hash_computed_ = false;

    attached_info *find_record(process *pr);
    const attached_info *find_record(process *pr) const;
    u32 page_round(u64 size) const;
    // Data offset inside the data chunk for a ROM image's fixed placement.
    u32 data_offset_in_chunk(chunk *data_chunk, process *pr) const;
    bool relocations_in_bounds(u32 code_host_size, u32 data_host_size, bool data_only) const;
    chunk *make_code_chunk(process *owner, u32 span);

public:
    queue_link<codeseg> collector_link{this};

    codeseg(kernel_system *kern, const std::string &name, codeseg_create_info &info);
    ~codeseg() override;

    void destroy() override;
    int decrease_access_count() override;
    void snapshot_state(state_archive &archive) override;
    void snapshot_shape(std::vector<u64> &shape) override;

    // Places the segment and its dependencies in the process; true only when
    // a new attach record was made.
    bool attach(process *pr, bool force_imports);
    bool detach(process *pr, bool now);
    void free_attached_data(attached_info &info);
    void dump_collected(attached_info *info);
    void deref(thread *thr);
    bool attached_report(process *pr);
    bool detaching_report(process *pr);
    codeseg_state state_with(process *pr) const;
    process *fixed_data_owner();

    u32 get_code_run_addr(process *pr, u8 **host = nullptr);
    u32 get_data_run_addr(process *pr, u8 **host = nullptr);
    u32 get_exception_descriptor(process *pr);
    u32 get_entry_point(process *pr);
    u32 lookup(process *pr, u32 ordinal);
    u32 lookup_no_relocate(u32 ordinal) const;
    std::vector<u32> get_export_table(process *pr);
    void set_export(u32 ordinal, u32 address);
    void set_entry_point(u32 address) { entry_point_ = address; }
    void set_patched() { patched_ = true; }
    void set_entry_point_disabled() { ep_disabled_ = true; }
    bool add_premade_entry_point(u32 address);
    void queries_call_list(process *pr, std::vector<u32> &out, bool once, bool include_self);
    u32 relocate(process *pr, u32 address);
    std::vector<process *> attached_processes() const;
    bool add_dependency(const codeseg_dependency_info &info);
    void clear_dependencies();
    void unmark();
    bool eligible_for_codeseg_reuse();
    // Pointers and sizes given: entries whose word would not lie wholly in
    // its section are refused (false) before anything is written.
    bool apply_relocations(u8 *code, u8 *data, u32 code_run, u32 data_run, bool data_only);
    bool apply_relocations(u8 *code, u32 code_bytes, u8 *data, u32 data_bytes, u32 code_run, u32 data_run,
                           bool data_only);
    u32 calculate_hash();
    u32 get_hash();
    void set_full_path(const guest_path &path) { full_path_ = path; }

    // Marks.
    bool is_marked() const { return mark_; }
    void mark() { mark_ = true; }

    // The loading flag: while set, dropping the count never destroys.
    bool is_loading() const { return loading_; }
    void set_loading(bool loading) { loading_ = loading; }

    u32 get_uid1() const { return uid1_; }
    u32 get_uid2() const { return uid2_; }
    u32 get_uid3() const { return uid3_; }
    std::tuple<u32, u32, u32> get_uids() const { return {uid1_, uid2_, uid3_}; }
    u32 get_code_base() const { return code_base_; }
    u32 get_data_base() const { return data_base_; }
    u32 get_code_size() const { return code_size_; }
    u32 get_text_size() const { return text_size_; }
    u32 get_data_size() const { return data_size_; }
    u32 get_bss_size() const { return bss_size_; }
    // The raw run addresses (0: not fixed).
    u32 get_code_load_addr() const { return code_run_addr_; }
    u32 get_data_load_addr() const { return data_run_addr_; }
    bool is_code_fixed() const { return code_run_addr_ != 0; }
    u32 get_raw_entry_point() const { return entry_point_; }
    u32 get_export_count() const { return static_cast<u32>(export_table_.size()); }
    const std::vector<u32> &raw_export_table() const { return export_table_; }
    const guest_path &get_full_path() const { return full_path_; }
    const epoc::security_info &get_sec_info() const { return sec_info_; }
    const std::vector<codeseg_dependency_info> &get_dependencies() const { return dependencies_; }
    const std::vector<u32> &get_premade_entry_points() const { return premade_eps_; }
    const std::vector<u64> &get_relocation_list() const { return relocation_list_; }
    const std::vector<u8> &get_initial_data() const { return initial_data_; }
    const std::vector<u8> &get_code_copy() const { return code_; }
    chunk *get_shared_code_chunk() const { return shared_code_chunk_; }
    bool is_patched() const { return patched_; }
    bool is_entry_point_disabled() const { return ep_disabled_; }
    bool is_export_patched(u32 ordinal) const;
    const std::vector<std::unique_ptr<attached_info>> &get_attach_records() const { return attaches_; }
    attached_info *get_attach_record(process *pr) { return find_record(pr); }
    // Collector size of one item of this segment.
    u64 collector_size() const;
};

// A thread's list of released code (the records whose count reached 0 by
// its deref), kept for the guest's detach calls.
std::vector<codeseg::attached_info *> released_code_of(kernel_system *kern, thread *thr);
// Reports the detach of every record on the list and returns the non-zero
// entry points for their processes, in list order.
std::vector<u32> collect_detach_eps(kernel_system *kern, thread *thr);
// Detaches every record on the list for its process and empties the list.
void cleanup_detachs(kernel_system *kern, thread *thr);

} // namespace tavrin::kernel
