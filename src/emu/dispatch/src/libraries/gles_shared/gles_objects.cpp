// Guest OS thread, inside dispatch calls under the kernel lock.

#include "libraries/gles_shared/gles_objects.h"
#include "libraries/gles_shared/gles_context.h"
#include "libraries/gles_shared/gl_enums.h"

#include <drivers/graphics/cmd_builder.h>
#include <kernel/state_archive.h>
#include <services/window/screen.h>

#include <algorithm>
#include <cstring>

namespace tavrin::dispatch {

namespace {

// An unknown value yields nullopt rather than a default, so each caller picks its own fallback:
// update() then sends nothing for the min filter, while sync_parameters_with_driver() uses linear.
std::optional<drivers::filter_option> min_filter_option(u32 value) {
    switch (value) {
    case GL_NEAREST:
        return drivers::filter_option::nearest;
    case GL_LINEAR:
        return drivers::filter_option::linear;
    case GL_NEAREST_MIPMAP_NEAREST:
        return drivers::filter_option::nearest_mipmap_nearest;
    case GL_LINEAR_MIPMAP_NEAREST:
        return drivers::filter_option::linear_mipmap_nearest;
    case GL_NEAREST_MIPMAP_LINEAR:
        return drivers::filter_option::nearest_mipmap_linear;
    case GL_LINEAR_MIPMAP_LINEAR:
        return drivers::filter_option::linear_mipmap_linear;
    default:
        return std::nullopt;
    }
}

// Unlike the min filter this has an answer for every input: GL_REPEAT and any unknown value both
// end as repeat.
drivers::addressing_option wrap_option(u32 value) {
    switch (value) {
    case GL_MIRRORED_REPEAT:
        return drivers::addressing_option::mirrored_repeat;
    case GL_CLAMP_TO_EDGE:
        return drivers::addressing_option::clamp_to_edge;
    default:
        return drivers::addressing_option::repeat;
    }
}

} // namespace

// Read from the namespace on each call rather than stored in the object, because objects belong to
// the namespace and the active context can change. It can be null, so callers check before they
// touch the command builder.
egl_context_es_shared *gles_driver_object::context() const {
    return namespace_->active_context;
}

gles_driver_texture::~gles_driver_texture() {
    // Zero means no driver texture was ever attached. Otherwise the handle goes back to the
    // namespace, filed by texture type, and can be reused by a later texture.
    if (driver_handle_ != 0) {
        namespace_->return_handle_to_pool(gles_object_type::texture, driver_handle_, texture_type);
    }
    // Observers may remove themselves while told.
    const std::vector<gles_driver_texture_observer *> told = observers;
    for (gles_driver_texture_observer *observer : told) {
        observer->on_texture_destruction(this);
    }
    // The dirty list holds raw pointers, so a texture that died while still linked would leave its
    // neighbours or the list head dangling.
    namespace_->unlink_dirty(this);
}

// The order of these calls is the layout of the saved state. Driver handle, changed_params and
// dirty links are not archived here; finish_restore() rebuilds the last two.
void gles_driver_texture::snapshot_state(kernel::state_archive &archive) {
    archive(internal_format, min_filter, mag_filter, wrap_s, wrap_t, max_anisotropy, upscale_factor,
            auto_regen_mipmap, mipmap_generated);
    archive.visit(images);
    archive.visit(size);
    archive(texture_type);
}

bool gles_driver_texture::finish_restore(drivers::graphics_driver *) {
    // Unlinking comes first so that list membership and changed_params both start clean;
    // link_dirty() does nothing for a texture that is already linked.
    namespace_->unlink_dirty(this);
    changed_params = 0;
    if (driver_handle_ != 0) {
        // All four bits that update() tests are set (1 min filter, 2 mag filter, 4 wrap s, 8 wrap
        // t), so the next update sends every restored parameter to the driver.
        changed_params = 0xF;
        namespace_->link_dirty(this);
    }
    return true;
}

// Records a changed parameter without talking to the driver; update() sends it later. The bit must
// be the one update() tests for that field, and an unchanged value costs nothing.
void gles_driver_texture::set_param(u32 &field, u32 value, u8 bit) {
    if (field == value) {
        return;
    }
    field = value;
    // A texture with pending bits is already on the dirty list, so linking is needed only when the
    // first bit is set. The test must therefore come before the bit is added.
    if (changed_params == 0) {
        namespace_->link_dirty(this);
    }
    changed_params |= bit;
}

u32 gles_driver_texture::try_bind(u32 target) {
    gles_driver_texture_type kind;
    if (target == GL_TEXTURE_2D) {
        kind = gles_driver_texture_type::texture_2d;
    } else if (target == GL_TEXTURE_CUBE_MAP) {
        kind = gles_driver_texture_type::cube_map;
    } else {
        return gl_error::invalid_enum;
    }
    // The first bind fixes the type for the texture's life as far as this method goes: after a
    // bind to GL_TEXTURE_2D, binding to GL_TEXTURE_CUBE_MAP returns invalid_operation. Zero means
    // success.
    if (texture_type == gles_driver_texture_type::none) {
        texture_type = kind;
        return 0;
    }
    return texture_type == kind ? 0 : gl_error::invalid_operation;
}

// The check without the side effect of try_bind(): a texture that has no type yet is refused for
// either known target instead of taking that type.
u32 gles_driver_texture::target_matched(u32 target) const {
    gles_driver_texture_type kind;
    if (target == GL_TEXTURE_2D) {
        kind = gles_driver_texture_type::texture_2d;
    } else if (target == GL_TEXTURE_CUBE_MAP) {
        kind = gles_driver_texture_type::cube_map;
    } else {
        return texture_type == gles_driver_texture_type::none ? gl_error::invalid_operation : gl_error::invalid_enum;
    }
    return texture_type == kind ? 0 : gl_error::invalid_operation;
}

// Sends just the parameters whose bits are set, through the active context's command builder, then
// clears the bits and leaves the dirty list together, keeping the rule that set_param() relies on.
void gles_driver_texture::update() {
    egl_context_es_shared *ctx = context();
    if (ctx && driver_handle_ != 0) {
        drivers::graphics_command_builder &builder = ctx->cmd_builder;
        if (changed_params & 1) {
            if (const auto option = min_filter_option(min_filter)) {
                builder.set_texture_filter(driver_handle_, true, *option);
            }
        }
        if (changed_params & 2) {
            if (mag_filter == GL_LINEAR || mag_filter == GL_NEAREST) {
                builder.set_texture_filter(driver_handle_, false,
                                           mag_filter == GL_NEAREST ? drivers::filter_option::nearest
                                                                    : drivers::filter_option::linear);
            }
        }
        if (changed_params & 4) {
            builder.set_texture_addressing_mode(driver_handle_, drivers::addressing_direction::s, wrap_option(wrap_s));
        }
        if (changed_params & 8) {
            builder.set_texture_addressing_mode(driver_handle_, drivers::addressing_direction::t, wrap_option(wrap_t));
        }
    }
    changed_params = 0;
    namespace_->unlink_dirty(this);
}

namespace {
using image_map = std::map<std::pair<u32, s32>, gles_driver_texture::image_info>;

// The driver keeps every image as 4 bytes a texel, compressed ones unpacked
// where the host cannot take them.
u64 image_storage_bytes(const vec2 &size) {
    // Negative sides count as zero, and the widening to 64 bits happens before the product, so
    // large sizes cannot overflow an int.
    return static_cast<u64>(std::max(size.x, 0)) * static_cast<u64>(std::max(size.y, 0)) * 4;
}

// An image made again at a scale (a framebuffer's attachment) holds its
// scaled size.
u64 storage_of(const image_map &images) {
    u64 total = 0;
    for (const auto &[key, info] : images) {
        const float f = info.upscale_factor;
        // Each side is scaled and cut to an int before multiplying, the same rounding
        // try_upscale() uses for the new size. A 100 x 50 image at 1.5 counts as 150 x 75 x 4 =
        // 45000 bytes.
        total += image_storage_bytes(vec2(static_cast<int>(static_cast<float>(info.size.x) * f),
                                          static_cast<int>(static_cast<float>(info.size.y) * f)));
    }
    return total;
}

// Every base image's smaller levels, down to 1 x 1, as the driver makes them.
void make_mip_chains(image_map &images) {
    // Bases are copied out first so that the walk over the map does not meet the levels being
    // added to it. A 1 x 1 base has no smaller levels and is left out.
    std::vector<std::pair<u32, gles_driver_texture::image_info>> bases;
    for (const auto &[key, info] : images) {
        if (key.second == 0 && (info.size.x > 1 || info.size.y > 1)) {
            bases.emplace_back(key.first, info);
        }
    }
    for (const auto &[target, base] : bases) {
        vec2 level_size = base.size;
        // Sides halve separately and stop at 1, so the loop runs until both are there: 8 x 2 gives
        // 4 x 1, 2 x 1 and 1 x 1 as levels 1 to 3.
        for (s32 level = 1; level_size.x > 1 || level_size.y > 1; ++level) {
            level_size = vec2(std::max(level_size.x / 2, 1), std::max(level_size.y / 2, 1));
            // Assignment replaces a level that was defined on its own earlier, and the base's
            // scale is carried down so that storage_of() counts the whole chain at that scale.
            images[{target, level}] =
                gles_driver_texture::image_info{level_size, base.internal_format, base.compressed, base.upscale_factor};
        }
    }
}
} // namespace

// Sends all four parameters whatever changed_params says, and leaves the bits and the dirty link
// alone, so a pending update() may send some of them again.
void gles_driver_texture::sync_parameters_with_driver() {
    egl_context_es_shared *ctx = context();
    if (!ctx || driver_handle_ == 0) {
        return;
    }
    drivers::graphics_command_builder &builder = ctx->cmd_builder;
    builder.set_texture_addressing_mode(driver_handle_, drivers::addressing_direction::s, wrap_option(wrap_s));
    builder.set_texture_addressing_mode(driver_handle_, drivers::addressing_direction::t, wrap_option(wrap_t));
    builder.set_texture_filter(driver_handle_, true, min_filter_option(min_filter).value_or(drivers::filter_option::linear));
    builder.set_texture_filter(driver_handle_, false,
                               mag_filter == GL_NEAREST ? drivers::filter_option::nearest
                                                        : drivers::filter_option::linear);
}

// Brings the texture to the display scale of the current draw surface's screen. The images are
// recreated with null data, so their old texels are not passed along here.
void gles_driver_texture::try_upscale() {
    egl_context_es_shared *ctx = context();
    if (!ctx || !ctx->draw_surface || !ctx->draw_surface->screen) {
        return;
    }
    const float factor = ctx->draw_surface->screen->display_scale_factor;
    if (driver_handle_ == 0) {
        // With no driver texture there is nothing to recreate, so just the factor is noted, and no
        // memory is charged for it.
        upscale_factor = factor;
        return;
    }
    if (factor == upscale_factor) {
        return;
    }
    // Past the budget the texture keeps its size.
    image_map scaled_images = images;
    // Work is done on a copy so that a refused charge leaves images and upscale_factor as they
    // were. Base levels alone take the new factor, since level 0 is all that is recreated below.
    for (auto &[key, info] : scaled_images) {
        if (key.second == 0) {
            info.upscale_factor = factor;
        }
    }
    // The charge must succeed before any state changes or command is queued; otherwise the records
    // would describe a size the driver does not have.
    if (!memory.hold(ctx->memory_account, storage_of(scaled_images))) {
        return;
    }
    upscale_factor = factor;
    images = std::move(scaled_images);
    const drivers::texture_format format = gl_internal_format_to_driver(internal_format);
    const vec3 new_size(static_cast<int>(static_cast<float>(size.x) * factor),
                        static_cast<int>(static_cast<float>(size.y) * factor), 0);
    drivers::graphics_command_builder &builder = ctx->cmd_builder;
    if (texture_type == gles_driver_texture_type::cube_map) {
        for (u8 face = 4; face <= 9; ++face) {
            builder.recreate_texture(driver_handle_, face, 0, format, format, drivers::texture_data_type::ubyte,
                                     nullptr, 0, new_size, 0, ctx->unpack_alignment);
        }
    } else {
        builder.recreate_texture(driver_handle_, 2, 0, format, format, drivers::texture_data_type::ubyte, nullptr, 0,
                                 new_size, 0, ctx->unpack_alignment);
    }
}

void gles_driver_texture::add_texture_observer(gles_driver_texture_observer *observer) {
    // Adding an observer twice keeps one entry, so it is told once of the destruction and one
    // removal is enough.
    if (std::find(observers.begin(), observers.end(), observer) == observers.end()) {
        observers.push_back(observer);
    }
}

void gles_driver_texture::remove_texture_observer(gles_driver_texture_observer *observer) {
    const auto it = std::find(observers.begin(), observers.end(), observer);
    if (it != observers.end()) {
        observers.erase(it);
    }
}

void gles_driver_texture::define_image(u32 target, s32 level, const vec2 &image_size, u32 format, bool compressed) {
    // A fresh definition replaces the old record for this target and level and starts unscaled.
    images[{target, level}] = image_info{image_size, format, compressed, 1.0f};
    // Going back to 1 makes a later try_upscale() see a difference from a scaled display and
    // recreate the texture, instead of returning early on the factor of the image just replaced.
    if (level == 0) {
        upscale_factor = 1.0f;
    }
}


// Answers what the texture would occupy if this image were defined, on a copy, so a caller can
// test the budget before it commits to anything.
u64 gles_driver_texture::storage_with_image(u32 target, s32 level, const vec2 &image_size, bool mips) const {
    image_map after = images;
    // Format 0 and the uncompressed flag are placeholders: storage_of() reads just the size and
    // the scale.
    after[{target, level}] = image_info{image_size, 0, false, 1.0f};
    if (mips) {
        make_mip_chains(after);
    }
    return storage_of(after);
}

u64 gles_driver_texture::storage_with_mips() const {
    image_map after = images;
    make_mip_chains(after);
    return storage_of(after);
}

// The pointer leads into the images map. It does not outlive the entry, and a successful
// try_upscale() replaces the whole map.
const gles_driver_texture::image_info *gles_driver_texture::image(u32 target, s32 level) const {
    const auto it = images.find({target, level});
    return it == images.end() ? nullptr : &it->second;
}

// Setting the flag also records the generated levels, so later storage totals include them.
// Clearing it leaves the recorded levels in place.
void gles_driver_texture::set_mipmap_generated(bool flag) {
    mipmap_generated = flag;
    if (flag) {
        make_mip_chains(images);
    }
}

void gles_driver_buffer::snapshot_state(kernel::state_archive &archive) {
    archive(data_size);
    archive.visit(index_data);
    archive(ever_bound, largest_byte, largest_even_word);
}

gles_driver_buffer::~gles_driver_buffer() {
    if (driver_handle_ != 0) {
        namespace_->return_handle_to_pool(gles_object_type::buffer, driver_handle_, gles_driver_texture_type::none);
    }
}

namespace {
// The largest byte and the largest little-endian word starting at an even
// offset of the buffer, for bytes placed at `offset`; a word that straddles
// an end of them takes the byte outside as `outside`.
void raise_index_bounds(const u8 *bytes, u32 offset, u32 size, u32 outside, u32 &largest_byte,
                        u32 &largest_even_word) {
    if (!bytes || size == 0) {
        return;
    }
    // An odd start means the first new byte is the high half of a word whose low half lies just
    // before the range. With outside 4 and first byte 0xFF the bound becomes 0xFF04, at or above
    // the real word.
    if (offset % 2 != 0) {
        largest_even_word = std::max(largest_even_word, outside | u32{bytes[0]} << 8);
    }
    for (u32 i = 0; i < size; ++i) {
        largest_byte = std::max<u32>(largest_byte, bytes[i]);
        // Parity is taken from the position in the buffer, not in the data, because the data may
        // start at an odd offset.
        if ((offset + i) % 2 == 0) {
            const u32 high = i + 1 < size ? u32{bytes[i + 1]} : outside;
            largest_even_word = std::max(largest_even_word, bytes[i] | high << 8);
        }
    }
}
} // namespace

void gles_driver_buffer::assign_index_data(u32 target, const void *data, u32 size) {
    // The whole content is replaced, so the bounds restart from zero. They are computed for every
    // target and size, which lets index_bound() answer even when no copy is kept below.
    largest_byte = 0;
    largest_even_word = 0;
    raise_index_bounds(static_cast<const u8 *>(data), 0, size, 0, largest_byte, largest_even_word);
    if (target != GL_ELEMENT_ARRAY_BUFFER || size > max_data_size) {
        // Swapping with an empty vector gives up the storage; clear() alone would keep its
        // capacity.
        std::vector<u8>().swap(index_data);
        return;
    }
    // The copy is zero filled first, so null data still leaves one of full size. max_index()
    // depends on that size matching data_size.
    index_data.assign(size, 0);
    if (data && size) {
        std::memcpy(index_data.data(), data, size);
    }
}

// The bounds can only grow here: overwriting the largest byte with a smaller one does not lower
// them. They stay upper limits, not exact values.
void gles_driver_buffer::update_index_data(u32 offset, const void *data, u32 size) {
    // The bytes around the replaced ones are at most the largest byte so far.
    raise_index_bounds(static_cast<const u8 *>(data), offset, size, largest_byte, largest_byte, largest_even_word);
    // Without a full copy, or with a range past its end, the copy is left alone. The 64-bit sum
    // keeps a large offset plus size from wrapping to a small number.
    if (!data || index_data.size() != data_size || u64{offset} + size > index_data.size()) {
        return;
    }
    std::memcpy(index_data.data() + offset, data, size);
}

// Exact answer for one range, found by scanning the copy. 0xFFFFFFFF means it could not be told:
// no full copy, a count of zero or less, or a range past the end.
u32 gles_driver_buffer::max_index(u32 offset, s32 count, u32 gl_type) const {
    const u64 index_size = gl_type == GL_UNSIGNED_SHORT ? 2 : 1;
    if (count <= 0 || index_data.size() != data_size || offset > index_data.size() ||
        u64{offset} + index_size * static_cast<u64>(count) > index_data.size()) {
        return 0xFFFFFFFF;
    }
    u32 largest = 0;
    const u8 *at = index_data.data() + offset;
    for (s32 i = 0; i < count; ++i) {
        // The word is built from single bytes, low one first, so an odd offset works too: bytes
        // 0x34 0x12 give 0x1234.
        const u32 value = index_size == 2 ? static_cast<u32>(at[2 * i] | (at[2 * i + 1] << 8)) : at[i];
        largest = std::max(largest, value);
    }
    return largest;
}

// A quick limit for the whole buffer, without a scan. It may exceed the true maximum of the range
// being drawn.
u32 gles_driver_buffer::index_bound(u32 offset, u32 gl_type) const {
    if (gl_type != GL_UNSIGNED_SHORT) {
        return largest_byte;
    }
    // Words were tracked at even positions alone, so nothing is known for an odd offset and the
    // largest value stands for no bound.
    return offset % 2 == 0 ? largest_even_word : 0xFFFFFFFF;
}

gles_object_namespace::~gles_object_namespace() {
    // Objects use the namespace in their destructors, returning handles and leaving the dirty
    // list, so they are destroyed here while its members still exist.
    destroy_objects();
}

void gles_object_namespace::destroy_objects() {
    // Names start at 1, since 0 stands for no object.
    for (std::size_t name = 1; name <= objects.size(); ++name) {
        objects.remove(name);
    }
    buffer_objects.clear();
    free_buffer_names_.reset();
}

std::vector<common::host_memory_charge> take_object_entries(
    const std::shared_ptr<common::host_memory_account> &account, u64 count) {
    std::vector<common::host_memory_charge> entries(static_cast<std::size_t>(count));
    for (common::host_memory_charge &entry : entries) {
        // All or nothing: one refused entry gives up the whole batch and returns an empty vector.
        // A count of 0 also returns an empty vector, so emptiness alone does not prove a refusal.
        if (!entry.hold(account, gles_driver_object::entry_host_bytes)) {
            return {};
        }
    }
    return entries;
}

// Returns the new name, or 0 when there is no object or no room.
u32 gles_object_namespace::add_object(std::unique_ptr<gles_driver_object> object, common::host_memory_charge entry) {
    if (!object || !room_for_objects(1)) {
        return 0;
    }
    object->entry_memory = std::move(entry);
    // The raw pointer is taken before the table gets the object, because the name is known only
    // after adding and must still be written into it.
    gles_driver_object *added = object.get();
    const u32 name = static_cast<u32>(objects.add(object));
    added->assign_object_name(name);
    return name;
}

// Places an object under a name chosen by the caller, where add_object() lets the table choose.
// Null means the object was missing or the table refused the name.
gles_driver_object *gles_object_namespace::put_object(u32 name, std::unique_ptr<gles_driver_object> object,
                                                      common::host_memory_charge entry) {
    gles_driver_object *placed = object.get();
    if (!placed || !objects.put(name, object)) {
        return nullptr;
    }
    placed->entry_memory = std::move(entry);
    placed->assign_object_name(name);
    return placed;
}

gles_driver_buffer *gles_object_namespace::add_buffer(u32 name, common::host_memory_charge entry) {
    if (name == 0 || !room_for_buffers(1)) {
        return nullptr;
    }
    std::unique_ptr<gles_driver_buffer> &slot = buffer_objects[name];
    // An existing buffer under this name is destroyed by the assignment, and its driver handle
    // goes back to the pool.
    slot = std::make_unique<gles_driver_buffer>(*this);
    slot->entry_memory = std::move(entry);
    free_buffer_names_.take(name);
    return slot.get();
}

void gles_object_namespace::erase_buffer(u32 name) {
    // The name is freed only when a buffer was really erased, so an unknown name leaves the free
    // list untouched.
    if (buffer_objects.erase(name) != 0) {
        free_buffer_names_.give_back(name);
    }
}

// Rebuilds the free names from the buffer table alone, so the result does not depend on what the
// free list held before.
void gles_object_namespace::refresh_buffer_names() {
    free_buffer_names_.reset();
    for (const auto &entry : buffer_objects) {
        free_buffer_names_.take(entry.first);
    }
}

void gles_free_names::reset() {
    runs_.clear();
    // Free names are kept as runs, first name to last name, both included. At the start one run
    // covers everything but 0, which is never handed out.
    runs_[1] = 0xFFFFFFFF;
}

void gles_free_names::take(u32 name) {
    // upper_bound finds the first run starting after the name, so the run before it is the only
    // one that can hold the name. If there is none before it, the name is not free.
    auto run = runs_.upper_bound(name);
    if (name == 0 || run == runs_.begin()) {
        return;
    }
    --run;
    const u32 first = run->first;
    const u32 last = run->second;
    if (name > last) {
        return; // taken already
    }
    // The run is split around the name: taking 5 from 1..9 leaves 1..4 and 6..9. Taking an end
    // leaves one run, and taking a run of one name leaves none.
    runs_.erase(run);
    if (first < name) {
        runs_[first] = name - 1;
    }
    if (name < last) {
        runs_[name + 1] = last;
    }
}

void gles_free_names::give_back(u32 name) {
    if (name == 0) {
        return;
    }
    auto next = runs_.upper_bound(name);
    u32 first = name;
    u32 last = name;
    if (next != runs_.begin()) {
        const auto previous = std::prev(next);
        if (previous->second >= name) {
            return; // free already
        }
        // Touching runs are joined so that the map stays as small as possible: giving back 5
        // between 1..4 and 6..9 restores 1..9. The sum is 64-bit because 0xFFFFFFFF + 1 would wrap
        // to 0.
        if (u64{previous->second} + 1 == name) {
            first = previous->first;
            runs_.erase(previous);
        }
    }
    if (next != runs_.end() && u64{name} + 1 == next->first) {
        last = next->second;
        runs_.erase(next);
    }
    runs_[first] = last;
}

// Keeps driver handles for reuse instead of destroying them. Textures and buffers have separate
// pools, and handles of other object kinds are not kept.
void gles_object_namespace::return_handle_to_pool(gles_object_type kind, u64 handle,
                                                  gles_driver_texture_type texture_kind) {
    if (kind == gles_object_type::texture) {
        texture_pools[texture_kind == gles_driver_texture_type::texture_2d ? 0 : 1].push(handle);
    } else if (kind == gles_object_type::buffer) {
        buffer_pool.push(handle);
    }
}

u64 gles_object_namespace::take_texture_handle(gles_driver_texture_type kind) {
    auto &pool = texture_pools[kind == gles_driver_texture_type::cube_map ? 1 : 0];
    // An empty pool gives 0, the same value that marks an object without a driver handle, so the
    // caller knows it needs a new one.
    if (pool.empty()) {
        return 0;
    }
    const u64 handle = pool.top();
    pool.pop();
    return handle;
}

gles_driver_object *gles_object_namespace::object(u32 name) {
    std::unique_ptr<gles_driver_object> *slot = objects.get(name);
    return slot ? slot->get() : nullptr;
}

gles_driver_texture *gles_object_namespace::texture(u32 name) {
    gles_driver_object *obj = object(name);
    // The type is checked before the cast because one table holds all kinds under shared names; a
    // name of another kind gives null, as a missing one does.
    return obj && obj->object_type() == gles_object_type::texture ? static_cast<gles_driver_texture *>(obj) : nullptr;
}

void gles_object_namespace::link_dirty(gles_driver_texture *texture) {
    // The head test is needed because a texture alone on the list has neither neighbour and would
    // otherwise look unlinked; linking it again would make it point to itself.
    if (texture->dirty_prev || texture->dirty_next || dirty_textures == texture) {
        return;
    }
    texture->dirty_next = dirty_textures;
    if (dirty_textures) {
        dirty_textures->dirty_prev = texture;
    }
    dirty_textures = texture;
}

// For a texture that is not on the list this changes nothing, so callers need not check first.
// Both links are cleared at the end because link_dirty() reads them as the sign of membership.
void gles_object_namespace::unlink_dirty(gles_driver_texture *texture) {
    if (texture->dirty_prev) {
        texture->dirty_prev->dirty_next = texture->dirty_next;
    } else if (dirty_textures == texture) {
        dirty_textures = texture->dirty_next;
    }
    if (texture->dirty_next) {
        texture->dirty_next->dirty_prev = texture->dirty_prev;
    }
    texture->dirty_prev = nullptr;
    texture->dirty_next = nullptr;
}

} // namespace tavrin::dispatch
