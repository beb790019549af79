// Session requests that change existing bitmaps: resizing, compression
// requests, the size in twips, moving a handle to the newest version, the
// dirty notification, and rasterising vector icons.
//
// Threads: the OS thread under the kernel lock; guest bitmap memory is
// written under the server's heap lock.
#include <services/fbs/fbs.h>
#include <services/fbs/svg_render.h>

#include <common/epocver.h>
#include <common/log.h>
#include <kernel/chunk.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavrin {

namespace {

// Serves the session requests that alter a bitmap after its creation, and turns vector icon
// bitmaps into plain pixels in place. Requests resolve a handle first and reach guest memory
// through bitmap_memory, reading sizes from its fields and writing through its object pointer. A
// resize either links a successor bitmap or swaps the data block, depending on the server's legacy
// level. Compression and dirty notifications leave the request pending in a stored record, which
// is completed later through the queue or a cancel.
constexpr int unknown_handle = -19;

} // namespace

// Reads the icon block, renders it to a separate buffer, then writes the pixels over the same
// memory. The return is false with the bitmap untouched on every failure. The uid changes at the
// end, so a second call on the same bitmap also returns false.
bool fbs_server::rasterize_nvg_bitmap(fbsbitmap *bmp) {
    if (!bmp) {
        return false;
    }
    const std::lock_guard<std::recursive_mutex> guard(heap_lock);
    const auto m = bitmap_memory(*bmp);
    if (!m || m->in_rom || !m->data || m->fields.uid != epoc::vector_icon_bitmap_uid) {
        return false;
    }
    const epoc::bitwise_bitmap &f = m->fields;
    const epoc::display_mode mode = f.settings_.current_display_mode();
    const int bpp = epoc::get_bpp_from_display_mode(mode);
    // Widened to 64 bits before multiplying: 65536 rows of 65536 bytes would wrap to 0 in 32 bits
    // and pass the limits below.
    const u64 rows = static_cast<u64>(f.header.height) * f.byte_width;
    // The signed casts reject zero and also values above 0x7FFFFFFF. At least 20 bytes are
    // required because the code below reads byte 11 and bytes 16 to 19 of the block.
    if (static_cast<s32>(f.header.width) <= 0 || static_cast<s32>(f.header.height) <= 0 ||
        (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) || rows > epoc::vector_icon_max_bytes ||
        m->data_size < rows || m->data_size < 20) {
        return false;
    }
    // Width, height and byte width are the guest's words: a row of pixels
    // must fit its stride, and the render buffer is capped as every SVG
    // render is, before anything is allocated.
    if (static_cast<u64>(f.header.width) * static_cast<u64>(bpp / 8) > f.byte_width ||
        f.header.width > epoc::svg_render_max_side || f.header.height > epoc::svg_render_max_side) {
        LOG_ERROR(service_fbs, "Vector icon of {}x{} does not fit its rows of {} bytes", f.header.width,
            f.header.height, f.byte_width);
        return false;
    }
    // The icon block sits at the data start without the large-data offset.
    u8 *icon = m->data;
    const u32 skip = m->in_large_chunk ? large_data_offset_ : 0;
    // In the large chunk the pixels start skip bytes after the icon, so the space that counts runs
    // from the icon to the end of the committed memory. Elsewhere it is the size of the data
    // itself.
    const u64 room = m->in_large_chunk ? large_chunk_->committed() - static_cast<u64>(icon - large_base_)
                                       : m->data_size;
    if (skip + rows > room) {
        return false;
    }
    u32 colour = 0;
    // Copied bytewise, so the block needs no alignment. The top byte is masked off: 0x11223344
    // leaves red 0x22, green 0x33 and blue 0x44.
    std::memcpy(&colour, icon + 16, 4);
    colour &= 0xFFFFFF;
    const u32 w = f.header.width;
    const u32 h = f.header.height;
    // Straight R, G, B, A: from the rendered vector data, or the solid colour.
    std::vector<u8> rgba(static_cast<std::size_t>(w) * h * 4, 0);
    // A zero colour goes the vector way even without the flag bit, so the solid fill below has a
    // colour other than black.
    if ((icon[11] & 0x20) || colour == 0) {
        const auto svg = epoc::vector_icon_svg(icon, m->data_size, static_cast<s32>(w), static_cast<s32>(h));
        if (!svg) {
            LOG_ERROR(service_fbs, "Failed to convert NVG bitmap to SVG for rendering!");
            return false;
        }
        std::vector<u32> argb(static_cast<std::size_t>(w) * h);
        if (!epoc::render_svg(*svg, w, h, argb.data())) {
            LOG_ERROR(service_fbs, "Error loading SVG in-memory, SVG content: {}", *svg);
            return false;
        }
        // The renderer puts out premultiplied ARGB words, while the loop below expects straight
        // bytes in R, G, B, A order.
        epoc::premultiplied_argb_to_rgba(argb.data(), argb.size(), rgba.data());
    } else {
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = static_cast<u8>(colour >> 16);
            rgba[i + 1] = static_cast<u8>(colour >> 8);
            rgba[i + 2] = static_cast<u8>(colour);
            rgba[i + 3] = 0xFF;
        }
    }
    const bool keeps_alpha = mode == epoc::display_mode_color16ma || mode == epoc::display_mode_color16map;
    // The icon is the source of the rendering and shares its memory with the result, so it is
    // cleared after the last step that can fail. The clearing also zeroes the stride bytes that
    // the loop doesn't write.
    std::memset(icon, 0, static_cast<std::size_t>(skip + rows));
    u8 *out = icon + skip;
    for (u32 y = 0; y < h; ++y) {
        u8 *row = out + static_cast<u64>(y) * f.byte_width;
        const u8 *src = rgba.data() + static_cast<std::size_t>(y) * w * 4;
        for (u32 x = 0; x < w; ++x) {
            const u8 r = src[x * 4];
            const u8 g = src[x * 4 + 1];
            const u8 b = src[x * 4 + 2];
            const u8 a = src[x * 4 + 3];
            switch (bpp) {
            case 8:
                // Modes below color16 store the alpha at this depth, the others the red channel.
                row[x] = mode < epoc::display_mode_color16 ? a : r;
                break;
            case 16: {
                // Packs five, six and five bits: red 255, green 128 and blue 8 give 0xF800 +
                // 0x0400 + 0x0001 = 0xFC01. The copy below avoids a 16-bit store to a row that may
                // start at an odd address.
                const u16 v = static_cast<u16>(((r << 8) & 0xF800) | ((g / 4) << 5) | (b >> 3));
                std::memcpy(row + x * 2, &v, 2);
                break;
            }
            case 24:
                row[x * 3] = b;
                row[x * 3 + 1] = g;
                row[x * 3 + 2] = r;
                break;
            default:
                row[x * 4] = b;
                row[x * 4 + 1] = g;
                row[x * 4 + 2] = r;
                // Modes outside the two that keep alpha get an opaque fourth byte.
                row[x * 4 + 3] = keeps_alpha ? a : 0xFF;
                break;
            }
        }
    }
    // The record is rewritten once the pixels are in place. Its size counts header and rows,
    // without the skipped offset, and the new uid makes it an ordinary bitmap.
    m->object->header.bitmap_size = f.header.header_len + static_cast<u32>(rows);
    m->object->header.compression = 0;
    m->object->compressed_in_ram = 0;
    m->object->uid = epoc::bitmap_uid;
    return true;
}

