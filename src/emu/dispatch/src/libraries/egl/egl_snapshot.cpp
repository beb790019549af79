// Graphics snapshots: capture and apply. OS thread, with the system paused
// inside its save-state operations; the copies run on the driver thread in
// one synchronous command each way.

#include "libraries/egl/egl_snapshot.h"
#include "libraries/egl/egl_controller.h"
#include "libraries/gles_shared/gles_context.h"

#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <services/window/classes/winuser.h>
#include <services/window/screen.h>
#include <services/window/surface.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

namespace tavrin::dispatch {

namespace {

// Null until set_es2_object_maker stores a maker. It is atomic, so make_gles_object can read it
// without a lock while another thread stores.
std::atomic<gles_object_maker> registered_es2_object_maker{nullptr};

// Parts the context ids from the surface ids in a shape. An object id must not equal it, as
// drop_objects_outside splits the list at the first match.
constexpr u64 shape_separator = ~u64{0};

// A snapshot can be applied more than once, and each pass has to read its archives from the first
// byte. A missing rewind would go on reading where the previous pass stopped.
void rewind_for_loading(kernel::state_archive &archive) {
    archive.rewind();
    archive.set_loading(true);
}

} // namespace

// Only queues the copy. The address of the target is kept until run writes the new handle through
// it, so the variable must not move or die before then. The value it holds now travels along as
// the destination.
void egl_copy_batch::add(copy_kind kind, u64 source, u64 &target) {
    copies_.push_back(drivers::object_copy{static_cast<s32>(kind), source, target});
    targets_.push_back(&target);
}

// Carries out the queued copies in order. An empty batch succeeds without a call to the driver.
bool egl_copy_batch::run(drivers::graphics_driver *driver) {
    if (copies_.empty()) {
        return true;
    }
    const bool copied = drivers::copy_objects(driver, copies_);
    // The handles are written back whatever the result. After a partial failure, the copies that
    // were made then have an owner that can destroy them.
    for (std::size_t i = 0; i < copies_.size(); ++i) {
        *targets_[i] = copies_[i].destination;
    }
    // Drops the kept addresses, so the batch can be filled again and a second run doesn't write to
    // old targets.
    copies_.clear();
    targets_.clear();
    return copied;
}

graphics_snapshot::~graphics_snapshot() {
    release_copies();
}

// Destroys the driver copies but keeps the saved state, and zeroes each handle so that memory_size
// no longer counts it. A second call finds no driver and returns, which lets the destructor follow
// release_snapshots.
void graphics_snapshot::release_copies() {
    drivers::graphics_driver *const made_by = driver;
    // Clearing the driver also makes can_restore refuse this snapshot from now on, as it no longer
    // matches the controller's driver.
    driver = nullptr;
    if (!made_by) {
        return;
    }
    drivers::graphics_command_builder builder;
    bool any = false;
    // Bitmaps have a destroy command of their own. Both helpers skip handle 0, which means that no
    // copy was made.
    auto destroy_bitmap = [&](u64 handle) {
        if (handle) {
            builder.destroy_bitmap(handle);
            any = true;
        }
    };
    auto destroy = [&](u64 handle) {
        if (handle) {
            builder.destroy(handle);
            any = true;
        }
    };
    for (surface_entry &entry : surfaces) {
        destroy_bitmap(entry.bitmap_copy);
        destroy_bitmap(entry.window_bitmap_copy);
        entry.bitmap_copy = entry.window_bitmap_copy = 0;
    }
    for (context_entry &entry : contexts) {
        for (u64 &copy : entry.texture_copies) {
            destroy(copy);
            copy = 0;
        }
    }
    for (auto &[ns, names] : namespaces) {
        for (auto &entry : names.objects) {
            destroy(entry.copy);
            entry.copy = 0;
        }
        for (auto &[name, entry] : names.buffers) {
            destroy(entry.copy);
            entry.copy = 0;
        }
    }
    // With nothing to destroy, no command list goes to the driver.
    if (any) {
        hand_over_commands(made_by, builder);
    }
}

// The total is the saved archives plus the driver copies still held. After release_copies the
// object and bitmap copies count as nothing.
u64 graphics_snapshot::memory_size() const {
    u64 total = 0;
    const auto add_object = [&total](const gles_namespace_snapshot::object_entry &entry) {
        total += entry.state.memory_size() + entry.links.memory_size() + (entry.copy != 0 ? entry.memory.bytes : 0);
    };
    for (const context_entry &entry : contexts) {
        total += entry.state.memory_size() + entry.texture_bytes;
    }
    for (const surface_entry &entry : surfaces) {
        total += entry.state.memory_size();
        // A window's published bitmap is at the surface's scaled size too.
        for (const u64 copy : {entry.bitmap_copy, entry.window_bitmap_copy}) {
            // The bytes are added once per copy held: a surface charged 1000 bytes with both
            // copies adds 2000, with one copy 1000.
            total += copy != 0 ? entry.memory.bytes : 0;
        }
    }
    for (const auto &[ns, names] : namespaces) {
        for (const gles_namespace_snapshot::object_entry &entry : names.objects) {
            add_object(entry);
        }
        for (const auto &[name, entry] : names.buffers) {
            add_object(entry);
        }
    }
    return total;
}

// Tells which object types have driver content to copy. For the others it returns false and leaves
// kind unset, so callers must test the result before they use it. Shaders, programs and
// framebuffers travel only as saved state and links.
bool copy_kind_of(gles_object_type type, copy_kind &kind) {
    switch (type) {
    case gles_object_type::texture:
        kind = copy_kind::texture;
        return true;
    case gles_object_type::renderbuffer:
        kind = copy_kind::renderbuffer;
        return true;
    case gles_object_type::buffer:
        kind = copy_kind::buffer;
        return true;
    default:
        return false;
    }
}

// A later call replaces the earlier maker. Objects already made are not touched.
void set_es2_object_maker(gles_object_maker maker) {
    registered_es2_object_maker.store(maker);
}

// Textures and buffers are made here, the other types by the registered maker. The result is null
// for an unknown type or when no maker is registered, so callers have to check it.
std::unique_ptr<gles_driver_object> make_gles_object(gles_object_namespace &ns, gles_object_type type, bool fragment) {
    switch (type) {
    case gles_object_type::texture:
        return std::make_unique<gles_driver_texture>(ns);
    case gles_object_type::buffer:
        return std::make_unique<gles_driver_buffer>(ns);
    case gles_object_type::shader:
    case gles_object_type::program:
    case gles_object_type::renderbuffer:
    case gles_object_type::framebuffer:
        // Loaded once, so the pointer that is tested is also the one that is called.
        if (const gles_object_maker maker = registered_es2_object_maker.load()) {
            return maker(ns, type, fragment);
        }
        return nullptr;
    default:
        return nullptr;
    }
}

// Namespaces.

namespace {

// State and links go to separate archives because a restore reads them in two passes: links can be
// loaded only when the objects they lead to are back.
void capture_object(gles_driver_object &object, gles_namespace_snapshot::object_entry &entry, egl_copy_batch &batch) {
    const gles_object_type type = object.object_type();
    entry.type = static_cast<s32>(type);
    // The stage is saved apart from the state because make_gles_object needs it before there is an
    // object to load the state into.
    entry.fragment = type == gles_object_type::shader && object.fragment_stage();
    entry.state.set_loading(false);
    object.snapshot_state(entry.state);
    entry.links.set_loading(false);
    object.snapshot_links(entry.links);
    if (const common::host_memory_charge *charge = object.memory_charge()) {
        entry.memory = charge->held();
    }
    entry.entry_memory = object.entry_memory.held();
    copy_kind kind;
    // An object without a driver handle gets no copy. Its entry keeps copy 0, which keeps() later
    // reads as "had no driver object at the save".
    if (object.driver_handle() != 0 && copy_kind_of(type, kind)) {
        batch.add(kind, object.driver_handle(), entry.copy);
    }
}

// Whether the object in a slot can take the saved entry's state as it is.
bool keeps(const gles_driver_object *object, const gles_namespace_snapshot::object_entry &entry) {
    // Type and shader stage are given when an object is made and can't be loaded into another one,
    // so a mismatch calls for a new object.
    if (!object || static_cast<s32>(object->object_type()) != entry.type ||
        (object->object_type() == gles_object_type::shader && object->fragment_stage() != entry.fragment)) {
        return false;
    }
    copy_kind kind;
    // Refuses an object that got its driver object only after the save, since no copy exists to
    // put over it. A texture with live handle 7 and saved copy 0 is replaced; with saved copy 5 it
    // is kept and copied over.
    return !(copy_kind_of(object->object_type(), kind) && entry.copy == 0 && object->driver_handle() != 0);
}

// Loads the state at once but only queues the driver copy, so the handle is right only after the
// batch has run. Links are left to the caller.
void restore_object(gles_driver_object &object, gles_namespace_snapshot::object_entry &entry, egl_copy_batch &batch) {
    rewind_for_loading(entry.state);
    object.snapshot_state(entry.state);
    // The saved fields size what the object holds again, whether it was
    // kept at another size or made anew holding nothing.
    if (common::host_memory_charge *charge = object.memory_charge()) {
        charge->restore(entry.memory);
    }
    object.entry_memory.restore(entry.entry_memory);
    copy_kind kind;
    if (entry.copy != 0 && copy_kind_of(object.object_type(), kind)) {
        // The direction is the reverse of the capture: the saved copy is the source and the
        // object's own handle slot the target. The snapshot keeps its copy for another restore.
        batch.add(kind, entry.copy, object.driver_handle_slot());
    }
}

} // namespace

void gles_object_namespace::capture(gles_namespace_snapshot &snapshot, egl_copy_batch &batch) {
    // Counts free slots too. With slots A, free, B the count is 3 and the entries are named 1 and
    // 3, in ascending order; restore walks them with a single cursor and relies on that order.
    snapshot.name_count = objects.size();
    std::size_t in_use = 0;
    for (const auto &slot : objects) {
        in_use += slot ? 1 : 0;
    }
    // Sized before the first entry: the batch keeps the entries' addresses.
    snapshot.objects.clear();
    snapshot.objects.resize(in_use);
    std::size_t at = 0;
    u32 name = 0;
    for (auto &slot : objects) {
        ++name;
        if (slot) {
            snapshot.objects[at].name = name;
            capture_object(*slot, snapshot.objects[at++], batch);
        }
    }
    snapshot.buffers.clear();
    for (auto &[buffer_name, buffer] : buffer_objects) {
        // An entry is made even for a name without a buffer. Its type is then never set to buffer,
        // which is how restore knows that the name was in use but had no object.
        gles_namespace_snapshot::object_entry &entry = snapshot.buffers[buffer_name];
        if (buffer) {
            capture_object(*buffer, entry, batch);
        }
    }
}

// Makes the table exactly count slots long, so that the next new name is the one it would have
// been at the save. Objects past the count are removed; those within it keep their names.
void gles_object_namespace::hand_out_names(std::size_t count) {
    for (std::size_t name = objects.size(); name > count; --name) {
        if (objects.get(name)->get()) {
            objects.remove(name);
        }
    }
    if (objects.size() > count) {
        // The table never gives a slot back: the kept slots move to a new
        // one, so that the names past the count were never handed out again
        // (a bind of one makes no object, as at the save).
        decltype(objects) kept;
        // Empty slots are added as well, so each object lands on its old name. With 1 and 3 in
        // use, leaving out 2 would turn object 3 into object 2.
        for (std::size_t name = 1; name <= count; ++name) {
            kept.add(*objects.get(name));
        }
        // Freed only after all slots are in, since an add would fill a slot freed earlier and
        // shift the names behind it.
        for (std::size_t name = 1; name <= count; ++name) {
            if (!kept.get(name)->get()) {
                kept.remove(name);
            }
        }
        objects = std::move(kept);
        return;
    }
    if (objects.size() < count) {
        // Free slots are filled first, so placeholders go in until the
        // container is long enough; then they are freed again.
        std::vector<std::size_t> placeholders;
        // For a count of 5 and a table of 3 with slot 2 free, the placeholders take 2, 4 and 5.
        // Removing them leaves a table of 5 with those names free.
        while (objects.size() < count) {
            std::unique_ptr<gles_driver_object> placeholder = std::make_unique<gles_driver_object>(*this);
            placeholders.push_back(objects.add(placeholder));
        }
        for (const std::size_t name : placeholders) {
            objects.remove(name);
        }
    }
}

void gles_object_namespace::restore(gles_namespace_snapshot &snapshot, egl_copy_batch &batch) {
    // All links are dropped before any object is removed or replaced, so no object is left linked
    // to one that goes away below.
    for (auto &slot : objects) {
        if (slot) {
            slot->drop_links();
        }
    }
    for (auto &[name, buffer] : buffer_objects) {
        if (buffer) {
            buffer->drop_links();
        }
    }
    const std::size_t count = snapshot.name_count;
    hand_out_names(count);
    auto saved = snapshot.objects.begin();
    for (std::size_t j = 1; j <= count; ++j) {
        const u32 name = static_cast<u32>(j);
        gles_driver_object *object = objects.get(name)->get();
        // No entry for this name means that it was free at the save, so an object made since then
        // is removed. The cursor stays where it is, on a later name.
        if (saved == snapshot.objects.end() || saved->name != name) {
            if (object) {
                objects.remove(name);
            }
            continue;
        }
        gles_namespace_snapshot::object_entry &entry = *saved++;
        if (!keeps(object, entry)) {
            // The old object goes before its successor is made.
            objects.remove(name);
            object =
                put_object(name, make_gles_object(*this, static_cast<gles_object_type>(entry.type), entry.fragment), {});
        }
        // Stays null when no object of the saved type could be made. The name is then left without
        // an object, and the link pass skips it too.
        if (object) {
            object->assign_object_name(name);
            restore_object(*object, entry, batch);
        }
    }
    // A second pass, because a link may lead to an object with a higher name, which did not exist
    // yet when the lower one was restored.
    for (gles_namespace_snapshot::object_entry &entry : snapshot.objects) {
        rewind_for_loading(entry.links);
        if (gles_driver_object *object = object_named(entry.name)) {
            object->snapshot_links(entry.links);
        }
    }
    // Buffers first named after the save go away. The loop goes on from the iterator that erase
    // returns, as the erased one is no longer valid.
    for (auto it = buffer_objects.begin(); it != buffer_objects.end();) {
        it = snapshot.buffers.contains(it->first) ? std::next(it) : buffer_objects.erase(it);
    }
    for (auto &[name, entry] : snapshot.buffers) {
        std::unique_ptr<gles_driver_buffer> &slot = buffer_objects[name];
        // The name was known at the save but had no buffer: the slot stays, without an object.
        if (entry.type != static_cast<s32>(gles_object_type::buffer)) {
            slot.reset();
            continue;
        }
        if (!keeps(slot.get(), entry)) {
            slot = std::make_unique<gles_driver_buffer>(*this);
        }
        restore_object(*slot, entry, batch);
    }
    refresh_buffer_names();
}

// Must run after the batch, when the objects have their driver handles back. A failure doesn't end
// the loop, so the remaining objects are still finished.
bool gles_object_namespace::finish_restore(drivers::graphics_driver *driver) {
    bool all = true;
    for (auto &slot : objects) {
        if (slot && !slot->finish_restore(driver)) {
            all = false;
        }
    }
    return all;
}

// Null both for a name that has no slot in the table and for a free slot.
gles_driver_object *gles_object_namespace::object_named(u32 name) {
    std::unique_ptr<gles_driver_object> *slot = objects.get(name);
    return slot ? slot->get() : nullptr;
}

// The controller's side.

std::vector<u64> egl_controller::snapshot_shape() const {
    // Contexts with ids 4, none, 6, none and one surface with id 9 give 4, 0, 6, separator, 9.
    // Inner zeros stay, because the position of an id stands for its handle.
    std::vector<u64> shape;
    shape.reserve(contexts_.size() + managed_surfaces_.size() + 1);
    // Empty slots at the end are left out: the slots never shrink, and a
    // free slot past the last object takes the handle an added one would.
    const auto trim = [&shape](std::size_t from) {
        while (shape.size() > from && shape.back() == 0) {
            shape.pop_back();
        }
    };
    for (const auto &context : contexts_) {
        shape.push_back(context ? context->id : 0);
    }
    trim(0);
    shape.push_back(shape_separator);
    const std::size_t surfaces_from = shape.size();
    for (const auto &surface : managed_surfaces_) {
        shape.push_back(surface ? surface->id : 0);
    }
    trim(surfaces_from);
    return shape;
}

// Removes the contexts and surfaces whose ids are not in the shape. It returns false, with nothing
// changed yet, when a context to be kept uses a surface to be dropped.
bool egl_controller::drop_objects_outside(const std::vector<u64> &shape) {
    const auto separator = std::find(shape.begin(), shape.end(), shape_separator);
    const std::set<u64> kept_contexts(shape.begin(), separator);
    const std::set<u64> kept_surfaces(separator == shape.end() ? separator : std::next(separator), shape.end());
    // A kept context bound to a surface that would go would hold it
    // dangling until a restore binds it again.
    for (const auto &context : contexts_) {
        if (!context || !kept_contexts.contains(context->id)) {
            continue;
        }
        for (const egl_surface *surface : {context->read_surface, context->draw_surface}) {
            if (surface && !kept_surfaces.contains(surface->id)) {
                return false;
            }
        }
    }
    // Goes before the removal, so that no thread's current context is left pointing at a destroyed
    // one.
    std::erase_if(current_contexts_,
                  [&](const auto &entry) { return entry.second && !kept_contexts.contains(entry.second->id); });
    for (std::size_t handle = 1; handle <= contexts_.size(); ++handle) {
        const std::unique_ptr<egl_context> *slot = contexts_.get(handle);
        if (slot && *slot && !kept_contexts.contains((*slot)->id)) {
            remove_context(static_cast<u32>(handle));
        }
    }
    // Surfaces go after the contexts: those that used them are gone by now, and the check above
    // cleared the kept ones.
    for (std::size_t handle = 1; handle <= managed_surfaces_.size(); ++handle) {
        const std::unique_ptr<egl_surface> *slot = managed_surfaces_.get(handle);
        if (slot && *slot && !kept_surfaces.contains((*slot)->id)) {
            destroy_managed_surface(static_cast<u32>(handle));
        }
    }
    return true;
}

std::shared_ptr<graphics_snapshot> egl_controller::capture_snapshot() {
    auto snapshot = std::make_shared<graphics_snapshot>();
    snapshot->driver = driver_;
    // Snapshots are held weakly here and live as long as their users keep them. Expired entries
    // are swept out so that the list doesn't grow with each capture.
    std::erase_if(snapshots_, [](const std::weak_ptr<graphics_snapshot> &s) { return s.expired(); });
    snapshots_.push_back(snapshot);
    snapshot->shape = snapshot_shape();
    snapshot->current_contexts = current_contexts_;
    snapshot->gl_errors = gl_errors_;
    snapshot->egl_errors = egl_errors_;
    egl_copy_batch batch;

    // Counted first so that the entries are sized once: the batch keeps addresses inside them,
    // which a later resize could move.
    std::size_t context_count = 0;
    for (auto &slot : contexts_) {
        context_count += slot ? 1 : 0;
    }
    snapshot->contexts.resize(context_count);
    std::size_t at = 0;
    for (auto &slot : contexts_) {
        if (!slot) {
            continue;
        }
        egl_context &context = *slot;
        graphics_snapshot::context_entry &entry = snapshot->contexts[at++];
        // Hands over what the context has recorded, so that the copies include it. A context
        // without both surfaces, or one about to be destroyed, is not flushed.
        if (context.read_surface && context.draw_surface && !context.dead_pending) {
            context.flush_to_driver(*this, driver_, false);
        }
        entry.context = &context;
        context.snapshot_state(entry.state);
        const std::vector<u64 *> textures = context.snapshot_textures();
        entry.texture_bytes = context.snapshot_texture_bytes();
        // Sized in full before the first add, because the batch points at the single elements. A
        // zero left here means no copy for that texture.
        entry.texture_copies.assign(textures.size(), 0);
        for (std::size_t i = 0; i < textures.size(); ++i) {
            if (textures[i] && *textures[i] != 0) {
                batch.add(copy_kind::texture, *textures[i], entry.texture_copies[i]);
            }
        }
    }
    for (graphics_snapshot::context_entry &entry : snapshot->contexts) {
        // OpenVG contexts are not of the ES class, so the cast below would be wrong for them;
        // their textures were queued above.
        if (entry.context->context_type() == egl_context_type::vg) {
            continue;
        }
        auto *gles = static_cast<egl_context_es_shared *>(entry.context);
        gles_object_namespace *ns = gles->object_namespace.get();
        // Contexts that share a namespace would capture it again, queueing its copies twice. Only
        // the first one does it.
        if (ns && !snapshot->namespaces.contains(ns)) {
            ns->capture(snapshot->namespaces[ns], batch);
        }
    }

    std::size_t surface_count = 0;
    for (auto &slot : managed_surfaces_) {
        surface_count += slot ? 1 : 0;
    }
    snapshot->surfaces.resize(surface_count);
    at = 0;
    for (auto &slot : managed_surfaces_) {
        if (!slot) {
            continue;
        }
        egl_surface &surface = *slot;
        graphics_snapshot::surface_entry &entry = snapshot->surfaces[at++];
        entry.surface = &surface;
        surface.snapshot_state(entry.state);
        if (surface.driver_bitmap != 0) {
            entry.memory = surface.memory.held();
            batch.add(copy_kind::bitmap, surface.driver_bitmap, entry.bitmap_copy);
        }
        const epoc::window_surface *window = surface.window_surface.get();
        // A published window image is copied only if it is a bitmap, as the copy kind demands. Its
        // size is kept for the republish after a restore.
        if (window && window->handle_is_bitmap && window->handle != 0) {
            entry.window_content_size = window->handle_size;
            batch.add(copy_kind::bitmap, window->handle, entry.window_bitmap_copy);
        }
    }
    // On failure the only strong reference ends here, and the destructor destroys the copies that
    // were made.
    if (!batch.run(driver_)) {
        LOG_ERROR(hle_dispatcher, "Some graphics objects can't be copied!");
        return nullptr;
    }
    return snapshot;
}

// Frees the driver copies even of snapshots that others still hold. These stay valid objects but
// can no longer be restored.
void egl_controller::release_snapshots() {
    for (const std::weak_ptr<graphics_snapshot> &weak : snapshots_) {
        if (const std::shared_ptr<graphics_snapshot> snapshot = weak.lock()) {
            snapshot->release_copies();
        }
    }
    snapshots_.clear();
}

bool egl_controller::can_restore(const graphics_snapshot &snapshot) const {
    // Entries hold plain pointers to contexts and surfaces. An equal shape, with the same ids in
    // the same slots, is what shows that these objects still exist; the driver must match because
    // the copies belong to it.
    return snapshot.driver == driver_ && snapshot.shape == snapshot_shape();
}

bool egl_controller::restore_snapshot(graphics_snapshot &snapshot) {
    // A refused snapshot changes nothing, while a false from apply_snapshot comes after the state
    // has been changed.
    return can_restore(snapshot) && apply_snapshot(snapshot);
}

bool egl_controller::apply_snapshot(graphics_snapshot &snapshot) {
    // What the contexts recorded since goes to the driver first, so that it
    // cannot land on the restored objects after the copies.
    for (graphics_snapshot::context_entry &entry : snapshot.contexts) {
        egl_context &context = *entry.context;
        if (context.read_surface && context.draw_surface && !context.dead_pending) {
            context.flush_to_driver(*this, driver_, false);
        }
    }
    egl_copy_batch batch;
    // One context per namespace, to be its active one during the restore.
    std::map<gles_object_namespace *, egl_context_es_shared *> noted;
    for (graphics_snapshot::context_entry &entry : snapshot.contexts) {
        egl_context &context = *entry.context;
        if (context.context_type() == egl_context_type::vg) {
            // OpenVG state is loaded before its textures are queued, since the list of handle
            // slots is taken from the context as restored.
            rewind_for_loading(entry.state);
            context.snapshot_state(entry.state);
            const std::vector<u64 *> textures = context.snapshot_textures();
            for (std::size_t i = 0; i < textures.size() && i < entry.texture_copies.size(); ++i) {
                if (textures[i] && entry.texture_copies[i] != 0) {
                    batch.add(copy_kind::texture, entry.texture_copies[i], *textures[i]);
                }
            }
            continue;
        }
        auto *gles = static_cast<egl_context_es_shared *>(&context);
        gles_object_namespace *ns = gles->object_namespace.get();
        if (!ns) {
            continue;
        }
        // The first context found stands in until an ES2 one comes along. For an ES1 context A and
        // an ES2 context B in one namespace, B is chosen in either order.
        auto [it, added] = noted.try_emplace(ns, gles);
        if (!added && gles->context_type() == egl_context_type::es2) {
            it->second = gles;
        }
    }
    for (auto &[ns, context] : noted) {
        ns->active_context = context;
        auto found = snapshot.namespaces.find(ns);
        if (found != snapshot.namespaces.end()) {
            ns->restore(found->second, batch);
        } else {
            // A namespace that was not captured is restored from a snapshot without objects, which
            // removes those it holds.
            gles_namespace_snapshot empty;
            ns->restore(empty, batch);
        }
    }
    for (graphics_snapshot::surface_entry &entry : snapshot.surfaces) {
        egl_surface &surface = *entry.surface;
        rewind_for_loading(entry.state);
        surface.snapshot_state(entry.state);
        if (entry.bitmap_copy != 0) {
            // The copy brings the bitmap back at its saved size, which a
            // later rescale may have changed.
            surface.memory.restore(entry.memory);
            batch.add(copy_kind::bitmap, entry.bitmap_copy, surface.driver_bitmap);
        }
        if (entry.window_bitmap_copy != 0 && surface.window_surface) {
            batch.add(copy_kind::bitmap, entry.window_bitmap_copy, surface.window_surface->handle);
        }
    }
    bool result = batch.run(driver_);
    for (auto &[ns, context] : noted) {
        // The call stands on the left so that it is made even when an earlier step has failed.
        result = ns->finish_restore(driver_) && result;
    }
    for (graphics_snapshot::surface_entry &entry : snapshot.surfaces) {
        egl_surface &surface = *entry.surface;
        if (entry.window_bitmap_copy == 0 || !surface.canvas || !surface.window_surface) {
            continue;
        }
        // The guard stays empty for a surface without a screen. Otherwise the window surface and
        // the canvas flags change under the screen's lock, out of the way of a redraw that holds
        // it.
        std::unique_lock<std::mutex> guard;
        if (surface.screen) {
            guard = std::unique_lock<std::mutex>(surface.screen->screen_mutex);
        }
        // The handle now names the copied bitmap, whatever the window showed before the restore,
        // so the flag has to be set before the republish.
        surface.window_surface->handle_is_bitmap = true;
        surface.window_surface->republish(entry.window_content_size);
        surface.canvas->flags |= epoc::canvas_base::flag_content_changed;
    }
    current_contexts_ = snapshot.current_contexts;
    gl_errors_ = snapshot.gl_errors;
    egl_errors_ = snapshot.egl_errors;
    // ES state is loaded only now, when the namespaces have their objects and handles back. OpenVG
    // contexts were loaded above.
    for (graphics_snapshot::context_entry &entry : snapshot.contexts) {
        if (entry.context->context_type() != egl_context_type::vg) {
            rewind_for_loading(entry.state);
            entry.context->snapshot_state(entry.state);
        }
    }
    // A loop of its own, so that every context has its saved state before the first is told of the
    // restore.
    for (graphics_snapshot::context_entry &entry : snapshot.contexts) {
        egl_context &context = *entry.context;
        if (context.read_surface && context.draw_surface && !context.dead_pending) {
            context.on_restored(*this, driver_);
        }
    }
    // False means that some driver object could not be brought back. The rest has been applied all
    // the same and is not undone.
    return result;
}

} // namespace tavrin::dispatch
