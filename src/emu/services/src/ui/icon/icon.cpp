// The icon server: requests, the cache, set-up, and turning MIF and MBM
// icons into the server's colour and mask bitmaps.
//
// Threads: the OS thread under the kernel lock; bitmap memory is written
// under the font and bitmap server's heap lock.
#include <services/ui/icon/icon.h>

#include <services/faker.h>
#include <services/fbs/bitmap_convert.h>
#include <services/fbs/fbs.h>
#include <services/fbs/svg_render.h>
#include <services/window/common.h>

#include <common/algorithm.h>
#include <common/buffer.h>
#include <common/epocver.h>
#include <common/log.h>
#include <common/path.h>
#include <kernel/kernel.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <loader/mbm.h>
#include <loader/mif.h>
#include <loader/nvg.h>
#include <loader/rsc.h>
#include <system/system.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tavrin {

namespace {

constexpr int open_read_binary = open_mode_read | open_mode_binary;
constexpr u32 akn_icon_srv_uid = 0x1020735B;
// A source bitmap decodes to at most this many RGBA bytes.
constexpr u64 max_source_bytes = u64{64} << 20;

bool valid_side(s32 v) { return v >= 1 && v <= icon_max_side; }

s32 clamp_side(s64 v) { return static_cast<s32>(std::clamp<s64>(v, 1, icon_max_side)); }

epoc::display_mode read_depth(loader::rsc_file &rsc, int id, bool mask) {
    const std::vector<u8> data = rsc.read(id);
    if (data.size() != 4) {
        if (mask) {
            LOG_ERROR(service_ui, "Try reading config mask depth, but size of resource is not equal to 4");
            return epoc::display_mode_gray256;
        }
        LOG_ERROR(service_ui, "Try reading config depth, but size of resource is not equal to 4");
        return epoc::display_mode_color16m;
    }
    u32 v = 0;
    std::memcpy(&v, data.data(), 4);
    if (mask) {
        return v == 0 ? epoc::display_mode_gray2 : epoc::display_mode_gray256;
    }
    return v == 0 ? epoc::display_mode_color64k : v == 2 ? epoc::display_mode_color16mu : epoc::display_mode_color16m;
}

bool same_identity(const epoc::akn_icon_params &a, const epoc::akn_icon_params &b) {
    return a.icon_index == b.icon_index && a.mask_index == b.mask_index && a.width == b.width &&
           a.height == b.height && a.aspect_ratio == b.aspect_ratio && a.rotation == b.rotation &&
           a.colour == b.colour && a.flags == b.flags && common::compare_ignore_case(a.name(), b.name()) == 0;
}

// A hash of what same_identity compares, the name folded as it folds it.
u64 identity_hash(const epoc::akn_icon_params &p) {
    u64 h = 0xCBF29CE484222325ull;
    const auto mix = [&h](u64 v) { h = (h ^ v) * 0x100000001B3ull; };
    for (const s32 v : {p.icon_index, p.mask_index, p.width, p.height, p.aspect_ratio, p.rotation, p.colour}) {
        mix(static_cast<u32>(v));
    }
    mix(p.flags);
    for (const char16_t c : p.name()) {
        mix(c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c);
    }
    return h;
}

// Before a full record arrives the missing words keep an empty buffer's.
std::optional<epoc::akn_icon_params> read_params(service::ipc_context *ctx) {
    auto params = ctx->get_argument_data_from_descriptor<epoc::akn_icon_params>(0, true);
    if (!params) {
        return std::nullopt;
    }
    const std::size_t size = ctx->get_argument_data_size(0);
    if (size < 4) {
        params->file_name_des = 0x30000000;
    }
    if (size < 8) {
        params->file_name_max = 256;
    }
    return params;
}

} // namespace

std::u16string epoc::akn_icon_params::name() const {
    const std::size_t length = std::min<std::size_t>(file_name_des & 0xFFFFFF, std::size(file_name));
    return std::u16string(file_name, file_name + length);
}

vec2 icon_target_size(s32 width, s32 height, s64 w0, s64 h0) {
    const bool w_ok = valid_side(width);
    const bool h_ok = valid_side(height);
    s64 w = w0;
    s64 h = h0;
    if (w_ok && h_ok) {
        w = width;
        h = height;
    } else if (w_ok) {
        w = width;
        h = w0 < 1 ? h0 : static_cast<s64>(width) * h0 / w0;
    } else if (h_ok) {
        h = height;
        w = h0 < 1 ? w0 : static_cast<s64>(height) * w0 / h0;
    }
    return {clamp_side(w), clamp_side(h)};
}