// Function 15.
void fbscli::resize_bitmap(service::ipc_context *ctx) {
    // A missing argument and an unknown handle take the same path and complete with the same code.
    const auto handle = ctx->get_argument_value<u32>(0);
    fbsbitmap *bmp = handle ? bitmap_from_handle(*handle) : nullptr;
    if (!bmp) {
        ctx->complete(unknown_handle);
        return;
    }
    // Neither rewritten in place nor replaced by a successor: other sessions
    // and the window server follow a ROM bitmap's successor too.
    if (bmp->in_rom()) {
        LOG_WARN(service_fbs, "Bitmap {} lies in the ROM and cannot be resized", bmp->id);
        ctx->complete(epoc::error::access_denied);
        return;
    }
    const auto w = ctx->get_argument_value<s32>(1);
    const auto h = ctx->get_argument_value<s32>(2);
    const auto old = fbs()->bitmap_memory(*bmp);
    if (!w || !h || !old) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const epoc::bitwise_bitmap &f = old->fields;
    epoc::fbs_bitmap_data_info info({*w, *h});
    info.dpm = f.current_display_mode();
    // A side of zero gives a bitmap without pixel data; it isn't refused here.
    const bool has_data = *w != 0 && *h != 0;
    // Sizes are checked before anything is allocated.
    const auto plan = fbs()->plan_bitmap(info, true);
    if (!plan) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // At these levels the old bitmap keeps its pixels and gets a successor, so other holders of
    // the old handle can move over when they choose.
    if (fbs()->legacy_level() <= 1) {
        fbsbitmap *successor = fbs()->create_bitmap(info, has_data, support_current_display_mode,
            support_dirty_bitmap);
        if (!successor) {
            ctx->complete(epoc::error::no_memory);
            return;
        }
        if (has_data) {
            if (const auto m = fbs()->bitmap_memory(*successor); m && m->data) {
                fbs()->copy_bitmap_to(*bmp, m->data, m->data_size, {*w, *h});
            }
        }
        // Takes its own reference on the successor and drops the one on an earlier successor, so
        // the new bitmap lives on even if no handle is made for it below.
        bmp->set_clean_bitmap(successor);
        if (compress_queue *queue = fbs()->compressor()) {
            queue->finish_notify(epoc::error::none);
        }
        {
            const std::lock_guard<std::recursive_mutex> guard(fbs()->heap_lock);
            old->object->settings_.set_dirty_bitmap(true);
            if (const auto m = fbs()->bitmap_memory(*successor)) {
                m->object->in_shared_heap = 0;
            }
        }
        // With a descriptor too small for the triple, the client keeps its old handle. The old
        // handle is removed after the new one exists, so the client isn't left without one.
        if (ctx->get_argument_max_data_size(3) >= sizeof(epoc::bitmap_handle_triple)) {
            if (const auto triple = add_bitmap_handle(successor)) {
                ctx->write_data_to_descriptor_argument(3, *triple);
                obj_table.remove(*handle);
            }
        }
        ctx->complete(epoc::error::none);
        return;
    }

    // In place: new data first, so a failure leaves the bitmap as it was.
    const std::lock_guard<std::recursive_mutex> guard(fbs()->heap_lock);
    const u32 reserve = plan->reserve_rows;
    const u32 row_bytes = plan->byte_width;
    // Counts the visible rows alone; the reserve rows are part of the block but not of the size
    // the record states.
    const u32 data_bytes = has_data ? static_cast<u32>(static_cast<s64>(*h) * row_bytes) : 0;
    u8 *pixels = nullptr;
    bool large = false;
    if (has_data) {
        // Reserve rows lie both before and after the pixels: 10 rows with a reserve of 2 and 8
        // bytes a row need 14 * 8 = 112 bytes, and the pixels start at byte 16.
        const u64 block_size = epoc::round_to_word(static_cast<u64>(*h + 2ull * reserve) * row_bytes);
        large = fbs()->is_large_bitmap(static_cast<u32>(epoc::round_to_word(data_bytes)));
        u8 *block = static_cast<u8 *>(large ? fbs()->allocate_bitmap_pixels(block_size)
                                            : fbs()->allocate_general_data_impl(block_size));
        if (!block) {
            ctx->complete(epoc::error::no_memory);
            return;
        }
        std::memset(block, 0, static_cast<std::size_t>(block_size));
        pixels = block + static_cast<u64>(reserve) * row_bytes;
        // The old contents are read here, so this must come before the old block is freed.
        fbs()->copy_bitmap_to(*bmp, pixels, data_bytes, {*w, *h});
    }
    if (old->data && !old->in_rom) {
        // Freed only where the flag and the place the data was found agree.
        const bool freed = old->fields.in_shared_heap
            ? (!old->in_large_chunk && fbs()->free_general_data_impl(old->block))
            : (old->in_large_chunk && fbs()->free_large_data(old->block));
        if (!freed) {
            LOG_ERROR(service_fbs, "Bitmap {}: its old data block is not a heap block, kept", bmp->id);
        }
    }
    bmp->reserve_rows = reserve;
    loader::sbm_header header = f.header;
    header.bitmap_size = header.header_len + data_bytes;
    header.width = static_cast<u32>(*w);
    header.height = static_cast<u32>(*h);
    const auto ver = static_cast<epocver>(fbs()->get_kernel()->get_epoc_version());
    const int twips = epoc::get_approximate_pixel_to_twips_mul(ver);
    header.twips_width = header.width * static_cast<u32>(twips);
    header.twips_height = header.height * static_cast<u32>(twips);
    // The new block holds plain pixels even if the old data was compressed.
    header.compression = 0;
    // The data offset is relative to the large chunk's base for a large block and to the record
    // itself for a small one.
    const void *base = large ? static_cast<const void *>(fbs()->large_base()) : old->object;
    // Saved because construct clears the settings word; it is put back right after.
    const u32 settings = f.settings_.word;
    epoc::bitwise_bitmap &object = *old->object;
    object.construct(header, f.settings_.initial_display_mode(), pixels, base, false, false,
        large ? fbs()->large_data_offset() : 0);
    object.settings_.word = settings;
    if (support_current_display_mode) {
        object.settings_.set_current_display_mode(f.settings_.initial_display_mode());
    }
    // Runs after the settings are restored because it may change them: at level 3 it stores the
    // new width there, which the restored word would otherwise overwrite.
    object.post_construct(fbs()->legacy_level());
    // Set last since construct clears it. The next resize picks the heap to free from by this
    // flag, so it must be 1 for a small block and 0 for a large one or none.
    object.in_shared_heap = pixels && !large ? 1 : 0;
    ctx->complete(epoc::error::none);
}

