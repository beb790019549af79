// The font requests of a font and bitmap server session: typefaces, nearest
// fonts and fonts by UID, handles to fonts, face questions, text shaping,
// font tables and font files a guest adds.
// Threads: the OS thread under the kernel lock; the heap lock is taken per
// shared-heap allocation.
#include <services/fbs/fbs.h>
#include <services/fbs/font.h>
#include <services/fbs/font_store.h>
#include <services/fs/fs.h>
#include <services/window/common.h>

#include <common/epocver.h>
#include <common/log.h>
#include <common/path.h>
#include <kernel/chunk.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tavrin {

namespace {

// The 16-byte shaping argument; the adapter reads its first two words.
struct shaping_argument {
    epoc::open_font_shaping_parameter range;
    u32 reserved[2]{};
};
static_assert(sizeof(shaping_argument) == 16);

// Each successful add answers with this same id, so it does not tell one added file from another.
constexpr u32 font_file_store_id = 0x12345678;

int twips_multiplier(fbs_server *serv) {
    return epoc::get_approximate_pixel_to_twips_mul(static_cast<epocver>(serv->get_kernel()->get_epoc_version()));
}

// Holds the heap lock for the allocation alone. Null comes back on failure, and each caller turns
// it into no_memory.
void *allocate_shared(fbs_server *serv, u64 size) {
    const std::lock_guard<std::recursive_mutex> guard(serv->heap_lock);
    return serv->allocate_general_data_impl(size);
}

} // namespace

void fbscli::num_typefaces(service::ipc_context *ctx) {
    // The count travels as the completion code itself, so here a positive code is an answer and
    // not a status.
    ctx->complete(static_cast<int>(fbs()->fonts->typefaces().size()));
}