std::optional<icon_image> render_mif_icon(common::ro_stream &in, s32 index, s32 width, s32 height) {
    in.seek(0, common::seek_where::beg);
    loader::mif_file mif(&in);
    if (!mif.do_parse() || index < 0 || static_cast<std::size_t>(index) >= mif.entries().size()) {
        return std::nullopt;
    }
    int size = 0;
    if (!mif.read_mif_entry(static_cast<std::size_t>(index), nullptr, size) || size <= 0) {
        return std::nullopt;
    }
    std::vector<u8> data(static_cast<std::size_t>(size), 0);
    if (!mif.read_mif_entry(static_cast<std::size_t>(index), data.data(), size) || size <= 0) {
        return std::nullopt;
    }
    loader::nvg_options hint;
    hint.width = valid_side(width) ? width : valid_side(height) ? height : 64;
    hint.height = valid_side(height) ? height : hint.width;
    common::wo_growable_buf_stream out;
    if (!loader::convert_mif_icon_to_svg(data.data(), static_cast<std::size_t>(size), out, &hint)) {
        return std::nullopt;
    }
    const std::string svg = out.content();
    if (svg.empty()) {
        return std::nullopt;
    }
    // Parsed once for both its size and its render. A document without a
    // size of its own is drawn unscaled at the hint.
    const epoc::svg_document parsed(svg);
    const auto doc = parsed.size();
    const s64 w0 = doc && doc->width > 0 ? doc->width : hint.width;
    const s64 h0 = doc && doc->height > 0 ? doc->height : hint.height;
    const vec2 target = icon_target_size(width, height, w0, h0);
    epoc::svg_matrix scale;
    if (doc && doc->width > 0) {
        scale.a = static_cast<double>(target.x) / doc->width;
    }
    if (doc && doc->height > 0) {
        scale.d = static_cast<double>(target.y) / doc->height;
    }
    icon_image image;
    image.width = static_cast<u32>(target.x);
    image.height = static_cast<u32>(target.y);
    // Left unset: the render clears it first.
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    const std::unique_ptr<u32[]> argb(new u32[pixels]);
    if (!parsed.render(image.width, image.height, argb.get(), scale)) {
        return std::nullopt;
    }
    // Converted in place, then copied whole: cheaper than filling the
    // vector only to overwrite it.
    auto *bytes = reinterpret_cast<u8 *>(argb.get());
    epoc::premultiplied_argb_to_rgba(argb.get(), pixels, bytes);
    image.rgba.assign(bytes, bytes + pixels * 4);
    return image;
}

std::optional<icon_image> decode_mbm_icon(common::ro_stream &in, s32 index, s32 width, s32 height,
    const epoc::palette_256 &palette) {
    in.seek(0, common::seek_where::beg);
    loader::mbm_file mbm(&in);
    if (!mbm.do_read_headers() || index < 0 || static_cast<u32>(index) >= mbm.bitmap_count ||
        static_cast<std::size_t>(index) >= mbm.headers.size()) {
        return std::nullopt;
    }
    const loader::sbm_header &h = mbm.headers[static_cast<std::size_t>(index)];
    const s64 sw = static_cast<s32>(h.width);
    const s64 sh = static_cast<s32>(h.height);
    if (sw < 1 || sh < 1 || static_cast<u64>(sw) * static_cast<u64>(sh) * 4 > max_source_bytes) {
        return std::nullopt;
    }
    common::wo_growable_buf_stream out;
    if (!epoc::convert_to_rgba8888(palette, mbm, static_cast<u64>(index), out, false)) {
        return std::nullopt;
    }
    const std::string source = out.content();
    if (source.size() < static_cast<u64>(sw * sh * 4)) {
        return std::nullopt;
    }
    const vec2 target = icon_target_size(width, height, sw, sh);
    icon_image image;
    image.width = static_cast<u32>(target.x);
    image.height = static_cast<u32>(target.y);
    if (target.x == sw && target.y == sh) {
        image.rgba.assign(source.begin(), source.begin() + sw * sh * 4);
        return image;
    }
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    for (s64 y = 0; y < target.y; ++y) {
        const s64 sy = sh * y / target.y;
        for (s64 x = 0; x < target.x; ++x) {
            const s64 sx = x * sw / target.x;
            std::memcpy(image.rgba.data() + (y * target.x + x) * 4, source.data() + (sy * sw + sx) * 4, 4);
        }
    }
    return image;
}

