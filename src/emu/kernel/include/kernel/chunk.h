#pragma once

#include <common/allocator.h>
#include <common/virtualmem.h>
#include <kernel/kernel_obj.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {
class memory_system;
namespace mem {
class mem_model_chunk;
}
} // namespace tavrin

namespace tavrin::kernel {

// How a snapshot keeps one page of a chunk.
enum class page_image_state : u8 { absent = 0, zero = 1, content = 2 };

// Bytes that start on a cache line, as the guest pages copied into and out
// of them do: the host's string copy runs several times slower into a
// destination aligned otherwise than its source. Growing leaves the new
// bytes unwritten, for the page copied into them next. Large blocks are
// host pages mapped for them alone, outside the heap: they hold guest bytes
// only, which a leak checker would otherwise scan for pointers at every
// check.
template <typename T> struct line_aligned_allocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};
    static constexpr std::size_t mapped_from = 256 * 1024;

    line_aligned_allocator() = default;
    template <typename U> line_aligned_allocator(const line_aligned_allocator<U> &) {}

    T *allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < mapped_from) {
            return static_cast<T *>(::operator new(bytes, alignment));
        }
        void *block = common::map_memory(bytes);
        if (!block) {
            throw std::bad_alloc();
        }
        if (!common::commit(block, bytes, prot::read_write)) {
            common::unmap_memory(block, bytes);
            throw std::bad_alloc();
        }
        return static_cast<T *>(block);
    }
    void deallocate(T *p, std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < mapped_from) {
            ::operator delete(p, alignment);
        } else {
            common::unmap_memory(p, bytes);
        }
    }
    template <typename U> void construct(U *p) { ::new (static_cast<void *>(p)) U; }
    template <typename U, typename... A> void construct(U *p, A &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(args)...);
    }
    template <typename U> bool operator==(const line_aligned_allocator<U> &) const { return true; }
};
using page_bytes = std::vector<u8, line_aligned_allocator<u8>>;

// A chunk's memory as a snapshot keeps it: the committed region's bounds,
// one state per page of the maximum size, and the bytes of the pages that
// hold data, whole pages in page order.
struct chunk_image {
    u64 id = 0;
    u32 bottom = 0;
    u32 top = 0;
    std::vector<u8> states;
    page_bytes content;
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

    // Whether each of the first `pages` pages is committed now.
    void committed_pages(std::vector<bool> &out, u64 pages);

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
