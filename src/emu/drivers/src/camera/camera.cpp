/*
 * Keeps the installed camera collection and a frame rotation in atomics, with a null collection
 * standing in until one is installed.
 */
#include <drivers/camera/camera.h>

#include <atomic>

namespace tavrin::drivers::camera {

namespace {
std::atomic<int> rotation{0};
std::atomic<collection *> installed{nullptr};
}

collection &collection_detail::get() {
    static collection_null the_collection;
    return the_collection;
}

collection *get_collection() {
    collection *cams = installed.load();
    return cams ? cams : &collection_detail::get();
}

void install_collection(collection *cams) { installed.store(cams); }

void set_frame_rotation(int degrees) {
    int r = degrees % 360;
    // Remainders keep the sign of degrees, so -90 becomes 270.
    if (r < 0) {
        r += 360;
    }
    rotation.store(r);
}

int frame_rotation() { return rotation.load(); }

} // namespace tavrin::drivers::camera
