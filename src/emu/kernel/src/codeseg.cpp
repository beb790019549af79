/*
 * Gives a loaded code segment its run-time life inside guest processes: a record per attached
 * process, chunks for code and data, patched imports, applied relocations and teardown. attach
 * builds a record, brings in the dependencies, then writes import slots and relocations; deref
 * lowers its count and queues it on the releasing thread; cleanup_detachs passes queued records to
 * detach, which parks them with the collector or frees them. Walks over the dependency graph,
 * which may hold cycles, share the mark_ flag, so marks left by one walk must be cleared with
 * unmark before the next. Address queries translate link addresses through the record.
 */
#include <kernel/chunk.h>
#include <kernel/codedump_collector.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <common/log.h>

#include <mem/mem.h>

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace tavrin::kernel {

namespace {

// Compared with a dependency's first UID in queries_call_list: on a match its own dependencies are
// still walked, but its own entry point is left out of the list.
constexpr u32 exe_uid1 = 0x1000007A;
// Fed to both hashing paths in calculate_hash, so images at fixed addresses and images loaded to
// RAM give comparable values.
constexpr u32 hash_seed = 0x5B001101;

// The sum is done in 64 bits so that an offset near the top of the 32-bit range cannot wrap and
// pass. With a section of 8 bytes, offset 4 fits (4 + 4 = 8) and offset 5 does not.
bool word_fits(u32 offset, u64 section_size) { return u64{offset} + 4 <= section_size; }

// Copies bytes instead of storing through a u32 pointer, because fixup and relocation offsets are
// not checked for alignment. get_word reads the same way.
void put_word(u8 *at, u32 value) { std::memcpy(at, &value, 4); }

u32 get_word(const u8 *at) {
    u32 v = 0;
    std::memcpy(&v, at, 4);
    return v;
}

// Host pointer of a guest range when every page of it maps to one run of
// host memory; null otherwise.
u8 *contiguous_host(memory_system *mem, process *pr, address addr, u32 size) {
    // An empty range counts as not mapped, so a segment with no code gets a null host pointer
    // here; attach allows for that before it relocates.
    if (!mem || addr == 0 || size == 0) {
        return nullptr;
    }
    // With a process the lookup goes through its own address space; without one the memory system
    // resolves the address directly.
    const auto at = [&](address a) -> u8 * {
        return static_cast<u8 *>(pr ? pr->get_ptr_on_addr_space(a) : mem->get_real_pointer(a, -1));
    };
    u8 *host = at(addr);
    // A range may end exactly at 4 GiB but not beyond, which keeps the narrowing cast in the loop
    // below from wrapping.
    if (!host || u64{addr} + size > 0x100000000ull) {
        return nullptr;
    }
    const u32 page = mem->get_page_size();
    // Starts at the first page boundary after addr. For addr 0x1F80, size 0x100 and 0x1000-byte
    // pages, the one boundary is 0x2000, which must map to host + 0x80. The mask relies on the
    // page size being a power of two.
    for (u64 a = (addr & ~(page - 1)) + page; a < u64{addr} + size; a += page) {
        if (at(static_cast<address>(a)) != host + (a - addr)) {
            return nullptr;
        }
    }
    if (at(addr + size - 1) != host + size - 1) {
        return nullptr;
    }
    return host;
}

} // namespace

// Consumes part of info: the path, export table and relocation list are moved out, so the caller
// must not count on them afterwards. The data and code bytes are copied, so those source buffers
// need to hold data_size_ and code_size_ bytes at this point and may go away later.
codeseg::codeseg(kernel_system *kern, const std::string &name, codeseg_create_info &info)
    : kernel_obj(kern, name, nullptr, access_type::global_access) {
    obj_type = object_type::codeseg;
    uid1_ = info.uid1;
    uid2_ = info.uid2;
    uid3_ = info.uid3;
    code_run_addr_ = info.code_run_addr;
    data_run_addr_ = info.data_run_addr;
    code_base_ = info.code_base;
    data_base_ = info.data_base;
    code_size_ = info.code_size;
    text_size_ = info.text_size;
    data_size_ = info.data_size;
    bss_size_ = info.bss_size;
    entry_point_ = info.entry_point;
    exception_descriptor_ = info.exception_descriptor;
    full_path_ = std::move(info.full_path);
    export_table_ = std::move(info.export_table);
    relocation_list_ = std::move(info.relocation_list);
    sec_info_ = info.sec_info;
    // A missing source leaves zeros rather than reading nothing into something.
    initial_data_.assign(data_size_, 0);
    if (info.initial_data && data_size_) {
        std::memcpy(initial_data_.data(), info.initial_data, data_size_);
    }
    // The code image is kept only for segments that get a code chunk. Each new chunk is filled
    // from this unrelocated copy, and the hash is taken from it too.
    if (code_run_addr_ == 0) {
        code_.assign(code_size_, 0);
        if (info.code_data && code_size_) {
            std::memcpy(code_.data(), info.code_data, code_size_);
        }
    }
}

codeseg::~codeseg() = default;

// Rounds up to whole pages; zero stays zero, which callers use to mean that no chunk is needed.
// With 0x1000-byte pages, 0x1001 becomes 0x2000. Taking a u64 lets callers add data and BSS sizes
// without a 32-bit wrap.
u32 codeseg::page_round(u64 size) const {
    memory_system *mem = kern->get_memory_system();
    const u64 page = mem ? mem->get_page_size() : memory_system::default_page_size;
    return static_cast<u32>((size + page - 1) / page * page);
}

// A segment with a fixed code address counts just its BSS; one loaded to RAM counts code and
// initialised data as well.
u64 codeseg::collector_size() const {
    u64 size = bss_size_;
    if (code_run_addr_ == 0) {
        size += u64{code_size_} + data_size_;
    }
    return size;
}

// A null process is a valid key here, because a forced attach may create a record with no process.
// At most the first match is returned.
codeseg::attached_info *codeseg::find_record(process *pr) {
    for (auto &rec : attaches_) {
        if (rec->attached_process == pr) {
            return rec.get();
        }
    }
    return nullptr;
}

const codeseg::attached_info *codeseg::find_record(process *pr) const {
    return const_cast<codeseg *>(this)->find_record(pr);
}

// Nonzero when the data sits part-way into a larger chunk, as with a ROM BSS chunk. A segment
// without a fixed data address starts at the chunk's base, so its offset is zero.
u32 codeseg::data_offset_in_chunk(chunk *data_chunk, process *pr) const {
    if (data_run_addr_ == 0 || !data_chunk) {
        return 0;
    }
    return data_base_ - data_chunk->base(pr);
}

// Checks the list without touching memory, so callers can refuse a bad image before any word
// changes. Entries for sections other than 0 and 1 pass, because apply_relocations skips them.
// With data_only, code entries are not checked, which lets the caller pass zero code bytes.
bool codeseg::relocations_in_bounds(u32 code_bytes, u32 data_bytes, bool data_only) const {
    for (u64 entry : relocation_list_) {
        const u32 section = relocation_section_of(entry);
        if (data_only && section != 1) {
            continue;
        }
        const u32 off = relocation_offset(entry);
        if ((section == 0 && !word_fits(off, code_bytes)) || (section == 1 && !word_fits(off, data_bytes))) {
            LOG_ERROR(kernel, "Relocation at {}+0x{:X} of {} lies outside its section", section == 0 ? "code" : "data",
                      off, obj_name);
            return false;
        }
    }
    return true;
}

// Returns a fully committed chunk or null. A null owner is used for the chunk that several
// processes will share. The first failure triggers a collector clean-up and one more try, so
// calling this may free records and segments the collector was holding.
chunk *codeseg::make_code_chunk(process *owner, u32 span) {
    memory_system *mem = kern->get_memory_system();
    const auto make = [&]() {
        chunk *c = kern->create<chunk>(mem, owner, "", 0, span, span, prot::read_write_exec, chunk_type::normal,
                                       chunk_access::code, chunk_attrib::none);
        // Creation can yield an object without usable backing, so the model chunk, host pointer
        // and committed size are checked, and a half-made chunk is destroyed before null is
        // returned.
        if (!c->model_chunk() || !c->host_base() || c->committed() < span) {
            kern->destroy(c);
            return static_cast<chunk *>(nullptr);
        }
        return c;
    };
    chunk *c = make();
    if (!c) {
        // Memory held by the collector may be what is missing.
        if (auto *collector = kern->get_codedump_collector()) {
            collector->clean_impl();
        }
        c = make();
    }
    return c;
}

// Returns true just when a new record was made. False covers both a failure and the ordinary case
// where the process already had a record and its count went up, so callers cannot read false as an
// error. force_imports skips the search for an existing record, permits a null process, and writes
// import slots even into code at a fixed address.
bool codeseg::attach(process *pr, bool force_imports) {
    if (!pr && !force_imports) {
        return false;
    }
    codedump_collector *collector = kern->get_codedump_collector();
    memory_system *mem = kern->get_memory_system();

    if (!force_imports) {
        if (attached_info *info = find_record(pr)) {
            // Already counted during this walk: the segment was reached again through another
            // import path or a cycle, and counting twice would leave the record unbalanced against
            // deref, which also visits it once.
            if (mark_) {
                return false;
            }
            // A zero count means the record was released but not freed yet. It is taken off the
            // collector and the releasing thread's list, and its data is put back to the starting
            // state, so the process sees a fresh load without new chunks being made.
            if (info->count == 0) {
                info->once_bits = 0;
                if (collector) {
                    collector->remove(*info);
                }
                // Without this, cleanup_detachs would still find the record on the thread's list
                // and detach a segment that is in use again.
                info->thread_link.unlink();
                info->releasing_thread = 0;
                const u32 data_span = page_round(u64{data_size_} + bss_size_);
                if (info->data_chunk && data_span) {
                    const u32 offset = data_offset_in_chunk(info->data_chunk, pr);
                    auto *host = static_cast<u8 *>(info->data_chunk->host_base());
                    // The write is skipped if the whole data and BSS range does not fit in the
                    // chunk from the offset on.
                    if (host && u64{offset} + data_size_ + bss_size_ <= info->data_chunk->max_size()) {
                        u8 *data = host + offset;
                        std::memset(data + data_size_, 0, bss_size_);
                        if (data_size_) {
                            std::memcpy(data, initial_data_.data(), data_size_);
                        }
                        // Data relocations must be redone because the copy above brought back
                        // link-time words. The code was relocated on first attach and is still in
                        // place, hence the null code pointer and data_only; a second pass would
                        // add the deltas twice.
                        apply_relocations(nullptr, data, get_code_run_addr(pr), info->data_chunk->base(pr) + offset,
                                          true);
                    }
                }
            }
            info->count++;
            // Set before going into the dependencies, so a cycle back to this segment stops at the
            // check above.
            mark_ = true;
            for (auto &dep : dependencies_) {
                dep.dep->attach(pr, false);
            }
            return false;
        }
    }

    // Every offset the image gave is checked before anything is made or written.
    for (auto &dep : dependencies_) {
        for (u64 fixup : dep.fixups) {
            if (!word_fits(fixup_offset(fixup), code_size_)) {
                LOG_ERROR(kernel, "Import fixup at code+0x{:X} of {} (from {}) lies outside the code section",
                          fixup_offset(fixup), obj_name, dep.dep ? dep.dep->name() : std::string("?"));
                return false;
            }
        }
    }
    if (!relocations_in_bounds(code_size_, data_size_, false)) {
        return false;
    }

    // Remembered before the new record is pushed, since it decides below whether the segment
    // itself may be waiting in the collector.
    const bool had_records = !attaches_.empty();
    const u32 data_span = page_round(u64{data_size_} + bss_size_);
    const u32 code_span = page_round(code_size_);
    // Decided before unmark, because the eligibility walk leaves marks across the dependency
    // graph. If they stayed, a dependency with an existing record would return from attach without
    // being counted.
    const bool reuse = eligible_for_codeseg_reuse();
    unmark();
    // Each record holds one reference on the segment. free_attached_data gives it back, and undo
    // gives it back when attach fails part-way.
    increase_access_count();

    auto rec = std::make_unique<attached_info>();
    rec->attached_process = pr;
    rec->parent_seg = this;

    bool fresh = true;
    bool made_shared = false;
    u8 *code_host = nullptr;
    u32 code_run = 0;
    // Restores the segment after a failure before the record is stored. A shared code chunk from
    // an earlier attach must survive because other records use it; one made in this call is
    // destroyed, and the member is cleared first so that nothing keeps pointing at it.
    const auto undo = [&]() {
        if (rec->data_chunk) {
            kern->destroy(rec->data_chunk);
            rec->data_chunk = nullptr;
        }
        if (rec->code_chunk && (made_shared || rec->code_chunk != shared_code_chunk_)) {
            if (made_shared) {
                shared_code_chunk_ = nullptr;
            }
            kern->destroy(rec->code_chunk);
        }
        rec->code_chunk = nullptr;
        // The caller owns what is left of a failed segment; it is not destroyed here.
        --access_count;
    };

    // Code at a fixed address gets no chunk. Its host pointer can be null when the range is not
    // mapped as one run, and then import and relocation writes are logged and skipped while the
    // attach goes on.
    if (code_run_addr_) {
        code_run = code_run_addr_;
        code_host = contiguous_host(mem, pr, code_run_addr_, code_size_);
    } else if (shared_code_chunk_) {
        shared_code_chunk_->open_to(pr);
        rec->code_chunk = shared_code_chunk_;
        code_run = shared_code_chunk_->base(pr);
        // The shared chunk already holds patched imports and applied relocations from the attach
        // that made it, so writing them again is skipped; relocating twice would shift addresses
        // by the delta twice.
        fresh = false;
    } else {
        // A shared chunk is created with no owning process, then opened to this one below; a
        // private chunk belongs to the process.
        chunk *c = make_code_chunk(reuse ? nullptr : pr, code_span);
        if (!c) {
            LOG_ERROR(kernel, "Unable to create the code chunk of {}", obj_name);
            undo();
            return false;
        }
        c->open_to(pr);
        rec->code_chunk = c;
        code_host = static_cast<u8 *>(c->host_base());
        if (code_size_) {
            std::memcpy(code_host, code_.data(), code_size_);
        }
        code_run = c->base(pr);
        if (reuse) {
            shared_code_chunk_ = c;
            made_shared = true;
        }
    }

    u8 *data_host = nullptr;
    u32 data_run = data_run_addr_;
    if (data_span) {
        u32 offset = 0;
        chunk *data_chunk = nullptr;
        // Creates the data chunk at the address the image demands, passed as the last argument,
        // because data with a fixed run address is not meant to move.
        const auto forced = [&](chunk_access access) {
            chunk *c = kern->create<chunk>(mem, pr, "", 0, data_span, data_span, prot::read_write, chunk_type::normal,
                                           access, chunk_attrib::anonymous, 0, false, data_base_);
            if (!c->model_chunk() || !c->host_base() || c->committed() < data_span) {
                kern->destroy(c);
                return static_cast<chunk *>(nullptr);
            }
            return c;
        };
        const epocver_value ver = kern->get_epoc_version();
        if (data_run_addr_) {
            // The kernel version and base address pick the kind of chunk. A base of 0x20000000
            // gives a local chunk on version 9, being under 0x38000000, but on version 6 it is
            // above 0x10000000 and falls through to the ROM BSS chunk of the process.
            const u32 local_top = ver < 7 ? 0x10000000 : 0x38000000;
            if (data_base_ >= 0x400000 && data_base_ <= local_top) {
                data_chunk = forced(chunk_access::local);
            } else if (ver >= 7 && ver <= 12 && data_base_ >= 0x40000000 && data_base_ < 0x70000000) {
                data_chunk = forced(chunk_access::global);
            } else {
                chunk *bss = pr ? pr->get_rom_bss_chunk(data_base_) : nullptr;
                if (!bss) {
                    LOG_ERROR(kernel, "No ROM BSS chunk for the data of {} at 0x{:X}", obj_name, data_base_);
                    undo();
                    return false;
                }
                // The ROM BSS chunk covers more than this segment's data, so the data starts at a
                // distance from its base. That distance is added to both the guest and host
                // addresses below.
                offset = data_base_ - bss->base(pr);
                // Nothing is copied into memory that is not there.
                if (u64{offset} + data_span > bss->max_size() || !bss->commit(offset, data_span)) {
                    LOG_WARN(kernel, "Unable to alloc BSS data from process {} for codeseg {}", pr->name(), obj_name);
                    undo();
                    return false;
                }
                // Owned by the process, not by this record.
                rec->data_chunk = bss;
                data_chunk = bss;
            }
            if (!data_chunk) {
                LOG_ERROR(kernel, "Unable to create the data chunk of {} at 0x{:X}", obj_name, data_base_);
                undo();
                return false;
            }
        } else {
            data_chunk = kern->create<chunk>(mem, pr, "", 0, data_span, data_span, prot::read_write,
                                             chunk_type::normal, chunk_access::local, chunk_attrib::anonymous);
            if (!data_chunk->model_chunk() || !data_chunk->host_base() || data_chunk->committed() < data_span) {
                kern->destroy(data_chunk);
                LOG_ERROR(kernel, "Unable to create the data chunk of {}", obj_name);
                undo();
                return false;
            }
        }
        rec->data_chunk = data_chunk;
        data_run = data_chunk->base(pr) + offset;
        data_host = static_cast<u8 *>(data_chunk->host_base()) + offset;
        // Initialised data comes first and BSS follows directly after it. The explicit clear
        // matters for a process-owned chunk, whose pages may have been used before.
        if (data_size_) {
            std::memcpy(data_host, initial_data_.data(), data_size_);
        }
        std::memset(data_host + data_size_, 0, bss_size_);
    }

    LOG_INFO(kernel, "{} (UID3=0x{:X}) runtime code: 0x{:x}", obj_name, uid3_, code_run);
    LOG_INFO(kernel, "{} (UID3=0x{:X}) runtime data: 0x{:x}", obj_name, uid3_, data_run);

    // A segment with no records may be parked in the collector. It is taken out before it gains a
    // record, so a clean-up cannot remove it while attached.
    if (!had_records && collector && collector->holds(this)) {
        collector->remove(this);
    }

    attached_info *info = rec.get();
    // Stored before the dependencies are attached: if an import cycle leads back here, the nested
    // attach finds this record and its chunks instead of building a second one, and export lookups
    // on this segment already work.
    attaches_.push_back(std::move(rec));

    if (fresh) {
        // Dependencies go first because lookup on a RAM-loaded segment needs that segment's record
        // for the process, and returns 0 without it.
        for (auto &dep : dependencies_) {
            dep.dep->attach(pr, false);
        }
        // Code at a fixed address is taken to have its imports in place, so its slots are written
        // only on a forced attach.
        if (!code_run_addr_ || force_imports) {
            for (auto &dep : dependencies_) {
                for (u64 fixup : dep.fixups) {
                    const u32 off = fixup_offset(fixup);
                    const u16 ordinal = fixup_ordinal(fixup);
                    u32 value = dep.dep->lookup(pr, ordinal);
                    if (value == 0) {
                        LOG_ERROR(kernel, "Invalid ordinal {} (of {}), requested from {} by {}, patched at code+0x{:X}",
                                  ordinal, dep.dep->get_export_count(), dep.dep->name(), obj_name, off);
                        // A call through the slot panics the caller instead of jumping to 0.
                        value = collector ? collector->missing_import_routine(kern, dep.dep->name(), obj_name, ordinal)
                                          : 0;
                    } else {
                        value += fixup_addend(fixup);
                    }
                    if (code_host) {
                        put_word(code_host + off, value);
                    } else {
                        LOG_ERROR(kernel, "Code of {} at 0x{:X} is not mapped; import at code+0x{:X} not written",
                                  obj_name, code_run, off);
                    }
                }
            }
        }
        if (!relocation_list_.empty()) {
            // A segment without code has a null code_host for a good reason, and its data
            // relocations still need applying.
            if (code_host || !code_size_) {
                apply_relocations(code_host, data_host, code_run, data_run, false);
            } else {
                LOG_ERROR(kernel, "Code of {} at 0x{:X} is not mapped; relocations not applied", obj_name, code_run);
            }
        }
    } else {
        // No words are written on this path, yet the dependencies still need a record or a higher
        // count for this process.
        for (auto &dep : dependencies_) {
            dep.dep->attach(pr, false);
        }
    }

    if (pr) {
        pr->attached_code.push_front(info->process_link);
    }
    // Runs last, when the record, its process link and the patched code are in place, so a
    // callback can query addresses.
    kern->run_codeseg_loaded_callback(obj_name, pr, this);
    return true;
}

// False means the process has no record. True does not prove anything was freed: a marked segment
// and a kernel being wiped out both return early with the record untouched. With now set the
// record is freed at once; otherwise the collector takes it, and a later attach can revive it.
bool codeseg::detach(process *pr, bool now) {
    if (mark_) {
        return true;
    }
    attached_info *info = find_record(pr);
    if (!info) {
        return false;
    }
    if (kern->is_wiping_out()) {
        return true;
    }
    if (now) {
        free_attached_data(*info);
    } else if (auto *collector = kern->get_codedump_collector()) {
        collector->add(*info);
    } else {
        free_attached_data(*info);
    }
    return true;
}

// Frees one record and its chunks. The reference passed in is dead once the record is erased from
// attaches_, which owns it, so callers must not use it afterwards.
void codeseg::free_attached_data(attached_info &info) {
    auto it = std::find_if(attaches_.begin(), attaches_.end(), [&](auto &p) { return p.get() == &info; });
    if (it == attaches_.end()) {
        LOG_ERROR(kernel, "Unable to locate the attached info in the attach list!");
        return;
    }
    codedump_collector *collector = kern->get_codedump_collector();
    process *pr = info.attached_process;
    if (chunk *dc = info.data_chunk) {
        // Cleared before the chunk goes, so anything reached during destruction does not find a
        // pointer to a dying chunk. The code chunk below is handled the same way.
        info.data_chunk = nullptr;
        // This kind of chunk belongs to the process and can hold other segments' data, so just
        // this segment's pages are given back.
        if (dc->get_chunk_access() == chunk_access::dll_static_data) {
            dc->decommit(data_base_ - dc->base(pr), page_round(u64{data_size_} + bss_size_));
        } else {
            kern->destroy(dc);
        }
    }
    if (chunk *cc = info.code_chunk) {
        info.code_chunk = nullptr;
        // A shared code chunk outlives single records so the next attach can reuse it; destroy
        // releases it.
        if (!shared_code_chunk_) {
            kern->destroy(cc);
        }
    }
    if (collector) {
        collector->remove(info);
    }
    // Both links must be cut before the record is erased, or the thread's and the process's lists
    // would point at freed memory.
    info.thread_link.unlink();
    info.process_link.unlink();
    // The vector may have moved while chunks went.
    it = std::find_if(attaches_.begin(), attaches_.end(), [&](auto &p) { return p.get() == &info; });
    if (it != attaches_.end()) {
        attaches_.erase(it);
    }
    // With its last record gone, the segment itself becomes a candidate for collection; attach
    // takes it back out.
    if (attaches_.empty() && collector) {
        collector->add(this);
    }
    // Kept as the last step, since dropping the record's reference may end the segment's life and
    // no member is touched after it.
    decrease_access_count();
}

void codeseg::dump_collected(attached_info *info) {
    if (info) {
        free_attached_data(*info);
    }
}

// Counterpart of the counting in attach: lowers the count for the thread's process here and
// through the dependencies. Marks are left set, so they must be clear on entry and cleared
// afterwards.
void codeseg::deref(thread *thr) {
    // Marked even without a record, so an import cycle ends the walk.
    if (mark_ || !thr) {
        return;
    }
    mark_ = true;
    if (attached_info *info = find_record(thr->own_process)) {
        info->count--;
        // On reaching zero, the record is queued on the thread that released it, not freed.
        // collect_detach_eps needs it alive to work out entry points before cleanup_detachs lets
        // it go.
        if (info->count == 0 && !kern->is_wiping_out()) {
            if (auto *collector = kern->get_codedump_collector()) {
                collector->released_list(thr->unique_id()).push_back(info->thread_link);
                info->releasing_thread = thr->unique_id();
            }
        }
    }
    for (auto &dep : dependencies_) {
        dep.dep->deref(thr);
    }
}

// The state is changed before the dependencies are visited, so this walk ends on import cycles
// without using mark_. It also stops at a dependency with no record for the process.
bool codeseg::attached_report(process *pr) {
    attached_info *info = find_record(pr);
    if (!info) {
        return false;
    }
    if (info->state == codeseg_state::attach_reported) {
        return true;
    }
    info->state = codeseg_state::attach_reported;
    for (auto &dep : dependencies_) {
        dep.dep->attached_report(pr);
    }
    return true;
}

// Works like attached_report with the opposite state, and ends cycles the same way.
bool codeseg::detaching_report(process *pr) {
    attached_info *info = find_record(pr);
    if (!info) {
        return false;
    }
    if (info->state == codeseg_state::detach_reported) {
        return true;
    }
    info->state = codeseg_state::detach_reported;
    for (auto &dep : dependencies_) {
        dep.dep->detaching_report(pr);
    }
    return true;
}

codeseg_state codeseg::state_with(process *pr) const {
    const attached_info *info = find_record(pr);
    // A record parked with the collector still exists but counts as not attached, so its stored
    // state is hidden until attach revives it.
    if (!info || info->collector_link.linked()) {
        return codeseg_state::none;
    }
    return info->state;
}

// Names the process whose global chunk holds the fixed data. The version and address limits repeat
// those in attach for a global data chunk, so the two must change together. The oldest remaining
// record is taken as the owner.
process *codeseg::fixed_data_owner() {
    const epocver_value ver = kern->get_epoc_version();
    if (!code_run_addr_ || u64{data_size_} + bss_size_ == 0 || ver < 7 || ver > 12 || data_base_ < 0x40000000 ||
        data_base_ >= 0x70000000 || attaches_.empty()) {
        return nullptr;
    }
    return attaches_.front()->attached_process;
}

// Returns the guest address and, if host is given, the host pointer. A fixed address is returned
// even without a record, so the host pointer can be null while the address is not. A RAM-loaded
// segment without a record gives 0 and null.
u32 codeseg::get_code_run_addr(process *pr, u8 **host) {
    if (code_run_addr_) {
        if (host) {
            memory_system *mem = kern->get_memory_system();
            *host = static_cast<u8 *>(pr ? pr->get_ptr_on_addr_space(code_run_addr_)
                                         : (mem ? mem->get_real_pointer(code_run_addr_, -1) : nullptr));
        }
        return code_run_addr_;
    }
    attached_info *info = find_record(pr);
    if (!info || !info->code_chunk) {
        if (host) {
            *host = nullptr;
        }
        return 0;
    }
    if (host) {
        *host = static_cast<u8 *>(info->code_chunk->host_base());
    }
    return info->code_chunk->base(pr);
}

// A segment with neither data nor BSS gives 0 even if it has a fixed data address. Fixed data
// needs no record; otherwise the base of the record's data chunk is the answer.
u32 codeseg::get_data_run_addr(process *pr, u8 **host) {
    if (host) {
        *host = nullptr;
    }
    if (u64{data_size_} + bss_size_ == 0) {
        return 0;
    }
    if (data_run_addr_) {
        if (host) {
            memory_system *mem = kern->get_memory_system();
            *host = static_cast<u8 *>(pr ? pr->get_ptr_on_addr_space(data_base_)
                                         : (mem ? mem->get_real_pointer(data_base_, -1) : nullptr));
        }
        return data_base_;
    }
    attached_info *info = find_record(pr);
    if (!info || !info->data_chunk) {
        return 0;
    }
    if (host) {
        *host = static_cast<u8 *>(info->data_chunk->host_base());
    }
    return info->data_chunk->base(pr);
}

// For a RAM-loaded segment the stored value is an offset from the code chunk's base; for fixed
// code it is already an address.
u32 codeseg::get_exception_descriptor(process *pr) {
    if (code_run_addr_) {
        return exception_descriptor_;
    }
    attached_info *info = find_record(pr);
    if (!info || !info->code_chunk) {
        return 0;
    }
    return info->code_chunk->base(pr) + exception_descriptor_;
}

// As with the exception descriptor, RAM-loaded segments store an offset. Once patched_ is set, the
// stored value is taken as a final address and is the same for every process.
u32 codeseg::get_entry_point(process *pr) {
    if (code_run_addr_ || patched_) {
        return entry_point_;
    }
    attached_info *info = find_record(pr);
    if (!info || !info->code_chunk) {
        return 0;
    }
    return info->code_chunk->base(pr) + entry_point_;
}

// Ordinals count from 1 while the flags count from 0. The flag list stays empty until set_export
// first runs, so the size check also covers a segment with no patches.
bool codeseg::is_export_patched(u32 ordinal) const {
    return ordinal >= 1 && ordinal <= patched_exports_.size() && patched_exports_[ordinal - 1];
}

u32 codeseg::lookup_no_relocate(u32 ordinal) const {
    if (ordinal == 0 || ordinal > export_table_.size()) {
        return 0;
    }
    return export_table_[ordinal - 1];
}

// Turns a link-time export address into the one valid in this process. With code_base_ 0x8000 and
// a code chunk at 0x70000000, entry 0x8010 gives 0x70000010. Entries inside the data and BSS range
// are rebased on the data chunk instead. Fixed code, empty entries and patched exports come back
// unchanged, and 0 means not resolvable.
u32 codeseg::lookup(process *pr, u32 ordinal) {
    if (ordinal == 0 || ordinal > export_table_.size()) {
        return 0;
    }
    const u32 entry = export_table_[ordinal - 1];
    if (code_run_addr_ || entry == 0 || is_export_patched(ordinal)) {
        return entry;
    }
    attached_info *info = find_record(pr);
    if (!info) {
        return 0;
    }
    // Summed in 64 bits so that data ending near the top of the address space does not wrap and
    // make its entries look like code.
    const u64 data_end = u64{data_base_} + data_size_ + bss_size_;
    if (entry < data_base_ || entry >= data_end) {
        return info->code_chunk ? entry - code_base_ + info->code_chunk->base(pr) : 0;
    }
    if (!info->data_chunk) {
        LOG_ERROR(kernel, "Export address is based on .data, but no data chunk is available!");
        return 0;
    }
    return entry - data_base_ + info->data_chunk->base(pr);
}

// Does lookup's translation for the whole table with one record search. An entry whose chunk is
// missing keeps its link-time address here, whereas lookup gives 0 for it.
std::vector<u32> codeseg::get_export_table(process *pr) {
    if (code_run_addr_) {
        return export_table_;
    }
    attached_info *info = find_record(pr);
    if (!info) {
        return {};
    }
    std::vector<u32> out = export_table_;
    const u64 data_end = u64{data_base_} + data_size_ + bss_size_;
    // Fetched at the first data export and reused for the rest, so a table with code exports alone
    // does not ask for a data chunk.
    std::optional<u32> data_chunk_base;
    bool data_error_logged = false;
    for (u32 i = 0; i < out.size(); ++i) {
        const u32 entry = out[i];
        if (entry == 0 || is_export_patched(i + 1)) {
            continue;
        }
        if (entry < data_base_ || entry >= data_end) {
            if (info->code_chunk) {
                out[i] = entry - code_base_ + info->code_chunk->base(pr);
            }
            continue;
        }
        if (!data_chunk_base) {
            if (!info->data_chunk) {
                if (!data_error_logged) {
                    LOG_ERROR(kernel, "Export address is based on .data, but no data chunk is available!");
                    data_error_logged = true;
                }
                continue;
            }
            data_chunk_base = info->data_chunk->base(pr);
        }
        out[i] = entry - data_base_ + *data_chunk_base;
    }
    return out;
}

// The new address is final: the flag set here makes lookup and get_export_table return it without
// rebasing. Slots already written into importing code are not changed.
void codeseg::set_export(u32 ordinal, u32 address) {
    if (ordinal == 0 || ordinal > export_table_.size()) {
        return;
    }
    export_table_[ordinal - 1] = address;
    if (patched_exports_.size() < export_table_.size()) {
        patched_exports_.resize(export_table_.size(), false);
    }
    patched_exports_[ordinal - 1] = true;
}

bool codeseg::add_premade_entry_point(u32 address) {
    if (std::find(premade_eps_.begin(), premade_eps_.end(), address) != premade_eps_.end()) {
        return false;
    }
    premade_eps_.push_back(address);
    return true;
}

// Lists dependencies before the segment itself, so libraries are entered before the code that
// imports them. Dependencies are marked as they are visited and stay marked, so the caller has to
// clear marks first. Premade entry points are added even when the segment's own is left out.
void codeseg::queries_call_list(process *pr, std::vector<u32> &out, bool once, bool include_self) {
    out.insert(out.end(), premade_eps_.begin(), premade_eps_.end());
    for (auto &dep : dependencies_) {
        if (!dep.dep->mark_) {
            dep.dep->mark_ = true;
            dep.dep->queries_call_list(pr, out, once, dep.dep->uid1_ != exe_uid1);
        }
    }
    if (ep_disabled_ || !include_self) {
        return;
    }
    attached_info *info = find_record(pr);
    if (!info) {
        return;
    }
    // The bit lives in the record, so each process gets the entry point once; attach clears the
    // bit when it revives a released record.
    if (once) {
        if (info->once_bits & 1) {
            return;
        }
        info->once_bits |= 1;
    }
    out.push_back(get_entry_point(pr));
}

// Rebases any link-time code address without checking that it lies inside the code section.
// Returns 0 when a RAM-loaded segment has no code chunk for the process.
u32 codeseg::relocate(process *pr, u32 address) {
    if (code_run_addr_) {
        return address - code_base_ + code_run_addr_;
    }
    attached_info *info = find_record(pr);
    if (!info || !info->code_chunk) {
        return 0;
    }
    return address - code_base_ + info->code_chunk->base(pr);
}

std::vector<process *> codeseg::attached_processes() const {
    std::vector<process *> out;
    out.reserve(attaches_.size());
    for (auto &rec : attaches_) {
        out.push_back(rec->attached_process);
    }
    return out;
}

// A segment imported twice is kept as one dependency with the fixups joined, so it is attached
// once and referenced once. A null dependency is accepted and ignored.
bool codeseg::add_dependency(const codeseg_dependency_info &info) {
    if (!info.dep) {
        return true;
    }
    for (auto &dep : dependencies_) {
        if (dep.dep->unique_id() == info.dep->unique_id()) {
            dep.fixups.insert(dep.fixups.end(), info.fixups.begin(), info.fixups.end());
            return true;
        }
    }
    info.dep->increase_access_count();
    dependencies_.push_back(info);
    return true;
}

void codeseg::clear_dependencies() {
    // The list is emptied before references are dropped, so if a release leads back here there is
    // nothing left to drop twice.
    auto deps = std::move(dependencies_);
    dependencies_.clear();
    for (auto &dep : deps) {
        dep.dep->decrease_access_count();
    }
}

void codeseg::unmark() {
    // The whole closure: a segment left unmarked by a walk may still lead to
    // marked ones, and a mark left behind would stop the next walk early.
    std::vector<codeseg *> pending{this};
    // Visits are tracked apart from mark_, since that flag is what is being cleared and could not
    // end a cycle.
    std::unordered_set<codeseg *> seen{this};
    while (!pending.empty()) {
        codeseg *seg = pending.back();
        pending.pop_back();
        seg->mark_ = false;
        for (auto &dep : seg->dependencies_) {
            if (seen.insert(dep.dep).second) {
                pending.push_back(dep.dep);
            }
        }
    }
}

// One code chunk can serve several processes only if no RAM-loaded segment in the import graph has
// data. Such data lands at an address chosen per process, and patched code would hold the address
// of one of them. Marks are left set for the caller to clear.
bool codeseg::eligible_for_codeseg_reuse() {
    std::vector<codeseg *> pending{this};
    mark_ = true;
    bool eligible = true;
    while (!pending.empty()) {
        codeseg *seg = pending.back();
        pending.pop_back();
        if (seg->page_round(u64{seg->data_size_} + seg->bss_size_) != 0 && !seg->code_run_addr_) {
            eligible = false;
        }
        for (auto &dep : seg->dependencies_) {
            if (!dep.dep->mark_) {
                dep.dep->mark_ = true;
                pending.push_back(dep.dep);
            }
        }
    }
    return eligible;
}

// Moves link-time addresses to their run-time place. With code_base_ 0x8000 and code_run
// 0x70000000 the delta is 0x6FFF8000, so a word of 0x8010 becomes 0x70000010. It adds to what is
// there, so each word must be relocated once per fresh copy of the image.
bool codeseg::apply_relocations(u8 *code, u8 *data, u32 code_run, u32 data_run, bool data_only) {
    // Checked as a whole first: a bad entry leaves every word as it was.
    if (!relocations_in_bounds(code ? code_size_ : 0, data ? data_size_ : 0, data_only)) {
        return false;
    }
    // Unsigned wrap-around is intended: a run address below the link address gives a huge delta
    // that still adds up correctly modulo 2^32.
    const u32 code_delta = code_run - code_base_;
    const u32 data_delta = data_run - data_base_;
    for (u64 entry : relocation_list_) {
        const u32 section = relocation_section_of(entry);
        if (data_only && section != 1) {
            continue;
        }
        u8 *base = section == 0 ? code : section == 1 ? data : nullptr;
        if (!base) {
            continue;
        }
        u8 *at = base + relocation_offset(entry);
        const u32 word = get_word(at);
        switch (relocation_type_of(entry)) {
        case 0:
            break;
        case 1:
            put_word(at, word + code_delta);
            break;
        case 2:
            put_word(at, word + data_delta);
            break;
        case 3:
            // Picks the delta from the word itself. The unsigned subtraction turns addresses below
            // code_base_ into large numbers, so a single comparison tests both ends of the code
            // range; whatever falls outside is treated as data.
            put_word(at, word + (word - code_base_ < code_size_ ? code_delta : data_delta));
            break;
        default:
            LOG_ERROR(kernel, "Unknown code relocation type {}", static_cast<u32>(entry >> 32) & 0xFFFF);
            break;
        }
    }
    return true;
}

// Fixed code is read from guest memory. RAM-loaded code is hashed from the stored image before
// relocation, so the result does not depend on where a process loaded it.
u32 codeseg::calculate_hash() {
    if (code_run_addr_) {
        std::vector<u8> bytes(code_size_);
        memory_system *mem = kern->get_memory_system();
        if (code_size_ && mem && !mem->read(code_run_addr_, bytes.data(), code_size_)) {
            LOG_WARN(kernel, "Code of {} at 0x{:X} is not mapped for hashing", obj_name, code_run_addr_);
        }
        return XXH32(bytes.data(), bytes.size(), hash_seed);
    }
    return XXH32(code_.data(), code_.size(), hash_seed);
}

// Computed on first use and kept, so code changed in memory after that does not alter the answer.
u32 codeseg::get_hash() {
    if (!hash_computed_) {
        hash_ = calculate_hash();
        hash_computed_ = true;
    }
    return hash_;
}

// Records and the segment are withdrawn from the collector and the intrusive lists first, then the
// shared chunk and dependency references go, and the base class finishes last because the steps
// before it still use members.
void codeseg::destroy() {
    codedump_collector *collector = kern->get_codedump_collector();
    // Nothing may keep pointing at the records or at this segment.
    for (auto &rec : attaches_) {
        if (collector) {
            collector->forget(*rec);
        }
        rec->thread_link.unlink();
        rec->process_link.unlink();
    }
    if (collector) {
        collector->forget(this);
    }
    if (shared_code_chunk_) {
        chunk *c = shared_code_chunk_;
        shared_code_chunk_ = nullptr;
        kern->destroy(c);
    }
    clear_dependencies();
    kernel_obj::destroy();
}

int codeseg::decrease_access_count() {
    // While loading, the count drops without the base class's handling, so reaching zero at this
    // stage does not go through it.
    if (loading_) {
        --access_count;
        return 0;
    }
    return kernel_obj::decrease_access_count();
}

// Record fields are archived in list order with no count written here, so restoring needs the same
// records in the same order. Links are stored as raw pointers, which makes the data valid within
// this run alone.
void codeseg::snapshot_state(state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive(mark_, collector_link.prev, collector_link.next);
    for (auto &rec : attaches_) {
        archive(rec->count, rec->state, rec->thread_link.prev, rec->thread_link.next, rec->process_link.prev,
                rec->process_link.next, rec->collector_link.prev, rec->collector_link.next, rec->once_bits,
                rec->releasing_thread);
    }
}

// Pairs each record's address with its process id, 0 for no process, so a difference in the
// records or their order shows up in the list.
void codeseg::snapshot_shape(std::vector<u64> &shape) {
    for (auto &rec : attaches_) {
        shape.push_back(reinterpret_cast<std::uintptr_t>(rec.get()));
        shape.push_back(rec->attached_process ? rec->attached_process->unique_id() : 0);
    }
}

// Returns a copy of the queue, so a caller can go through it while the linked list changes. The
// records are still owned by their segments and can be freed by a detach.
std::vector<codeseg::attached_info *> released_code_of(kernel_system *kern, thread *thr) {
    std::vector<codeseg::attached_info *> out;
    codedump_collector *collector = kern ? kern->get_codedump_collector() : nullptr;
    if (!collector || !thr) {
        return out;
    }
    collector->released_list(thr->unique_id()).for_each([&](codeseg::attached_info *rec) { out.push_back(rec); });
    return out;
}

std::vector<u32> collect_detach_eps(kernel_system *kern, thread *thr) {
    std::vector<u32> eps;
    for (auto *rec : released_code_of(kern, thr)) {
        // Reported first, so the segment and its dependencies are in the detaching state before
        // any of the entry points is run. An entry point of 0, as for a record without code, is
        // left out.
        rec->parent_seg->detaching_report(rec->attached_process);
        if (const u32 ep = rec->parent_seg->get_entry_point(rec->attached_process)) {
            eps.push_back(ep);
        }
    }
    return eps;
}

void cleanup_detachs(kernel_system *kern, thread *thr) {
    codedump_collector *collector = kern ? kern->get_codedump_collector() : nullptr;
    if (!collector || !thr) {
        return;
    }
    auto &lst = collector->released_list(thr->unique_id());
    // One at a time from the front: a flush may free records further down.
    while (codeseg::attached_info *rec = lst.front()) {
        // Unlinking before detach is what moves the loop on: detach may return early and leave the
        // record alive, and it would then stay at the front for good.
        rec->thread_link.unlink();
        rec->releasing_thread = 0;
        rec->parent_seg->detach(rec->attached_process, false);
    }
    collector->drop_released_list(thr->unique_id());
}

} // namespace tavrin::kernel

namespace tavrin {

// Asks with no process, so the match is on entry points that do not depend on one: fixed code and
// patched segments, or a segment holding a record with a null process.
kernel::codeseg *kernel_system::pull_codeseg_by_ep(address ep) {
    for (auto &obj : list(kernel::object_type::codeseg)) {
        auto *seg = static_cast<kernel::codeseg *>(obj.get());
        if (seg->get_entry_point(nullptr) == ep) {
            return seg;
        }
    }
    return nullptr;
}

// All three UIDs must match; the first segment in the kernel's list wins, and null means there is
// none.
kernel::codeseg *kernel_system::pull_codeseg_by_uids(u32 uid1, u32 uid2, u32 uid3) {
    const std::tuple<u32, u32, u32> wanted{uid1, uid2, uid3};
    for (auto &obj : list(kernel::object_type::codeseg)) {
        auto *seg = static_cast<kernel::codeseg *>(obj.get());
        if (seg->get_uids() == wanted) {
            return seg;
        }
    }
    return nullptr;
}

} // namespace tavrin
