#pragma once

// The icon server: MIF and MBM icons rendered at the asked size into colour
// and mask bitmaps of the font and bitmap server, cached by request with
// reference counts so that clients asking for the same icon share one pair.
//
// Threads: the OS thread under the kernel lock; the cache and configuration
// need no lock of their own.

#include <services/fbs/bitmap.h>
#include <services/fbs/palette.h>
#include <services/framework.h>

#include <common/types.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::service {
class faker;
}

namespace tavrin {

class fbs_server;
class fbsbitmap;
class io_system;
class file;
class guest_path;

namespace epoc {

// The client's request, sent and written back in an 8-bit descriptor.
struct akn_icon_params {
    u32 file_name_des = 0x30000000; // a buffer descriptor word: kind 3, length 0
    u32 file_name_max = 256;
    char16_t file_name[256] = {};
    s32 icon_index = 0;
    // Compared for cache identity only.
    s32 mask_index = 0;
    s32 width = 0;
    s32 height = 0;
    s32 aspect_ratio = 0;
    s32 rotation = 0;
    s32 colour = 0;
    s32 reserved[2] = {};
    u8 flags = 0;
    u8 padding[7] = {};

    // The name as its descriptor word's length gives it, held to the buffer.
    std::u16string name() const;
};
static_assert(sizeof(akn_icon_params) == 564);

struct akn_icon_srv_return_data {
    s32 bitmap_id = 0;
    s32 mask_id = 0;
    s32 width = 0;
    s32 height = 0;
};
static_assert(sizeof(akn_icon_srv_return_data) == 16);

} // namespace epoc

// The server's display modes and depths, sent as seven words by opcode 5.
struct akn_icon_config {
    s32 compression = 0;
    s32 colour_mode = 0;
    s32 mask_mode = 0;
    s32 photo_mode = 0;
    s32 video_mode = 0;
    s32 offscreen_mode = 0;
    s32 offscreen_mask_mode = 0;
};
static_assert(sizeof(akn_icon_config) == 28);

struct icon_data_item {
    epoc::akn_icon_params params;
    epoc::akn_icon_srv_return_data reply;
    s32 count = 1;
};

// Straight R, G, B, A pixels, rows of width x 4 bytes.
struct icon_image {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> rgba;
};

inline constexpr s32 icon_max_side = 4096;

// The size an icon of natural size w0 x h0 gets for a request of width x
// height (a side outside 1..4096 is not asked for); each side clamped to
// 1..4096. 64-bit arithmetic, so no product wraps before the clamp.
vec2 icon_target_size(s32 width, s32 height, s64 w0, s64 h0);

// Entry `index` of a MIF file rendered for the request; none when the file
// is no MIF, the entry is missing or empty, or does not convert.
std::optional<icon_image> render_mif_icon(common::ro_stream &in, s32 index, s32 width, s32 height);

// Bitmap `index` of an MBM file decoded and scaled (nearest neighbour) for
// the request; none when it cannot be read.
std::optional<icon_image> decode_mbm_icon(common::ro_stream &in, s32 index, s32 width, s32 height,
    const epoc::palette_256 &palette);

// Writes the image into a colour or mask bitmap by its depth; without an
// image, a mask is zeroed. Depths the server does not fill are left.
void fill_icon_bitmap(fbs_server &fbs, fbsbitmap &bmp, const icon_image *image, bool mask);

// The file as named, else for a bare name "\resource\apps\" then
// "\resource\" of each drive from Z down; null when none opens.
std::unique_ptr<file> open_icon_container(io_system *io, const std::u16string &path);

class akn_icon_server_session : public service::typical_session {
public:
    using service::typical_session::typical_session;
    void fetch(service::ipc_context *ctx) override;
};

class akn_icon_server : public service::typical_server {
public:
    akn_icon_config config;
    u32 flags = 0; // bit 0: the configuration has been read
    fbs_server *fbs = nullptr;
    // Changed through add_icon and cache_or_delete_icon.
    std::vector<icon_data_item> cache;
    std::unique_ptr<service::faker> process;

    // As the framework makes it: kern->create<akn_icon_server>(sys).
    akn_icon_server(kernel_system *kern, system *sys);
    ~akn_icon_server() override;

    void connect(service::ipc_context &ctx) override;
    void snapshot_state(kernel::state_archive &archive) override;

    void retrieve_icon(service::ipc_context *ctx);
    void free_bitmap(service::ipc_context *ctx);
    void get_config(service::ipc_context *ctx);

    // The request answered from the cache or from the container (null: a
    // blank icon); 0 or the error to complete with.
    int retrieve(const epoc::akn_icon_params &params, common::ro_stream *container,
        epoc::akn_icon_srv_return_data &reply);
    // One release of a cached icon: 0, -1 when none is cached, -2 when the
    // entry cannot be removed.
    int release(const epoc::akn_icon_params &params);

    std::optional<epoc::akn_icon_srv_return_data> find_existing_icon(const epoc::akn_icon_params &params,
        std::size_t *index);
    void add_icon(const epoc::akn_icon_srv_return_data &reply, const epoc::akn_icon_params &params);
    bool cache_or_delete_icon(std::size_t index);

private:
    // Cache positions by request identity; rebuilt when the cache changed
    // other than through add_icon.
    std::unordered_multimap<u64, std::size_t> cache_index;

    bool init_server();
    void rebuild_cache_index();
};

} // namespace tavrin
