#pragma once

#include <bridge/guest_access.h>
#include <common/types.h>
#include <kernel/process.h>
#include <mem/mem.h>
#include <mem/page.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>

namespace tavrin::hle {

namespace detail {

constexpr u64 guest_address_limit = u64{1} << 32;

inline u64 guest_page_size(kernel::process *pr, const mem::space_view *view) {
    const u32 page = view ? view->page_size : pr->mem ? pr->mem->get_page_size() : memory_system::default_page_size;
    // A page size that is not a power of two would break the page stepping.
    return (page != 0 && (page & (page - 1)) == 0) ? page : memory_system::default_page_size;
}

inline u64 guest_page_size(kernel::process *pr) {
    return guest_page_size(pr, pr->space_view());
}

// Page look-ups for one copy: inline through the page directories of the
// process's address space when its memory has them, else through the process.
// The last page table found is kept, so that a further page in its section
// costs one load: the look-ups of one call share a translator. Nothing in a
// call changes a page table between its look-ups; a translator lives for one.
// A translator for writes answers null for a page without write permission,
// as for an unmapped one (a memory without page tables records none).
class translator {
    kernel::process *pr_ = nullptr;
    const mem::space_view *view_ = nullptr;
    const mem::page_directory *dir_ = nullptr; // with the section below
    const mem::page_info *pages_ = nullptr;
    u32 section_ = 0;
    u32 section_shift_ = 0;
    u32 page_shift_ = 0;
    u32 page_mask_ = 0;
    u32 offset_mask_ = 0;
    bool writes_ = false;

public:
    translator() = default;
    explicit translator(kernel::process *pr, guest_access access = guest_access::read)
        : translator(pr, pr ? pr->space_view() : nullptr, access) {}
    translator(kernel::process *pr, const mem::space_view *view, guest_access access = guest_access::read)
        : pr_(pr)
        , view_(view)
        , writes_(access == guest_access::write) {}

    kernel::process *process() const { return pr_; }
    const mem::space_view *view() const { return view_; }
    guest_access access() const { return writes_ ? guest_access::write : guest_access::read; }
    // The same look-ups, the kept page table included, for another access.
    translator for_access(guest_access access) const {
        translator other = *this;
        other.writes_ = access == guest_access::write;
        return other;
    }

    // As space_view::get_pointer (or the process's look-up without a view).
    // Inlined, so that a call's look-ups keep the memo in registers.
    [[gnu::always_inline]] u8 *at(u64 addr) {
        if (!view_) {
            return pr_ ? static_cast<u8 *>(pr_->get_ptr_on_addr_space(static_cast<address>(addr))) : nullptr;
        }
        if (addr == 0) {
            return nullptr;
        }
        const u32 a = static_cast<u32>(addr);
        const mem::page_directory *dir = view_->dir_for(a);
        if (!dir) {
            return nullptr;
        }
        if (dir != dir_ || (a >> section_shift_) != section_) {
            const mem::page_table *table = dir->get_page_table(a);
            if (!table) {
                return nullptr;
            }
            dir_ = dir;
            pages_ = table->pages.data();
            section_shift_ = dir->page_table_index_shift;
            section_ = a >> section_shift_;
            page_shift_ = dir->page_index_shift;
            page_mask_ = dir->page_index_mask;
            offset_mask_ = dir->offset_mask;
        }
        const mem::page_info &page = pages_[(a >> page_shift_) & page_mask_];
        if (writes_ && (static_cast<u32>(page.perm) & static_cast<u32>(prot::write)) == 0) {
            return nullptr;
        }
        return page.host_addr ? page.host_addr + (a & offset_mask_) : nullptr;
    }
};

// Whether the pages of [addr, end) after the first follow on in host memory
// from `first`, the host byte of addr.
[[gnu::always_inline]] inline bool follows_on(translator &translate, u64 page, const u8 *first, u64 addr, u64 end) {
    for (u64 at = (addr & ~(page - 1)) + page; at < end; at += page) {
        if (translate.at(at) != first + (at - addr)) {
            return false;
        }
    }
    return true;
}

// Host bytes of a guest range that lies inside one page, with one look-up;
// null when the range crosses a page edge or its page is unmapped, and the
// page-by-page path decides.
[[gnu::always_inline]] inline u8 *page_span(translator &translate, address addr, u64 size) {
    kernel::process *const pr = translate.process();
    if (!pr || addr == 0) {
        return nullptr;
    }
    const u64 page = guest_page_size(pr, translate.view());
    if ((addr & (page - 1)) + size > page) {
        return nullptr;
    }
    return translate.at(addr);
}

inline u8 *page_span(kernel::process *pr, address addr, u64 size, guest_access access = guest_access::read) {
    translator translate(pr, access);
    return page_span(translate, addr, size);
}

// A stretch of host memory behind part of a guest range. No member
// initialisers: a range's run table is filled as it is checked, not cleared.
struct host_run {
    u8 *at;
    u64 size;
};

// Walks the host runs behind a guest range, translating each page once;
// pages that follow on in host memory make one run. The walk stops at the
// first unmapped page.
class run_walker {
    translator translate_;
    u64 at_ = 0;
    u64 end_ = 0;
    u64 page_ = 0;
    u8 *ahead_ = nullptr; // the page at at_, translated while ending the last run
    bool have_ahead_ = false;
    bool unmapped_ = false;

public:
    run_walker() = default;
    run_walker(kernel::process *pr, u64 addr, u64 size, guest_access access = guest_access::read)
        : translate_(pr, access)
        , at_(addr)
        , end_(addr + size)
        , page_(guest_page_size(pr, translate_.view())) {}

