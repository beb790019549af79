// Server fonts and their guest records in the shared chunk.
// Threads: the OS thread under the kernel lock; the heap lock is taken per
// allocation, the font container's lock for lookups by id.
#include <services/fbs/fbs.h>
#include <services/fbs/font.h>

#include <common/epocver.h>
#include <common/log.h>
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/svc/call_support.h>
#include <kernel/kernel.h>
#include <system/system.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavrin {

namespace {

// Builds the pair of records a guest reads for a server font, a bitmap font and the open font
// behind it, and finds a font again from a handle, an id or a guest address. The OS version picks
// one of two record layouts; the records are filled in local copies and then copied into the
// shared heap. Blocks are remembered by their offset from the shared base or by host pointer, so
// that retiring a font can return them. Both the writing and the reading side have to agree on the
// layout and on how the open font is referred to.
drivers::graphics_driver *atlas_driver(fbs_server *serv) {
    return serv->get_system() ? serv->get_system()->get_graphics_driver() : nullptr;
}

// Decides the layout when records are written and when they are read back. Both sides must use
// this one test, or sizes and field offsets no longer match.
bool old_layout(const fbs_server *serv) {
    return serv->get_kernel()->get_epoc_version() <= ver(epocver::epoc81a);
}

// Copies the bytes instead of casting the pointer, so the record needs no particular alignment.
template <typename T>
T read_record(const u8 *at) {
    T value{};
    std::memcpy(&value, at, sizeof(T));
    return value;
}

// Both layouts fill the same fields; only their places differ.
template <typename B, typename O>
void fill_bitmap_information(fbscli *session, fbs_server *serv, B &font, O &open, u8 *font_host, u8 *open_host,
    const epoc::open_font_info &face, const epoc::font_spec_base &req, kernel::process *client) {
    const address font_address = serv->shared_guest_address(font_host);
    const address open_address = serv->shared_guest_address(open_host);
    const bool pointers = session->uses_guest_pointers();
    // Either the plain guest address, or the distance from the font record with the low bit set as
    // a mark. With the font at 0x1040 and the open font at 0x1000 the distance is 0xFFFFFFC0,
    // stored as 0xFFFFFFC1; open_font_record undoes this. It relies on both addresses being even.
    font.open_font = pointers ? open_address : ((open_address - font_address) | 1u);
    // The guest calls through this table, so the address is relocated for the client's process.
    // Without the library or a table address the stored value is written as it is.
    font.vtable = serv->font_library && serv->bmp_font_vtab ? serv->font_library->relocate(client, serv->bmp_font_vtab)
                                                            : serv->bmp_font_vtab;
    font.baseline_offset = epoc::font_baseline_offset(req.height, req.style);
    font.algorithmic_flags = 0;
    font.width_factor = 1;
    font.height_factor = 1;
    // Fifteen twips to the pixel: a design height of 20 gives 300.
    font.height_in_twips = 15 * face.metrics.design_height;
    font.style = static_cast<u32>(face.adapter->get_output_bitmap_type()) << 16;
    font.name.assign(face.face_attrib.family_name.view());
    font.typeface_flags = req.flags;

    const u64 marker = epoc::open_font_marker;
    std::memcpy(open.marker, &marker, sizeof(marker));
    open.metrics = face.metrics;
    open.face_index = static_cast<u32>(face.face_index);
    if constexpr (std::is_same_v<O, epoc::open_font_v2>) {
        open.ascent = face.metrics.ascent;
        open.descent = face.metrics.descent;
        open.descent_again = face.metrics.descent;
        // A vectorizable face takes its own line gap. Otherwise the spacing is 1.2 times the
        // height, rounded to the nearest: ascent 10 and descent 3 give (156 + 5) / 10 = 16.
        open.line_spacing = face.adapter->vectorizable()
            ? face.adapter->line_gap(face.face_index, face.metric_index) + open.ascent + open.descent
            : ((open.ascent + open.descent) * 12 + 5) / 10;
    }
    // Clients with guest pointers get the address of the link; the others get the distance of the
    // list from the open font record, so this field depends on where that record lies.
    open.session_cache = pointers ? serv->shared_guest_address(serv->session_cache_link())
                                  : serv->shared_guest_address(serv->session_cache_list()) - open_address;
}

// Returns the host address of the bitmap font record, or null with nothing left allocated when
// either record finds no memory. The offsets in blocks are what destroy_font_records later frees.
template <typename B, typename O>
u8 *build_records(fbscli *session, fbs_server *serv, const epoc::open_font_info &face,
    const epoc::font_spec_base &req, kernel::process *client, std::vector<u32> &blocks) {
    u8 *open_host = nullptr;
    u8 *font_host = nullptr;
    {
        const std::lock_guard<std::recursive_mutex> guard(serv->heap_lock);
        open_host = static_cast<u8 *>(serv->allocate_general_data_impl(sizeof(O)));
    }
    if (!open_host) {
        return nullptr;
    }
    {
        const std::lock_guard<std::recursive_mutex> guard(serv->heap_lock);
        font_host = static_cast<u8 *>(serv->allocate_general_data_impl(sizeof(B)));
    }
    if (!font_host) {
        serv->free_general_data_impl(open_host);
        return nullptr;
    }
    B font{};
    O open{};
    fill_bitmap_information(session, serv, font, open, font_host, open_host, face, req, client);
    blocks = {static_cast<u32>(font_host - serv->shared_base()), static_cast<u32>(open_host - serv->shared_base())};
    if constexpr (std::is_same_v<O, epoc::open_font_v1>) {
        u8 *cache = nullptr;
        {
            const std::lock_guard<std::recursive_mutex> guard(serv->heap_lock);
            cache = static_cast<u8 *>(serv->allocate_general_data_impl(12));
        }
        // This block may fail to allocate: the field then stays zero and the font is still made.
        if (cache) {
            std::memset(cache, 0, 12);
            open.glyph_cache = serv->shared_guest_address(cache);
            blocks.push_back(static_cast<u32>(cache - serv->shared_base()));
        }
    }
    // Copied only now because the cache address above is set in the local record.
    std::memcpy(open_host, &open, sizeof(O));
    std::memcpy(font_host, &font, sizeof(B));
    return font_host;
}

} // namespace

