/*
 * Drives guest execution and keeps the caches it depends on: a TLB for memory access, a code TLB
 * for entering pages, and a store of decoded pages keyed by address space, page and instruction
 * set. The run loop tries the ARM or Thumb runner first and falls back to single steps, which
 * decode one instruction at a time into the same pages. Slots and code TLB entries hold plain
 * pointers to pages owned by pages_, so whatever removes pages must also clear the slots and end
 * the code epoch.
 */
#include "corvane/interpreter.h"

#include <common/bytes.h>

#include <algorithm>

namespace tavrin::arm {

std::unique_ptr<core> make_corvane_interpreter(exclusive_monitor *monitor) {
    return std::make_unique<corvane::interpreter>(monitor);
}

namespace corvane {

bool set_switches(core &c, const switches &s) {
    auto *in = dynamic_cast<interpreter *>(&c);
    if (!in) {
        return false;
    }
    in->set_switches(s);
    return true;
}

bool get_switches(core &c, switches &out) {
    auto *in = dynamic_cast<interpreter *>(&c);
    if (!in) {
        return false;
    }
    out = in->get_switches();
    return true;
}

interpreter::interpreter(exclusive_monitor *monitor)
    : code_tlb_(arena_.make<code_tlb_entry>(code_tlb_size))
    , monitor_(monitor) {
    // Mode 0x10 is ARM user mode, with the Thumb and big-endian bits clear.
    ctx_[ctx_cpsr] = 0x10;
    ctx_[13] = 0x10000000;
    pages_.max_load_factor(1.0f);
}

interpreter::~interpreter() = default;

void interpreter::set_switches(const switches &s) {
    switches_ = s;
    drop_pages();
}

void interpreter::save_context(thread_context &ctx) {
    static_assert(sizeof(thread_context) == sizeof(ctx_));
    std::memcpy(static_cast<void *>(&ctx), ctx_.data(), sizeof(ctx_));
}

void interpreter::load_context(const thread_context &ctx) {
    std::memcpy(ctx_.data(), &ctx, sizeof(ctx_));
    // Before set_asid has been called, page keys cannot tell address spaces apart, so a new
    // context could otherwise run code decoded for another one.
    if (!asid_in_use_) {
        drop_pages();
    }
}

void interpreter::set_tlb_page(u32 address, u8 *host, prot protection) {
    tlb_entry &e = tlb_[(address >> 12) & (tlb_size - 1)];
    const u32 page = address & ~0xFFFu;
    // Without a host page nothing is granted, so a matching tag always
    // comes with one.
    const u32 bits = host ? static_cast<u32>(protection) : 0;
    e.host = host ? host - (address & 0xFFF) : nullptr;
    e.read_tag = (bits & 1) ? page : invalid_tag;
    e.write_tag = (bits & 2) ? page : invalid_tag;
    e.execute_tag = (bits & 4) ? page : invalid_tag;
    code_tlb_entry &c = code_tlb_at(address);
    const bool held = c.epoch == code_epoch_ && c.tag == page;
    if ((bits & 4) && e.host) {
        // An entry that already maps the same host page is kept together with its pointers to
        // built ops. A fresh entry would have to go through enter_page again.
        if (!held || c.host != e.host) {
            c = code_tlb_entry{page, code_epoch_, e.host};
        }
    } else if (held) {
        c.tag = invalid_tag;
    }
}

void interpreter::dirty_tlb_page(u32 address) {
    tlb_entry &e = tlb_[(address >> 12) & (tlb_size - 1)];
    const u32 page = address & ~0xFFFu;
    // The slot is shared by many pages, so it is cleared only if it holds this one. Decoded pages
    // stay; enter_page discards them if the host memory turns out to differ.
    if (e.read_tag == page || e.write_tag == page || e.execute_tag == page) {
        e = tlb_entry{};
    }
    code_tlb_entry &c = code_tlb_at(address);
    if (c.tag == page) {
        c.tag = invalid_tag;
    }
}

void interpreter::flush_tlb() {
    tlb_.fill(tlb_entry{});
    end_code_epoch();
}

void interpreter::set_asid(u32 asid) {
    if (asid != asid_) {
        // The entries' pages belong to the old address space.
        end_code_epoch();
    }
    asid_ = asid;
    asid_in_use_ = true;
}

void interpreter::end_code_epoch() {
    // Raising the epoch makes all code TLB entries stale without touching them. On wrap-around old
    // epochs could match again, so the table is cleared and counting restarts at 1.
    if (++code_epoch_ == 0) {
        std::fill_n(code_tlb_.get(), code_tlb_size, code_tlb_entry{});
        code_epoch_ = 1;
    }
}

void interpreter::drop_pages() {
    pages_.clear();
    slots_.fill(nullptr);
    cache_bytes_ = 0;
    end_code_epoch();
}

void interpreter::account(code_page &page) {
    std::size_t bytes = sizeof(code_page) + page.word_loops.capacity() * sizeof(word_loop);
    if (page.decoded) {
        bytes += ((page.key & 1) ? 2048 : 1024) * sizeof(instruction);
    }
    if (page.arm_ops) {
        bytes += 1025 * sizeof(arm_op);
    }
    if (page.thumb_ops) {
        bytes += thumb_page_ops * sizeof(u32);
    }
    // Only the change since the last call is added. When a page shrinks from 5000 to 3000 bytes,
    // the unsigned difference wraps and the sum still goes down by 2000.
    cache_bytes_ += bytes - page.bytes;
    page.bytes = bytes;
}

void interpreter::evict_least_recent() {
    // Pages entered through the code TLB have their uses noted there.
    for (u32 i = 0; i < code_tlb_size; i++) {
        const code_tlb_entry &c = code_tlb_[i];
        // Entries of an older epoch may point to pages that no longer exist, so their pointers
        // must not be followed.
        if (c.epoch != code_epoch_) {
            continue;
        }
        for (code_page *p : c.pages) {
            if (p) {
                p->last_use = std::max(p->last_use, c.last_use);
            }
        }
    }
    std::vector<u64> uses;
    uses.reserve(pages_.size());
    for (const auto &[key, page] : pages_) {
        uses.push_back(page->last_use);
    }
    // With eight pages last used at 1 to 8, the cut is index 2 and holds 3, so pages 1 and 2 go.
    // With fewer than four pages, nothing is removed. pages_ must not be empty, as the cut is
    // read.
    auto cut = uses.begin() + static_cast<std::ptrdiff_t>(uses.size() / 4);
    std::nth_element(uses.begin(), cut, uses.end());
    const u64 oldest_kept = *cut;
    for (auto it = pages_.begin(); it != pages_.end();) {
        if (it->second->last_use < oldest_kept) {
            cache_bytes_ -= it->second->bytes;
            it = pages_.erase(it);
        } else {
            ++it;
        }
    }
    slots_.fill(nullptr);
    end_code_epoch();
}

namespace {
u64 page_key(u32 page_number, bool thumb, u32 asid) {
    // Bit 0 is the instruction set, bits 1 to 20 the page number, and the asid starts at bit 21.
    // Thumb page 0x12345 in asid 2 gives 0x42468B.
    return static_cast<u64>(thumb) | (static_cast<u64>(page_number) << 1) | (static_cast<u64>(asid) << 21);
}
u32 page_slot(u32 page_number, bool thumb, u32 asid) {
    // The shifted product has 12 bits, so slot_count must be a power of two and at least 4096 for
    // the result to stay in range. Collisions cost only a map lookup, since find_page compares the
    // full key.
    return ((page_number * 0x9E3779B9u) >> 20) ^
           ((static_cast<u32>(thumb) + asid * 31) & (interpreter::slot_count - 1));
}
} // namespace

interpreter::code_page *interpreter::find_page(u32 page_number, bool thumb) {
    const u64 key = page_key(page_number, thumb, asid_);
    const u32 slot = page_slot(page_number, thumb, asid_);
    code_page *p = slots_[slot];
    if (!p || p->key != key) {
        auto found = pages_.find(key);
        if (found == pages_.end()) {
            return nullptr;
        }
        p = found->second.get();
        slots_[slot] = p;
    }
    p->last_use = ++use_clock_;
    return p;
}

// Eviction comes before the new page is made, so the page returned cannot be its victim. The
// reference lasts only until pages are next evicted or dropped.
interpreter::code_page &interpreter::lookup_page(u32 page_number, bool thumb) {
    if (code_page *p = find_page(page_number, thumb)) {
        return *p;
    }
    const u64 key = page_key(page_number, thumb, asid_);
    const u32 slot = page_slot(page_number, thumb, asid_);
    // Any amount of code runs: past the budget only the pages left longest
    // are built again.
    if (cache_bytes_ > switches_.code_cache_bytes) {
        evict_least_recent();
    }
    auto page = std::make_unique<code_page>();
    page->key = key;
    page->last_use = ++use_clock_;
    code_page *p = page.get();
    pages_.emplace(key, std::move(page));
    slots_[slot] = p;
    account(*p);
    return *p;
}

// True asks the caller to try the failed access once more. Without a handler the run is stopped
// instead.
bool interpreter::report(exception_type type, u32 data) {
    if (!exception_handler) {
        stop();
        return false;
    }
    return exception_handler(type, data);
}

template <typename T> bool interpreter::slow_read(u32 address, T &out) {
    bool ok = false;
    auto call = [&] {
        if constexpr (sizeof(T) == 1) {
            return read_8bit && read_8bit(address, &out);
        } else if constexpr (sizeof(T) == 2) {
            return read_16bit && read_16bit(address, &out);
        } else {
            return read_32bit && read_32bit(address, &out);
        }
    };
    ok = call();
    if (!ok && report(exception_type::access_violation_read, address)) {
        ok = call();
    }
    return ok;
}

template <typename T> bool interpreter::slow_write(u32 address, T value) {
    auto call = [&] {
        T v = value;
        if constexpr (sizeof(T) == 1) {
            return write_8bit && write_8bit(address, &v);
        } else if constexpr (sizeof(T) == 2) {
            return write_16bit && write_16bit(address, &v);
        } else {
            return write_32bit && write_32bit(address, &v);
        }
    };
    bool ok = call();
    if (!ok && report(exception_type::access_violation_write, address)) {
        ok = call();
    }
    return ok;
}

template <typename T> T interpreter::read_memory(u32 address) {
    T value{};
    if (const u8 *h = tlb_host(address, sizeof(T), 0)) {
        std::memcpy(&value, h, sizeof(T));
    } else if (!slow_read(address, value)) {
        return 0;
    }
    if constexpr (sizeof(T) > 1) {
        // Bit 9 of the CPSR selects big-endian data. The swap covers both the host path and the
        // callback path; a failed read has already returned 0.
        if (ctx_[ctx_cpsr] & (1u << 9)) {
            value = common::byte_swap(value);
        }
    }
    return value;
}

template <typename T> void interpreter::write_memory(u32 address, T value) {
    if constexpr (sizeof(T) > 1) {
        if (ctx_[ctx_cpsr] & (1u << 9)) {
            value = common::byte_swap(value);
        }
    }
    if (u8 *h = tlb_host(address, sizeof(T), 1)) {
        std::memcpy(h, &value, sizeof(T));
        return;
    }
    slow_write(address, value);
}

template u8 interpreter::read_memory<u8>(u32);
template u16 interpreter::read_memory<u16>(u32);
template u32 interpreter::read_memory<u32>(u32);
template void interpreter::write_memory<u8>(u32, u8);
template void interpreter::write_memory<u16>(u32, u16);
template void interpreter::write_memory<u32>(u32, u32);

// Finds the executable TLB entry for pc, or null to leave the work to a single step. For a page
// already built, the code read is made only for its effect on the TLB: e is a reference, so the
// last test sees an entry that the callback put in the slot. The word itself is not used.
const interpreter::tlb_entry *interpreter::code_entry(u32 pc, bool thumb) {
    const tlb_entry &e = tlb_[(pc >> 12) & (tlb_size - 1)];
    const u32 page = pc & ~0xFFFu;
    if (e.execute_tag == page && e.host) {
        return &e;
    }
    const code_page *built = find_page(pc >> 12, thumb);
    if (!built || !(thumb ? static_cast<bool>(built->thumb_ops) : static_cast<bool>(built->arm_ops))) {
        return nullptr;
    }
    // A failed read reports nothing here: the single step that follows
    // fetches again and reports as it always has.
    u32 word = 0;
    if (!read_code || !read_code(pc & ~3u, &word)) {
        return nullptr;
    }
    return e.execute_tag == page && e.host ? &e : nullptr;
}

// Returns a code TLB entry whose ops for this instruction set are built, or null if the page
// cannot be entered now. Decoded work is kept across TLB misses and thrown away only when the host
// page has changed.
const interpreter::code_tlb_entry *interpreter::enter_page(u32 pc, bool thumb) {
    const u32 page_address = pc & ~0xFFFu;
    code_tlb_entry &c = code_tlb_at(pc);
    if (c.tag != page_address || c.epoch != code_epoch_) {
        const tlb_entry *e = code_entry(pc, thumb);
        if (!e) {
            return nullptr;
        }
        c = code_tlb_entry{page_address, code_epoch_, e->host};
    }
    const u8 *host = c.host;
    code_page &p = lookup_page(pc >> 12, thumb);
    if (p.host && p.host != host) {
        // The page now maps other host memory: what was decoded from the
        // old bytes is not run.
        p.decoded.reset();
        p.arm_ops.reset();
        p.word_loops = {};
        p.thumb_ops.reset();
        account(p);
    }
    if (thumb ? !p.thumb_ops : !p.arm_ops) {
        if (thumb) {
            build_thumb_page(p, host);
        } else {
            build_arm_page(p, page_address, host);
        }
    }
    p.host = host;
    // Making the page may have dropped others, and every entry with them.
    if (c.epoch != code_epoch_) {
        c = code_tlb_entry{page_address, code_epoch_, host};
    }
    c.pages[thumb] = &p;
    if (thumb) {
        c.thumb_ops = p.thumb_ops.get();
    } else {
        c.arm_ops = p.arm_ops.get();
    }
    c.last_use = p.last_use;
    return &c;
}

bool interpreter::fetch(u32 address, u32 &out) {
    if (const u8 *h = tlb_host(address, 4, 2)) {
        std::memcpy(&out, h, 4);
        return true;
    }
    auto call = [&] { return read_code && read_code(address, &out); };
    bool ok = call();
    if (!ok && report(exception_type::access_violation_read, address)) {
        ok = call();
    }
    return ok;
}

void interpreter::single_step(u32 pc, bool thumb) {
    const u32 size = thumb ? 2 : 4;
    const u32 index = (pc & 0xFFF) >> (thumb ? 1 : 2);
    instruction ins;
    {
        code_page &page = lookup_page(pc >> 12, thumb);
        if (page.decoded) {
            ins = page.decoded[index];
        }
    }
    if (ins.empty()) {
        u32 word = 0;
        if (!fetch(pc & ~3u, word)) {
            // Nothing was fetched, so nothing is decoded or run; the handler
            // has had its say about the thread.
            stop();
            return;
        }
        if (thumb) {
            // pc 0x1002 takes the upper half of the word at 0x1000, pc 0x1000 the lower half.
            word = (pc & 2) ? word >> 16 : word & 0xFFFF;
        }
        ins = decode(word, thumb);
        // The page is looked up again because fetch can call out to handlers, which may have
        // dropped pages since the first lookup.
        code_page &page = lookup_page(pc >> 12, thumb);
        if (!page.decoded) {
            page.decoded = arena_.make<instruction>(thumb ? 2048 : 1024);
            account(page);
        }
        page.decoded[index] = ins;
    }
    // A stop raised during the fetch leaves the instruction uncounted and r15 in place, so the
    // next run starts with it.
    if (stop_requested()) {
        return;
    }
    executed_++;
    if (condition_passed(ins.cond(), ctx_[ctx_cpsr])) {
        execute(ins, pc, size);
    } else {
        ctx_[15] = pc + size;
    }
}

// A stop requested before this call is cleared here and has no effect. Instructions whose
// condition fails count too.
void interpreter::run(u32 count) {
    stop_requested_.store(false, std::memory_order_release);
    executed_ = 0;
    while (!stop_requested() && executed_ < count) {
        const u32 cpsr_now = ctx_[ctx_cpsr];
        const bool thumb = (cpsr_now >> 5) & 1;
        u32 pc = ctx_[15] & (thumb ? ~1u : ~3u);
        ctx_[15] = pc;
        // The runners are used only with little-endian data: block ops copy memory straight from
        // the host page, without the byte swap of read_memory.
        if (!(cpsr_now & (1u << 9))) {
            // The limit is a value of executed_, not a length: at 1000 of 5000 the runner may go
            // up to 1256, at 1000 of 1100 up to 1100.
            const u32 limit = executed_ + std::min(count - executed_, 256u);
            const u32 before = executed_;
            const bool ran = thumb ? (switches_.thumb_runner && run_thumb(limit))
                                   : (switches_.arm_runner && run_arm(limit));
            if (ran || executed_ != before || stop_requested()) {
                continue;
            }
        }
        // Reached when the runner is off or did nothing, so the loop still moves forward or is
        // stopped.
        single_step(pc, thumb);
    }
}

} // namespace corvane
} // namespace tavrin::arm
