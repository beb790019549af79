/*
 * Connects the audio driver interface to a cubeb context, which is created with the driver and
 * shared by the streams it makes. If the context cannot be created the driver still exists, but
 * stream requests give null and the native rate is 0. Streams use the context and must be gone
 * before the driver is destroyed.
 */
#include "audio_cubeb.h"
#include "stream_cubeb.h"

#include <common/log.h>

#include <cstdarg>
#include <cstdio>

namespace tavrin::drivers {

namespace {

// A message longer than 511 characters is cut by vsnprintf and still ends in a zero.
void log_redirector(const char *format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    LOG_INFO(driver_audio, "cubeb: {}", buffer);
}

} // namespace

cubeb_audio_driver::cubeb_audio_driver(u32 master_volume, player_type preferred)
    : audio_driver(master_volume, preferred) {
    // Set before cubeb_init so that messages from the start-up reach the log too.
    cubeb_set_log_callback(CUBEB_LOG_NORMAL, log_redirector);
    if (cubeb_init(&context_, "TAVRIN Audio Driver", nullptr) == CUBEB_OK) {
        LOG_INFO(driver_audio, "Cubeb audio driver initialized with the {} backend",
                 cubeb_get_backend_id(context_));
        initialised_ = true;
    } else {
        context_ = nullptr;
        LOG_CRITICAL(driver_audio, "Can't initialize Cubeb audio driver!");
    }
}

cubeb_audio_driver::~cubeb_audio_driver() {
    // First, while the members exist: the MIDI engine lets go of its stream.
    BAE_DriverDeactivated(this);
    if (context_) {
        cubeb_destroy(context_);
    }
    cubeb_set_log_callback(CUBEB_LOG_DISABLED, nullptr);
}

// Null means no context or a refused format. A stream that cubeb itself could not open is still
// returned, and its start gives false.
std::unique_ptr<audio_output_stream> cubeb_audio_driver::new_output_stream(u32 sample_rate, u8 channels,
                                                                           audio_data_callback callback) {
    if (!initialised_ || !stream_format_allowed(sample_rate, channels)) {
        return nullptr;
    }
    return std::make_unique<cubeb_audio_output_stream>(this, context_, sample_rate, channels, std::move(callback));
}

std::unique_ptr<audio_input_stream> cubeb_audio_driver::new_input_stream(u32 sample_rate, u8 channels,
                                                                         audio_data_callback callback) {
    if (!initialised_ || !stream_format_allowed(sample_rate, channels)) {
        return nullptr;
    }
    return std::make_unique<cubeb_audio_input_stream>(this, context_, sample_rate, channels, std::move(callback));
}

// Returns 0 when the rate is unknown, so callers must not divide by it unchecked.
u32 cubeb_audio_driver::native_sample_rate() {
    uint32_t rate = 0;
    if (!initialised_ || cubeb_get_preferred_sample_rate(context_, &rate) != CUBEB_OK) {
        return 0;
    }
    return rate;
}

} // namespace tavrin::drivers
