// Application icons. Threads: the OS thread under the kernel lock; the
// registration is copied under `list_mut`, its icons read afterwards.
#include <services/applist/applist.h>
#include <services/applist/icons.h>

#include <bridge/guest_copy.h>
#include <services/context.h>
#include <services/fbs/bitmap.h>
#include <services/fbs/fbs.h>

#include <common/chunkyseri.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>

#include <cstring>

namespace tavrin {

// Picks application icons and answers guest requests for their handles, sizes and file name. The
// registration's `app_icons` is a flat list read in pairs, picture at 2 * i and mask at 2 * i + 1,
// and an icon index here counts pairs. Sizes come from `element_size`, the choice from
// `choose_icon_by_size`, and `get_icon` turns the chosen pair into two handles. The request
// handlers work on the result of `find_registration` and complete the context once on each path.
int choose_icon_by_size(const std::vector<std::optional<vec2>> &pictures, vec2 size) {
    int exact = -1;
    // The loop runs to the end without a break, so among duplicates the last exact match wins:
    // 24x24, 44x44, 44x44 asked for 44x44 gives 2.
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (pictures[i] && pictures[i]->x == size.x && pictures[i]->y == size.y) {
            exact = static_cast<int>(i);
        }
    }
    if (exact >= 0) {
        return exact;
    }
    // The cast comes before the multiplication, so the area is computed in 64 bits and large sides
    // do not overflow an int.
    const s64 area = static_cast<s64>(size.x) * size.y;
    int best = -1;
    s64 best_gap = 0;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (!pictures[i]) {
            continue;
        }
        // Fit is judged by area, not by side. Asked for 44x44 (1936), 24x24 leaves a gap of 1360
        // and 42x29 one of 718, so the latter wins; 64x64 gives a negative gap and is passed over.
        // On equal gaps the earlier picture stays.
        const s64 gap = area - static_cast<s64>(pictures[i]->x) * pictures[i]->y;
        if (gap >= 0 && (best < 0 || gap < best_gap)) {
            best = static_cast<int>(i);
            best_gap = gap;
        }
    }
    return best;
}

namespace {

// The size in a bitmap object's header: a server bitmap's checked record,
// else the record in place at its ROM address. The record is a copy: its
// bitmap is looked up by id, and one gone since is no picture.
std::optional<vec2> element_size(fbs_server *fbs, kernel::process *pr, const apa_app_icon &icon) {
    const fbsbitmap *bmp = icon.bmp_id && fbs ? fbs->object_container().get<fbsbitmap>(icon.bmp_id) : nullptr;
    if (bmp) {
        if (const auto mem = fbs->bitmap_memory(*bmp)) {
            return vec2(static_cast<s32>(mem->fields.header.width), static_cast<s32>(mem->fields.header.height));
        }
    }
    // Reached also when the id names a bitmap whose memory could not be had, so an element with
    // both an id and a ROM address still gets a size.
    if (icon.bmp_rom_addr && pr) {
        loader::sbm_header header;
        if (hle::read_guest(pr, icon.bmp_rom_addr + offsetof(epoc::bitwise_bitmap, header), &header, sizeof(header))) {
            return vec2(static_cast<s32>(header.width), static_cast<s32>(header.height));
        }
    }
    return std::nullopt;
}

// The ROM address takes precedence over the id here, while `element_size` tries the id first. An
// element with neither gives 0.
u32 element_handle(const apa_app_icon &icon) {
    if (icon.bmp_rom_addr) {
        return icon.bmp_rom_addr;
    }
    return icon.bmp_id;
}

// Entry i belongs to pair i. A picture without a size stays in as an empty entry, since dropping
// it would shift the later indices. With five elements only pairs 0 and 1 are read; the odd one at
// the end is ignored.
std::vector<std::optional<vec2>> picture_sizes(fbs_server *fbs, kernel::process *pr, const apa_app_registry &reg) {
    std::vector<std::optional<vec2>> out;
    for (std::size_t i = 0; 2 * i + 1 < reg.app_icons.size(); ++i) {
        out.push_back(element_size(fbs, pr, reg.app_icons[2 * i]));
    }
    return out;
}

} // namespace

// The index is checked against the number of full pairs, so both the picture and its mask exist
// below. A negative index is accepted and gives no icon, which is how a failed choice of -1 ends.
// The size is the picture's; the mask is not measured.
std::optional<applist_server::app_icon> applist_server::get_icon(const apa_app_registry &reg, int index,
    kernel::process *pr) {
    if (index < 0 || static_cast<std::size_t>(index) >= reg.app_icons.size() / 2) {
        return std::nullopt;
    }
    const apa_app_icon &picture = reg.app_icons[2 * static_cast<std::size_t>(index)];
    const auto size = element_size(find_fbs(), pr, picture);
    if (!size) {
        return std::nullopt;
    }
    const apa_app_icon &mask = reg.app_icons[2 * static_cast<std::size_t>(index) + 1];
    return app_icon{index, element_handle(picture), element_handle(mask), *size};
}

std::optional<applist_server::app_icon> applist_server::get_icon_by_size(const apa_app_registry &reg, vec2 size,
    kernel::process *pr) {
    if (reg.app_icons.size() < 2) {
        return std::nullopt;
    }
    return get_icon(reg, choose_icon_by_size(picture_sizes(find_fbs(), pr, reg), size), pr);
}