    // The next run; size 0 once the range is used up or a page is unmapped
    // (or, walking for a write, not writable).
    host_run next() {
        if (at_ >= end_ || unmapped_) {
            return {};
        }
        host_run run{have_ahead_ ? ahead_ : translate_.at(at_), 0};
        have_ahead_ = false;
        if (!run.at) {
            unmapped_ = true;
            return {};
        }
        for (;;) {
            const u64 next = std::min((at_ & ~(page_ - 1)) + page_, end_);
            run.size += next - at_;
            at_ = next;
            if (at_ >= end_) {
                return run;
            }
            u8 *host = translate_.at(at_);
            if (host != run.at + run.size) {
                ahead_ = host;
                have_ahead_ = true;
                return run;
            }
        }
    }

    // Whether the walk stopped at an unmapped page.
    bool unmapped() const { return unmapped_; }
};

} // namespace detail

// One side of a copy: a guest range checked once, page by page, when it is
// made, or a host buffer. Its host runs are handed out once, in order, to
// copy_ranges; the first few are kept from the check, any further ones are
// translated again while copying (a range of that many runs is long, so the
// second look-up is small next to its copy). No heap, whatever the size.
class copy_range {
    static constexpr std::size_t kept_runs = 16;

    detail::host_run runs_[kept_runs];
    std::size_t count_ = 0; // runs in the range; only the first kept_runs are in runs_
    std::size_t taken_ = 0;
    u64 kept_bytes_ = 0;
    u64 size_ = 0;
    kernel::process *pr_ = nullptr;
    u64 addr_ = 0;
    bool mapped_ = false;
    guest_access access_ = guest_access::read;
    detail::run_walker rest_;

public:
    // `size` guest bytes at addr: mapped when every page is (with write
    // permission for a range to be written), the range ends inside the
    // address space and neither the process nor addr is null.
    copy_range(kernel::process *pr, address addr, std::size_t size, guest_access access = guest_access::read)
        : size_(size)
        , pr_(pr)
        , addr_(addr)
        , access_(access) {
        if (!pr || addr == 0 || u64{addr} + size > detail::guest_address_limit) {
            return;
        }
        detail::run_walker walk(pr, addr, size, access);
        for (detail::host_run run = walk.next(); run.size; run = walk.next()) {
            if (count_ < kept_runs) {
                runs_[count_] = run;
                kept_bytes_ += run.size;
            }
            ++count_;
        }
        mapped_ = !walk.unmapped();
    }

    // A host buffer, mapped unless null.
    copy_range(void *host, std::size_t size)
        : size_(size) {
        runs_[0] = {static_cast<u8 *>(host), size};
        count_ = 1;
        kept_bytes_ = size;
        mapped_ = host != nullptr;
    }

    bool mapped() const { return mapped_; }

