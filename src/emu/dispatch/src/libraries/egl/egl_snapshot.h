#pragma once

// The graphics part of a saved state: the EGL contexts and surfaces with
// their state, every GL object of every namespace, the per-thread current
// contexts and errors, and copies of the driver objects behind them. It
// lives in memory and names live objects by pointer, so it applies only to
// the controller that made it while the same contexts and surfaces exist.
// Made and applied on the OS thread with the system paused.

#include "libraries/gles_shared/gles_objects.h"

#include <drivers/graphics/graphics.h>
#include <kernel/state_archive.h>
#include <system/neighbours.h>

#include <common/host_memory_ledger.h>
#include <common/types.h>
#include <common/vecx.h>

#include <map>
#include <memory>
#include <vector>

namespace tavrin::dispatch {

class egl_context;
class egl_surface;

// What a driver copy copies.
enum class copy_kind : s32 { texture = 0, renderbuffer = 1, buffer = 2, bitmap = 3 };

// The driver copies of one capture or one restore, run as one command.
class egl_copy_batch {
public:
    // A target that already holds a handle is copied into; one holding 0
    // receives a new object.
    void add(copy_kind kind, u64 source, u64 &target);
    bool run(drivers::graphics_driver *driver);
    bool empty() const { return copies_.empty(); }

private:
    std::vector<drivers::object_copy> copies_;
    std::vector<u64 *> targets_;
};

struct gles_namespace_snapshot {
    struct object_entry {
        u32 name = 0; // of an entry in objects
        s32 type = 0; // gles_object_type
        bool fragment = false;
        kernel::state_archive state;
        kernel::state_archive links;
        u64 copy = 0;
        // What the object's charge held; the copy is measured by it.
        common::host_memory_hold memory;
        // What the object's entry held.
        common::host_memory_hold entry_memory;
    };

    // The names the table had handed out, and its objects by rising name:
    // only the slots in use cost an entry, however far the table grew.
    std::size_t name_count = 0;
    std::vector<object_entry> objects;
    std::map<u32, object_entry> buffers;
};

class graphics_snapshot : public egl_snapshot {
public:
    struct context_entry {
        egl_context *context = nullptr;
        kernel::state_archive state;
        std::vector<u64> texture_copies;
        u64 texture_bytes = 0; // what the copied textures hold
    };
    struct surface_entry {
        egl_surface *surface = nullptr;
        kernel::state_archive state;
        u64 bitmap_copy = 0;
        u64 window_bitmap_copy = 0;
        vec2 window_content_size;
        // What the surface's charge held; each bitmap copy is measured by it.
        common::host_memory_hold memory;
    };

    std::vector<u64> shape;
    std::vector<context_entry> contexts;
    std::vector<surface_entry> surfaces;
    std::map<gles_object_namespace *, gles_namespace_snapshot> namespaces;
    std::map<u64, egl_context *> current_contexts;
    std::map<u64, u32> gl_errors;
    std::map<u64, u32> egl_errors;

    graphics_snapshot() = default;
    // Destroys the copies it still names, in one list not waited for.
    ~graphics_snapshot() override;
    graphics_snapshot(const graphics_snapshot &) = delete;
    graphics_snapshot &operator=(const graphics_snapshot &) = delete;

    // Destroys the copies on the driver that made them and forgets that
    // driver, before it goes: a saved state may outlive it, and then holds
    // nothing on it and restores nowhere.
    void release_copies();
    // The bytes of the archives and of the driver copies it names.
    u64 memory_size() const override;
};

// The copy kind of a GL object type; false for types without driver data.
bool copy_kind_of(gles_object_type type, copy_kind &kind);

// A new object of a type a restore brings back; the OpenGL ES 2 library
// registers the maker of shaders, programs, renderbuffers and framebuffers.
using gles_object_maker = std::unique_ptr<gles_driver_object> (*)(gles_object_namespace &ns, gles_object_type type,
                                                                  bool fragment);
void set_es2_object_maker(gles_object_maker maker);
std::unique_ptr<gles_driver_object> make_gles_object(gles_object_namespace &ns, gles_object_type type, bool fragment);

} // namespace tavrin::dispatch
