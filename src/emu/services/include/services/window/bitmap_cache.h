#pragma once

// Driver bitmaps for guest bitmaps: up to 1024 of them, one per guest bitmap
// object, each with a content hash so that pixels go up again only when the
// guest changed them. Replaced and evicted driver bitmaps are retired, not
// destroyed, because a stored command may still draw them; a flush destroys
// the retired ones in one batch.
//
// Threads: the OS thread and the timing thread, under the kernel lock and the
// window server's locks. The retired list has a mutex of its own (a leaf
// lock): retained handles may be let go on any thread, even after the cache
// is gone.

#include <services/fbs/bitmap.h>

#include <common/types.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tavrin {
class kernel_system;
class fbs_server;
class fbsbitmap;
namespace drivers {
class graphics_driver;
class graphics_command_builder;
} // namespace drivers
} // namespace tavrin

namespace tavrin::epoc {

struct gdi_store_command;

// Current display mode 5 or 6, or, with none recorded, initial mode 5 or 6.
bool is_palette_bitmap(const bitwise_bitmap *bmp);

class bitmap_cache {
public:
    static constexpr std::size_t max_slots = 1024;
    // Larger uploads are refused rather than allocated.
    static constexpr u64 max_upload_bytes = 0x8000000;

    using writer_function = std::function<void()>;
    using clock_function = u64 (*)();

    explicit bitmap_cache(kernel_system *kern);
    ~bitmap_cache();
    bitmap_cache(const bitmap_cache &) = delete;
    bitmap_cache &operator=(const bitmap_cache &) = delete;

    // A server bitmap through the server's checked accessor; none, with the
    // drop line logged, when its record or data lie outside the chunks.
    std::optional<bitmap_memory> check(fbsbitmap *bmp);

    // The driver bitmap of a bitmap, uploading when it is new or changed; 0
    // when rejected. Uploads go into `builder`, or fill `update_command` as
    // an update_texture record; `retained_out` gets a handle that keeps the
    // texture alive past the call.
    u64 add_or_get(drivers::graphics_driver *driver, fbsbitmap *bmp, drivers::graphics_command_builder *builder,
        gdi_store_command *update_command = nullptr, std::shared_ptr<u64> *retained_out = nullptr);
    // The same for memory already checked (or a host copy): `object` keys the
    // slot, the copied fields and `data` are what is read.
    u64 add_or_get(drivers::graphics_driver *driver, const bitmap_memory &mem,
        drivers::graphics_command_builder *builder, gdi_store_command *update_command = nullptr,
        std::shared_ptr<u64> *retained_out = nullptr);

    // XXH64 over header, byte width and UID seeds XXH3 over the pixel data.
    static u64 hash_bitwise_bitmap(const bitmap_memory &mem);

    std::size_t get_suitable_bitmap_index() const;
    std::shared_ptr<u64> retain_texture(u64 handle);
    bool set_bitmap_writer(const bitwise_bitmap *bmp, const std::shared_ptr<writer_function> &writer);
    void flush_retired(drivers::graphics_command_builder &builder);
    // Destroys every driver bitmap the cache holds (window server teardown).
    void clean(drivers::graphics_driver *driver);

    // Tests pin the use times; the default is the UTC clock.
    void set_clock(clock_function clock) { clock_ = clock; }
    std::size_t retired_count();

private:
    struct slot {
        const bitwise_bitmap *bitmap = nullptr;
        u64 handle = 0;
        std::shared_ptr<u64> retained;
        u64 hash = 0;
        u64 last_use = 0;
        u32 width = 0;
        u32 bpp = 0;
        u32 height = 0;
    };
    struct retired_list {
        std::mutex lock;
        std::vector<u64> handles;
    };

    kernel_system *kern_;
    fbs_server *fbss_ = nullptr;
    bool fbss_looked_up_ = false;
    std::array<slot, max_slots> slots_{};
    std::size_t fill_ = 0;
    std::unordered_map<const bitwise_bitmap *, std::size_t> index_;
    std::shared_ptr<retired_list> retired_;
    std::map<const bitwise_bitmap *, std::weak_ptr<writer_function>> writers_;
    clock_function clock_;

    fbs_server *server();
    void retire(u64 handle);
};

} // namespace tavrin::epoc
