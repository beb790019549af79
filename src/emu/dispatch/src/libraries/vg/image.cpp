// Guest OS thread only.

#include "libraries/vg/image.h"

#include <kernel/state_archive.h>

#include <algorithm>

namespace tavrin::gnuVG {

namespace {
// The three values must stay consecutive and in this order: vgGetParameteriv accepts a parameter
// by testing the range from image_format to image_height.
constexpr int image_format = 0x1E00;
constexpr int image_width = 0x1E01;
constexpr int image_height = 0x1E02;
} // namespace

// Callers must have ruled out sizes below 1, since a negative one would pass the first two tests
// and turn huge in the unsigned product. The product is taken in 64 bits: 65536 x 65536 would wrap
// to 0 in 32 bits and pass for tiny.
bool image_size_allowed(Context &context, s32 width, s32 height) {
    const auto limit = [&](s32 name) { return static_cast<s64>(context.vgGeti(name)); };
    return width <= limit(vg::max_image_width) && height <= limit(vg::max_image_height) &&
           static_cast<u64>(width) * static_cast<u64>(height) <= static_cast<u64>(limit(vg::max_image_pixels));
}

Image::Image(Context *context, const GraphicState &state, u32 format, s32 width, s32 height, u32 quality)
    : Object(context) {
    if (width < 1 || height < 1 || !image_size_allowed(*context, width, height)) {
        context->set_error(vg::illegal_argument_error);
        throw FailedToCreateImageException{};
    }
    // Held by a unique_ptr until creation has succeeded, because a constructor that throws never
    // runs ~Image and the record would otherwise leak.
    auto record = std::make_unique<Context::FrameBuffer>();
    bool made = false;
    try {
        made = context->create_framebuffer(state, record.get(), format, width, height, quality, true, true);
    } catch (...) {
        // Recording failed after the texture was taken: it goes back.
        if (record->texture) {
            context->delete_framebuffer(state, record.get());
        }
        throw;
    }
    if (!made) {
        throw FailedToCreateImageException{};
    }
    framebuffer = record.release();
}

Image::Image(Context *context, Image *parent_image, s32 x, s32 y, s32 width, s32 height)
    : Object(context)
    , parent(parent_image)
    , framebuffer(parent_image->framebuffer) {
    // The subset is measured from the origin of the shared storage, so nested offsets add up: a
    // child at x 10 of the root with its own child at x 5 gives that one subset.x 15, while its
    // offset_in_parent stays 5.
    subset.x = x + (parent_image->subset.is_subset() ? parent_image->subset.x : 0);
    subset.y = y + (parent_image->subset.is_subset() ? parent_image->subset.y : 0);
    subset.width = width;
    subset.height = height;
    offset_in_parent[0] = x;
    offset_in_parent[1] = y;
    // One more holder of the shared record. Whichever image gives up the last hold, in
    // free_resources or in the destructor, deletes it, so a child may outlive its parent.
    ++framebuffer->users;
    parent_image->children.push_back(this);
}

Image::~Image() {
    // Children are not owned: they only lose the pointer back, which would dangle, and keep the
    // storage through their own hold.
    for (Image *child : children) {
        child->parent = nullptr;
    }
    if (parent) {
        auto &siblings = parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    // After free_resources the hold is already given back, and counting down again would take one
    // that belongs to another image.
    if (!released_ && framebuffer && --framebuffer->users == 0) {
        // Destroyed without its resources freed (the context went first):
        // the record is the only thing left to free.
        delete framebuffer;
    }
}

float Image::vgGetParameterf(int) {
    context->set_error(vg::illegal_argument_error);
    return 0.0f;
}

int Image::vgGetParameteri(int parameter) {
    switch (parameter) {
    case image_format:
        return static_cast<int>(framebuffer->format);
    case image_width:
        return framebuffer->width;
    case image_height:
        return framebuffer->height;
    default:
        context->set_error(vg::illegal_argument_error);
        return -1;
    }
}

void Image::vgGetParameterfv(int, int, float *) { context->set_error(vg::illegal_argument_error); }

void Image::vgGetParameteriv(int parameter, int count, int *out) {
    if (count == 1 && parameter >= image_format && parameter <= image_height) {
        out[0] = vgGetParameteri(parameter);
        return;
    }
    context->set_error(vg::illegal_argument_error);
}

void Image::free_resources(const GraphicState &state) {
    if (released_ || !framebuffer) {
        return;
    }
    // Marked before anything is freed, so that a repeated call or the destructor does not count
    // down a second time.
    released_ = true;
    if (--framebuffer->users == 0) {
        context->delete_framebuffer(state, framebuffer);
        delete framebuffer;
    }
    framebuffer = nullptr;
}

void Image::snapshot_state(kernel::state_archive &archive) {
    if (framebuffer) {
        context->snapshot_framebuffer(archive, framebuffer);
    }
}

u64 *Image::snapshot_texture() { return framebuffer ? &framebuffer->texture : nullptr; }

// Coordinates are relative to this image, also when it is itself a child, hence the comparison
// with offset_in_parent and not with subset. Children that are no longer registered may still be
// in the list and are passed over, so their handles are not given out again.
u32 Image::vgChildImage(s32 x, s32 y, s32 w, s32 h) {
    for (Image *child : children) {
        if (context->is_registered(*child) && child->offset_in_parent[0] == x && child->offset_in_parent[1] == y &&
            child->width() == w && child->height() == h) {
            return child->handle();
        }
    }
    // The sums are formed in 64 bits, so an x near the s32 maximum cannot wrap round and pass as
    // inside.
    if (w < 1 || h < 1 || x < 0 || y < 0 || static_cast<s64>(x) + w > width() ||
        static_cast<s64>(y) + h > height()) {
        context->set_error(vg::illegal_argument_error);
        return 0;
    }
    return context->create<Image>(this, x, y, w, h)->get_handle();
}

void Image::vgClearImage(const GraphicState &state, s32 x, s32 y, s32 w, s32 h) {
    if (!framebuffer) {
        return;
    }
    // Limited to the image's own area, which a child offsets.
    const s32 x0 = std::max(x, 0), y0 = std::max(y, 0);
    // For an image 100 wide, x = -10 and w = 30 give x0 = 0 and x1 = 20: the part left of the edge
    // is cut off, not shifted in. On a child at storage x 40 the clear then starts at 40.
    const s32 x1 = static_cast<s32>(std::min<s64>(static_cast<s64>(x) + w, width()));
    const s32 y1 = static_cast<s32>(std::min<s64>(static_cast<s64>(y) + h, height()));
    if (x1 <= x0 || y1 <= y0) {
        return;
    }
    const s32 ox = subset.is_subset() ? subset.x : 0, oy = subset.is_subset() ? subset.y : 0;
    context->save_current_framebuffer();
    if (context->render_to_framebuffer(state, framebuffer)) {
        context->clear(state, x0 + ox, y0 + oy, x1 - x0, y1 - y0);
    }
    // Undoes the save above even when the target could not be set, so saves and restores stay
    // paired.
    context->restore_current_framebuffer(state);
}

void Image::vgDrawImage(const GraphicState &state, bool as_glyph) {
    if (!framebuffer) {
        return;
    }
    // Only an A_8 image takes this way, and only outside the normal image mode.
    const bool through_paint = framebuffer->format == vg::A_8 && context->image_mode() != vg::draw_image_normal;
    context->trivial_render_framebuffer(state, framebuffer, 1, 1, vg::tile_fill, subset_or_null(), as_glyph,
                                        through_paint);
}

} // namespace tavrin::gnuVG
