#include <kernel/chunk.h>
#include <kernel/codedump_collector.h>
#include <kernel/kernel.h>
#include <kernel/process.h>

#include <common/filled_pages.h>
#include <common/log.h>
#include <common/random.h>
#include <common/sanitizers.h>

#include <mem/chunk.h>
#include <mem/control.h>
#include <mem/mem.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::kernel {

namespace {

const char *type_word(chunk_type t) {
    switch (t) {
    case chunk_type::normal:
        return "normal";
    case chunk_type::disconnected:
        return "disconnected";
    default:
        return "double ended";
    }
}

const char *access_word(chunk_access a) {
    switch (a) {
    case chunk_access::local:
        return "local";
    case chunk_access::code:
        return "code ";
    default:
        return "global";
    }
}

// The page loops below touch only the ranges their callers bounded, a
// vector at a time: under AddressSanitizer and the fuzzers' coverage each
// of those accesses would be checked and counted on its own, at several
// times the cost of the loop.
#if defined(__clang__)
#define TAVRIN_PAGE_LOOP __attribute__((no_sanitize("address"), no_sanitize("coverage")))
#else
#define TAVRIN_PAGE_LOOP
#endif

// Whether every byte of a page is `value`: a block of 256 bytes at a time
// (whole words where the host has no SSE2), with an early way out, since
// most pages that hold data differ within their first bytes.
TAVRIN_PAGE_LOOP bool page_is_filled(const u8 *page, std::size_t size, u8 value) {
    constexpr std::size_t block = 256;
#if defined(__SSE2__)
    if (size % block == 0) {
        const __m128i want = _mm_set1_epi8(static_cast<char>(value));
        for (std::size_t at = 0; at < size; at += block) {
            const auto *from = reinterpret_cast<const __m128i *>(page + at);
            __m128i acc = _mm_xor_si128(_mm_loadu_si128(from), want);
            for (std::size_t i = 1; i < block / sizeof(__m128i); ++i) {
                acc = _mm_or_si128(acc, _mm_xor_si128(_mm_loadu_si128(from + i), want));
            }
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) != 0xFFFF) {
                return false;
            }
        }
        return true;
    }
#endif
    const u64 want = u64{value} * 0x0101010101010101ull;
    for (std::size_t at = 0; at < size; at += block) {
        u64 acc = 0;
        const std::size_t end = std::min(size, at + block);
        for (std::size_t i = at; i < end; i += sizeof(u64)) {
            u64 w;
            std::memcpy(&w, page + i, sizeof(u64));
            acc |= w ^ want;
        }
        if (acc) {
            return false;
        }
    }
    return true;
}

// A page into a snapshot image, whose destination starts on a cache line:
// past the host's caches where the host can, since nothing reads an image
// before a restore, and stores that bypass the caches need not read their
// lines first. stream_fence() orders such stores before what follows.
TAVRIN_PAGE_LOOP void copy_to_image(u8 *dst, const u8 *src, std::size_t size) {
#if defined(__SSE2__)
    if (size % 64 == 0) {
        for (std::size_t i = 0; i < size; i += 64) {
            const auto *from = reinterpret_cast<const __m128i *>(src + i);
            auto *to = reinterpret_cast<__m128i *>(dst + i);
            const __m128i a = _mm_loadu_si128(from);
            const __m128i b = _mm_loadu_si128(from + 1);
            const __m128i c = _mm_loadu_si128(from + 2);
            const __m128i d = _mm_loadu_si128(from + 3);
            _mm_stream_si128(to, a);
            _mm_stream_si128(to + 1, b);
            _mm_stream_si128(to + 2, c);
            _mm_stream_si128(to + 3, d);
        }
        return;
    }
#endif
    std::memcpy(dst, src, size);
}

void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Host access to one page for as long as it lives: a guest permission that
// lacks what the copy needs is widened, then given back.
class page_access {
    void *page_;
    std::size_t size_;
    prot perm_;
    bool widened_ = false;

public:
    page_access(void *page, std::size_t size, prot perm, prot need) : page_(page), size_(size), perm_(perm) {
        if ((perm & need) != need) {
            widened_ = common::change_protection(page_, size_, perm | need);
        }
    }
    ~page_access() {
        if (widened_) {
            common::change_protection(page_, size_, perm_);
        }
    }
    page_access(const page_access &) = delete;
    page_access &operator=(const page_access &) = delete;
};

