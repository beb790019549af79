#pragma once

// The guest's clip players: one host player per medium, playing a guest file
// or a guest buffer, and recording into a clip through a clip writer.
//
// Threads: the functions run on the OS thread under the kernel lock. The host
// player reads its source and calls the finish callback on the audio thread,
// which only tries the kernel lock (the notify lock guards the request); the
// recording callback runs on the input stream's thread under the record lock.
// A guest buffer is copied out before the host player sees it.

#include <dispatch/dispatcher.h>
#include <dispatch/media.h>

#include <bridge/guest_view.h>
#include <common/buffer.h>
#include <common/path.h>
#include <drivers/audio/clip_writer.h>
#include <drivers/audio/player.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
class io_system;
}

namespace tavrin::dispatch {

// What the player functions need of the system, so that tests can bring
// their own kernel and drives.
struct player_env {
    kernel_system *kern = nullptr;
    host_dispatcher *disp = nullptr;
    drivers::audio_driver *audio = nullptr;
    io_system *io = nullptr;
    int epocver = 12;
};

player_env player_env_of(system *sys);

// A clip in a guest buffer is copied out whole; one larger than this is no
// clip a phone could hold.
inline constexpr u64 max_buffer_source_bytes = 64ull << 20;

class dsp_epoc_player : public dsp_medium {
public:
    // The stream of the open source; the streams before it stay while the
    // host player may still hold them (an open it refused).
    std::shared_ptr<common::rw_stream> source;
    std::vector<std::shared_ptr<common::rw_stream>> held_sources;
    std::unique_ptr<drivers::player> impl;
    // The guest path of the open source; empty for a buffer.
    std::string url;
    u64 source_id = 0;
    s32 repeat_count = 0;
    u32 trailing_silence_us = 0;
    u64 last_position_query = 0;

    std::unique_ptr<drivers::clip_writer> writer;
    host_path record_path;
    std::unique_ptr<drivers::audio_input_stream> input;
    std::mutex record_lock;
    std::vector<s16> recorded;
    // The buffer being written into the clip; OS thread.
    std::vector<s16> record_spare;
    u64 recorded_frames = 0;
    bool overflow_logged = false;
    // A write into the clip failed since the recording started; OS thread.
    bool record_write_failed = false;

    // For the finish callback.
    kernel_system *kern = nullptr;
    host_dispatcher *disp = nullptr;
    io_system *io = nullptr;
    u32 handle = 0;

    explicit dsp_epoc_player(u64 owner);
    ~dsp_epoc_player() override;

    // Opens a guest file (a drive-letter path) through the emulated file
    // system, or a guest stream.
    bool open_url(drivers::audio_driver *driver, const std::string &guest_url);
    bool open_buffer(drivers::audio_driver *driver, const std::shared_ptr<common::rw_stream> &stream);

    bool open_record_clip(const host_path &path);
    bool start_recording(drivers::audio_driver *driver, const host_path &path);
    bool flush_recording();
    bool stop_recording();
    u64 recorded_duration_us();
    bool recording() const { return input != nullptr; }

    void volume(u32 v) override;
    using dsp_medium::volume;
    u32 max_volume() const override;
    bool has_driver_player() const override { return impl != nullptr; }

    void save_state(dsp_medium_state &state) override;
    void restore_state(const dsp_medium_state &state, drivers::audio_driver *audio) override;
    void retire() override;
    // Writes what was captured into the clip.
    void loop_step() override;

    // Called by the host player when it finishes; any thread.
    void on_finished();

private:
    bool open_stream(drivers::audio_driver *driver, const std::shared_ptr<common::rw_stream> &stream);
    bool write_held_locked(std::vector<s16> &samples);
};

// Whether the path starts with a drive letter and a colon.
bool is_local_audio_url(const std::u16string &url);
// The host file behind a guest path; none for a NUL in it or no host file.
std::optional<host_path> resolve_audio_file(io_system *io, const std::u16string &name);

// At most this much recorded audio waits for the OS thread.
inline constexpr u64 max_held_record_seconds = 10;

u32 audio_player_create(const player_env &env);
s32 audio_player_notify_any_done(const player_env &env, u32 handle, address status);
s32 audio_player_supply_url(const player_env &env, u32 handle, const std::u16string &text, hle::guest_view<> duration);
s32 audio_player_supply_buffer(const player_env &env, u32 handle, address descriptor, hle::guest_view<> duration);
s32 audio_player_set_volume(const player_env &env, u32 handle, s32 volume);
s32 audio_player_get_volume(const player_env &env, u32 handle);
s32 audio_player_max_volume(const player_env &env, u32 handle);
s32 audio_player_play(const player_env &env, u32 handle);
s32 audio_player_stop(const player_env &env, u32 handle);
s32 audio_player_pause(const player_env &env, u32 handle);
s32 audio_player_cancel_notify_done(const player_env &env, u32 handle);
s32 audio_player_get_position(const player_env &env, u32 handle, hle::guest_view<> out);
s32 audio_player_set_position(const player_env &env, u32 handle, u64 us);
s32 audio_player_set_balance(const player_env &env, u32 handle, s32 balance);
s32 audio_player_get_balance(const player_env &env, u32 handle);
s32 audio_player_set_repeats(const player_env &env, u32 handle, s32 times, u32 silence_us);
s32 audio_player_destroy(const player_env &env, u32 handle);
s32 audio_player_get_dest_sample_rate(const player_env &env, u32 handle);
s32 audio_player_set_dest_sample_rate(const player_env &env, u32 handle, s32 rate);
s32 audio_player_get_dest_channel_count(const player_env &env, u32 handle);
s32 audio_player_set_dest_channel_count(const player_env &env, u32 handle, s32 count);
s32 audio_player_set_dest_encoding(const player_env &env, u32 handle, u32 code);
s32 audio_player_get_dest_encoding(const player_env &env, u32 handle, hle::guest_view<> out);
s32 audio_player_set_dest_container_format(const player_env &env, u32 handle, u32 format);
s32 audio_player_record(const player_env &env, u32 handle, const std::optional<std::u16string> &path);
s32 audio_player_open_record_clip(const player_env &env, u32 handle, const std::optional<std::u16string> &path);
s32 audio_player_get_dest_bit_rate(const player_env &env, u32 handle);
s32 audio_player_set_dest_bit_rate(const player_env &env, u32 handle, u32 rate);
s32 audio_player_get_supported_dest_values(const player_env &env, u32 handle, s32 kind, hle::guest_view<> out,
                                           s32 capacity);

} // namespace tavrin::dispatch
