/*
 * Keeps collected code records and segments on two lists, bounded by a shared size and count, and
 * empties both when a new entry would reach a limit. It also builds small ARM routines for imports
 * that a library does not export; calling one raises an SVC that logs the import and ends the
 * calling thread with a panic. The routines find their details by index in traps_, so that table
 * and the generated code must stay in step.
 */
#include <kernel/chunk.h>
#include <kernel/codedump_collector.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/scheduler.h>
#include <kernel/state_archive.h>
#include <kernel/thread.h>

#include <common/armemitter/armx_emitter.h>
#include <common/log.h>
#include <common/virtualmem.h>

#include <cpu/arm.h>

#include <cstring>
#include <tuple>

namespace tavrin::kernel {

namespace {
constexpr u32 trap_chunk_size = 0x1000;
constexpr u32 trap_routine_size = 16;
// UDF #0: reached only when the executive call was not served, so the thread
// still ends through the CPU exception path.
constexpr u32 undefined_instruction = 0xE7F000F0;
} // namespace

// Cleaning drops everything, not just enough to fit. An entry larger than the size limit is still
// added afterwards, to emptied lists.
void codedump_collector::make_room(u64 extra) {
    if (total_size_ + extra >= codedump_size_limit || count_ >= codedump_count_limit) {
        clean_impl();
    }
}

void codedump_collector::cleanup(u64 extra) { make_room(extra); }

void codedump_collector::add(codeseg_attached_info &record) {
    if (record.collector_link.linked()) {
        return;
    }
    const u64 size = record.parent_seg->collector_size();
    // Room is made before linking, or the clean could free the very record being added.
    make_room(size);
    records_.push_front(record.collector_link);
    total_size_ += size;
    ++count_;
}

void codedump_collector::remove(codeseg_attached_info &record) {
    if (!record.collector_link.linked()) {
        return;
    }
    forget(record);
}

void codedump_collector::add(codeseg *seg) {
    if (seg->collector_link.linked()) {
        return;
    }
    const u64 size = seg->collector_size();
    make_room(size);
    segments_.push_front(seg->collector_link);
    // The list holds a reference on each segment it links; remove and clean_impl give it back.
    seg->increase_access_count();
    total_size_ += size;
    ++count_;
}

void codedump_collector::remove(codeseg *seg) {
    if (!seg->collector_link.linked()) {
        return;
    }
    // Unlinked before the reference is given back, so the list never points at a segment that goes
    // with its last reference.
    forget(seg);
    seg->decrease_access_count();
}

void codedump_collector::forget(codeseg_attached_info &record) {
    if (!record.collector_link.linked()) {
        return;
    }
    record.collector_link.unlink();
    total_size_ -= std::min(total_size_, record.parent_seg->collector_size());
    --count_;
}

// Takes the segment off the books without touching its access count, unlike remove; the caller
// must settle the reference.
void codedump_collector::forget(codeseg *seg) {
    if (!seg->collector_link.linked()) {
        return;
    }
    seg->collector_link.unlink();
    // The size is asked for again here and may differ from the one added, so the subtraction is
    // clamped: 100 less 120 gives 0 instead of wrapping.
    total_size_ -= std::min(total_size_, seg->collector_size());
    --count_;
}

void codedump_collector::clean_impl() {
    // Freeing a record may hand its segment to the segment list; that list is
    // taken after the records for that reason.
    while (codeseg_attached_info *rec = records_.front()) {
        // Unlinking first is what moves front() on and ends the loop; the record is not used by
        // this list once it is handed over.
        forget(*rec);
        rec->parent_seg->dump_collected(rec);
    }
    while (codeseg *seg = segments_.back()) {
        forget(seg);
        seg->decrease_access_count();
    }
    total_size_ = 0;
    count_ = 0;
}

// Detaches the records a thread released without freeing them; the emptied head stays in the map.
void codedump_collector::drop_released_list(u64 thread_id) {
    auto it = released_.find(thread_id);
    if (it == released_.end()) {
        return;
    }
    while (codeseg_attached_info *rec = it->second.front()) {
        rec->thread_link.unlink();
        rec->releasing_thread = 0;
    }
}

void codedump_collector::snapshot_state(state_archive &archive) {
    using head_state = std::tuple<u64, queue_link<codeseg_attached_info> *, queue_link<codeseg_attached_info> *>;
    // Links are archived as raw pointers, so a restore relies on the linked objects being at the
    // same addresses.
    archive(records_.head.prev, records_.head.next, segments_.head.prev, segments_.head.next, total_size_, count_,
            trap_chunk_, trap_fill_);
    archive.visit(traps_);
    std::vector<head_state> heads;
    if (!archive.is_loading()) {
        for (auto &[id, head] : released_) {
            heads.emplace_back(id, head.head.prev, head.head.next);
        }
        archive.visit(heads);
        return;
    }
    archive.visit(heads);
    // Lists made since the capture were empty then.
    for (auto &[id, head] : released_) {
        head.reset();
    }
    // The ends are written into the map's heads in place, keyed by thread id, and a missing head
    // is created.
    for (auto &[id, prev, next] : heads) {
        auto &head = released_[id];
        head.head.prev = prev;
        head.head.next = next;
    }
}

// Resets the lists without freeing records or giving back segment references, which sets it apart
// from clean_impl.
void codedump_collector::forget_all() {
    records_.reset();
    segments_.reset();
    for (auto &[id, head] : released_) {
        head.reset();
    }
    released_.clear();
    total_size_ = 0;
    count_ = 0;
    trap_chunk_ = nullptr;
    trap_fill_ = 0;
    traps_.clear();
}

address codedump_collector::missing_import_routine(kernel_system *kern, const std::string &dll,
                                                   const std::string &importer, u16 ordinal) {
    for (auto &t : traps_) {
        // Importers share one routine per library and ordinal, so a later log names the importer
        // that asked first.
        if (t.dll == dll && t.ordinal == ordinal) {
            return t.routine;
        }
    }
    // A chunk holds 0x1000 / 16 = 256 routines; at the 257th, 4096 + 16 exceeds 4096 and a new
    // chunk is begun.
    if (trap_chunk_ && trap_fill_ + trap_routine_size > trap_chunk_size) {
        // A full chunk stays mapped for the slots that point into it.
        trap_chunk_ = nullptr;
    }
    if (!trap_chunk_) {
        auto *c = kern->create<chunk>(kern->get_memory_system(), nullptr, "Missing import routines", 0,
                                      trap_chunk_size, trap_chunk_size, prot::read_write_exec, chunk_type::normal,
                                      chunk_access::kernel_mapping, chunk_attrib::none);
        if (!c->host_base() || c->committed() < trap_chunk_size) {
            kern->destroy(c);
            return 0;
        }
        trap_chunk_ = c;
        trap_fill_ = 0;
    }
    auto *lib = kern->get_lib_manager();
    if (lib) {
        auto &table = lib->get_svc_table();
        if (table.find(missing_import_svc) == table.end()) {
            table[missing_import_svc] = hle::epoc_import_func{
                [this](kernel_system *k, process *, arm::core *core) {
                    handle_missing_import_call(k, core ? core->get_reg(12) : 0xFFFFFFFF);
                },
                "MissingImport"};
        }
    }
    // The key is the index the entry will get from push_back below. Entries must not be removed or
    // reordered while routines exist, since the key is fixed in their code.
    const u32 key = static_cast<u32>(traps_.size());
    u8 *host = static_cast<u8 *>(trap_chunk_->host_base()) + trap_fill_;
    const address at = trap_chunk_->base(nullptr) + trap_fill_;
    {
        using namespace common::armgen;
        armx_emitter emitter(host);
        emitter.MOVW(R12, operand2(key));
        emitter.SVC(operand2(missing_import_svc));
    }
    // MOVW and SVC take 4 bytes each, so these words fill offsets 8 and 12 of the 16.
    std::memcpy(host + 8, &undefined_instruction, 4);
    std::memcpy(host + 12, &undefined_instruction, 4);
    if (arm::core *cpu = kern->get_cpu()) {
        // The code was written through the host pointer, so the CPU must be told to drop what it
        // holds for this guest range.
        cpu->imb_range(at, trap_routine_size);
    }
    trap_fill_ += trap_routine_size;
    traps_.push_back(missing_import{dll, importer, ordinal, at});
    return at;
}

void codedump_collector::handle_missing_import_call(kernel_system *kern, u32 key) {
    thread *thr = kern->crr_thread();
    if (key < traps_.size()) {
        const auto &t = traps_[key];
        LOG_ERROR(kernel, "Thread {} called ordinal {} of {} (imported by {}), which that library does not export",
                  thr ? thr->name() : std::string("(none)"), t.ordinal, t.dll, t.importer);
    }
    // An unknown key, such as 0xFFFFFFFF when there was no core, still ends the thread, with 0 as
    // the reason.
    if (thr) {
        thr->kill(entity_exit_type::panic, missing_import_category, key < traps_.size() ? traps_[key].ordinal : 0);
    }
    if (arm::core *cpu = kern->get_cpu()) {
        // Leaves the run loop so that the killed thread does not carry on after the SVC.
        cpu->stop();
    }
}

} // namespace tavrin::kernel