    detail::host_run next() {
        if (taken_ < std::min(count_, kept_runs)) {
            return runs_[taken_++];
        }
        if (count_ <= kept_runs) {
            return {};
        }
        if (taken_ == kept_runs) {
            rest_ = detail::run_walker(pr_, addr_ + kept_bytes_, size_ - kept_bytes_, access_);
            ++taken_;
        }
        return rest_.next();
    }
};

// Moves the bytes of one mapped range into another of the same size, run
// against run. memmove: the two may be views of the same host memory.
inline void copy_ranges(copy_range &to, copy_range &from) {
    detail::host_run t = to.next();
    detail::host_run f = from.next();
    while (t.size && f.size) {
        const u64 n = std::min(t.size, f.size);
        std::memmove(t.at, f.at, n);
        t = n == t.size ? to.next() : detail::host_run{t.at + n, t.size - n};
        f = n == f.size ? from.next() : detail::host_run{f.at + n, f.size - n};
    }
}

namespace detail {

// get_raw_pointer over a memory without page directories.
inline void *raw_pointer_by_walk(kernel::process *pr, address addr, u64 size, guest_access access) {
    run_walker walk(pr, addr, size, access);
    const host_run run = walk.next();
    return run.size == size ? run.at : nullptr;
}

} // namespace detail

// Host pointer of `size` guest bytes at addr in the process's address space.
// Null unless every page of the range is mapped and the range is one run of
// host memory, so that the caller may touch all of it through the pointer.
// Address 0 and a null process give null. A caller that writes through the
// pointer asks for write access: then every page must allow writing. The
// translator's form lets the look-ups of one call share it, with its access.
[[gnu::always_inline]] inline void *get_raw_pointer(detail::translator &translate, address addr,
                                                    std::size_t size = 1) {
    kernel::process *const pr = translate.process();
    if (!pr || addr == 0) {
        return nullptr;
    }
    const u64 want = size ? size : 1;
    if (u64{addr} + want > detail::guest_address_limit) {
        return nullptr;
    }
    if (const mem::space_view *view = translate.view()) {
        // Inline through the page directories: each later page must follow
        // on in host memory from the first.
        u8 *const first = translate.at(addr);
        const u64 page = detail::guest_page_size(pr, view);
        return first && detail::follows_on(translate, page, first, addr, u64{addr} + want) ? first : nullptr;
    }
    return detail::raw_pointer_by_walk(pr, addr, want, translate.access());
}

inline void *get_raw_pointer(kernel::process *pr, address addr, std::size_t size = 1,
                             guest_access access = guest_access::read) {
    detail::translator translate(pr, access);
    return get_raw_pointer(translate, addr, size);
}

// Copies between a process's guest memory and a host buffer, translating each
// page once. Every page is checked before a byte moves, so a range that
// touches an unmapped page (or, copied to the guest, a page it may not write,
// or runs past the top of the address space) copies nothing and gives false.
// An empty range succeeds and touches nothing.
inline bool copy_guest(kernel::process *pr, address addr, void *host, std::size_t size, bool to_guest) {
    if (size == 0) {
        return true;
    }
    if (!pr || addr == 0 || !host) {
        return false;
    }
    const u64 end = u64{addr} + size;
    if (end > detail::guest_address_limit) {
        return false;
    }
    const guest_access access = to_guest ? guest_access::write : guest_access::read;
    // Within one page (nearly every stack argument and record): one look-up.
    if (u8 *guest = detail::page_span(pr, addr, size, access)) {
        // memmove: the host buffer may itself be guest memory.
        std::memmove(to_guest ? guest : static_cast<u8 *>(host), to_guest ? static_cast<u8 *>(host) : guest, size);
        return true;
    }
    copy_range guest(pr, addr, size, access);
    if (!guest.mapped()) {
        return false;
    }
    copy_range buffer(host, size);
    if (to_guest) {
        copy_ranges(guest, buffer);
    } else {
        copy_ranges(buffer, guest);
    }
    return true;
}

inline bool read_guest(kernel::process *pr, address addr, void *dst, std::size_t size) {
    return copy_guest(pr, addr, dst, size, false);
}

inline bool write_guest(kernel::process *pr, address addr, const void *src, std::size_t size) {
    return copy_guest(pr, addr, const_cast<void *>(src), size, true);
}

// One plain record of guest memory; nothing when any byte is unmapped.
template <typename T>
std::optional<T> read_guest_value(kernel::process *pr, address addr) {
    static_assert(std::is_trivially_copyable_v<T>, "guest records are plain bytes");
    T value{};
    if (const u8 *host = detail::page_span(pr, addr, sizeof(T))) {
        std::memcpy(&value, host, sizeof(T));
        return value;
    }
    if (!read_guest(pr, addr, &value, sizeof(T))) {
        return std::nullopt;
    }
    return value;
}

template <typename T>
bool write_guest_value(kernel::process *pr, address addr, const T &value) {
    static_assert(std::is_trivially_copyable_v<T>, "guest records are plain bytes");
    return write_guest(pr, addr, &value, sizeof(T));
}

} // namespace tavrin::hle
