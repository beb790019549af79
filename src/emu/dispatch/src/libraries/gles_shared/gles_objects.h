#pragma once

// The GL objects of one OpenGL ES share group: names, textures and buffers,
// and the pools of driver handles that deleted objects leave behind. Used
// on the guest OS thread inside dispatch calls, under the kernel lock; no
// lock of its own. Contexts of one share group never run at the same time.

#include <drivers/graphics/common.h>

#include <common/container.h>
#include <common/host_memory_ledger.h>
#include <common/types.h>
#include <common/vecx.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <stack>
#include <utility>
#include <vector>

namespace tavrin::drivers {
class graphics_driver;
}

namespace tavrin::kernel {
class state_archive;
}

namespace tavrin::dispatch {

class egl_context_es_shared;
class gles_object_namespace;
class egl_copy_batch;
struct gles_namespace_snapshot;

enum class gles_object_type : u32 { none = 0, texture = 1, buffer = 2, shader = 3, program = 4, renderbuffer = 5, framebuffer = 6 };
enum class gles_driver_texture_type : u32 { none = 0, texture_2d = 1, cube_map = 2 };

// One vertex attribute array as the pointer entry functions filled it.
struct gles_vertex_attrib {
    s32 size = 4;
    u32 data_type = 0x1406; // GL_FLOAT
    s32 stride = 0;
    u32 offset = 0;     // guest address, or byte offset into buffer_obj
    u32 buffer_obj = 0; // 0: client memory
};

class gles_driver_object {
public:
    // What every object holds for itself on its maker's account, whatever
    // its storage: names made without end would grow the host without
    // bound, however small each. The largest object (a program) is 512
    // bytes, the others half that and their slots and nodes besides; a real
    // program holds a few hundred names, a full share group 64 MiB.
    static constexpr u64 entry_host_bytes = 512;

    explicit gles_driver_object(gles_object_namespace &ns)
        : namespace_(&ns) {}
    virtual ~gles_driver_object() = default;
    gles_driver_object(const gles_driver_object &) = delete;
    gles_driver_object &operator=(const gles_driver_object &) = delete;

    virtual gles_object_type object_type() const { return gles_object_type::none; }
    // Saved states: the object's own fields; its references to other
    // objects, by name, restored once every object of the namespace exists.
    virtual void snapshot_state(kernel::state_archive &) {}
    virtual void drop_links() {}
    virtual void snapshot_links(kernel::state_archive &) {}
    virtual bool finish_restore(drivers::graphics_driver *) { return true; }
    // The host memory the object's saved fields size, or null: a saved
    // state records what it held and a load brings that back with them.
    virtual common::host_memory_charge *memory_charge() { return nullptr; }
    // Shaders of the fragment stage answer true, so that a restore makes
    // the stage a slot held.
    virtual bool fragment_stage() const { return false; }

    // The context whose list receives the commands the object emits itself.
    egl_context_es_shared *context() const;
    gles_object_namespace &owner() const { return *namespace_; }

    u64 driver_handle() const { return driver_handle_; }
    void assign_driver_handle(u64 handle) { driver_handle_ = handle; }
    // Where a saved state's copy writes the handle it restores into.
    u64 &driver_handle_slot() { return driver_handle_; }
    u32 object_name() const { return object_name_; }
    void assign_object_name(u32 name) { object_name_ = name; }

    // The entry, apart from the storage's charge so that no change of the
    // storage drops it; a saved state records it and a load brings it back.
    common::host_memory_charge entry_memory;

protected:
    gles_object_namespace *namespace_;
    u64 driver_handle_ = 0;
    u32 object_name_ = 0;
};

class gles_driver_texture;

class gles_driver_texture_observer {
public:
    virtual ~gles_driver_texture_observer() = default;
    virtual void on_texture_destruction(gles_driver_texture *texture) = 0;
};

class gles_driver_texture : public gles_driver_object {
public:
    struct image_info {
        vec2 size{0, 0};
        u32 internal_format = 0;
        bool compressed = false;
        float upscale_factor = 1.0f;
    };