namespace epoc {

// Superscript moves up and wins when both bits are set; subscript moves down. Integer division
// drops the fraction: height 20 gives -5 for superscript and 2 for subscript.
s32 font_baseline_offset(s32 height, u32 style) {
    if (style & font_style_superscript) {
        return -(28 * height) / 100;
    }
    if (style & font_style_subscript) {
        return (14 * height) / 100;
    }
    return 0;
}

} // namespace epoc

fbsfont::fbsfont(fbs_server *serv)
    : serv(serv) {}

fbsfont::~fbsfont() {
    on_retire();
}

// Null before the shared chunk exists, or when the record would reach past its committed part.
u8 *fbsfont::bitmap_font_record() const {
    if (!serv || !serv->shared_base()) {
        return nullptr;
    }
    return serv->shared_host_pointer(serv->shared_guest_address(serv->shared_base()) + guest_offset,
        old_layout(serv) ? sizeof(epoc::bitmapfont_v1) : sizeof(epoc::bitmapfont_v2));
}

u8 *fbsfont::open_font_record() const {
    const u8 *font = bitmap_font_record();
    if (!font) {
        return nullptr;
    }
    const bool old = old_layout(serv);
    const u32 reference = read_record<u32>(font + (old ? offsetof(epoc::bitmapfont_v1, open_font)
                                                         : offsetof(epoc::bitmapfont_v2, open_font)));
    const address font_address = serv->shared_guest_address(font);
    // An odd value is a distance from the font record, an even one an address. The sum wraps in 32
    // bits, which is how an open font lying below its font is reached.
    const address open = (reference & 1) ? font_address + (reference & ~1u) : reference;
    return serv->shared_host_pointer(open, old ? sizeof(epoc::open_font_v1) : sizeof(epoc::open_font_v2));
}

// Frees all that the font owns in the shared heap, tables included whatever their count. serv is
// cleared last because each step needs it, and it makes a second call, such as the destructor's,
// do nothing.
void fbsfont::on_retire() {
    if (!serv) {
        return;
    }
    atlas.destroy(atlas_driver(serv));
    serv->destroy_font_records(record_blocks);
    record_blocks.clear();
    for (u8 *block : shaping_blocks) {
        serv->free_general_data_impl(block);
    }
    shaping_blocks.clear();
    for (const auto &[tag, copy] : tables) {
        serv->free_general_data_impl(serv->shared_base() + copy.offset);
    }
    tables.clear();
    serv = nullptr;
}

