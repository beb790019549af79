// The one answer of the OpenVG rows to an exception. Guest OS thread, in
// dispatch calls under the kernel lock.

#include "libraries/vg/entry_support.h"

#include "libraries/vg/image.h"
#include "libraries/vg/mask_layer.h"
#include "row_escape.h"

#include <exception>
#include <new>
#include <stdexcept>

namespace tavrin::gnuVG {

void answer_current_exception(Context *c) noexcept {
    u32 error = vg::out_of_memory_error;
    try {
        try {
            throw;
        } catch (const CoordinateIsNaN &) {
            error = vg::no_error;
        } catch (const host_memory_refused &) {
            // Recorded where it was refused; not a fault to log.
        } catch (const IDAllocator<u32>::NoIDAvailable &) {
            LOG_WARN(hle_dispatcher, "OpenVG object handles ran out");
        } catch (const Image::FailedToCreateImageException &) {
            // Storage refused (past the budget or the driver's): the answer
            // is the library's out-of-memory error.
            LOG_ERROR(hle_dispatcher, "An OpenVG call failed");
        } catch (const MaskLayer::FailedToCreateMaskLayerException &) {
            LOG_ERROR(hle_dispatcher, "An OpenVG call failed");
        } catch (const std::bad_alloc &) {
            dispatch::row_escape("the OpenVG guard");
            LOG_WARN(hle_dispatcher, "An OpenVG call ran out of host memory");
        } catch (const std::length_error &) {
            dispatch::row_escape("the OpenVG guard");
            LOG_WARN(hle_dispatcher, "An OpenVG call asked for more host memory than can be held");
        } catch (const std::exception &e) {
            dispatch::row_escape("the OpenVG guard");
            LOG_ERROR(hle_dispatcher, "An OpenVG call failed: {}", e.what());
        } catch (...) {
            dispatch::row_escape("the OpenVG guard");
            LOG_ERROR(hle_dispatcher, "An OpenVG call failed");
        }
    } catch (...) {
        // The log line itself failed; the answer stands.
    }
    if (c && error != vg::no_error) {
        c->set_error(error);
    }
}

} // namespace tavrin::gnuVG
