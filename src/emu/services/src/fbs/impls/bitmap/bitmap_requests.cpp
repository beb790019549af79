// Session requests that make, load, share and change guest bitmaps, and the
// server-side creation every caller uses.
//
// Data offsets: the pixels start at base + data offset (+ the large-data
// offset for records in the large chunk), and the heap block starts reserve
// rows x byte width before base + data offset. Creation passes the large-data
// offset as `construct`'s reserve bytes, so the record, the accessor and the
// free rule agree on both points.
//
// Threads: the OS thread under the kernel lock; guest bitmap memory is
// written under the server's heap lock.
#include <services/fbs/fbs.h>
#include <services/fs/fs.h>

#include <common/buffer.h>
#include <common/epocver.h>
#include <common/log.h>
#include <common/path.h>
#include <kernel/chunk.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/session.h>
#include <kernel/svc/call_support.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <cstring>

namespace tavrin {

namespace {

// Completes a load whose headers cannot be read or whose pixel data cannot be decoded, so the
// client can tell a damaged file from a missing one.
constexpr int corrupt = -20;

// Stands in for requests that carry no UID, and is the one value besides the vector-icon UID that
// a v2 request may send without a warning.
constexpr u32 plain_bitmap_request_uid = 0x9A2C;
// When a file starts with this value, load_bitmap_impl skips a leading block before it looks for
// the bitmap headers.
constexpr u32 mbm_leading_block_uid = 0x101FB032;
constexpr u32 fast_load_open_mode = 0x900;

// Read from and written back to the same descriptor: the client supplies the first three fields,
// the server fills the last three.
struct bmp_specs {
    s32 width;
    s32 height;
    u32 mode;
    u32 handle;
    u32 server_id;
    u32 address_offset;
};

// Request only; its answer is a handle triple written to argument 1. A `min_data_size` of 0 leaves
// the size to be worked out from the rows.
struct bmp_specs_v2 {
    s32 width;
    s32 height;
    u32 unread[2];
    u32 mode;
    u32 uid;
    u32 min_data_size;
};

// The opaque bytes are returned as they came, because the whole structure is written back with
// just the triple changed.
struct bmp_specs_legacy {
    s32 width;
    s32 height;
    u32 mode;
    u8 opaque[520];
    epoc::bitmap_handle_triple triple;
};

struct fast_bitmap_load_info_kerntrans {
    u32 name_length; // low 28 bits: UTF-16 units
    u32 name_max;
    char16_t name[256];
    u32 bitmap_id;
    u32 share;
    u32 unread;
};

struct load_uid_type {
    u32 bitmap_id;
    u32 share;
    u32 unread;
};

// The layouts are shared with guest code, and create_bitmap tells the three request forms apart by
// these sizes, so a changed field or padding would misread requests.
static_assert(sizeof(bmp_specs) == 24 && sizeof(bmp_specs_v2) == 28 && sizeof(bmp_specs_legacy) == 544);
static_assert(sizeof(fast_bitmap_load_info_kerntrans) == 532 && sizeof(epoc::bitmap_handle_triple) == 12);

// Fifteen percent of the height, rounded down and capped at 50: 6 rows give 0, 100 give 15, and
// from 334 rows on the cap applies. The planner takes this number twice, above and below the
// pixels.
constexpr u32 reserve_rows_for(u32 height) {
    return std::min<u32>(height * 15 / 100, 50);
}

// The most one bitmap's data can take: all of the large chunk.
constexpr u64 large_chunk_limit(int version) {
    return version >= static_cast<int>(epocver::epoc95) ? fbs_server::large_chunk_max_new
                                                         : fbs_server::large_chunk_max;
}

} // namespace

// Server-side creation.

std::optional<epoc::bitmap_plan> fbs_server::plan_bitmap(const epoc::fbs_bitmap_data_info &info,
    bool allocate_data) const {
    // Negative sizes are refused before the casts to unsigned below, which would turn them into
    // huge ones.
    if (info.size.x < 0 || info.size.y < 0) {
        return std::nullopt;
    }
    const u64 limit = large_chunk_limit(version());
    const int bpp = epoc::get_bpp_from_display_mode(info.dpm);
    const int byte_width = epoc::get_byte_width(info.size.x, bpp);
    // A width that has no byte width (too wide, or no depth) holds no rows.
    if (info.size.x > 0 && info.size.y > 0 && byte_width <= 0) {
        return std::nullopt;
    }
    epoc::bitmap_plan plan;
    // An empty bitmap may still get here with no usable byte width; zero keeps the products below
    // at zero.
    plan.byte_width = static_cast<u32>(std::max(byte_width, 0));
    const u32 height = static_cast<u32>(info.size.y);
    // A size given by the caller wins over the computed one. Zero means rows times byte width.
    u64 data = info.data_size;
    if (data == 0 && info.size.x > 0 && info.size.y > 0) {
        data = static_cast<u64>(height) * plan.byte_width;
    }
    // Reserve rows are added only when pixels are wanted and the size was computed here; data with
    // a size of its own gets none, so its block starts at the pixels.
    plan.reserve_rows = allocate_data && info.data_size == 0 ? reserve_rows_for(height) : 0;
    // With a byte width of 400 and 100 rows, the data is 40000 bytes, there are 15 reserve rows on
    // either side, and the block is 40000 + 2 x 15 x 400 = 52000 bytes.
    const u64 block = epoc::round_to_word(data + 2ull * plan.reserve_rows * plan.byte_width);
    // Compared while still in 64 bits; the casts that follow rely on both values fitting in 32.
    if (data > limit || block > limit) {
        return std::nullopt;
    }
    plan.data_size = static_cast<u32>(data);
    plan.block_size = static_cast<u32>(block);
    return plan;
}

// Builds the guest record and its pixel block under the heap lock, then wraps them in an object
// owned by the container. Null means the size was refused, the server could not start or memory
// ran out. No handle exists yet; the session adds one.
fbsbitmap *fbs_server::create_bitmap(const epoc::fbs_bitmap_data_info &info, bool allocate_data,
    bool support_current_mode, bool support_clean) {
    const auto plan = plan_bitmap(info, allocate_data);
    if (!plan) {
        LOG_ERROR(service_fbs, "Bitmap request of {} x {} refused: too large or negative", info.size.x, info.size.y);
        return nullptr;
    }
    if (!initialized() && !initialize_server()) {
        return nullptr;
    }
    // Held from the first allocation until the record's location is known, so the half-built
    // record and its pixels are not touched by other holders of the lock.
    std::unique_lock<std::recursive_mutex> guard(heap_lock);
    auto *object = static_cast<epoc::bitwise_bitmap *>(allocate_general_data_impl(sizeof(epoc::bitwise_bitmap)));
    if (!object) {
        return nullptr;
    }
    std::memset(static_cast<void *>(object), 0, sizeof(epoc::bitwise_bitmap));

    u8 *pixels = nullptr;
    // Data offsets are counted from the record itself for pixels in the general heap, and from the
    // large chunk's base for large ones; the branch below switches it.
    const void *base = object;
    bool large = false;
    const u32 reserve_bytes = plan->reserve_rows * plan->byte_width;
    if (allocate_data && plan->data_size > 0) {
        // Chosen by the size of the data without reserve rows. With the numbers above, 40000
        // decides and not 52000.
        large = is_large_bitmap(plan->data_size);
        u8 *block = static_cast<u8 *>(large ? allocate_bitmap_pixels(plan->block_size)
                                            : allocate_general_data_impl(plan->block_size));
        if (!block) {
            // The record was allocated first and nothing else refers to it yet, so it has to be
            // given back here.
            free_general_data_impl(object);
            return nullptr;
        }
        if (large) {
            base = large_base_;
        }
        // Reserve rows above and below start zeroed; the data is filled below.
        std::memset(block, 0, reserve_bytes);
        // Covers the lower reserve rows and any bytes added by rounding to a word: 52000 - 6000 -
        // 40000 = 6000 bytes in the example.
        std::memset(block + reserve_bytes + plan->data_size, 0,
            plan->block_size - reserve_bytes - plan->data_size);
        pixels = block + reserve_bytes;
    }

    // The header describes uncompressed-size data: `bitmap_size` counts the header as well as the
    // pixels, and the twips size is the pixel size times a factor that depends on the system
    // version.
    loader::sbm_header header;
    header.bitmap_size = plan->data_size + loader::sbm_header::size;
    header.header_len = loader::sbm_header::size;
    header.width = static_cast<u32>(info.size.x);
    header.height = static_cast<u32>(info.size.y);
    const int twips = epoc::get_approximate_pixel_to_twips_mul(static_cast<epocver>(version()));
    header.twips_width = header.width * static_cast<u32>(twips);
    header.twips_height = header.height * static_cast<u32>(twips);
    header.bit_per_pixels = static_cast<u32>(epoc::get_bpp_from_display_mode(info.dpm));
    header.color = epoc::get_bitmap_color_from_display_mode(info.dpm);
    header.palette_size = 0;
    header.compression = info.comp_type;

    object->construct(header, info.dpm, pixels, base, support_current_mode, true, large ? large_data_offset_ : 0);
    // Set only for pixels in the general heap; a record with no pixels and one in the large chunk
    // both get 0.
    object->in_shared_heap = pixels && !large ? 1 : 0;
    object->post_construct(legacy_level());
    // Copied after `construct`, which fills the data, so the caller's bytes are the ones that
    // remain. The smaller of the two sizes bounds the copy; data passed with a size of 0 copies
    // nothing.
    if (pixels && info.data) {
        std::memcpy(pixels, info.data, static_cast<std::size_t>(std::min<u64>(info.data_size, plan->data_size)));
    }
    // Taken while the lock is still held. The wrapper is given this location and not the raw
    // pointer.
    const bitmap_location where = locate_shared(object);
    // The heap lock is a leaf: the container takes its own lock.
    guard.unlock();
    return obj_con.make_new<fbsbitmap>(this, where, false, support_clean, plan->reserve_rows);
}

// Decodes one bitmap of a file into guest memory and leaves the block to the caller. On success
// `code` is 0 for the large chunk and 4 for the general heap; on failure it is 1 for no room, 2
// for a bad index and 3 for unreadable data, and `size` is not set.
u8 *fbs_server::load_data_to_rom(loader::mbm_file &mbm, u64 index, u64 &size, int &code) {
    if (index >= mbm.bitmap_count) {
        code = 2;
        return nullptr;
    }
    u64 decoded = 0;
    // With no buffer the call only reports how many bytes the bitmap decodes to.
    if (!mbm.read_single_bitmap(index, nullptr, decoded)) {
        code = 3;
        return nullptr;
    }
    // Every row is there even when the data decodes short: the rest stays
    // zero, and the bitmap's rows fit its data wherever it is used.
    const loader::sbm_header &h = mbm.headers[index];
    const int row = epoc::get_byte_width(static_cast<int>(std::min<u32>(h.width, 0x7FFFFFFF)),
                                         static_cast<int>(h.bit_per_pixels));
    // If rows take 400 bytes, the height is 100 and the data decodes to 39000, the size becomes
    // 40000 and the last 1000 bytes stay zero.
    decoded = std::max<u64>(decoded, static_cast<u64>(std::max(row, 0)) * h.height);
    const u64 limit = large_chunk_limit(version());
    const u64 rounded = epoc::round_to_word(decoded);
    // Must precede the cast to 32 bits below, which would cut a larger size down to a small one
    // and pick the wrong heap.
    if (rounded > limit) {
        code = 1;
        return nullptr;
    }
    // load_bitmap_impl already holds this lock when it calls; that works because the mutex is
    // recursive.
    const std::lock_guard<std::recursive_mutex> guard(heap_lock);
    const bool large = is_large_bitmap(static_cast<u32>(decoded));
    u8 *block = static_cast<u8 *>(large ? allocate_bitmap_pixels(rounded) : allocate_general_data_impl(rounded));
    if (!block) {
        code = 1;
        return nullptr;
    }
    std::memset(block, 0, rounded);
    // A separate variable, since the call may change it: the caller must be told the full size,
    // not how much was decoded.
    u64 produced = decoded;
    if (!mbm.read_single_bitmap(index, block, produced)) {
        if (large) {
            // The large-data offset comes off first, because free_large_data takes an address that
            // does not include it, unlike the general heap's free.
            free_large_data(block - large_data_offset_);
        } else {
            free_general_data_impl(block);
        }
        code = 3;
        return nullptr;
    }
    size = decoded;
    code = large ? 0 : 4;
    return block;
}

// Session helpers.

fbsbitmap *fbscli::bitmap_from_handle(u32 handle) {
    // An unknown handle gives null. Otherwise the caller works with what final_clean returns and
    // not with the object stored in the table.
    auto *bmp = obj_table.get<fbsbitmap>(handle);
    return bmp ? bmp->final_clean() : nullptr;
}

// Puts the bitmap in this session's table and builds the reply from the handle, the server-wide id
// and the record's offset. An empty result means that the table gave no handle; the caller then
// decides whether the bitmap must be removed.
std::optional<epoc::bitmap_handle_triple> fbscli::add_bitmap_handle(fbsbitmap *bmp) {
    const u32 handle = obj_table.add(bmp);
    if (!handle) {
        return std::nullopt;
    }
    return epoc::bitmap_handle_triple{handle, bmp->id, bmp->location.offset};
}

// Function 14.
void fbscli::create_bitmap(service::ipc_context *ctx) {
    if (!ctx->get_descriptor_argument_ptr(0)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const std::size_t length = ctx->get_argument_data_size(0);
    // The length of the descriptor tells the form: under 28 bytes is plain, 28 to 543 is v2, 544
    // and more is legacy.
    enum class form { plain, v2, legacy } kind = length < sizeof(bmp_specs_v2) ? form::plain
        : length < sizeof(bmp_specs_legacy)                                      ? form::v2
                                                                                 : form::legacy;
    epoc::fbs_bitmap_data_info info;
    u32 uid = plain_bitmap_request_uid;
    u64 minimum = 0;
    bmp_specs given{};
    bmp_specs_legacy legacy{};
    if (kind == form::plain) {
        const auto r = ctx->get_argument_data_from_descriptor<bmp_specs>(0);
        if (!r) {
            ctx->complete(epoc::error::argument);
            return;
        }
        given = *r;
        info.size = {given.width, given.height};
        info.dpm = static_cast<epoc::display_mode>(given.mode);
    } else if (kind == form::v2) {
        const auto r = ctx->get_argument_data_from_descriptor<bmp_specs_v2>(0);
        if (!r) {
            ctx->complete(epoc::error::argument);
            return;
        }
        info.size = {r->width, r->height};
        info.dpm = static_cast<epoc::display_mode>(r->mode);
        uid = r->uid;
        minimum = r->min_data_size;
        info.data_size = minimum;
        // A vector icon starts with the client's encoded data but later needs room for the drawn
        // pixels, so the size is raised to full rows when the depth is a plain 8, 16, 24 or 32
        // bits and the rows stay within the limit. If rows need 16384 bytes and the client asks
        // for 2000, 16384 are allocated.
        if (uid == epoc::vector_icon_bitmap_uid && r->width > 0 && r->height > 0) {
            const int bpp = epoc::get_bpp_from_display_mode(info.dpm);
            const u64 rows = static_cast<u64>(r->height) *
                static_cast<u64>(std::max(epoc::get_byte_width(r->width, bpp), 0));
            if ((bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32) && rows <= epoc::vector_icon_max_bytes) {
                info.data_size = std::max(minimum, rows);
            }
        }
    } else {
        const auto r = ctx->get_argument_data_from_descriptor<bmp_specs_legacy>(0);
        if (!r) {
            ctx->complete(epoc::error::argument);
            return;
        }
        legacy = *r;
        info.size = {legacy.width, legacy.height};
        info.dpm = static_cast<epoc::display_mode>(legacy.mode);
    }
    // Planned here first so that an impossible size is answered as a bad argument. A failure of
    // the real creation below is then reported as lack of memory.
    if (!fbs()->plan_bitmap(info, true)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    fbsbitmap *bmp = fbs()->create_bitmap(info, true, support_current_display_mode, support_dirty_bitmap);
    if (!bmp) {
        ctx->complete(epoc::error::no_memory);
        return;
    }
    if (const auto m = fbs()->bitmap_memory(*bmp)) {
        // The size exceeds the minimum only when the vector-icon branch above raised it.
        if (info.data_size > minimum && m->data) {
            // The vector-icon case: only the client's bytes keep white.
            const std::lock_guard<std::recursive_mutex> guard(fbs()->heap_lock);
            // The block start equals the pixel start here, because data with a given size has no
            // reserve rows. In the example, bytes 2000 to 16383 are zeroed.
            u8 *from = m->block + minimum;
            u8 *end = m->data + m->data_size;
            if (from < end) {
                std::memset(from, 0, static_cast<std::size_t>(end - from));
            }
        }
        if (kind == form::v2) {
            if (uid == epoc::vector_icon_bitmap_uid) {
                m->object->uid = epoc::vector_icon_bitmap_uid;
            } else if (uid != plain_bitmap_request_uid) {
                LOG_WARN(service_fbs, "Trying to create non-standard bitmap with UID 0x{:X}! Revisit soon!", uid);
            }
        }
    }
    const auto triple = add_bitmap_handle(bmp);
    if (!triple) {
        // No handle refers to the new bitmap, so without this removal it would stay in the
        // container with no client able to close it.
        fbs()->object_container().remove(bmp);
        ctx->complete(epoc::error::no_memory);
        return;
    }
    // Plain and legacy requests get their own structure back in argument 0, with the client's
    // fields kept; v2 gets the bare triple in argument 1.
    switch (kind) {
    case form::plain:
        given.handle = triple->handle;
        given.server_id = triple->server_id;
        given.address_offset = triple->address_offset;
        ctx->write_data_to_descriptor_argument(0, given);
        break;
    case form::v2:
        ctx->write_data_to_descriptor_argument(1, *triple);
        break;
    case form::legacy:
        legacy.triple = *triple;
        ctx->write_data_to_descriptor_argument(0, legacy);
        break;
    }
    ctx->complete(epoc::error::none);
}

// Function 16.
void fbscli::duplicate_bitmap(service::ipc_context *ctx) {
    const auto id = ctx->get_argument_value<u32>(0);
    // The id is the server-wide one from a handle triple, looked up in the shared container, so a
    // bitmap made by another session can be found.
    auto *found = id ? fbs()->object_container().get<fbsbitmap>(*id) : nullptr;
    if (!found) {
        ctx->complete(epoc::error::bad_handle);
        return;
    }
    fbsbitmap *bmp = found->final_clean();
    // Done before the new handle is given out, so the client receives the bitmap with its vector
    // data already handled.
    fbs()->rasterize_nvg_bitmap(bmp);
    const auto triple = add_bitmap_handle(bmp);
    if (!triple) {
        // Unlike in creation, the bitmap is left alone: it existed before this request and others
        // may be using it.
        ctx->complete(epoc::error::no_memory);
        return;
    }
    // The room in the reply descriptor tells which form the client expects. For the legacy one the
    // current contents are read first, so that the other fields go back unchanged; if they cannot
    // be read, zeros are sent.
    if (ctx->get_argument_data_size(1) < sizeof(bmp_specs_legacy)) {
        ctx->write_data_to_descriptor_argument(1, *triple);
    } else {
        auto reply = ctx->get_argument_data_from_descriptor<bmp_specs_legacy>(1, true).value_or(bmp_specs_legacy{});
        reply.triple = *triple;
        ctx->write_data_to_descriptor_argument(1, reply);
    }
    ctx->complete(epoc::error::none);
}

// Function 17.
void fbscli::load_bitmap(service::ipc_context *ctx) {
    const auto fs_handle = ctx->get_argument_value<u32>(2);
    const auto file_handle = ctx->get_argument_value<u32>(3);
    // Gives null when the registered file server is of another type, which ends in the argument
    // error below.
    auto *fs = dynamic_cast<fs_server *>(fbs()->file_server);
    auto *ss = fs_handle ? epoc::svc::object_of<service::session>(fbs()->get_kernel(), *fs_handle) : nullptr;
    // The session handle comes from the client, so its session must belong to the file server
    // before its id is used to look up the file.
    file *source = ss && fs && ss->get_server() == fs && file_handle ? fs->get_file(ss->unique_id(), *file_handle)
                                                                     : nullptr;
    if (!source) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The file stays open, as it belongs to the client's file session. load_bitmap_fast, which
    // opens its own, closes it afterwards.
    load_bitmap_impl(ctx, source);
}

// Function 55.
void fbscli::load_bitmap_fast(service::ipc_context *ctx) {
    // The level decides where the name is: argument 1 as a string for level 5, inside a structure
    // for the others from 3 up, and argument 2 below that.
    const int level = fbs()->legacy_level();
    std::optional<std::u16string> name;
    if (level == 5) {
        name = ctx->get_argument_value<std::u16string>(1);
    } else if (level >= 3) {
        if (const auto info = ctx->get_argument_data_from_descriptor<fast_bitmap_load_info_kerntrans>(1)) {
            // The upper four bits are not part of the length: 0x20000012 means 18 units. The cap
            // of 256 keeps the copy inside the array whatever length the client wrote.
            const u32 units = std::min<u32>(info->name_length & 0x0FFFFFFF, 256);
            name = std::u16string(info->name, units);
        }
    } else {
        name = ctx->get_argument_value<std::u16string>(2);
    }
    if (!name) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const auto requested = guest_path::try_from_utf16(*name);
    io_system *io = fbs()->get_kernel()->get_io_system();
    if (!requested || !io) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    // The file server's read rule for the requesting process: \sys\ and
    // other processes' \private\ need AllFiles.
    const auto ver = static_cast<epocver>(fbs()->get_kernel()->get_epoc_version());
    const auto caged = caged_path(*requested, ctx->client_process(), ver, fs_read_rule());
    if (!caged) {
        ctx->complete(epoc::error::permission_denied);
        return;
    }
    const guest_path &path = *caged;
    // Opens the path that the check returned, not the one requested, so what is opened is what was
    // allowed.
    std::unique_ptr<file> source = io->open_file(path, fast_load_open_mode);
    if (!source) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    // The pixels are copied into guest memory during this call and the request is completed in it,
    // so the file is no longer needed when it returns.
    load_bitmap_impl(ctx, source.get());
    source->close();
}

// The common part of both load requests: reads the bitmap id and share flag, takes a shared bitmap
// from the cache or decodes a new one, then answers with a handle triple. It completes the request
// itself on each path, so callers must not complete it again. `source` is borrowed.
void fbscli::load_bitmap_impl(service::ipc_context *ctx, file *source) {
    const int level = fbs()->legacy_level();
    u32 bitmap_id = 0;
    bool share = false;
    // The id and flag follow the same levels as the name in load_bitmap_fast: separate arguments
    // at level 5, the long structure from 3 up, the short one below.
    if (level == 5) {
        const auto id = ctx->get_argument_value<u32>(2);
        const auto flag = ctx->get_argument_value<u32>(3);
        if (!id || !flag) {
            ctx->complete(epoc::error::argument);
            return;
        }
        bitmap_id = *id;
        share = *flag != 0;
    } else if (level >= 3) {
        const auto info = ctx->get_argument_data_from_descriptor<fast_bitmap_load_info_kerntrans>(1);
        if (!info) {
            ctx->complete(epoc::error::argument);
            return;
        }
        bitmap_id = info->bitmap_id;
        share = info->share != 0;
    } else {
        const auto info = ctx->get_argument_data_from_descriptor<load_uid_type>(1);
        if (!info) {
            ctx->complete(epoc::error::argument);
            return;
        }
        bitmap_id = info->bitmap_id;
        share = info->share != 0;
    }
    const guest_path name = source->file_name();
    LOG_TRACE(service_fbs, "Loading bitmap from: {}, id: {}", name.utf8(), bitmap_id);

    // One file holds several bitmaps, so the key needs both the file and the index.
    const fbsbitmap_cache_info key{name.key(), bitmap_id};
    fbsbitmap *bmp = nullptr;
    // A load without the share flag neither looks in the cache nor enters it, so its client gets a
    // bitmap of its own even when the same picture is already loaded.
    if (share) {
        if (const auto it = fbs()->shared_bitmaps.find(key); it != fbs()->shared_bitmaps.end()) {
            bmp = it->second;
        }
    }
    if (!bmp) {
        ro_file_stream file_stream(source);
        common::ro_stream *stream = &file_stream;
        // Declared out here because `stream` may point into it, and the bitmap file reads through
        // that pointer until the pixels are decoded.
        std::optional<common::ro_window_ref_stream> window;
        u32 first = 0;
        u32 leading = 0;
        if (file_stream.read(&first, 4) == 4 && first == mbm_leading_block_uid) {
            file_stream.seek(16, common::seek_where::beg);
            if (file_stream.read(&leading, 4) == 4) {
                // The block is a 16-byte header, a 4-byte length and that many bytes, rounded up
                // to a word: a length of 5 gives 25, so the bitmap file starts at 28. The window
                // makes that point its position 0, as offsets inside the bitmap file count from
                // its own start.
                const u64 start = epoc::round_to_word(20ull + leading);
                const u64 total = file_stream.size();
                if (start < total) {
                    file_stream.seek(static_cast<s64>(start), common::seek_where::beg);
                    window.emplace(&file_stream, start, total - start);
                    stream = &*window;
                }
            }
        }
        // Reached for a plain file and also when the leading block is cut short or leaves nothing
        // behind it. The probe has moved the position, so it goes back to the start.
        if (!window) {
            file_stream.seek(0, common::seek_where::beg);
        }
        // The list names the one bitmap whose header is wanted, hence the separate check below
        // that this header was in fact loaded.
        loader::mbm_file mbm(stream, {bitmap_id});
        if (!mbm.do_read_headers()) {
            ctx->complete(corrupt);
            return;
        }
        if (bitmap_id >= mbm.bitmap_count || !mbm.is_header_loaded(bitmap_id)) {
            ctx->complete(epoc::error::not_found);
            return;
        }
        // Covers the record, the pixels and the construction. The error returns below release it
        // through the guard's destructor.
        std::unique_lock<std::recursive_mutex> guard(fbs()->heap_lock);
        auto *object = static_cast<epoc::bitwise_bitmap *>(
            fbs()->allocate_general_data_impl(sizeof(epoc::bitwise_bitmap)));
        if (!object) {
            ctx->complete(epoc::error::no_memory);
            return;
        }
        std::memset(static_cast<void *>(object), 0, sizeof(epoc::bitwise_bitmap));
        u64 decoded = 0;
        int code = 0;
        u8 *pixels = fbs()->load_data_to_rom(mbm, bitmap_id, decoded, code);
        if (!pixels) {
            // load_data_to_rom has cleaned up its own block by now; the record is what remains to
            // be freed.
            fbs()->free_general_data_impl(object);
            if (code == 1) {
                LOG_ERROR(service_fbs, "Can't allocate data for storing bitmap!");
                ctx->complete(epoc::error::no_memory);
            } else if (code == 3) {
                LOG_ERROR(service_fbs, "Can't read or decompress bitmap data, possibly corrupted.");
                ctx->complete(corrupt);
            } else {
                LOG_ERROR(service_fbs, "Unknown error code from loading uncompressed bitmap!");
                ctx->complete(epoc::error::general);
            }
            return;
        }
        const loader::sbm_header &header = mbm.headers[bitmap_id];
        const bool large = code == 0;
        // The file stores a depth and a colour flag but no display mode, so the mode is worked out
        // from those two.
        const auto mode = epoc::get_display_mode_from_bpp(static_cast<int>(header.bit_per_pixels), header.color != 0);
        const void *base = large ? static_cast<const void *>(fbs()->large_base()) : object;
        // The false here, where creation passes true, is because the pixels are already decoded
        // and must not be filled over.
        object->construct(header, mode, pixels, base, support_current_display_mode, false,
            large ? fbs()->large_data_offset() : 0);
        object->in_shared_heap = large ? 0 : 1;
        // The header copied from the file still describes the stored form. It has to match the
        // decoded pixels: a header of 40 bytes and 40000 decoded ones give 40040. With the
        // compression left in place, readers would try to decode raw rows.
        object->header.bitmap_size = object->header.header_len + static_cast<u32>(decoded);
        object->header.compression = 0;
        object->compressed_in_ram = 0;
        object->post_construct(level);
        const bitmap_location where = fbs()->locate_shared(object);
        // Released before the container is used, in the same order as in server-side creation,
        // because the container takes its own lock.
        guard.unlock();
        bmp = fbs()->object_container().make_new<fbsbitmap>(fbs(), where, share, support_dirty_bitmap);
        if (share) {
            fbs()->shared_bitmaps.emplace(key, bmp);
        }
    }
    const auto triple = add_bitmap_handle(bmp);
    if (!triple) {
        // A count of zero means nobody holds the bitmap, as for one just loaded. A cached bitmap
        // that other clients use has a higher count and must survive this failure.
        if (bmp->count == 0) {
            fbs()->object_container().remove(bmp);
        }
        ctx->complete(epoc::error::no_memory);
        return;
    }
    ctx->write_data_to_descriptor_argument(0, *triple);
    ctx->complete(epoc::error::none);
}

} // namespace tavrin