// Gives back only the atlas bitmap and leaves the shared blocks alone. Clearing serv keeps the
// destructor from freeing them later.
void fbsfont::on_discard() {
    if (!serv) {
        return;
    }
    atlas.destroy(atlas_driver(serv));
    serv = nullptr;
}

// The order of these calls is the order of the fields in the archive. The server pointer passes
// through as a 64-bit integer.
void fbsfont::snapshot_state(kernel::state_archive &archive) {
    archive(guest_offset);
    u64 link = reinterpret_cast<u64>(serv);
    archive(link);
    serv = reinterpret_cast<fbs_server *>(link);
    archive(shaping_blocks, tables, record_blocks);
}

bool fbscli::uses_guest_pointers() {
    return get_client_version().build < 95 && fbs()->get_kernel()->get_epoc_version() < ver(epocver::epoc95);
}

u8 *fbscli::create_bitmap_open_font(const epoc::open_font_info &face, const epoc::font_spec_base &req,
    kernel::process *client, std::vector<u32> &blocks) {
    if (old_layout(fbs())) {
        return build_records<epoc::bitmapfont_v1, epoc::open_font_v1>(this, fbs(), face, req, client, blocks);
    }
    return build_records<epoc::bitmapfont_v2, epoc::open_font_v2>(this, fbs(), face, req, client, blocks);
}

// Newer clients or systems pass a session handle in argument 0, older ones the guest address of
// the bitmap font record. Null means a missing argument or no such font, and callers have to check
// it.
fbsfont *fbscli::get_font_object(service::ipc_context *ctx) {
    const auto value = ctx->get_argument_value<u32>(0);
    if (!value) {
        return nullptr;
    }
    if (get_client_version().build > 94 || fbs()->get_kernel()->get_epoc_version() > ver(epocver::epoc94)) {
        return obj_table.get<fbsfont>(*value);
    }
    return fbs()->look_for_font_with_address(*value);
}

void fbscli::reply_font_handle(service::ipc_context *ctx, fbsfont *font, int index) {
    const u32 handle = obj_table.add(font);
    if (!handle) {
        // A full table: a font nobody holds goes again.
        if (font->count == 0) {
            fbs()->font_obj_container.remove(font);
        }
        ctx->complete(epoc::error::no_memory);
        return;
    }
    epoc::font_reply reply;
    reply.handle = static_cast<s32>(handle);
    reply.address_offset = font->guest_offset;
    // The handle counts only in this session; this id is what duplicate_font looks up across the
    // server.
    reply.server_id = font->id;
    ctx->write_data_to_descriptor_argument(index, reply);
    ctx->complete(epoc::error::none);
}

fbsfont *fbs_server::get_font(u32 id) {
    return font_obj_container.get<fbsfont>(id);
}

// Walks the container and compares chunk base plus offset, so a font can be found only once its
// guest_offset is set.
fbsfont *fbs_server::look_for_font_with_address(u32 guest_address) {
    const address base = shared_chunk() ? shared_chunk()->base(nullptr) : 0;
    return static_cast<fbsfont *>(font_obj_container.find_if([&](epoc::ref_count_object *o) {
        const auto *font = dynamic_cast<fbsfont *>(o);
        return font && base + font->guest_offset == guest_address;
    }));
}

u8 *fbs_server::shared_host_pointer(address guest_address, u64 size) const {
    if (!shared_chunk() || !shared_base()) {
        return nullptr;
    }
    const address base = shared_chunk()->base(nullptr);
    if (guest_address < base) {
        return nullptr;
    }
    const u64 offset = static_cast<u64>(guest_address) - base;
    // Both ends are checked in 64 bits, so the sum cannot wrap. With 0x2000 bytes committed,
    // offset 0x1FF0 and size 0x20 reach 0x2010 and give null.
    if (offset + size > shared_chunk()->committed()) {
        return nullptr;
    }
    return shared_base() + offset;
}

void fbs_server::destroy_font_records(const std::vector<u32> &blocks) {
    const std::lock_guard<std::recursive_mutex> guard(heap_lock);
    for (const u32 offset : blocks) {
        // An offset beyond the committed part, or a chunk that is gone, is passed over instead of
        // freed.
        if (shared_base() && shared_chunk() && offset < shared_chunk()->committed()) {
            free_general_data_impl(shared_base() + offset);
        }
    }
}

} // namespace tavrin