    u32 internal_format = 0;
    u32 min_filter = 0x2702; // GL_NEAREST_MIPMAP_LINEAR
    u32 mag_filter = 0x2601; // GL_LINEAR
    u32 wrap_s = 0x2901;     // GL_REPEAT
    u32 wrap_t = 0x2901;     // GL_REPEAT
    float max_anisotropy = -1.0f;
    float upscale_factor = 1.0f;
    bool auto_regen_mipmap = false;
    bool mipmap_generated = false;
    std::map<std::pair<u32, s32>, image_info> images;
    vec2 size{0, 0};
    gles_driver_texture_type texture_type = gles_driver_texture_type::none;
    // Intrusive link in the namespace's list of textures with changed
    // parameters; unlinked while changed_params is 0.
    gles_driver_texture *dirty_prev = nullptr;
    gles_driver_texture *dirty_next = nullptr;
    u8 changed_params = 0;
    std::vector<gles_driver_texture_observer *> observers;
    // The driver's storage of every image, on the defining process's account.
    common::host_memory_charge memory;

    explicit gles_driver_texture(gles_object_namespace &ns)
        : gles_driver_object(ns) {}
    ~gles_driver_texture() override;

    gles_object_type object_type() const override { return gles_object_type::texture; }
    void snapshot_state(kernel::state_archive &archive) override;
    bool finish_restore(drivers::graphics_driver *driver) override;
    common::host_memory_charge *memory_charge() override { return &memory; }

    void set_min_filter(u32 value) { set_param(min_filter, value, 1); }
    void set_mag_filter(u32 value) { set_param(mag_filter, value, 2); }
    void set_wrap_s(u32 value) { set_param(wrap_s, value, 4); }
    void set_wrap_t(u32 value) { set_param(wrap_t, value, 8); }

    u32 try_bind(u32 target);
    u32 target_matched(u32 target) const;
    // Emits the changed filters and wrap modes into the active context.
    void update();
    // All four parameters, right after a driver texture was made or pooled.
    void sync_parameters_with_driver();
    void try_upscale();
    void add_texture_observer(gles_driver_texture_observer *observer);
    void remove_texture_observer(gles_driver_texture_observer *observer);
    void define_image(u32 target, s32 level, const vec2 &image_size, u32 format, bool compressed);
    // The host bytes of every image with one of that target and level
    // defined at that size: what the driver holds for them; with `mips`, as
    // they are once the smaller levels of every base image are made.
    u64 storage_with_image(u32 target, s32 level, const vec2 &image_size, bool mips = false) const;
    // The same for the images as they are, their smaller levels made.
    u64 storage_with_mips() const;
    void set_mipmap_generated(bool flag);
    // An image of that target and level, or null.
    const image_info *image(u32 target, s32 level) const;

private:
    void set_param(u32 &field, u32 value, u8 bit);
};

class gles_driver_buffer : public gles_driver_object {
public:
    // The most bytes one buffer holds: a phone's GL had far less memory.
    static constexpr u32 max_data_size = 64u << 20;

    u32 data_size = 0;
    // A CPU copy of the data while the buffer was last filled through
    // GL_ELEMENT_ARRAY_BUFFER, so that indices read from it have a known
    // range; empty after a fill through another target.
    std::vector<u8> index_data;
    bool ever_bound = false;
    // The largest byte and the largest 2-byte word at an even offset
    // anywhere in the data, whatever the target it was filled through: a
    // bound on the indices of a buffer bound as the element buffer later,
    // without a copy. Data replaced by glBufferSubData only raises them.
    u32 largest_byte = 0;
    u32 largest_even_word = 0;
    // The driver's storage and the copy, on the filling process's account.
    common::host_memory_charge memory;

    explicit gles_driver_buffer(gles_object_namespace &ns)
        : gles_driver_object(ns) {}
    ~gles_driver_buffer() override;

    gles_object_type object_type() const override { return gles_object_type::buffer; }
    void snapshot_state(kernel::state_archive &archive) override;
    common::host_memory_charge *memory_charge() override { return &memory; }