void fill_icon_bitmap(fbs_server &fbs, fbsbitmap &bmp, const icon_image *image, bool mask) {
    const std::lock_guard<std::recursive_mutex> guard(fbs.heap_lock);
    const auto m = fbs.bitmap_memory(bmp);
    if (!m || m->in_rom || !m->data) {
        return;
    }
    const epoc::bitwise_bitmap &f = m->fields;
    const epoc::display_mode mode = f.settings_.current_display_mode();
    const int bpp = epoc::get_bpp_from_display_mode(mode);
    const u32 w = f.header.width;
    const u32 h = f.header.height;
    const u64 rows = static_cast<u64>(h) * f.byte_width;
    if (rows > m->data_size) {
        return;
    }
    if (!image || image->width != w || image->height != h || image->rgba.size() < static_cast<u64>(w) * h * 4) {
        if (mask) {
            std::memset(m->data, 0, static_cast<std::size_t>(rows));
        }
        return;
    }
    if (mask && bpp == 1) {
        std::memset(m->data, 0, static_cast<std::size_t>(rows));
    }
    const bool keeps_alpha = epoc::is_display_mode_alpha(mode);
    for (u32 y = 0; y < h; ++y) {
        u8 *row = m->data + static_cast<u64>(y) * f.byte_width;
        const u8 *src = image->rgba.data() + static_cast<std::size_t>(y) * w * 4;
        for (u32 x = 0; x < w; ++x) {
            const u8 r = src[x * 4];
            const u8 g = src[x * 4 + 1];
            const u8 b = src[x * 4 + 2];
            const u8 a = src[x * 4 + 3];
            if (mask) {
                if (bpp == 1 && a >= 128) {
                    // Bit x mod 32 of word x / 32, least significant first:
                    // in little-endian bytes, bit x mod 8 of byte x / 8.
                    row[x >> 3] = static_cast<u8>(row[x >> 3] | (1u << (x & 7)));
                } else if (bpp == 8) {
                    row[x] = a;
                }
                continue;
            }
            switch (bpp) {
            case 16: {
                const u16 v = static_cast<u16>(((r << 8) & 0xF800) | ((g >> 2) << 5) | (b >> 3));
                std::memcpy(row + x * 2, &v, 2);
                break;
            }
            case 24:
                row[x * 3] = b;
                row[x * 3 + 1] = g;
                row[x * 3 + 2] = r;
                break;
            case 32:
                row[x * 4] = b;
                row[x * 4 + 1] = g;
                row[x * 4 + 2] = r;
                row[x * 4 + 3] = keeps_alpha ? a : 0xFF;
                break;
            default:
                break;
            }
        }
    }
}

std::unique_ptr<file> open_icon_container(io_system *io, const std::u16string &path) {
    if (!io) {
        return nullptr;
    }
    const auto open = [io](const std::u16string &text) -> std::unique_ptr<file> {
        const auto p = guest_path::try_from_utf16(text);
        return p ? io->open_file(*p, open_read_binary) : nullptr;
    };
    if (auto f = open(path)) {
        return f;
    }
    if (path.empty() || path.find_first_of(u":\\") != std::u16string::npos) {
        return nullptr;
    }
    for (int d = static_cast<int>(drive_count) - 1; d >= 0; --d) {
        const auto drv = static_cast<drive_number>(d);
        if (!io->get_drive_entry(drv)) {
            continue;
        }
        const std::u16string letter(1, drive_to_char16(drv));
        for (const char16_t *folder : {u":\\resource\\apps\\", u":\\resource\\"}) {
            if (auto f = open(letter + folder + path)) {
                return f;
            }
        }
    }
    return nullptr;
}