void fbscli::typeface_support(service::ipc_context *ctx) {
    const auto index = ctx->get_argument_value<u32>(0);
    if (!index || !ctx->get_descriptor_argument_ptr(1)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const epoc::typeface_support *found = fbs()->fonts->get_typeface_support(*index);
    if (!found) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    // Works on a copy, since the heights are scaled for the reply: scaling the store's own entry
    // would multiply it again on each request. With a multiplier of 15, a height of 5 is reported
    // as 75.
    epoc::typeface_support reply = *found;
    const int mul = twips_multiplier(fbs());
    reply.min_height *= mul;
    reply.max_height *= mul;
    ctx->write_data_to_descriptor_argument(1, reply);
    ctx->complete(epoc::error::none);
}

// A missing name is an argument error, a name that makes no path or a file that cannot be added is
// a general error, and a path the caller may not read is permission_denied. The store is touched
// only after these checks.
void fbscli::add_font_file_store(service::ipc_context *ctx) {
    const auto name = ctx->get_argument_value<std::u16string>(0);
    if (!name) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const auto requested = guest_path::try_from_utf16(*name);
    io_system *io = fbs()->get_kernel()->get_io_system();
    if (!requested || !io) {
        ctx->complete(epoc::error::general);
        return;
    }
    // Under the file server's read rule: another process's \private\ and
    // \sys\ need AllFiles.
    const auto v = static_cast<epocver>(fbs()->get_kernel()->get_epoc_version());
    const auto caged = caged_path(*requested, ctx->client_process(), v, fs_read_rule());
    if (!caged) {
        ctx->complete(epoc::error::permission_denied);
        return;
    }
    // From here on the path returned by the check is used, not the one the guest asked for, so
    // that what was checked is also what is opened.
    const guest_path &path = *caged;
    if (!fbs()->add_single_font(io, path)) {
        ctx->complete(epoc::error::general);
        return;
    }
    ctx->write_data_to_descriptor_argument(2, font_file_store_id);
    ctx->complete(epoc::error::none);
}

void fbscli::remove_font_file_store(service::ipc_context *ctx) {
    LOG_TRACE(service_fbs, "RemoveFontFileStore stubbed");
    ctx->complete(epoc::error::none);
}

// Makes a new font on every call and does not look for one to share, unlike get_nearest_font.
void fbscli::get_font_by_uid(service::ipc_context *ctx) {
    const auto style = ctx->get_argument_data_from_descriptor<epoc::font_algorithmic_style>(1);
    const auto uid = ctx->get_argument_value<u32>(2);
    if (!style || !uid) {
        ctx->complete(epoc::error::argument);
        return;
    }
    epoc::open_font_metrics metrics;
    u32 metric_index = 0;
    const epoc::open_font_info *face = fbs()->fonts->seek_the_font_by_uid(*uid, metrics, &metric_index);
    if (!face) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    epoc::font_spec_base req;
    req.name.assign(face->face_attrib.name.view());
    req.flags = style->flags;
    // Of the request only the baseline offset uses this height; the metrics in the record stay
    // unscaled. Design height 10 with factor 2 gives 20, and a superscript then sits at -5.
    req.height = metrics.design_height * style->height_factor;
    req.style = style->flags;

    // The font comes first because it holds the list of record blocks. From here each failure has
    // to take it out of the container again.
    fbsfont *font = fbs()->font_obj_container.make_new<fbsfont>(fbs());
    font->face = *face;
    // Has to follow the copy of the face, which would overwrite the metrics found for this UID.
    font->face.metrics = metrics;
    font->face.metric_index = metric_index;
    font->request_style = req.style;
    font->request_flags = req.flags;
    u8 *record = create_bitmap_open_font(font->face, req, ctx->client_process(), font->record_blocks);
    if (!record) {
        fbs()->font_obj_container.remove(font);
        ctx->complete(epoc::error::no_memory);
        return;
    }
    // Kept as an offset from the shared base; the address lookup and the reply to the guest both
    // build on it.
    font->guest_offset = static_cast<u32>(record - fbs()->shared_base());
    reply_font_handle(ctx, font, 0);
}

// Argument 0 is the server-wide id from an earlier font reply, not a handle. The session gets a
// handle of its own to the same font, and no record is copied. A missing argument is answered like
// an unknown id.
void fbscli::duplicate_font(service::ipc_context *ctx) {
    const auto id = ctx->get_argument_value<u32>(0);
    fbsfont *font = id ? fbs()->get_font(*id) : nullptr;
    if (!font) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    reply_font_handle(ctx, font, 1);
}

void fbscli::get_face_attrib(service::ipc_context *ctx) {
    fbsfont *font = get_font_object(ctx);
    if (!font) {
        // Here the codes are a yes or no: 0 says there is no such font and 1 that the attributes
        // were written.
        ctx->complete(0);
        return;
    }
    ctx->write_data_to_descriptor_argument(1, font->face.face_attrib);
    ctx->complete(1);
}

void fbscli::has_character(service::ipc_context *ctx) {
    fbsfont *font = get_font_object(ctx);
    const auto code = ctx->get_argument_value<s32>(1);
    if (!font || !code) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const epoc::open_font_info &f = font->face;
    // Completes with 1 or 0 as the answer, while a bad font or code gives an error instead.
    ctx->complete(f.adapter->has_character(f.face_index, *code, f.metric_index) ? 1 : 0);
}

void fbscli::set_default_glyph_bitmap_type(service::ipc_context *ctx) {
    const auto value = ctx->get_argument_value<s16>(0);
    if (!value) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Held by the server, so it applies to all sessions. The 16 bits are kept as they are: -1 is
    // stored as 65535 and read back as -1.
    fbs()->default_glyph_bitmap_type = static_cast<u16>(*value);
    ctx->complete(epoc::error::none);
}

void fbscli::get_default_glyph_bitmap_type(service::ipc_context *ctx) {
    ctx->complete(static_cast<s16>(fbs()->default_glyph_bitmap_type));
}

// Turns the request into a height in pixels, finds the face, then shares a font that already fits
// or makes a new one. Both ways end in reply_font_handle, so the guest cannot tell which was
// taken.
void fbscli::get_nearest_font(service::ipc_context *ctx) {
    auto req = ctx->get_argument_data_from_descriptor<epoc::font_spec_v1>(0);
    if (!req) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const int function = ctx->msg->function;
    const auto selector = ctx->get_argument_data_from_descriptor<s32>(2, true);
    s32 max_height = selector ? *selector : 0;
    // These two functions give their heights in twips. With a multiplier of 15, 300 becomes 20 and
    // any fraction is dropped. Both heights are converted so that the comparisons below are in
    // pixels.
    if (function == 33 || function == 34) {
        const float mul = static_cast<float>(twips_multiplier(fbs()));
        req->height = static_cast<s32>(static_cast<float>(req->height) / mul);
        max_height = static_cast<s32>(static_cast<float>(max_height) / mul);
    }
    // Comes after the conversion because the limits are pixels. A height of zero or less becomes
    // 2.
    req->height = std::clamp(req->height, 2, 256);
    // Chooses which height has to match. Function 34 with a selector on a later system matches the
    // maximum height from argument 2; function 33, or any request without a selector, matches the
    // design height from the font specification.
    const bool design_height = fbs()->get_kernel()->get_epoc_version() <= ver(epocver::epoc81a) || !selector ||
        function == 33 || function == 35;
    const s32 wanted = design_height ? req->height : max_height;

    const epoc::open_font_info *face = fbs()->fonts->seek_the_open_font(*req);
    if (!face) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    // A font made for other style bits or flags has other records (a
    // superscript baseline), so it is not handed out for this request.
    const std::u16string_view face_name = face->face_attrib.name.view();
    auto *reused = static_cast<fbsfont *>(fbs()->font_obj_container.find_if([&](epoc::ref_count_object *o) {
        const auto *font = dynamic_cast<fbsfont *>(o);
        // A font whose serv is cleared has given up its atlas and must not be handed out again.
        if (!font || !font->serv || font->face.face_attrib.name.view() != face_name ||
            font->request_style != req->style || font->request_flags != req->flags) {
            return false;
        }
        const s32 height = design_height ? font->face.metrics.design_height : font->face.metrics.max_height;
        // One pixel of difference is accepted: a wanted height of 20 takes a font of 19, 20 or 21.
        // The search ends at the first such font, not the closest.
        return std::abs(height - wanted) < 2;
    }));
    if (reused) {
        reply_font_handle(ctx, reused, 1);
        return;
    }

    fbsfont *font = fbs()->font_obj_container.make_new<fbsfont>(fbs());
    font->face = *face;
    font->request_style = req->style;
    font->request_flags = req->flags;
    u32 metric_index = 0;
    // The adapter picks a size it supports, which may differ from the wanted one. The index it
    // returns must be kept with the metrics, as later calls to the adapter pass it.
    const auto metrics = face->adapter->get_nearest_supported_metric(face->face_index, static_cast<u16>(wanted),
        &metric_index, design_height);
    if (!metrics) {
        // Taken out at once, so that no later search meets a font that has no metrics or records.
        fbs()->font_obj_container.remove(font);
        ctx->complete(epoc::error::not_found);
        return;
    }
    font->face.metrics = *metrics;
    font->face.metric_index = metric_index;
    u8 *record = create_bitmap_open_font(font->face, *req, ctx->client_process(), font->record_blocks);
    if (!record) {
        fbs()->font_obj_container.remove(font);
        ctx->complete(epoc::error::no_memory);
        return;
    }
    font->guest_offset = static_cast<u32>(record - fbs()->shared_base());
    reply_font_handle(ctx, font, 1);
}

// Shapes the text twice: the first pass has no output and only counts glyphs, the second fills a
// block of that size in the shared heap. The block belongs to the font until the guest deletes it
// or the font retires.
void fbscli::get_font_shaping(service::ipc_context *ctx) {
    fbsfont *font = get_font_object(ctx);
    const auto text = ctx->get_argument_value<std::u16string>(1);
    const auto parameter = ctx->get_argument_data_from_descriptor<shaping_argument>(2);
    if (!font || !text || !parameter) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const epoc::open_font_info &f = font->face;
    epoc::open_font_shaping_header header;
    if (!f.adapter->make_text_shape(f.face_index, parameter->range, *text, f.metric_index, header, nullptr) ||
        header.glyph_count < 0) {
        ctx->complete(epoc::error::general);
        return;
    }
    // Ten bytes for each glyph and 20 more: 5 glyphs need 70 bytes. The sum is made in 64 bits,
    // and a negative count was refused above.
    const u64 size = static_cast<u64>(header.glyph_count) * 10 + 20;
    u8 *block = static_cast<u8 *>(allocate_shared(fbs(), size));
    if (!block) {
        LOG_TRACE(service_fbs, "Can't allocate data for store shaping!");
        ctx->complete(epoc::error::no_memory);
        return;
    }
    const s32 counted = header.glyph_count;
    // The block was sized from the first count, so a different count in the second pass is an
    // error and the block is returned.
    if (!f.adapter->make_text_shape(f.face_index, parameter->range, *text, f.metric_index, header,
            block + sizeof(header)) ||
        header.glyph_count != counted) {
        fbs()->free_general_data_impl(block);
        ctx->complete(epoc::error::general);
        return;
    }
    // Copied after the second pass, which writes the header again; the glyph data already lies
    // behind it.
    std::memcpy(block, &header, sizeof(header));
    // Without this entry delete_font_shaping would not find the block and on_retire would not free
    // it.
    font->shaping_blocks.push_back(block);
    const u32 offset = static_cast<u32>(block - fbs()->shared_base());
    ctx->complete(static_cast<int>(uses_guest_pointers() ? fbs()->shared_guest_address(block) : offset));
}

void fbscli::delete_font_shaping(service::ipc_context *ctx) {
    fbsfont *font = get_font_object(ctx);
    const auto value = ctx->get_argument_value<u32>(1);
    if (!font || !value) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Brings both kinds of client to an offset, the reverse of what get_font_shaping returned.
    const u32 offset = uses_guest_pointers() ? *value - fbs()->shared_chunk()->base(nullptr) : *value;
    const auto it = std::find_if(font->shaping_blocks.begin(), font->shaping_blocks.end(),
        [&](const u8 *block) { return static_cast<u64>(block - fbs()->shared_base()) == offset; });
    // Only a block recorded for this very font is freed. An unknown value, or the same one a
    // second time, frees nothing and still completes with none.
    if (it != font->shaping_blocks.end()) {
        fbs()->free_general_data_impl(*it);
        font->shaping_blocks.erase(it);
    }
    ctx->complete(epoc::error::none);
}

void fbscli::get_twips_height(service::ipc_context *ctx) {
    const auto handle = ctx->get_argument_value<u32>(0);
    if (!handle) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Takes a session handle from every client, so the address form that get_font_object accepts
    // is not understood here.
    fbsfont *font = obj_table.get<fbsfont>(*handle);
    if (!font) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    // A maximum height of 20 with a multiplier of 15 gives 300.
    const s32 twips = font->face.metrics.max_height * twips_multiplier(fbs());
    ctx->write_data_to_descriptor_argument(1, twips);
    ctx->complete(epoc::error::none);
}

// Keeps one shared copy of each table per font and counts its users. The first request asks the
// adapter for the size, allocates, then reads the content; later ones only raise the count.
void fbscli::get_font_table(service::ipc_context *ctx) {
    fbsfont *font = get_font_object(ctx);
    const auto tag = ctx->get_argument_value<u32>(1);
    if (!font || !tag) {
        ctx->complete(epoc::error::argument);
        return;
    }
    auto it = font->tables.find(*tag);
    if (it != font->tables.end()) {
        it->second.count++;
    } else {
        const epoc::open_font_info &f = font->face;
        u32 size = 0;
        if (!f.adapter->get_table_content(f.face_index, *tag, nullptr, size)) {
            ctx->complete(epoc::error::not_found);
            return;
        }
        u8 *block = static_cast<u8 *>(allocate_shared(fbs(), size));
        if (!block) {
            ctx->complete(epoc::error::no_memory);
            return;
        }
        u32 filled = size;
        // The size goes in and comes back through filled. If it differs from the size the block
        // was made for, the copy is dropped, since the reply would state a wrong length.
        if (!f.adapter->get_table_content(f.face_index, *tag, block, filled) || filled != size) {
            fbs()->free_general_data_impl(block);
            ctx->complete(epoc::error::not_found);
            return;
        }
        // Starts at 1 for the caller being answered. The entry is made only once the block is
        // filled, so a failed request leaves no trace.
        it = font->tables.emplace(*tag, fbsfont::table_copy{static_cast<s32>(block - fbs()->shared_base()), size, 1})
                 .first;
    }
    // The guest gets an offset into the shared chunk here, with no address form for older clients.
    const epoc::font_table_reply reply{it->second.offset, it->second.size};
    ctx->write_data_to_descriptor_argument(2, reply);
    ctx->complete(epoc::error::none);
}

void fbscli::release_font_table(service::ipc_context *ctx) {
    fbsfont *font = get_font_object(ctx);
    const auto tag = ctx->get_argument_value<u32>(1);
    if (!font || !tag) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const auto it = font->tables.find(*tag);
    // The count drops only when the tag is known; two requests for a table need two releases
    // before it is freed. An unknown tag completes with none.
    if (it != font->tables.end() && --it->second.count <= 0) {
        if (!fbs()->free_general_data_impl(fbs()->shared_base() + it->second.offset)) {
            LOG_TRACE(service_fbs, "Unable to free font table data!");
        }
        // Erased even if the heap refused the block, so the next request builds a fresh copy and
        // does not hand out the old offset.
        font->tables.erase(it);
    }
    ctx->complete(epoc::error::none);
}

} // namespace tavrin
