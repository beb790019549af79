#pragma once

// The host's cameras. The host has none: the null collection counts 0 and
// makes none, so the camera server and dispatch report no camera.
//
// Threads: any; the process-wide collection is made once under a static
// initialiser and the frame rotation is atomic.

#include <memory>

namespace tavrin::drivers::camera {

// One host camera.
class instance {
public:
    virtual ~instance() = default;
};

class collection {
public:
    virtual ~collection() = default;
    virtual int count() = 0;
    // Null for an index with no camera behind it.
    virtual std::unique_ptr<instance> make_camera(int index) = 0;
};

class collection_null : public collection {
public:
    int count() override { return 0; }
    std::unique_ptr<instance> make_camera(int) override { return nullptr; }
};

// The process-wide collection, made on first request and kept until the
// library is unloaded.
struct collection_detail {
    static collection &get();
};

// The same object on every call; not owned by the caller.
collection *get_collection();

// Degrees, kept in 0..359 (-90 is kept as 270).
void set_frame_rotation(int degrees);
int frame_rotation();

} // namespace tavrin::drivers::camera