namespace {

// The bitmap whose compression the request asks for, holding the request;
// null when the request was completed here (unknown handle, or no queue:
// nothing is compressed then).
fbsbitmap *take_compression_request(fbscli &cli, service::ipc_context *ctx) {
    const auto handle = ctx->get_argument_value<u32>(0);
    fbsbitmap *bmp = handle ? cli.bitmap_from_handle(*handle) : nullptr;
    if (!bmp) {
        ctx->complete(epoc::error::bad_handle);
        return nullptr;
    }
    if (!cli.fbs()->compressor()) {
        ctx->complete(epoc::error::none);
        return nullptr;
    }
    // The request stays open and is answered through this record, so it has to be stored before
    // the bitmap is handed to the queue.
    bmp->compress_done_nof = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
    return bmp;
}

} // namespace

// Functions 31 and 43: the request completes when the compression ends.
void fbscli::compress_bitmap(service::ipc_context *ctx) {
    // A null result means the request was already completed, so nothing may complete it again
    // here.
    if (fbsbitmap *bmp = take_compression_request(*this, ctx)) {
        fbs()->compressor()->actual_compress(bmp);
    }
}

void fbscli::background_compress_bitmap(service::ipc_context *ctx) {
    if (fbsbitmap *bmp = take_compression_request(*this, ctx)) {
        // Differs from the request above in the queue method alone: this one goes through compress
        // instead of actual_compress.
        fbs()->compressor()->compress(bmp);
    }
}

