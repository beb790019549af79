// Guest OS thread only: the context through a saved state.

#include "libraries/vg/context.h"
#include "libraries/vg/paint.h"

#include <kernel/state_archive.h>

#include <algorithm>
#include <set>
#include <unordered_set>

namespace tavrin::gnuVG {

namespace {
// A point through the archive as a typed value; a NaN cannot be saved.
void snapshot_point(kernel::state_archive &archive, Point &p) {
    Point copy(p);
    archive.visit(copy);
    if (archive.is_loading()) {
        p = copy;
    }
}
} // namespace

void Context::snapshot_state(kernel::state_archive &archive) {
    // The EGL context's own fields first, as every context saves them.
    egl_context::snapshot_state(archive);

    if (!archive.is_loading()) {
        // A capture copies the lists into the archive straight away: a
        // working copy of each first only doubled the work of every save.
        archive.visit(objects_);
        archive.visit(deferred_);
        archive.visit(ids_.free_ids());
        archive(ids_.next_id());
        for (auto &[h, o] : objects_) {
            o->snapshot_state(archive);
        }
        for (auto &o : deferred_) {
            o->snapshot_state(archive);
        }
    } else {
        // The lists as they stand, should the archive end before them.
        std::map<u32, std::shared_ptr<Object>> table = objects_;
        std::vector<std::shared_ptr<Object>> deferred = deferred_;
        archive.visit(table);
        archive.visit(deferred);
        std::set<u32> free_ids = ids_.free_ids();
        u32 next_id = ids_.next_id();
        archive.visit(free_ids);
        archive(next_id);
        std::set<const Object *> restored;
        for (const auto &[h, o] : table) {
            restored.insert(o.get());
        }
        for (const auto &o : deferred) {
            restored.insert(o.get());
        }
        std::vector<std::shared_ptr<Object>> merged = deferred;
        for (const auto &[h, o] : objects_) {
            if (!restored.contains(o.get())) {
                merged.push_back(o);
                restored.insert(o.get());
            }
        }
        for (const auto &o : deferred_) {
            if (!restored.contains(o.get())) {
                merged.push_back(o);
                restored.insert(o.get());
            }
        }
        objects_ = std::move(table);
        const std::size_t saved_deferred = deferred.size();
        deferred_ = std::move(merged);
        ids_.free_ids() = std::move(free_ids);
        ids_.next_id() = next_id;
        for (auto &[h, o] : objects_) {
            o->rebind(this);
        }
        for (auto &o : deferred_) {
            o->rebind(this);
        }
        for (auto &[h, o] : objects_) {
            o->snapshot_state(archive);
        }
        for (std::size_t i = 0; i < saved_deferred && i < deferred_.size(); ++i) {
            deferred_[i]->snapshot_state(archive);
        }
    }

    archive(pipeline_, paint_mode_, blending_, image_mode_, error_, matrix_mode_, conversion_mode_);
    for (Matrix &m : user_) {
        archive(m.a);
    }
    archive(pre_translation_);
    snapshot_point(archive, bbox_min_);
    snapshot_point(archive, bbox_max_);
    archive(bounding_box_reset_, glyph_origin_);
    archive.visit(dash_pattern_);
    archive(stroke_width_, dash_phase_, dash_phase_reset_, miter_limit_, cap_style_, join_style_, clear_color_);
    archive.visit(default_fill_paint_);
    archive.visit(default_stroke_paint_);
    archive.visit(fill_paint_);
    archive.visit(stroke_paint_);
    archive(color_transform_, color_transform_scale_, color_transform_bias_, scissor_vertices_, scissor_indices_,
            scissor_count_, scissoring_, masking_);
    snapshot_framebuffer(archive, &mask_fb_);
    snapshot_framebuffer(archive, &temp_a_fb_);
    snapshot_framebuffer(archive, &temp_b_fb_);
    if (archive.is_loading()) {
        // Restored textures carry the parameters the load gave them.
        samplers_.clear();
        current_shader_ = nullptr;
        current_fb_ = &surface_fb_;
        fb_stack_.clear();
    }
}

u64 Context::snapshot_texture_bytes() {
    u64 bytes = 0;
    for (const FrameBuffer *fb : {&mask_fb_, &temp_a_fb_, &temp_b_fb_}) {
        bytes += fb->colour_memory.bytes();
    }
    // A child image shares its parent's texture: counted once. A set, as a
    // guest may hold many images and every save asks.
    std::unordered_set<const u64 *> seen;
    const auto add = [&](Object &o) {
        const u64 *field = o.snapshot_texture();
        if (field && seen.insert(field).second) {
            bytes += o.snapshot_texture_bytes();
        }
    };
    for (auto &[h, o] : objects_) {
        add(*o);
    }
    for (auto &o : deferred_) {
        add(*o);
    }
    return bytes;
}

std::vector<u64 *> Context::snapshot_textures() {
    std::vector<u64 *> out = {&mask_fb_.texture, &temp_a_fb_.texture, &temp_b_fb_.texture};
    const auto add = [&](Object &o) {
        u64 *field = o.snapshot_texture();
        if (field && std::find(out.begin(), out.end(), field) == out.end()) {
            out.push_back(field);
        }
    };
    for (auto &[h, o] : objects_) {
        add(*o);
    }
    for (auto &o : deferred_) {
        add(*o);
    }
    return out;
}

} // namespace tavrin::gnuVG