u8 *allocate_page_bytes(std::size_t bytes) {
    if (bytes < page_bytes::mapped_from) {
        return static_cast<u8 *>(::operator new(bytes, std::align_val_t{page_bytes::alignment}));
    }
    void *block = common::map_memory(bytes);
    if (!block) {
        throw std::bad_alloc();
    }
    if (!common::commit(block, bytes, prot::read_write)) {
        common::unmap_memory(block, bytes);
        throw std::bad_alloc();
    }
    return static_cast<u8 *>(block);
}

void free_page_bytes(u8 *block, std::size_t bytes) {
    if (!block) {
        return;
    }
    if (bytes < page_bytes::mapped_from) {
        ::operator delete(block, std::align_val_t{page_bytes::alignment});
    } else {
        common::unmap_memory(block, bytes);
    }
}

} // namespace

page_bytes::page_bytes(const page_bytes &other) {
    reserve(other.size_);
    if (other.size_) {
        std::memcpy(data_, other.data_, other.size_);
    }
    size_ = other.size_;
}

page_bytes &page_bytes::operator=(const page_bytes &other) {
    if (this != &other) {
        size_ = 0;
        reserve(other.size_);
        if (other.size_) {
            std::memcpy(data_, other.data_, other.size_);
        }
        size_ = other.size_;
    }
    return *this;
}

