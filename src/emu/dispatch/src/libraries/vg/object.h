#pragma once

// The base of the five OpenVG object kinds and the context's id
// allocator. Objects belong to one context and are used on the guest OS
// thread only.

#include <common/host_memory_ledger.h>
#include <common/types.h>

#include <memory>
#include <set>
#include <stdexcept>

namespace tavrin::kernel {
class state_archive;
}

namespace tavrin::gnuVG {

class Context;
class ShaderMan;
class Image;

} // namespace tavrin::gnuVG

namespace tavrin::drivers {
class graphics_driver;
}

namespace tavrin::gnuVG {

// Thrown when the calling process's budget of host memory cannot hold what
// a call would make, after VG_OUT_OF_MEMORY_ERROR is recorded.
struct host_memory_refused {};

// What one drawing call works with; never stored.
struct GraphicState {
    drivers::graphics_driver *driver = nullptr;
    ShaderMan *shaders = nullptr;
};

template <typename Id>
class IDAllocator {
public:
    struct NoIDAvailable : std::runtime_error {
        NoIDAvailable()
            : std::runtime_error("Not enough IDs available.") {}
    };
    struct IDNotAllocated : std::runtime_error {
        IDNotAllocated()
            : std::runtime_error("Tried to free a non-allocated ID.") {}
    };
    struct IDFreedTwice : std::runtime_error {
        IDFreedTwice()
            : std::runtime_error("Tried to free an ID twice.") {}
    };

    IDAllocator(Id first, Id last)
        : next_(last) {
        for (Id i = first; i < last; ++i) {
            free_.insert(i);
        }
    }

    Id get_id() {
        if (!free_.empty()) {
            const Id id = *free_.begin();
            free_.erase(free_.begin());
            return id;
        }
        if (next_ == static_cast<Id>(~Id{0})) {
            throw NoIDAvailable();
        }
        return next_++;
    }
    void free_id(Id id) {
        if (id >= next_) {
            throw IDNotAllocated();
        }
        if (!free_.insert(id).second) {
            throw IDFreedTwice();
        }
    }

    // Saved states carry both.
    std::set<Id> &free_ids() { return free_; }
    Id &next_id() { return next_; }

private:
    std::set<Id> free_;
    Id next_;
};

class Object : public std::enable_shared_from_this<Object> {
public:
    struct ObjectImproperlyCreated : std::runtime_error {
        ObjectImproperlyCreated()
            : std::runtime_error("gnuVG Object not created with Object::create().") {}
    };

    explicit Object(Context *context)
        : context(context) {}
    virtual ~Object() = default;
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    virtual void vgSetParameterf(int parameter, float value) = 0;
    virtual void vgSetParameteri(int parameter, int value) = 0;
    virtual void vgSetParameterfv(int parameter, int count, const float *values) = 0;
    virtual void vgSetParameteriv(int parameter, int count, const int *values) = 0;
    virtual float vgGetParameterf(int parameter) = 0;
    virtual int vgGetParameteri(int parameter) = 0;
    virtual int vgGetParameterVectorSize(int parameter) = 0;
    virtual void vgGetParameterfv(int parameter, int count, float *out) = 0;
    virtual void vgGetParameteriv(int parameter, int count, int *out) = 0;
    virtual void free_resources(const GraphicState &) {}
    virtual void snapshot_state(kernel::state_archive &) {}
    virtual u64 *snapshot_texture() { return nullptr; }
    // What that texture holds on the host.
    virtual u64 snapshot_texture_bytes() const { return 0; }

    u32 allocate_and_mark_properly_created(u32 new_id) {
        id = new_id;
        properly_created = true;
        return id;
    }
    u32 get_handle() const {
        if (!properly_created) {
            throw ObjectImproperlyCreated();
        }
        return id;
    }
    bool is_properly_created() const { return properly_created; }
    u32 handle() const { return id; }
    // A saved state restored into another context gives its objects to it.
    void rebind(Context *owner) { context = owner; }

    // The object and its entry in the table, on the creating process's
    // account; what it holds besides is charged by its kind.
    common::host_memory_charge entry_memory;

protected:
    Context *context;

private:
    bool properly_created = false;
    u32 id = 0;
};

} // namespace tavrin::gnuVG
