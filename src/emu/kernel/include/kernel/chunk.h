#pragma once

#include <common/allocator.h>
#include <common/virtualmem.h>
#include <kernel/kernel_obj.h>
#include <mem/chunk.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {
class memory_system;
} // namespace tavrin

namespace tavrin::kernel {

// How a snapshot keeps one page of a chunk: a page of one byte value
// throughout (a new thread's stack fill) keeps that byte alone.
enum class page_image_state : u8 { absent = 0, zero = 1, content = 2, filled = 3 };

// Bytes that start on a cache line, as the guest pages copied into and out
// of them do: the host's string copy runs several times slower into a
// destination aligned otherwise than its source. Growing leaves the new
// bytes unwritten, for the page copied into them next, and nothing is done
// byte by byte. Large blocks are host pages mapped for them alone, outside
// the heap: they hold guest bytes only, which a leak checker would
// otherwise scan for pointers at every check.
class page_bytes {
    u8 *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;

public:
    static constexpr std::size_t alignment = 64;
    static constexpr std::size_t mapped_from = 256 * 1024;

    page_bytes() = default;
    page_bytes(const page_bytes &other);
    page_bytes &operator=(const page_bytes &other);
    page_bytes(page_bytes &&other) noexcept;
    page_bytes &operator=(page_bytes &&other) noexcept;
    ~page_bytes();

    u8 *data() { return data_; }
    const u8 *data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    const u8 *begin() const { return data_; }
    const u8 *end() const { return data_ + size_; }
    u8 &operator[](std::size_t i) { return data_[i]; }
    const u8 &operator[](std::size_t i) const { return data_[i]; }

    // Keeps the bytes; throws std::bad_alloc when the host has no memory.
    void reserve(std::size_t n);
    void resize(std::size_t n);
    void clear() { size_ = 0; }
};

// A chunk's memory as a snapshot keeps it: the committed region's bounds,
// one state per page of the maximum size, the committed pages as runs (so
// that a restore walks what was committed, not the whole maximum size), the
// bytes of the pages that hold data, whole pages in page order, and the byte
// of each filled page, in page order.
struct chunk_image {
    u64 id = 0;
    u32 bottom = 0;
    u32 top = 0;
    std::vector<u8> states;
    std::vector<mem::page_run> runs;
    page_bytes content;
    std::vector<u8> fills;
};

enum class chunk_type : s32 { disconnected = 0, double_ended = 1, normal = 2 };
enum class chunk_access : s32 { global = 0, local = 1, code = 2, kernel_mapping = 3, dll_static_data = 4, io_mapping = 5 };
enum class chunk_attrib : s32 { none = 0, anonymous = 1 };

// A region of guest memory; the page work is the memory model's.
class chunk : public kernel_obj {
    mem::mem_model_chunk *mmc_ = nullptr;
    std::unique_ptr<mem::mem_model_chunk> standalone_;
    memory_system *mem_;
    chunk_type type_;
    chunk_access caccess_;
    bool flag_;

    // The runs of committed pages now, within the first `pages`.
    std::vector<mem::page_run> committed_runs(u64 pages);

public:
    chunk(kernel_system *kern, memory_system *mem, process *own_process, const std::string &name, u32 bottom,
          u32 top, u64 max_size, prot perm, chunk_type type, chunk_access access, chunk_attrib attrib,
          u8 clear_byte = 0, bool flag = false, u32 fixed_address = 0, void *host_map = nullptr);
    ~chunk() override;

    void destroy() override;
    void open_to(process *pr) override;
    void snapshot_shape(std::vector<u64> &shape) override;

    mem::mem_model_chunk *model_chunk() { return mmc_; }
    process *owner_process() const;
    chunk_type get_chunk_type() const { return type_; }
    chunk_access get_chunk_access() const { return caccess_; }
    bool flag() const { return flag_; }

    u32 base(process *pr);
    u64 max_size() const;
    u64 committed() const;
    u32 bottom_offset() const;
    u32 top_offset() const;
    void *host_base();

    bool commit(u32 offset, std::size_t size);
    int commit_symbian_compat(u32 offset, std::size_t size);
    bool decommit(u32 offset, std::size_t size);
    bool adjust(std::size_t new_top);
    bool adjust_de(std::size_t new_bottom, std::size_t new_top);
    s64 allocate(std::size_t size);

    // Whether the chunk has host pages of its own to image (a model chunk
    // that does not map outside memory).
    bool imageable() const;
    // Fills the image from the chunk's pages; false when not imageable.
    bool capture_image(chunk_image &image);
    // Brings commitment, bounds and page contents back to the image; pages
    // that already match are not written.
    void restore_image(const chunk_image &image);
};

} // namespace tavrin::kernel

namespace tavrin::epoc {

// Hands out blocks of a chunk's committed memory, as shared-memory servers do.
class chunk_allocator : public common::block_allocator {
    kernel::chunk *chunk_;

public:
    explicit chunk_allocator(kernel::chunk *c);

    bool expand(std::size_t new_size) override;
    u32 to_address(const void *host_pointer, kernel::process *pr);
    // Null outside the chunk's committed part.
    void *to_pointer(u32 guest_address, kernel::process *pr);
};

} // namespace tavrin::epoc