// Function 54.
void fbscli::get_clean_bitmap(service::ipc_context *ctx) {
    const auto handle = ctx->get_argument_value<u32>(0);
    fbsbitmap *bmp = handle ? bitmap_from_handle(*handle) : nullptr;
    if (!bmp) {
        ctx->complete(epoc::error::bad_handle);
        return;
    }
    // The new handle is made before the old one is removed, so a failure leaves the client's
    // handle usable and the bitmap isn't without a handle in between.
    const auto triple = add_bitmap_handle(bmp);
    if (!triple) {
        ctx->complete(epoc::error::no_memory);
        return;
    }
    ctx->write_data_to_descriptor_argument(1, *triple);
    obj_table.remove(*handle);
    ctx->complete(epoc::error::none);
}

// Function 56: one pending notification a session; a second one while it
// waits completes at once.
void fbscli::notify_dirty_bitmap(service::ipc_context *ctx) {
    // With the queue, the session's record waits only while the queue still
    // lists its copy.
    compress_queue *queue = fbs()->compressor();
    // Without a queue nothing but the session's own record tells whether a request is waiting;
    // with one, a record the queue no longer lists counts as free and may be overwritten.
    if (queue ? queue->listed(dirty_nof) : !dirty_nof.empty()) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    // Kept by the requester record; completed by a cancel.
    dirty_nof = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
    if (queue) {
        // The request isn't completed here: it stays pending until the queue or a cancel answers
        // the stored record.
        queue->notify(dirty_nof);
    }
}

// Function 57.
void fbscli::cancel_notify_dirty_bitmap(service::ipc_context *ctx) {
    compress_queue *queue = fbs()->compressor();
    if (queue) {
        queue->cancel(dirty_nof);
    } else if (!dirty_nof.empty()) {
        dirty_nof.complete(epoc::error::cancelled);
    }
    // The cancel itself succeeds even if no notification was pending; the waiting request gets its
    // own completion.
    ctx->complete(epoc::error::none);
}

// Function 74.
void fbscli::set_bitmap_size_in_twips(service::ipc_context *ctx) {
    const auto handle = ctx->get_argument_value<u32>(0);
    fbsbitmap *bmp = handle ? bitmap_from_handle(*handle) : nullptr;
    const auto tw = ctx->get_argument_value<u32>(1);
    const auto th = ctx->get_argument_value<u32>(2);
    // Checked before the sizes, so a bad handle decides the error when both are wrong.
    if (!bmp) {
        ctx->complete(unknown_handle);
        return;
    }
    if (!tw || !th) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const std::lock_guard<std::recursive_mutex> guard(fbs()->heap_lock);
    const auto m = fbs()->bitmap_memory(*bmp);
    // ROM bitmaps are refused because the sizes are written straight into the record.
    if (!m || m->in_rom) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Stored as given, with no check against the pixel size. A later in-place resize replaces both
    // values with ones computed from the new width and height.
    m->object->header.twips_width = *tw;
    m->object->header.twips_height = *th;
    ctx->complete(epoc::error::none);
}

} // namespace tavrin