void akn_icon_server_session::fetch(service::ipc_context *ctx) {
    auto *svr = static_cast<akn_icon_server *>(server);
    switch (ctx->msg->function) {
    case 0:
        svr->retrieve_icon(ctx);
        return;
    case 1:
        svr->free_bitmap(ctx);
        return;
    case 3:
    case 4:
    case 6:
        ctx->complete(epoc::error::none);
        return;
    case 5:
        svr->get_config(ctx);
        return;
    default:
        LOG_ERROR(service_ui, "Unimplemented IPC opcode for AknIconServer session: 0x{:X}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        return;
    }
}

akn_icon_server::akn_icon_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, "!AknIconServer") {}

// Cached bitmaps stay with the font and bitmap server.
akn_icon_server::~akn_icon_server() = default;

bool akn_icon_server::init_server() {
    fbs = kern->get_by_name_and_type<fbs_server>(get_fbs_server_name_by_epocver(kern->get_epoc_version()),
        kernel::object_type::server);
    io_system *io = sys ? sys->get_io_system() : nullptr;
    std::u16string path = u":\\resource\\akniconsrv.rsc";
    for (int d = static_cast<int>(drive_count) - 1; io && d >= 0; --d) {
        const auto drv = static_cast<drive_number>(d);
        const auto entry = io->get_drive_entry(drv);
        if (entry && entry->media_type == drive_media::rom) {
            path.insert(path.begin(), drive_to_char16(drv));
            break;
        }
    }
    const auto p = guest_path::try_from_utf16(path);
    std::unique_ptr<file> f = io && p ? io->open_file(*p, open_read_binary) : nullptr;
    if (!f) {
        LOG_ERROR(service_ui, "Can't find akniconsrv.rsc! Initialisation failed!");
        return false;
    }
    ro_file_stream stream(f.get());
    loader::rsc_file rsc(&stream);
    const std::vector<u8> first = rsc.read(1);
    config.compression = first.empty() ? 0 : first[0];
    config.colour_mode = read_depth(rsc, 2, false);
    config.mask_mode = read_depth(rsc, 3, true);
    config.photo_mode = read_depth(rsc, 4, false);
    config.video_mode = read_depth(rsc, 5, false);
    config.offscreen_mode = read_depth(rsc, 6, false);
    config.offscreen_mask_mode = read_depth(rsc, 7, true);
    flags |= 1;
    process.reset();
    if (sys) {
        process = std::make_unique<service::faker>(kern, sys->get_lib_manager(), "AknIconServerProcess",
            akn_icon_srv_uid);
    }
    return true;
}

void akn_icon_server::connect(service::ipc_context &ctx) {
    if (!(flags & 1)) {
        init_server();
    }
    service::connect_typical_session<akn_icon_server_session>(*this, ctx);
}

void akn_icon_server::snapshot_state(kernel::state_archive &archive) {
    service::typical_server::snapshot_state(archive);
    archive(config, flags);
    archive.visit(cache);
    if (archive.is_loading()) {
        rebuild_cache_index();
    }
}

void akn_icon_server::rebuild_cache_index() {
    cache_index.clear();
    for (std::size_t i = 0; i < cache.size(); ++i) {
        cache_index.emplace(identity_hash(cache[i].params), i);
    }
}

std::optional<epoc::akn_icon_srv_return_data> akn_icon_server::find_existing_icon(
    const epoc::akn_icon_params &params, std::size_t *index) {
    if (cache_index.size() != cache.size()) {
        rebuild_cache_index();
    }
    // The first cached match, as a walk of the cache would find it.
    std::size_t found = cache.size();
    const auto [first, last] = cache_index.equal_range(identity_hash(params));
    for (auto it = first; it != last; ++it) {
        if (it->second < found && it->second < cache.size() && same_identity(cache[it->second].params, params)) {
            found = it->second;
        }
    }
    if (found == cache.size()) {
        return std::nullopt;
    }
    if (index) {
        *index = found;
    }
    return cache[found].reply;
}

void akn_icon_server::add_icon(const epoc::akn_icon_srv_return_data &reply, const epoc::akn_icon_params &params) {
    cache.push_back(icon_data_item{params, reply, 1});
    cache_index.emplace(identity_hash(params), cache.size() - 1);
}

bool akn_icon_server::cache_or_delete_icon(std::size_t index) {
    if (index >= cache.size()) {
        return false;
    }
    const icon_data_item &item = cache[index];
    if (fbs) {
        for (const s32 id : {item.reply.bitmap_id, item.reply.mask_id}) {
            // The bitmap leaves the server when its last reference goes.
            if (auto *bmp = dynamic_cast<fbsbitmap *>(fbs->object_container().get_by_id(static_cast<u32>(id)))) {
                bmp->deref();
            }
        }
    }
    cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(index));
    // Every later entry moved down one place.
    rebuild_cache_index();
    return true;
}

