/*
 * Holds the parts of the audio driver that do not depend on a backend: the choice of player for a
 * clip, the MIDI bank paths, the master volume and the callbacks that announce changes to them. An
 * output stream registers for master volume changes when it is built and unregisters when it is
 * destroyed, so the driver must outlive its streams. Callback lists are changed and walked under
 * driver_mutex_.
 */
#include <drivers/audio/audio.h>

#include <common/buffer.h>

#include "backend/cubeb/audio_cubeb.h"

#include <cstring>

namespace tavrin::drivers {

audio_driver::audio_driver(u32 master_volume, player_type preferred)
    : preferred_midi_(preferred)
    , master_volume_(master_volume) {}

// Clears the bits of this reason alone; a suspension for another reason stays in force.
void audio_driver::resume(audio_suspend_reason reason) {
    suspend_reasons.fetch_and(~static_cast<u32>(reason));
}

// Lists the candidates in order of preference. A stream that starts with "MThd" gives the
// preferred MIDI player and then FFmpeg, any other gives FFmpeg alone. The stream's position is
// put back before returning, so the caller can go on reading where it was.
std::vector<player_type> audio_driver::get_suitable_player_types(common::ro_stream &stream) {
    std::vector<player_type> kinds;
    const u64 where = stream.tell();
    stream.seek(0, common::seek_where::beg);
    char magic[4] = {};
    if (stream.valid() && stream.read(magic, 4) == 4 && std::memcmp(magic, "MThd", 4) == 0) {
        kinds.push_back(preferred_midi_);
    }
    stream.seek(static_cast<s64>(where), common::seek_where::beg);
    kinds.push_back(player_type_ffmpeg);
    return kinds;
}

std::vector<player_type> audio_driver::get_suitable_player_types(const std::string &file_name) {
    common::ro_std_file_stream stream{host_path(file_name)};
    if (!stream.valid()) {
        return {player_type_ffmpeg};
    }
    return get_suitable_player_types(stream);
}

void audio_driver::set_preferred_midi_backend(player_type type) {
    if (type == player_type_minibae || type == player_type_tsf) {
        preferred_midi_ = type;
    }
}

std::optional<host_path> audio_driver::get_bank_path(midi_bank_type type) const {
    // The type is the index into bank_paths_, so a value outside the two banks must not get past
    // this check.
    if (type != midi_bank_type_hsb && type != midi_bank_type_sf2) {
        return std::nullopt;
    }
    return bank_paths_[type];
}

// Callbacks run with driver_mutex_ held: one that adds or removes a callback on this driver would
// deadlock. They are called even when the path is the one already set.
void audio_driver::set_bank_path(midi_bank_type type, const host_path &path) {
    const std::lock_guard<std::mutex> guard(driver_mutex_);
    if (type != midi_bank_type_hsb && type != midi_bank_type_sf2) {
        return;
    }
    bank_paths_[type] = path;
    for (auto &callback : bank_change_callbacks_) {
        if (callback) {
            callback(type, path);
        }
    }
}

std::size_t audio_driver::add_bank_change_callback(bank_change_callback callback) {
    const std::lock_guard<std::mutex> guard(driver_mutex_);
    return bank_change_callbacks_.add(callback);
}

bool audio_driver::remove_bank_change_callback(std::size_t id) {
    const std::lock_guard<std::mutex> guard(driver_mutex_);
    return bank_change_callbacks_.remove(id);
}

std::size_t audio_driver::add_master_volume_change_callback(master_volume_change_callback callback) {
    const std::lock_guard<std::mutex> guard(driver_mutex_);
    return master_volume_callbacks_.add(callback);
}

bool audio_driver::remove_master_volume_change_callback(std::size_t id) {
    const std::lock_guard<std::mutex> guard(driver_mutex_);
    return master_volume_callbacks_.remove(id);
}

void audio_driver::master_volume(u32 volume) {
    const std::lock_guard<std::mutex> guard(driver_mutex_);
    if (volume == master_volume_) {
        return;
    }
    const u32 old = master_volume_;
    // Stored before the callbacks run, because a stream's set_volume reads the master volume back
    // from the driver.
    master_volume_ = volume;
    for (auto &callback : master_volume_callbacks_) {
        if (callback) {
            callback(old, volume);
        }
    }
}

// Gives null for a backend other than cubeb. A cubeb driver that failed to initialise is still
// returned; it then refuses to create streams.
std::unique_ptr<audio_driver> make_audio_driver(audio_driver_backend backend, u32 master_volume,
                                                player_type preferred) {
    if (backend == audio_driver_backend_cubeb) {
        return std::make_unique<cubeb_audio_driver>(master_volume, preferred);
    }
    return nullptr;
}

audio_output_stream::audio_output_stream(audio_driver *driver, u32 sample_rate, u32 channels)
    : driver_(driver)
    , sample_rate(sample_rate)
    , channels(channels) {
    if (driver_) {
        // A new master volume reaches the stream through its own volume.
        volume_callback_id_ = driver_->add_master_volume_change_callback(
            [this](u32, u32) { set_volume(get_volume()); });
    }
}

audio_output_stream::~audio_output_stream() {
    // The registered lambda holds this stream's address, so it has to go before the stream does.
    if (driver_ && volume_callback_id_) {
        driver_->remove_master_volume_change_callback(volume_callback_id_);
    }
}

} // namespace tavrin::drivers