    // For the element target the copy becomes the bytes (zeros for null
    // data, at most max_data_size); any other target empties it.
    void assign_index_data(u32 target, const void *data, u32 size);
    void update_index_data(u32 offset, const void *data, u32 size);
    // The largest of count indices at the offset, or 0xFFFFFFFF when they
    // are not all in the copy.
    u32 max_index(u32 offset, s32 count, u32 gl_type) const;
    // No index of that type at the offset is larger than this;
    // 0xFFFFFFFF for 2-byte indices at an odd offset.
    u32 index_bound(u32 offset, u32 gl_type) const;
};

// The names of a name space (1 to 2^32 - 1) that nothing holds, as runs, so
// that the lowest is found in logarithmic time whichever names are taken.
class gles_free_names {
public:
    gles_free_names() { reset(); }
    void reset();
    // The lowest free name; 0 when every name is taken.
    u32 lowest() const { return runs_.empty() ? 0 : runs_.begin()->first; }
    void take(u32 name);
    void give_back(u32 name);

private:
    std::map<u32, u32> runs_; // first name -> last name; apart, never adjacent
};

// The entries of `count` new objects on the account, all taken before any
// object is made: none when the budget refuses one.
std::vector<common::host_memory_charge> take_object_entries(
    const std::shared_ptr<common::host_memory_account> &account, u64 count);

class gles_object_namespace {
public:
    // Names one share group holds at most in each of its name spaces (the
    // objects, the buffers): what glGen* and the creating calls may make.
    static constexpr std::size_t max_names = 0x10000;

    // Every change of a slot goes through add_object, put_object and
    // objects.remove, so that freed names come back lowest first.
    common::identity_container<std::unique_ptr<gles_driver_object>> objects;
    std::map<u32, std::unique_ptr<gles_driver_buffer>> buffer_objects;
    std::stack<u64, std::deque<u64>> texture_pools[2]; // 2D, cube map
    std::stack<u64, std::deque<u64>> buffer_pool;
    gles_driver_texture *dirty_textures = nullptr; // front of the list
    egl_context_es_shared *active_context = nullptr;

    gles_object_namespace() = default;
    // Objects first, so that their handles land in live pools.
    ~gles_object_namespace();
    gles_object_namespace(const gles_object_namespace &) = delete;
    gles_object_namespace &operator=(const gles_object_namespace &) = delete;

    void return_handle_to_pool(gles_object_type kind, u64 handle, gles_driver_texture_type texture_kind);
    // A pooled handle of that kind, or 0.
    u64 take_texture_handle(gles_driver_texture_type kind);

    // The object of a name (the slot's), or null for 0, an unknown name or
    // an empty slot.
    gles_driver_object *object(u32 name);
    // A texture of a name, or null.
    gles_driver_texture *texture(u32 name);

    void link_dirty(gles_driver_texture *texture);
    void unlink_dirty(gles_driver_texture *texture);
    // Destroys every object and buffer; the pools stay.
    void destroy_objects();

    // Saved states: every object's state and the copies of their driver
    // objects into the batch; a restore puts objects of the saved kinds back
    // at their names, and finish_restore runs once the copies are done.
    void capture(gles_namespace_snapshot &snapshot, egl_copy_batch &batch);
    void restore(gles_namespace_snapshot &snapshot, egl_copy_batch &batch);
    bool finish_restore(drivers::graphics_driver *driver);
    // The object of a name, or null.
    gles_driver_object *object_named(u32 name);

    // Whether `count` more objects, or buffers, fit in the group.
    bool room_for_objects(u64 count) const { return count <= max_names - std::min(objects.occupied(), max_names); }
    bool room_for_buffers(u64 count) const { return count <= max_names - std::min(buffer_objects.size(), max_names); }
    // Puts the object, holding the entry taken for it, in the lowest free
    // slot and stores its name in it; the name, or 0 (the object and the
    // entry dropped) when the group is full.
    u32 add_object(std::unique_ptr<gles_driver_object> object, common::host_memory_charge entry);
    // Puts the object, holding the entry, in the slot of a name handed out
    // before, storing the name in it; null (both dropped, the slot as it
    // was) for a name that never was or no object. A load passes no entry:
    // it brings back the saved one.
    gles_driver_object *put_object(u32 name, std::unique_ptr<gles_driver_object> object,
                                   common::host_memory_charge entry);
    // A new buffer holding the entry under a name no buffer holds; null
    // (the entry dropped) when the group is full.
    gles_driver_buffer *add_buffer(u32 name, common::host_memory_charge entry);
    // Destroys the buffer of a name; its name is free again.
    void erase_buffer(u32 name);
    // The smallest name no buffer holds.
    u32 lowest_free_buffer_name() const { return free_buffer_names_.lowest(); }

private:
    // Follows buffer_objects' names after a restore rebuilt the map.
    void refresh_buffer_names();
    // Makes the names up to count the ones handed out, the new ones free;
    // the objects past it go, highest first.
    void hand_out_names(std::size_t count);

    gles_free_names free_buffer_names_;
};

} // namespace tavrin::dispatch