int akn_icon_server::retrieve(const epoc::akn_icon_params &params, common::ro_stream *container,
    epoc::akn_icon_srv_return_data &reply) {
    std::size_t index = 0;
    if (const auto hit = find_existing_icon(params, &index)) {
        ++cache[index].count;
        reply = *hit;
        return epoc::error::none;
    }
    if (!fbs) {
        LOG_ERROR(service_ui, "AknIconServer: no font and bitmap server for icon idx {}", params.icon_index);
        return epoc::error::no_memory;
    }
    std::optional<icon_image> image;
    if (container) {
        image = render_mif_icon(*container, params.icon_index, params.width, params.height);
        if (!image) {
            image = decode_mbm_icon(*container, params.icon_index, params.width, params.height, fbs->palette);
        }
    }
    const vec2 size = image ? vec2{static_cast<s32>(image->width), static_cast<s32>(image->height)}
                            : vec2{valid_side(params.width) ? params.width : 1,
                                  valid_side(params.height) ? params.height : 1};
    epoc::fbs_bitmap_data_info colour_info(size);
    colour_info.dpm = static_cast<epoc::display_mode>(config.colour_mode);
    epoc::fbs_bitmap_data_info mask_info(size);
    mask_info.dpm = static_cast<epoc::display_mode>(config.mask_mode);
    fbsbitmap *colour = fbs->create_bitmap(colour_info, true, true, true);
    fbsbitmap *mask = colour ? fbs->create_bitmap(mask_info, true, true, true) : nullptr;
    if (!colour || !mask) {
        if (colour) {
            // Nothing refers to it yet: one reference taken and dropped frees it.
            colour->ref();
            colour->deref();
        }
        return epoc::error::no_memory;
    }
    fill_icon_bitmap(*fbs, *colour, image ? &*image : nullptr, false);
    fill_icon_bitmap(*fbs, *mask, image ? &*image : nullptr, true);
    if (!image) {
        LOG_TRACE(service_ui, "AknIconServer: no renderer for icon idx {} in container", params.icon_index);
    }
    colour->ref();
    mask->ref();
    reply = {static_cast<s32>(colour->id), static_cast<s32>(mask->id), size.x, size.y};
    add_icon(reply, params);
    return epoc::error::none;
}

int akn_icon_server::release(const epoc::akn_icon_params &params) {
    std::size_t index = 0;
    if (!find_existing_icon(params, &index)) {
        return epoc::error::not_found;
    }
    if (cache[index].count-- > 1) {
        return epoc::error::none;
    }
    return cache_or_delete_icon(index) ? epoc::error::none : epoc::error::general;
}

void akn_icon_server::retrieve_icon(service::ipc_context *ctx) {
    const auto params = read_params(ctx);
    auto reply = ctx->get_argument_data_from_descriptor<epoc::akn_icon_srv_return_data>(1, true);
    if (!params || !reply) {
        ctx->complete(epoc::error::argument);
        return;
    }
    std::unique_ptr<file> container;
    if (!find_existing_icon(*params, nullptr)) {
        container = open_icon_container(sys ? sys->get_io_system() : nullptr, params->name());
    }
    std::optional<ro_file_stream> stream;
    if (container) {
        stream.emplace(container.get());
    }
    const int result = retrieve(*params, stream ? &*stream : nullptr, *reply);
    if (result != epoc::error::none) {
        ctx->complete(result);
        return;
    }
    ctx->write_data_to_descriptor_argument(0, *params);
    ctx->write_data_to_descriptor_argument(1, *reply);
    ctx->complete(epoc::error::none);
}

void akn_icon_server::free_bitmap(service::ipc_context *ctx) {
    const auto params = read_params(ctx);
    if (!params) {
        ctx->complete(epoc::error::argument);
        return;
    }
    ctx->complete(release(*params));
}

void akn_icon_server::get_config(service::ipc_context *ctx) {
    ctx->write_data_to_descriptor_argument(0, config);
    ctx->complete(epoc::error::none);
}

} // namespace tavrin
