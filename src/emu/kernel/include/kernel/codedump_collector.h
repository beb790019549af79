#pragma once

#include <kernel/codeseg.h>
#include <kernel/codeseg_link.h>

#include <common/types.h>

#include <map>
#include <string>
#include <vector>

namespace tavrin {
class kernel_system;
}

namespace tavrin::kernel {

class chunk;
class state_archive;

// The executive call of the missing-import routines, and their panic.
constexpr u32 missing_import_svc = 0xDEAD;
constexpr const char16_t *missing_import_category = u"MISSING-IMPORT";

// Flush limits of the collector.
constexpr u64 codedump_size_limit = 0x800000;
constexpr s32 codedump_count_limit = 1023;

// Keeps code that no process uses any more, so a program started again
// reuses it; flushed when it grows past its limits.
class codedump_collector {
    queue_head<codeseg_attached_info> records_;
    queue_head<codeseg> segments_;
    u64 total_size_ = 0;
    s32 count_ = 0;

    // Released-code lists of threads, by thread id. A list's node stays once
    // made, so links saved in a snapshot keep pointing at a live head.
    std::map<u64, queue_head<codeseg_attached_info>> released_;

    struct missing_import {
        std::string dll;
        std::string importer;
        u16 ordinal = 0;
        address routine = 0;
    };
    // Routines that panic a thread calling an import its library lacks,
    // kept with the code segments because only code-segment attaches make them.
    chunk *trap_chunk_ = nullptr;
    u32 trap_fill_ = 0;
    std::vector<missing_import> traps_;

    void make_room(u64 extra);

public:
    codedump_collector() = default;
    codedump_collector(const codedump_collector &) = delete;
    codedump_collector &operator=(const codedump_collector &) = delete;

    void add(codeseg_attached_info &record);
    void remove(codeseg_attached_info &record);
    void add(codeseg *seg);
    void remove(codeseg *seg);
    // Flushes when adding `extra` bytes would pass the limits.
    void cleanup(u64 extra);
    // Flushes unconditionally.
    void clean_impl();

    bool holds(const codeseg_attached_info &record) const { return record.collector_link.linked(); }
    bool holds(const codeseg *seg) const { return seg->collector_link.linked(); }
    u64 total_size() const { return total_size_; }
    s32 count() const { return count_; }

    // Takes an item out without touching its count (its segment is going).
    void forget(codeseg_attached_info &record);
    void forget(codeseg *seg);

    // The address of a routine that panics its caller with
    // missing_import_category and the ordinal as reason; 0 when none can be made.
    address missing_import_routine(kernel_system *kern, const std::string &dll, const std::string &importer,
                                   u16 ordinal);
    // Serves the routine's executive call for the current thread.
    void handle_missing_import_call(kernel_system *kern, u32 key);

    // A thread's list of code it released.
    queue_head<codeseg_attached_info> &released_list(u64 thread_id) { return released_[thread_id]; }
    void drop_released_list(u64 thread_id);

    // The list heads, totals and released-code lists as they stand, both ways.
    void snapshot_state(state_archive &archive);

    // Drops both lists without touching their items (they went with a wipe-out).
    void forget_all();
};

} // namespace tavrin::kernel