std::optional<applist_server::app_icon> applist_server::get_list_icon(const apa_app_registry &reg,
    kernel::process *pr) {
    if (reg.rsc_path.extension().key() == guest_path(std::u16string(u".aif")).key()) {
        // When no picture of an .aif fits the list size, control falls through to pair 0, whatever
        // its size.
        if (auto icon = get_icon_by_size(reg, list_icon_size, pr)) {
            return icon;
        }
    }
    return get_icon(reg, 0, pr);
}

void applist_server::get_app_icon(service::ipc_context *ctx, bool size_by_index) {
    const int v = kern->get_epoc_version();
    vec2 size;
    if (size_by_index) {
        // An absent argument becomes -1, which the range check turns away before the value indexes
        // `legacy_icon_sides`.
        const s32 index = ctx->get_argument_value<s32>(1).value_or(-1);
        if (index < 0 || index > 2) {
            ctx->complete(epoc::error::argument);
            return;
        }
        size = vec2(legacy_icon_sides[index], legacy_icon_sides[index]);
    } else if (v <= 3) {
        const auto asked = ctx->get_argument_data_from_descriptor<vec2>(1);
        if (!asked) {
            ctx->complete(epoc::error::argument);
            return;
        }
        size = *asked;
    }
    const auto reg = find_registration(ctx->get_argument_value<u32>(0).value_or(0));
    if (!reg) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    // One full pair is needed: index 0 reads elements 0 and 1 below without a further check.
    if (reg->app_icons.size() < 2) {
        ctx->complete(epoc::error::not_supported);
        return;
    }
    int index = 0;
    if (size_by_index) {
        const auto icon = get_icon_by_size(*reg, size, ctx->client_process());
        if (!icon) {
            ctx->complete(epoc::error::not_found);
            return;
        }
        // `get_icon` has already bounded this index, so 2 * index + 1 stays inside the list.
        index = icon->index;
    }
    const u32 handles[2] = {element_handle(reg->app_icons[2 * index]), element_handle(reg->app_icons[2 * index + 1])};
    bool written = false;
    // The reply has three layouts: both handles in argument 2 for the indexed form, both in
    // argument 3 above version 3, and otherwise one word each in arguments 2 and 3.
    if (size_by_index) {
        written = ctx->write_data_to_descriptor_argument(2, handles);
    } else if (v > 3) {
        written = ctx->write_data_to_descriptor_argument(3, handles);
    } else {
        written = ctx->write_data_to_descriptor_argument<u32>(2, handles[0]) &&
            ctx->write_data_to_descriptor_argument<u32>(3, handles[1]);
    }
    ctx->complete(written ? epoc::error::none : epoc::error::bad_descriptor);
}

void applist_server::get_app_icon_sizes(service::ipc_context *ctx, bool check_buffer_size) {
    const auto reg = find_registration(ctx->get_argument_value<u32>(0).value_or(0));
    if (!reg) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    if (reg->app_icons.empty()) {
        ctx->complete(epoc::error::not_supported);
        return;
    }
    const u32 n = static_cast<u32>(reg->app_icons.size());
    // Four bytes of count plus two four-byte sides for each element, masks included: three pairs
    // are six elements, 52 bytes.
    const s64 needed = 8 * static_cast<s64>(n) + 4;
    // A buffer that is too small, or a missing size, completes with the needed byte count as a
    // positive code instead of an error.
    if (check_buffer_size && ctx->get_argument_value<s32>(1).value_or(0) < needed) {
        ctx->complete(static_cast<int>(needed));
        return;
    }
    fbs_server *server = find_fbs();
    kernel::process *pr = ctx->client_process();
    const auto absorb = [&](common::chunkyseri &seri) {
        u32 count = n;
        seri.absorb(count);
        for (const apa_app_icon &icon : reg->app_icons) {
            // An element without a size is written as a default `vec2`, so the number of entries
            // still agrees with the count in front.
            vec2 s = element_size(server, pr, icon).value_or(vec2());
            seri.absorb(s.x);
            seri.absorb(s.y);
        }
    };
    // The same lambda runs twice, first to measure and then to write, so the buffer and the data
    // cannot differ in layout.
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    absorb(measure);
    std::vector<u8> bytes(static_cast<std::size_t>(measure.size()));
    common::chunkyseri writer(bytes.data(), bytes.size(), common::seri_mode::write);
    absorb(writer);
    ctx->write_data_to_descriptor_argument(2, bytes.data(), static_cast<u32>(bytes.size()));
    ctx->complete(epoc::error::none);
}

void applist_server::get_app_icon_file_name(service::ipc_context *ctx) {
    const auto reg = find_registration(ctx->get_argument_value<u32>(0).value_or(0));
    if (!reg) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    if (reg->icon_file_path.empty()) {
        ctx->complete(epoc::error::not_supported);
        return;
    }
    std::vector<u8> block(520, 0);
    const std::u16string &text = reg->icon_file_path.text();
    // The block is four bytes of length and at most 258 two-byte units, 4 + 516 = 520. A longer
    // path is cut, so 300 units are stored as 258 and the length word says 258; the rest of the
    // block stays zero.
    const std::size_t length = std::min<std::size_t>(text.size(), 258);
    const u32 info = static_cast<u32>(length);
    std::memcpy(block.data(), &info, 4);
    std::memcpy(block.data() + 4, text.data(), 2 * length);
    ctx->write_data_to_descriptor_argument(1, block.data(), static_cast<u32>(block.size()));
    ctx->complete(epoc::error::none);
}

} // namespace tavrin