page_bytes::page_bytes(page_bytes &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

page_bytes &page_bytes::operator=(page_bytes &&other) noexcept {
    if (this != &other) {
        free_page_bytes(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

page_bytes::~page_bytes() { free_page_bytes(data_, capacity_); }

void page_bytes::reserve(std::size_t n) {
    if (n <= capacity_) {
        return;
    }
    u8 *grown = allocate_page_bytes(n);
    if (size_) {
        std::memcpy(grown, data_, size_);
    }
    free_page_bytes(data_, capacity_);
    data_ = grown;
    capacity_ = n;
}

void page_bytes::resize(std::size_t n) {
    if (n > capacity_) {
        reserve(std::max(n, capacity_ * 2));
    }
    size_ = n;
}

chunk::chunk(kernel_system *kern, memory_system *mem, process *own_process, const std::string &name, u32 bottom,
             u32 top, u64 max_size, prot perm, chunk_type type, chunk_access access, chunk_attrib attrib,
             u8 clear_byte, bool flag, u32 fixed_address, void *host_map)
    : kernel_obj(kern, name, own_process, access_type::local_access), mem_(mem), type_(type), caccess_(access),
      flag_(flag) {
    obj_type = object_type::chunk;

    u32 flags = 0;
    if (access == chunk_access::global) {
        this->access = access_type::global_access;
        flags = mem::chunk_region_global;
    }
    if (attrib == chunk_attrib::anonymous) {
        obj_name = "anonymous" + std::to_string(random());
    }
    switch (access) {
    case chunk_access::local:
        flags |= mem::chunk_region_local;
        if (obj_name.empty()) {
            obj_name = "local" + std::to_string(random());
        }
        break;
    case chunk_access::code:
        obj_name = "code" + std::to_string(random());
        flags |= mem::chunk_region_code;
        break;
    case chunk_access::kernel_mapping:
        flags |= mem::chunk_region_kernel_mapping;
        break;
    case chunk_access::dll_static_data:
        flags |= mem::chunk_region_dll_static_data;
        break;
    case chunk_access::io_mapping:
        flags |= mem::chunk_region_io_mapping;
        break;
    default:
        break;
    }
    switch (type) {
    case chunk_type::disconnected:
        flags |= mem::chunk_type_disconnected;
        break;
    case chunk_type::normal:
        flags |= mem::chunk_type_normal;
        break;
    case chunk_type::double_ended:
        flags |= mem::chunk_type_double_ended;
        break;
    }

    mem::mem_model_chunk_creation_info info;
    info.size = max_size;
    info.flags = flags;
    info.perm = perm;
    info.addr = fixed_address;
    info.host_map = host_map;

    mem::control_base *control = mem ? mem->get_control() : nullptr;
    // No chunk outgrows the 32-bit address space; a larger maximum (a negative
    // guest size sign-extended) must not reach the models' page tables.
    if (max_size > 0xFFFFFFFFull) {
        LOG_ERROR(kernel, "Failed to allocate mem model chunk: {}, max size 0x{:x} too large", obj_name, max_size);
        return;
    }
    if (!control) {
        LOG_ERROR(kernel, "Failed to allocate mem model chunk: {}, error: {}", obj_name, -1);
        return;
    }
    mem::mem_model_process *space = own_process ? own_process->address_space() : nullptr;
    const bool global_on_multiple =
        access == chunk_access::global && control->model_type() == mem::mem_model_type_multiple;

    int result = -1;
    const auto make = [&]() {
        if (space && !global_on_multiple) {
            mem::mem_model_chunk *made = nullptr;
            result = space->create_chunk(made, info);
            mmc_ = result == 0 ? made : nullptr;
        } else {
            standalone_ = mem::make_new_mem_model_chunk(control, 0, control->model_type());
            result = standalone_ ? standalone_->do_create(info) : -1;
            if (result != 0) {
                standalone_.reset();
            }
            mmc_ = standalone_.get();
        }
    };
    make();
    if (!mmc_ && access == chunk_access::code) {
        // Code that no process uses may hold the room: let it go and try once more.
        if (auto *collector = kern->get_codedump_collector()) {
            collector->clean_impl();
        }
        make();
    }
    if (!mmc_) {
        LOG_ERROR(kernel, "Failed to allocate mem model chunk: {}, error: {}", obj_name, result);
        return;
    }

    if (!mmc_->adjust(bottom, top)) {
        LOG_WARN(kernel, "Chunk {} could not commit 0x{:x}..0x{:x}", obj_name, bottom, top);
    }
    // Both memory models map a chunk's own host memory afresh, which reads
    // as zeros: only another byte is laid, and over large runs by mapping
    // pages that hold it, so that a large stack or heap the guest may never
    // use costs no more than the pages it writes.
    if (!host_map && clear_byte != 0 && top > bottom && mmc_->host_base()) {
        // Only the part that was committed is cleared.
        const u32 from = mmc_->bottom();
        const u32 to = mmc_->top();
        if (to > from &&
            !common::fill_memory(static_cast<u8 *>(mmc_->host_base()) + from, to - from, clear_byte, mmc_->permission())) {
            LOG_ERROR(kernel, "Chunk {} lost host pages while being cleared", obj_name);
        }
    }
    LOG_INFO(kernel, "Chunk created: {}, base (in parent): 0x{:x}, max size: 0x{:x} type: {}, access: {}{}", obj_name,
             base(own_process), max_size, type_word(type), access_word(access),
             attrib == chunk_attrib::anonymous ? ", anonymous" : "");
}

// A chunk inside an address space is taken out by destroy; the space itself
// frees what is left when its process goes.
chunk::~chunk() = default;

process *chunk::owner_process() const {
    return static_cast<process *>(owner);
}

void chunk::destroy() {
    process *pr = owner_process();
    if (standalone_) {
        standalone_.reset();
    } else if (mmc_ && pr && pr->address_space()) {
        pr->address_space()->delete_chunk(mmc_);
    }
    mmc_ = nullptr;
    // Drops the count held on the owner.
    kernel_obj::destroy();
}

void chunk::open_to(process *pr) {
    if (pr && mmc_ && pr->address_space()) {
        pr->address_space()->attach_chunk(mmc_);
    }
}

u32 chunk::base(process *pr) {
    if (!mmc_) {
        return 0;
    }
    return mmc_->base(pr ? pr->address_space() : nullptr);
}

u64 chunk::max_size() const { return mmc_ ? mmc_->max() : 0; }
u64 chunk::committed() const { return mmc_ ? mmc_->committed() : 0; }
u32 chunk::bottom_offset() const { return mmc_ ? mmc_->bottom() : 0; }
u32 chunk::top_offset() const { return mmc_ ? mmc_->top() : 0; }
void *chunk::host_base() { return mmc_ ? mmc_->host_base() : nullptr; }

bool chunk::commit(u32 offset, std::size_t size) {
    if (type_ != chunk_type::disconnected || !mmc_) {
        return false;
    }
    return mmc_->commit(offset, size, true) != 0;
}

int chunk::commit_symbian_compat(u32 offset, std::size_t size) {
    if (type_ != chunk_type::disconnected) {
        return -2;
    }
    if (!mmc_) {
        return -4;
    }
    // Some models commit the part that fits and report success.
    if (u64{offset} + size > max_size() || size > max_size()) {
        return -4;
    }
    const s64 r = mmc_->commit(offset, size, false);
    if (r == 0) {
        return -4;
    }
    if (r == -1) {
        return -11;
    }
    return 0;
}

bool chunk::decommit(u32 offset, std::size_t size) {
    if (type_ != chunk_type::disconnected || !mmc_) {
        return false;
    }
    mmc_->decommit(offset, size);
    return true;
}

bool chunk::adjust(std::size_t new_top) {
    if (type_ == chunk_type::disconnected || !mmc_ || new_top > 0xFFFFFFFFull) {
        return false;
    }
    return mmc_->adjust(0xFFFFFFFF, static_cast<u32>(new_top));
}

bool chunk::adjust_de(std::size_t new_bottom, std::size_t new_top) {
    if (type_ != chunk_type::double_ended || !mmc_ || new_top > 0xFFFFFFFFull || new_bottom > 0xFFFFFFFFull) {
        return false;
    }
    // An upside-down region would decommit everything and report success.
    if (new_bottom > new_top) {
        return false;
    }
    return mmc_->adjust(static_cast<u32>(new_bottom), static_cast<u32>(new_top));
}

s64 chunk::allocate(std::size_t size) {
    if (type_ != chunk_type::disconnected || !mmc_) {
        return -1;
    }
    return mmc_->allocate(size);
}

void chunk::snapshot_shape(std::vector<u64> &shape) {
    shape.push_back(max_size());
    if (!mmc_) {
        return;
    }
    for (auto &obj : kern->list(object_type::process)) {
        auto *pr = static_cast<process *>(obj.get());
        shape.push_back(pr->address_space() ? u64{mmc_->base(pr->address_space())} : 0);
    }
}

bool chunk::imageable() const { return mmc_ && !mmc_->is_external() && mmc_->host_base(); }

// The image walks, like the page loops they call, are the snapshot's
// bookkeeping: left out of the fuzzers' coverage, which would otherwise count
// every page of every save and load as the input's own.
TAVRIN_NO_COVERAGE bool chunk::capture_image(chunk_image &image) {
    if (!imageable()) {
        return false;
    }
    const u32 ps = mmc_->page_size();
    const u64 pages = mmc_->max() / ps;
    auto *host = static_cast<u8 *>(mmc_->host_base());
    image.id = unique_id();
    image.bottom = mmc_->bottom();
    image.top = mmc_->top();
    image.states.assign(static_cast<std::size_t>(pages), static_cast<u8>(page_image_state::absent));
    image.content.clear();
    image.fills.clear();
    // The committed pages bound the content, which then takes one pass that
    // tests each page and copies it while it is at hand: a pass of its own
    // for the test would cost a third of the copy. The reserve beyond the
    // content is never written, so a block the host maps fresh leaves it
    // without memory.
    image.runs = committed_runs(pages);
    std::size_t committed_pages = 0;
    for (const mem::page_run &run : image.runs) {
        committed_pages += static_cast<std::size_t>(run.end - run.first);
    }
    if (image.content.capacity() < committed_pages * ps) {
        image.content.reserve(committed_pages * ps);
    }
    for (const mem::page_run &run : image.runs) {
        u8 *pages_at = host + run.first * ps;
        const page_access access(pages_at, static_cast<std::size_t>((run.end - run.first) * ps), mmc_->permission(),
                                 prot::read);
        for (u64 p = run.first; p < run.end; ++p) {
            u8 *page = host + p * ps;
            if (const u8 first = page[0]; page_is_filled(page, ps, first)) {
                if (first == 0) {
                    image.states[p] = static_cast<u8>(page_image_state::zero);
                } else {
                    image.states[p] = static_cast<u8>(page_image_state::filled);
                    image.fills.push_back(first);
                }
                continue;
            }
            image.states[p] = static_cast<u8>(page_image_state::content);
            const std::size_t at = image.content.size();
            image.content.resize(at + ps);
            copy_to_image(image.content.data() + at, page, ps);
        }
    }
    stream_fence();
    return true;
}

TAVRIN_NO_COVERAGE std::vector<mem::page_run> chunk::committed_runs(u64 pages) {
    std::vector<mem::page_run> runs;
    for (mem::page_run run = mmc_->next_committed_run(0); run.first < pages;
         run = mmc_->next_committed_run(run.end)) {
        runs.push_back({run.first, std::min(run.end, pages)});
    }
    return runs;
}

namespace {

// The stretches of [0, pages) that lie in one of two sorted lists of runs
// and not in the other, each with whether `want` holds it, in page order;
// neighbours that differ the same way come as one.
template <typename F>
TAVRIN_NO_COVERAGE void for_each_difference(const std::vector<mem::page_run> &now, const std::vector<mem::page_run> &want, u64 pages,
                         F &&f) {
    std::size_t i = 0;
    std::size_t j = 0;
    u64 from = 0;
    u64 to = 0;
    bool wanted = false;
    for (u64 p = 0; p < pages;) {
        while (i < now.size() && now[i].end <= p) {
            ++i;
        }
        while (j < want.size() && want[j].end <= p) {
            ++j;
        }
        const bool in_now = i < now.size() && now[i].first <= p;
        const bool in_want = j < want.size() && want[j].first <= p;
        u64 next = pages;
        if (i < now.size()) {
            next = std::min(next, in_now ? now[i].end : now[i].first);
        }
        if (j < want.size()) {
            next = std::min(next, in_want ? want[j].end : want[j].first);
        }
        if (in_now != in_want) {
            if (to != from && (to != p || wanted != in_want)) {
                f(from, to, wanted);
                from = to;
            }
            if (to == from) {
                from = p;
                wanted = in_want;
            }
            to = next;
        }
        p = next;
    }
    if (to != from) {
        f(from, to, wanted);
    }
}

} // namespace

TAVRIN_NO_COVERAGE void chunk::restore_image(const chunk_image &image) {
    if (!imageable()) {
        return;
    }
    const u32 ps = mmc_->page_size();
    const u64 pages = std::min<u64>(mmc_->max() / ps, image.states.size());

    // Commitment first, one model call per stretch of pages that differ the
    // same way; the present runs are read before any change. The walk goes
    // by runs: a chunk of a large maximum size with few pages committed
    // costs no more than those pages.
    std::vector<mem::page_run> now = committed_runs(pages);
    bool changed = false;
    for_each_difference(now, image.runs, pages, [&](u64 first, u64 end, bool want) {
        const u32 offset = static_cast<u32>(first * ps);
        const u64 size = (end - first) * ps;
        if (want) {
            mmc_->commit(offset, size, true);
        } else {
            mmc_->decommit(offset, size);
        }
        changed = true;
    });
    if (mmc_->bottom() != image.bottom || mmc_->top() != image.top) {
        mmc_->set_bounds(image.bottom, image.top);
        changed = true;
    }
    if (changed) {
        now = committed_runs(pages);
    }

    auto *host = static_cast<u8 *>(mmc_->host_base());
    std::size_t content_at = 0;
    std::size_t fill_at = 0;
    std::size_t at_now = 0;
    for (const mem::page_run &run : image.runs) {
        for (u64 p = run.first; p < std::min(run.end, pages); ++p) {
            const auto state = static_cast<page_image_state>(image.states[p]);
            if (state == page_image_state::absent) {
                continue;
            }
            const u8 *saved = nullptr;
            if (state == page_image_state::content) {
                if (content_at + ps > image.content.size()) {
                    LOG_ERROR(kernel, "Snapshot image of chunk {} ends before page {}", obj_name, p);
                    return;
                }
                saved = image.content.data() + content_at;
                content_at += ps;
            }
            u8 fill = 0;
            if (state == page_image_state::filled) {
                if (fill_at == image.fills.size()) {
                    LOG_ERROR(kernel, "Snapshot image of chunk {} ends before page {}", obj_name, p);
                    return;
                }
                fill = image.fills[fill_at++];
            }
            // A page the host could not commit is not touched.
            while (at_now < now.size() && now[at_now].end <= p) {
                ++at_now;
            }
            if (at_now == now.size() || now[at_now].first > p) {
                LOG_ERROR(kernel, "Chunk {} page {} could not be committed again", obj_name, p);
                continue;
            }
            u8 *page = host + p * ps;
            const page_access access(page, ps, mmc_->permission(), prot::read_write);
            if (saved) {
                if (std::memcmp(page, saved, ps) != 0) {
                    std::memcpy(page, saved, ps);
                }
            } else if (!page_is_filled(page, ps, fill)) {
                std::memset(page, fill, ps);
            }
        }
    }
}

} // namespace tavrin::kernel

namespace tavrin::epoc {

chunk_allocator::chunk_allocator(kernel::chunk *c)
    : common::block_allocator(static_cast<std::uint8_t *>(c->host_base()), static_cast<std::size_t>(c->committed())),
      chunk_(c) {
}

bool chunk_allocator::expand(std::size_t new_size) {
    // A grow the chunk cannot fully give is refused: the allocator would
    // otherwise hand out blocks past committed memory.
    if (new_size > chunk_->max_size()) {
        return false;
    }
    return chunk_->adjust(new_size);
}

u32 chunk_allocator::to_address(const void *host_pointer, kernel::process *pr) {
    const auto diff = static_cast<const std::uint8_t *>(host_pointer) - static_cast<std::uint8_t *>(chunk_->host_base());
    return static_cast<u32>(diff) + chunk_->base(pr);
}

void *chunk_allocator::to_pointer(u32 guest_address, kernel::process *pr) {
    auto *host = static_cast<std::uint8_t *>(chunk_->host_base());
    if (!host) {
        return nullptr;
    }
    const u32 base = chunk_->base(pr);
    const u64 off = static_cast<u64>(guest_address) - base;
    if (guest_address < base || off >= chunk_->committed()) {
        return nullptr;
    }
    return host + off;
}

} // namespace tavrin::epoc
