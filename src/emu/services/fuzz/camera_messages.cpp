// Messages to the camera server from a hostile client: the camera turned on
// and off, its modes set, and captures into the font and bitmap server's
// bitmaps (made by the client over its own session, or by the server),
// over sessions that close, reset and load saved states between them. The
// drivers' test camera delivers a frame on its own thread whenever time
// passes: of the feed's size, or short of it when an odd number of
// milliseconds passed. The camera server releases the kernel lock around
// the camera's calls: its requests run under it.
#include "message_world.h"
#include "support/test_camera.h"

#include <services/camera/camera.h>
#include <services/fbs/fbs.h>

#include <map>
#include <vector>

using namespace tavrin;

namespace {

// Kept for the whole run, as the worlds that hold its cameras are.
drivers::test::test_camera_collection &cameras = *new drivers::test::test_camera_collection(1);
const drivers::test::installed_cameras &installed = *new drivers::test::installed_cameras(&cameras);

// A frame of each feed format the server asks for, and one too short for any.
std::map<drivers::camera::frame_format, drivers::test::test_frame> frames;
drivers::test::test_frame short_frame;

drivers::test::test_frame pattern(std::size_t size) {
    drivers::test::test_frame f;
    f.bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
        f.bytes[i] = static_cast<u8>(i * 7 + (i >> 9));
    }
    return f;
}

msg_fuzz::family camera_family() {
    msg_fuzz::family f;
    f.versions = {2};
    f.kernel_locked = true;
    f.prepare = [](msg_fuzz::world &) {
        if (frames.empty()) {
            frames[drivers::camera::frame_format_bitmap_4k] = pattern(160 * 120 * 2);
            frames[drivers::camera::frame_format_bitmap_16m] = pattern(640 * 480 * 3);
            short_frame = pattern(100);
        }
    };
    f.start = [](msg_fuzz::world &w, u8) {
        w.add_server<service::camera_server>(nullptr);
        auto *fbs = w.add_server<fbs_server>(nullptr);
        if (!fbs->initialize_server()) {
            msg_fuzz::setup_failed("the font and bitmap server does not start");
        }
    };
    f.passed = [](msg_fuzz::world &, u32 ms) {
        drivers::test::camera_control &cam = *cameras.cameras[0];
        if (!cam.feed_running()) {
            return;
        }
        const auto found = frames.find(cam.feed_format());
        cam.push_frame((ms & 1) || found == frames.end() ? short_frame : found->second);
    };
    return f;
}

const msg_fuzz::family family = camera_family();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return msg_fuzz::run_input(family, data, size);
}
