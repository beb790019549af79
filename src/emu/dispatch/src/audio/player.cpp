/*
 * Plays guest files and copied guest clips through a host player, and records host input into a
 * clip. The rows registered at the end build a player_env and call the audio_player_* functions,
 * which look up the handle and work on its dsp_epoc_player. That object owns the host player, its
 * source, the clip writer and the input stream, and keeps volume and repeats across a change of
 * source. A finished playback arrives in on_finished, which completes the guest's stored request
 * or defers it while the kernel lock is taken. Recorded samples cross threads under record_lock,
 * the request under notify_lock.
 */
#include "player.h"
#include "sound_rows.h"

#include <dispatch/audio.h>
#include <dispatch/table.h>

#include <bridge/ptr.h>
#include <common/cvt.h>
#include <common/log.h>
#include <drivers/audio/audio.h>
#include <kernel/call_lock.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <system/epoc/des.h>
#include <system/system.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavrin::dispatch {

namespace {

// These go back to the guest as they are and match the Symbian system-wide error codes, so their
// values are fixed.
constexpr s32 err_not_found = -1;
constexpr s32 err_general = -2;
constexpr s32 err_cancelled = -3;
constexpr s32 err_not_supported = -5;
constexpr s32 err_argument = -6;
constexpr s32 err_bad_handle = -8;
constexpr s32 err_in_use = -14;
constexpr s32 err_not_ready = -18;

// Both bases of a read-write stream carry the position calls.
common::ro_stream &reader(common::rw_stream &s) { return s; }

// The process-wide count of opened sources; OS thread only.
u64 source_counter = 0;

// Kept beyond this, the host player has refused so many sources in a row
// that it holds nothing worth playing.
constexpr std::size_t max_held_sources = 4;

// A read-only source with a position of its own, for the host player: a
// seek outside 0..size leaves the position as it was.
class positioned_source : public common::rw_stream {
    // A seek leaves it within 0..size, where size itself means the end. The source may still
    // shrink later, which left() allows for.
    u64 pos_ = 0;

protected:
    // Reads up to n bytes (n at least 1, all inside) at pos; the count.
    virtual u64 read_at(u64 pos, void *buffer, u64 n) = 0;

public:
    u64 size() override = 0;
    void seek(s64 offset, common::seek_where where) override {
        // The base stays 0 for a seek from the beginning.
        s64 base = 0;
        if (where == common::seek_where::cur) {
            base = static_cast<s64>(pos_);
        } else if (where == common::seek_where::end) {
            base = static_cast<s64>(size());
        }
        s64 target = 0;
        // The sum is checked for overflow before the range. With size 100 and position 40, an
        // offset of -50 from the current position gives -10 and is ignored, while +60 gives 100
        // and is accepted as the end.
        if (!__builtin_add_overflow(base, offset, &target) && target >= 0 && static_cast<u64>(target) <= size()) {
            pos_ = static_cast<u64>(target);
        }
    }
    bool valid() override { return pos_ < size(); }
    u64 left() override {
        const u64 n = size();
        // The comparison comes first because the values are unsigned: a position past a shrunken
        // end would otherwise wrap to a huge count.
        return n > pos_ ? n - pos_ : 0;
    }
    u64 tell() override { return pos_; }
    u64 read(void *buffer, u64 n) override {
        // Cuts the request to what remains, which is the promise read_at relies on. With size 100
        // and position 90, a read of 32 asks read_at for 10.
        const u64 count = std::min(n, left());
        if (count == 0 || !buffer) {
            return 0;
        }
        const u64 got = read_at(pos_, buffer, count);
        // Moves by what was really read, so after a short read the next one continues at the first
        // missing byte.
        pos_ += got;
        return got;
    }
    // Reports nothing written; the interface asks for a write, but these sources are read-only.
    u64 write(const void *, u64) override { return 0; }
};

// A guest file read through the emulated file system; the file is owned.
class vfs_source : public positioned_source {
    std::unique_ptr<file> file_;

protected:
    u64 read_at(u64 pos, void *buffer, u64 n) override {
        // The file call takes a 32-bit count, so a larger request is capped here and comes back as
        // a short read instead of being truncated to a wrong size.
        const s64 got = file_->seek_and_read(pos, buffer, static_cast<u32>(std::min<u64>(n, 0xFFFFFFFFu)));
        // A negative result is an error; it becomes 0 bytes, which leaves the position where it
        // was.
        return got > 0 ? static_cast<u64>(got) : 0;
    }

public:
    explicit vfs_source(std::unique_ptr<file> f)
        : file_(std::move(f)) {}
    // A null file has size 0, so read() stops at its empty count before read_at could use the
    // pointer.
    u64 size() override { return file_ ? file_->size() : 0; }
};

// A clip the guest handed over in a descriptor, copied out on the OS thread:
// the host player reads it on the audio thread, where the guest's memory
// may have been freed or decommitted meanwhile. The copy's charge goes with
// it: a source that replaces it, the player's destroy, the last saved state
// that kept it.
class copied_source : public positioned_source {
    std::vector<u8> bytes_;
    // Moves in together with the bytes it counts, so both are given back when the last holder of
    // the source lets go.
    common::host_memory_charge charge_;

protected:
    u64 read_at(u64 pos, void *buffer, u64 n) override {
        // Needs no range check of its own, because read() has already cut n to the bytes left
        // after pos.
        std::memcpy(buffer, bytes_.data() + pos, static_cast<std::size_t>(n));
        return n;
    }

public:
    copied_source(std::vector<u8> bytes, common::host_memory_charge charge)
        : bytes_(std::move(bytes))
        , charge_(std::move(charge)) {}
    u64 size() override { return bytes_.size(); }
};

// Turns a guest handle into a player, or null for a missing dispatcher, an unknown handle or a
// medium of another kind. The result shares ownership, so the player stays alive for the whole
// call even if its handle is removed meanwhile.
std::shared_ptr<dsp_epoc_player> player_of(const player_env &env, u32 handle) {
    if (!env.disp) {
        return nullptr;
    }
    std::shared_ptr<dsp_medium> medium = env.disp->dsp.get(handle);
    if (!medium || medium->kind() != dsp_medium_kind::player) {
        return nullptr;
    }
    // The cast is unchecked; the test of kind() above is what makes it valid.
    return std::static_pointer_cast<dsp_epoc_player>(medium);
}

std::optional<guest_path> guest_path_of(const std::u16string &text) { return guest_path::try_from_utf16(text); }

// Whether the guest file's drive takes no writes.
bool is_read_only_drive(io_system *io, const std::u16string &text) {
    // Whatever cannot be looked up counts as read-only, so doubt leads to a refused recording. The
    // first character is taken as the drive letter.
    if (!io || text.size() < 2) {
        return true;
    }
    const std::optional<drive> entry = io->get_drive_entry(char16_to_drive(text[0]));
    if (!entry) {
        return true;
    }
    return entry->media_type == drive_media::rom || (entry->flags & drive_attr_write_protected) != 0;
}

// A null pointer is logged and passed over: the source is open by then, and the supply call still
// succeeds. Otherwise eight bytes of microseconds are written.
void store_duration(const dsp_epoc_player &p, hle::guest_view<> duration) {
    if (!duration) {
        LOG_WARN(hle_dispatcher, "Audio duration pointer is supposed to not be null!");
        return;
    }
    const u64 us = p.impl ? p.impl->duration() : 0;
    duration.write_bytes(0, &us, sizeof(us));
}

} // namespace

// Without a system the result is empty. The functions then fail softly: player_of finds nothing
// and audio_player_create returns 0.
player_env player_env_of(system *sys) {
    player_env env;
    if (!sys) {
        return env;
    }
    env.kern = sys->get_kernel_system();
    env.disp = get_host_dispatcher(sys);
    env.audio = sys->get_audio_driver();
    env.io = sys->get_io_system();
    env.epocver = static_cast<int>(sys->get_symbian_version_use());
    return env;
}

bool is_local_audio_url(const std::u16string &url) {
    // A drive letter and a colon, with or without a separator after it.
    return url.size() >= 2 && url[1] == u':' &&
           ((url[0] >= u'a' && url[0] <= u'z') || (url[0] >= u'A' && url[0] <= u'Z'));
}

std::optional<host_path> resolve_audio_file(io_system *io, const std::u16string &name) {
    // A NUL inside the name is refused, since host calls that take C strings would end the path
    // there and reach a different file from the one checked.
    if (!io || name.find(u'\0') != std::u16string::npos || !is_local_audio_url(name)) {
        return std::nullopt;
    }
    const std::optional<guest_path> path = guest_path_of(name);
    if (!path) {
        return std::nullopt;
    }
    return io->get_raw_path(*path);
}

dsp_epoc_player::dsp_epoc_player(u64 owner)
    : dsp_medium(dsp_medium_kind::player, owner) {}

dsp_epoc_player::~dsp_epoc_player() {
    // Recording ends first, because the input callback holds a plain pointer to this object.
    stop_recording();
    if (impl) {
        impl->stop();
        // The host player is dropped here, ahead of the members, since it reads the source through
        // a raw pointer.
        impl.reset();
    }
}

void dsp_epoc_player::volume(u32 v) {
    // Remembered even without a host player, so that open_stream can give it to the next one.
    volume_ = v;
    if (impl) {
        impl->set_volume(v);
    }
}

// The range belongs to the host player. With none open it is 0, so audio_player_set_volume then
// accepts 0 alone.
u32 dsp_epoc_player::max_volume() const { return impl ? impl->max_volume() : 0; }

void dsp_epoc_player::on_finished() {
    if (!kern || !disp) {
        return;
    }
    // Does not wait for the kernel lock. If it is taken, the dispatcher gets the notice and
    // finishes it later, so the thread reporting the end is not held up.
    if (!kernel::run_if_free(kern->kern_lock, [this] { complete_notify(0); })) {
        disp->defer_player_notify(handle, *this);
    }
}

// Offers the stream to the current host player first, then to the other types the driver suggests,
// and keeps the first that opens it. The current player is replaced after a new one has opened the
// stream, so a refused source does not cost the guest the player it had.
bool dsp_epoc_player::open_stream(drivers::audio_driver *driver, const std::shared_ptr<common::rw_stream> &stream) {
    // The host player may read the old stream until it has taken the new one.
    std::shared_ptr<common::rw_stream> previous = std::exchange(source, stream);
    if (previous && previous != stream) {
        held_sources.push_back(std::move(previous));
    }
    bool opened = false;
    if (impl) {
        // Rewinds before each attempt, as probing or a failed open may have moved the shared
        // position.
        reader(*stream).seek(0, common::seek_where::beg);
        opened = impl->open_custom(stream.get());
    }
    if (!opened && driver) {
        for (const drivers::player_type kind : driver->get_suitable_player_types(*stream)) {
            // This type has just refused the stream through the current player, so it is not tried
            // twice.
            if (impl && impl->get_player_type() == kind) {
                continue;
            }
            std::unique_ptr<drivers::player> made = drivers::new_audio_player(driver, kind);
            if (!made) {
                continue;
            }
            reader(*stream).seek(0, common::seek_where::beg);
            if (made->open_custom(stream.get())) {
                if (impl) {
                    // The old player stops before it is destroyed by the assignment below.
                    impl->stop();
                }
                impl = std::move(made);
                opened = true;
                break;
            }
        }
    }
    if (!opened) {
        // With a player in place, each refused new stream adds the one before it to the list.
        // After one good open, the fifth refusal in a row makes it 5, above the limit of 4, and
        // the player is given up so the list cannot grow without end.
        if (impl && held_sources.size() > max_held_sources) {
            // Nothing the host player holds is open any more.
            impl->stop();
            impl.reset();
        }
        if (!impl) {
            // With no host player left, nobody reads the held streams and they can go.
            held_sources.clear();
        }
        return false;
    }
    // The host player has taken the new stream, so the earlier ones are no longer needed.
    held_sources.clear();
    // Counting up before use makes the first id 1, which leaves 0 free to mean "no source" in
    // restore_state.
    source_id = ++source_counter;
    // The player may be a new one that knows none of the guest's settings, so they are applied on
    // every successful open.
    impl->set_volume(volume_);
    impl->set_repeat(repeat_count, trailing_silence_us);
    return true;
}

bool dsp_epoc_player::open_url(drivers::audio_driver *driver, const std::string &guest_url) {
    const std::u16string text = common::utf8_to_ucs2(guest_url);
    // A name that is not a local one yields no path, so it is refused before any file is touched.
    const std::optional<guest_path> path = is_local_audio_url(text) ? guest_path_of(text) : std::nullopt;
    if (!path || !io) {
        return false;
    }
    std::unique_ptr<file> f = io->open_file(*path, open_mode_read | open_mode_binary);
    if (!f) {
        return false;
    }
    if (!open_stream(driver, std::make_shared<vfs_source>(std::move(f)))) {
        return false;
    }
    // Set after the open succeeded. A non-empty url tells restore_state to open the file again by
    // name instead of using the saved stream.
    url = guest_url;
    return true;
}

bool dsp_epoc_player::open_buffer(drivers::audio_driver *driver, const std::shared_ptr<common::rw_stream> &stream) {
    if (!stream || !open_stream(driver, stream)) {
        return false;
    }
    // An empty url marks a source without a name, which restore_state takes from the saved stream.
    url.clear();
    return true;
}

bool dsp_epoc_player::open_record_clip(const host_path &path) {
    if (recording()) {
        return false;
    }
    // Creates the writer without starting it, so the guest can still choose sample rate, channels
    // and bit rate before recording begins.
    writer = drivers::new_clip_writer(path);
    // Kept so that start_recording can tell whether the prepared writer is for the path it was
    // given.
    record_path = path;
    return writer != nullptr;
}

bool dsp_epoc_player::start_recording(drivers::audio_driver *driver, const host_path &path) {
    if (!driver || recording()) {
        return false;
    }
    // A writer prepared for the same path is used again, with the settings made on it. Another
    // path, or no writer, needs a new one.
    if (!writer || record_path.string() != path.string()) {
        if (!open_record_clip(path)) {
            LOG_ERROR(hle_audio, "Unable to record into {}: its format cannot be written or appended to",
                      path.string());
            return false;
        }
    }
    // An existing clip names its own format: one no host stream takes (258
    // channels would reach the stream as 2) is not appended to.
    if (!drivers::stream_format_allowed(writer->format().sample_rate, writer->format().channels)) {
        LOG_ERROR(hle_audio, "Unable to record into {}: no audio input takes {} Hz with {} channels", path.string(),
                  writer->format().sample_rate, writer->format().channels);
        return false;
    }
    if (!writer->begin()) {
        LOG_ERROR(hle_audio, "Unable to open {} for recording", path.string());
        return false;
    }
    const u32 rate = writer->format().sample_rate;
    const u32 channels = writer->format().channels;
    {
        std::lock_guard guard(record_lock);
        recorded.clear();
        overflow_logged = false;
        // Counting starts at the clip's present length, so when appending, the reported position
        // covers the old audio as well.
        recorded_frames = writer->existing_length();
    }
    record_write_failed = false;
    // A limit in samples, not frames: at 8000 Hz with 2 channels, each second allowed adds 16000.
    const u64 held_max = static_cast<u64>(rate) * channels * max_held_record_seconds;
    // The callback holds a plain pointer to this player and touches the shared buffer under
    // record_lock. It does no file work; flush_recording writes the samples out later.
    input = driver->new_input_stream(rate, static_cast<u8>(channels), [this, channels, held_max](s16 *samples,
                                                                                                  u64 frames) {
        std::lock_guard guard(record_lock);
        const u64 count = frames * channels;
        // A block that would pass the limit is dropped whole, so the buffer keeps complete frames.
        if (recorded.size() + count > held_max) {
            // One warning per overflow; flush_recording clears the flag once the buffer has been
            // emptied.
            if (!overflow_logged) {
                LOG_WARN(hle_audio, "Recorded audio is dropped: more than {} s waited to be written",
                         max_held_record_seconds);
                overflow_logged = true;
            }
            // Dropped frames are not in the clip, nor in its length.
        } else if (samples) {
            recorded.insert(recorded.end(), samples, samples + count);
            recorded_frames += frames;
        }
        // Reports all frames as taken, dropped ones too, so the input stream sees no short read.
        return frames;
    });
    if (input && input->start()) {
        return true;
    }
    LOG_ERROR(hle_audio, "Unable to start the audio input stream for recording");
    input.reset();
    // The writer has already begun, so a failed input start has to end it as well.
    writer->end();
    return false;
}

// flush_recording calls this after letting go of record_lock, so a slow write does not block the
// input callback. An empty buffer is a success, not a failed write.
bool dsp_epoc_player::write_held_locked(std::vector<s16> &samples) {
    if (samples.empty()) {
        return true;
    }
    const u32 channels = writer->format().channels;
    // The writer counts frames: 960 samples with 2 channels are 480. A channel count of 0 gives 0
    // frames instead of a division by zero.
    return writer->write(samples.data(), channels ? samples.size() / channels : 0);
}

bool dsp_epoc_player::flush_recording() {
    if (!recording()) {
        return false;
    }
    // Two buffers trade places: the input callback keeps filling one with
    // its capacity while the other is written, so it does not allocate.
    std::vector<s16> &take = record_spare;
    {
        std::lock_guard guard(record_lock);
        // The spare buffer was cleared after its last write, so the callback carries on with an
        // empty one and the lock is held just for the swap.
        take.swap(recorded);
        overflow_logged = false;
    }
    const bool wrote = write_held_locked(take);
    take.clear();
    // Stays set once a write has failed, so that stop_recording can report a loss from any earlier
    // flush of this recording.
    record_write_failed = record_write_failed || !wrote;
    return wrote;
}

// False when nothing was being recorded, when a write failed or when the writer could not end the
// clip.
bool dsp_epoc_player::stop_recording() {
    if (!recording()) {
        return false;
    }
    // The order matters: the input stops so that samples do not keep arriving, the remaining ones
    // are written, and the writer is ended last, since nothing can be added after that.
    input->stop();
    flush_recording();
    input.reset();
    const bool ended = writer->end();
    // Audio lost at a loop step's write is a failed recording too, though
    // the writer may end cleanly (a WAV clip does).
    return !record_write_failed && ended;
}

// Counts frames as they arrive, including those still waiting to be written, plus the length the
// clip had before.
u64 dsp_epoc_player::recorded_duration_us() {
    if (!writer) {
        return 0;
    }
    const u32 rate = writer->format().sample_rate;
    std::lock_guard guard(record_lock);
    if (rate == 0) {
        return 0;
    }
    // The product is formed in 128 bits because frames times a million can pass 64. For example,
    // 12000 frames at 8000 Hz are 1500000 us.
    return static_cast<u64>(static_cast<unsigned __int128>(recorded_frames) * 1000000u / rate);
}

void dsp_epoc_player::retire() {
    stop_recording();
    {
        std::lock_guard guard(notify_lock);
        // The request is dropped without being completed, and before the host player stops, so an
        // end reported by that stop finds no request here.
        notify = kernel::notify_info{};
    }
    if (impl) {
        impl->stop();
        impl->clear_notify_done();
    }
}

// Writes out what has gathered since the last step, which keeps the buffer below its limit.
void dsp_epoc_player::loop_step() {
    if (recording()) {
        flush_recording();
    }
}

void dsp_epoc_player::save_state(dsp_medium_state &state) {
    // Volume and repeats belong to this object and are saved even when no source was opened.
    state.volume = volume_;
    state.repeat_count = repeat_count;
    state.trailing_silence_us = trailing_silence_us;
    state.has_player = impl != nullptr;
    if (!impl) {
        return;
    }
    state.url = url;
    // Shares the stream with the state. A copied guest clip has no file to be read from again, so
    // this keeps its bytes available for a restore.
    state.source = source;
    state.source_id = source_id;
    state.active = impl->is_playing();
    state.position_us = impl->position();
    // The audio thread may be completing the request at this moment, so it is read under its lock.
    // A zero status address means that none is waiting.
    std::lock_guard guard(notify_lock);
    if (notify.sts != 0) {
        state.notify = notify;
        state.finish_callback = impl->get_finish_callback();
    }
}

void dsp_epoc_player::restore_state(const dsp_medium_state &state, drivers::audio_driver *audio) {
    // A recording is ended, not carried across; the saved state describes playback.
    stop_recording();
    volume_ = state.volume;
    repeat_count = state.repeat_count;
    trailing_silence_us = state.trailing_silence_us;
    // Zero means "not asked yet", so the first position query after a restore is not delayed by a
    // time from before it.
    last_position_query = 0;
    if (impl) {
        // The old callback and request go before anything is stopped or reopened, so the end of
        // the old playback cannot complete a request that the restored guest does not have.
        impl->clear_notify_done();
    }
    {
        std::lock_guard guard(notify_lock);
        notify = kernel::notify_info{};
    }
    // The saved player had no source, so the present one is dropped too.
    if (state.source_id == 0) {
        if (impl) {
            impl->stop();
            impl.reset();
        }
        return;
    }
    // With the same id the right source is already open, and the costly reopening is skipped.
    if (!impl || source_id != state.source_id) {
        if (impl) {
            impl->stop();
        }
        const bool reopened = !state.url.empty() ? open_url(audio, state.url) : open_buffer(audio, state.source);
        if (!reopened) {
            LOG_ERROR(hle_audio, "The source of a saved player can't be opened again!");
            return;
        }
        // open_stream has given a fresh id; the saved one replaces it so that a second restore of
        // this state matches. Saved id 3 with 5 open now reopens as 6 and is set to 3, and the
        // next restore finds 3 and keeps the player.
        source_id = state.source_id;
    }
    impl->set_volume(volume_);
    impl->set_repeat(repeat_count, trailing_silence_us);
    if (state.notify.sts != 0) {
        {
            std::lock_guard guard(notify_lock);
            // The request is in place before the callback is armed, so an immediate end finds it.
            // Both come before playback resumes below.
            notify = state.notify;
        }
        u8 record[24] = {};
        std::memcpy(record, &state.notify.sts, sizeof(state.notify.sts));
        drivers::player_finish_callback callback = state.finish_callback;
        if (!callback) {
            // Stands in when the state has no callback, and does the same work as the one
            // audio_player_notify_any_done installs.
            callback = [this](u8 *) { on_finished(); };
        }
        impl->notify_any_done(std::move(callback), record, sizeof(record));
    }
    // A player that is already running, and should be, is moved to the saved position without a
    // stop and a new start.
    if (state.active && impl->is_playing()) {
        impl->set_position(state.position_us);
        return;
    }
    impl->stop();
    // Set while stopped, so that playback starts from the saved position.
    impl->set_position(state.position_us);
    // A refused start gets one more try after another stop; the result of the second is not
    // checked.
    if (state.active && !impl->play()) {
        impl->stop();
        impl->play();
    }
}

// Returns the new handle, or 0 when the system is missing or the caller's memory account has no
// room for another player.
u32 audio_player_create(const player_env &env) {
    if (!env.disp || !env.kern) {
        return 0;
    }
    common::host_memory_charge entry;
    // Charged before the object is created. The charge then moves into the player and ends with
    // it.
    if (!entry.hold(caller_memory_account(env.kern), dsp_medium::entry_host_bytes)) {
        return 0;
    }
    kernel::process *pr = env.kern->crr_process();
    // The owner is the calling process's id, or 0 when there is no current process.
    auto p = std::make_shared<dsp_epoc_player>(pr ? pr->unique_id() : 0);
    p->entry_memory = std::move(entry);
    p->kern = env.kern;
    p->disp = env.disp;
    p->io = env.io;
    // The player keeps its own handle because on_finished needs it to defer a notice.
    p->handle = env.disp->dsp.add(p);
    return p->handle;
}

// Needs an opened source: the callback is installed on the host player, and without one the guest
// gets -18.
s32 audio_player_notify_any_done(const player_env &env, u32 handle, address status) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (!p->impl) {
        return err_not_ready;
    }
    {
        std::lock_guard guard(p->notify_lock);
        // Replaces any request stored before and remembers the calling thread with the status
        // address. It is stored before the callback is armed, so an end that comes at once has
        // something to complete.
        p->notify = kernel::notify_info(status, env.kern->crr_thread());
        p->notice_deferred.store(false);
    }
    u8 record[24] = {};
    std::memcpy(record, &status, sizeof(status));
    dsp_epoc_player *raw = p.get();
    // The callback takes a raw pointer: the host player belongs to this object, and a shared one
    // would make the two keep each other alive. It ignores its argument and uses the stored
    // request.
    return p->impl->notify_any_done([raw](u8 *) { raw->on_finished(); }, record, sizeof(record)) ? 0 : err_general;
}

s32 audio_player_supply_url(const player_env &env, u32 handle, const std::u16string &text,
                            hle::guest_view<> duration) {
    // Only guest files: a host path or an FFmpeg protocol never reaches FFmpeg.
    if (!is_local_audio_url(text)) {
        // For a name that is not local, a bad handle is reported ahead of the unsupported name.
        return player_of(env, handle) ? err_not_supported : err_bad_handle;
    }
    const std::optional<guest_path> path = guest_path_of(text);
    // The file is checked before the handle, so a missing file gives -1 even when the handle is
    // bad too.
    if (!path || !env.io || !env.io->exist(*path)) {
        return err_not_found;
    }
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    // The name is kept as UTF-8 from here on, and open_url turns it back into UTF-16 for the file
    // system.
    if (!p->open_url(env.audio, common::ucs2_to_utf8(text))) {
        return err_not_supported;
    }
    store_duration(*p, duration);
    return 0;
}

s32 audio_player_supply_buffer(const player_env &env, u32 handle, address descriptor, hle::guest_view<> duration) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    kernel::process *pr = env.kern ? env.kern->crr_process() : nullptr;
    if (!pr || descriptor == 0) {
        return err_not_supported;
    }
    // The descriptor is read through the calling process's address space, as the address means
    // nothing outside it.
    epoc::des<char> des(descriptor);
    epoc::rw_des_stream guest(&des, pr);
    // Charged before the copy is made, at most what a copy may take.
    common::host_memory_charge charge;
    // A descriptor larger than the limit is charged for the limit alone, since no more than that
    // is copied.
    if (!charge.hold(caller_memory_account(env.kern), std::min(guest.size(), max_buffer_source_bytes))) {
        return epoc::error::no_memory;
    }
    std::optional<std::vector<u8>> bytes = drivers::read_stream_up_to(&guest, max_buffer_source_bytes);
    if (!bytes) {
        return err_not_supported;
    }
    // A copy cut short by unmapped guest memory holds less; a shrink always succeeds.
    charge.hold(caller_memory_account(env.kern), bytes->size());
    auto stream = std::make_shared<copied_source>(std::move(*bytes), std::move(charge));
    if (!p->open_buffer(env.audio, stream)) {
        return err_not_supported;
    }
    store_duration(*p, duration);
    return 0;
}

s32 audio_player_set_volume(const player_env &env, u32 handle, s32 volume) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    // The cast catches negative values too: -1 becomes 4294967295, far above a usual maximum.
    if (static_cast<u32>(volume) > p->max_volume()) {
        return err_argument;
    }
    p->volume(static_cast<u32>(volume));
    return 0;
}

s32 audio_player_get_volume(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    return p ? static_cast<s32>(p->volume()) : err_bad_handle;
}

s32 audio_player_max_volume(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    return p ? static_cast<s32>(p->max_volume()) : err_bad_handle;
}

s32 audio_player_play(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (!p->impl) {
        return err_not_ready;
    }
    if (!p->impl->play()) {
        return err_general;
    }
    env.disp->dsp.renderers.acquire();
    return 0;
}

s32 audio_player_stop(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    // While recording, stop ends the clip, and the result tells whether all of its audio was
    // written.
    if (p->recording()) {
        return p->stop_recording() ? 0 : err_general;
    }
    if (p->impl && !p->impl->stop()) {
        return err_general;
    }
    // Success has two values: 1 for systems before epoc81b and 0 from it on. Real errors are
    // negative.
    return env.epocver < static_cast<int>(epocver::epoc81b) ? 1 : 0;
}

s32 audio_player_pause(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (p->impl) {
        p->impl->pause();
    }
    return 0;
}

s32 audio_player_cancel_notify_done(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (p->impl) {
        // The callback is removed before the request is completed as cancelled, so a normal end is
        // less likely to get in between.
        p->impl->clear_notify_done();
        p->complete_notify(err_cancelled);
    }
    return 0;
}

s32 audio_player_get_position(const player_env &env, u32 handle, hle::guest_view<> out) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (!out) {
        return err_argument;
    }
    u64 us = 0;
    if (p->recording()) {
        // Writes the waiting samples out as well, so a guest that polls the position also keeps
        // the buffer small.
        p->flush_recording();
        us = p->recorded_duration_us();
    } else if (p->impl) {
        us = p->impl->position();
    }
    // The answer is written before any delay, so it is the position at the time of the call.
    if (!out.write_bytes(0, &us, sizeof(us))) {
        return err_argument;
    }
    // A guest polling in a tight loop gets one answer per 2 ms of emulated time.
    ntimer *timing = env.disp ? env.disp->get_ntimer() : nullptr;
    if (timing) {
        u64 now = timing->microseconds();
        const u64 t0 = p->last_position_query;
        // With the last query at 10000 us and now at 10500, the thread sleeps 1500 us. The upper
        // bound covers a clock that has gone back: with 50000 stored and now at 1000, the wait
        // would be 51000 us, above 4000, so there is none.
        if (t0 != 0 && t0 + 2000 > now && (t0 + 2000) - now <= 4000) {
            if (kernel::thread *thr = env.kern ? env.kern->crr_thread() : nullptr) {
                thr->sleep(static_cast<u32>((t0 + 2000) - now));
            }
            // Stores the time the wait ends, not the time of the call, so queries in a row stay
            // 2000 us apart.
            now = t0 + 2000;
        }
        p->last_position_query = now;
    }
    return 0;
}

s32 audio_player_set_position(const player_env &env, u32 handle, u64 us) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    // Without a source there is nothing to move; the call still succeeds and the position is not
    // kept for later.
    if (p->impl) {
        p->impl->set_position(us);
    }
    return 0;
}

s32 audio_player_set_balance(const player_env &env, u32 handle, s32 balance) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (!p->impl) {
        return err_not_ready;
    }
    return p->impl->set_balance(balance) ? 0 : err_argument;
}

s32 audio_player_get_balance(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    return p->impl ? p->impl->balance() : 0;
}

s32 audio_player_set_repeats(const player_env &env, u32 handle, s32 times, u32 silence_us) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    // Stored as well as applied: a source opened later takes both values in open_stream.
    p->repeat_count = times;
    p->trailing_silence_us = silence_us;
    if (p->impl) {
        p->impl->set_repeat(times, silence_us);
    }
    return 0;
}

s32 audio_player_destroy(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (p->impl && p->impl->is_playing()) {
        p->impl->stop();
        env.disp->dsp.renderers.release();
    }
    // This call's own reference goes first, so that removing the handle can end the player if
    // nobody else holds it.
    p.reset();
    return env.disp->dsp.remove_object(handle) ? 0 : err_general;
}

s32 audio_player_get_dest_sample_rate(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    // A clip writer takes precedence over the host player here and in the other format calls, so
    // once a clip is prepared, they describe the recording.
    if (p->writer) {
        return static_cast<s32>(p->writer->format().sample_rate);
    }
    return p->impl ? static_cast<s32>(p->impl->get_dest_freq()) : err_not_ready;
}

s32 audio_player_set_dest_sample_rate(const player_env &env, u32 handle, s32 rate) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    const u32 v = static_cast<u32>(rate);
    if (p->writer) {
        // The error depends on the target: a writer that refuses the rate gives -5, a host player
        // -6.
        return p->writer->set_sample_rate(v) ? 0 : err_not_supported;
    }
    if (!p->impl) {
        return err_not_ready;
    }
    // An unchanged rate succeeds without asking the host player, which might refuse to set it.
    if (p->impl->get_dest_freq() == v) {
        return 0;
    }
    return p->impl->set_dest_freq(v) ? 0 : err_argument;
}

s32 audio_player_get_dest_channel_count(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (p->writer) {
        return static_cast<s32>(p->writer->format().channels);
    }
    return p->impl ? static_cast<s32>(p->impl->get_dest_channel_count()) : err_not_ready;
}

s32 audio_player_set_dest_channel_count(const player_env &env, u32 handle, s32 count) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    const u32 v = static_cast<u32>(count);
    if (p->writer) {
        return p->writer->set_channel_count(v) ? 0 : err_not_supported;
    }
    if (!p->impl) {
        return err_not_ready;
    }
    // As with the sample rate, the present value counts as success without a call.
    if (p->impl->get_dest_channel_count() == v) {
        return 0;
    }
    return p->impl->set_dest_channel_count(v) ? 0 : err_argument;
}

s32 audio_player_set_dest_encoding(const player_env &env, u32 handle, u32 code) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (p->writer) {
        // A clip writer's codec follows from its file name.
        return code == p->writer->codec_four_cc() ? 0 : err_not_supported;
    }
    if (!p->impl) {
        return err_not_ready;
    }
    return p->impl->set_dest_encoding(code) ? 0 : err_argument;
}

s32 audio_player_get_dest_encoding(const player_env &env, u32 handle, hle::guest_view<> out) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (!out) {
        return err_argument;
    }
    u32 code = 0;
    if (p->writer) {
        code = p->writer->codec_four_cc();
    } else if (p->impl) {
        code = p->impl->get_dest_encoding();
    } else {
        return err_not_ready;
    }
    return out.write_bytes(0, &code, sizeof(code)) ? 0 : err_argument;
}

s32 audio_player_set_dest_container_format(const player_env &env, u32 handle, u32 format) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (p->impl) {
        p->impl->set_dest_container_format(format);
    }
    return 0;
}

namespace {

// The host file of a record path, refused on a drive that takes no writes.
s32 record_target(const player_env &env, const std::u16string &text, std::optional<host_path> &out) {
    if (!is_local_audio_url(text) || text.find(u'\0') != std::u16string::npos) {
        return err_not_found;
    }
    if (is_read_only_drive(env.io, text)) {
        return err_not_supported;
    }
    out = resolve_audio_file(env.io, text);
    return out ? 0 : err_not_found;
}

} // namespace

// Prepares the clip without recording. A later audio_player_record with the same path uses this
// writer and the settings made on it.
s32 audio_player_open_record_clip(const player_env &env, u32 handle, const std::optional<std::u16string> &path) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (!path || path->empty()) {
        return err_argument;
    }
    if (p->recording()) {
        return err_in_use;
    }
    std::optional<host_path> target;
    if (const s32 err = record_target(env, *path, target)) {
        return err;
    }
    return p->open_record_clip(*target) ? 0 : err_not_supported;
}

s32 audio_player_record(const player_env &env, u32 handle, const std::optional<std::u16string> &path) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (!path || path->empty()) {
        return err_argument;
    }
    if (p->recording()) {
        return err_in_use;
    }
    if (p->impl) {
        // A recording player has no playback.
        if (p->impl->is_playing()) {
            // Has to be asked before the stop below, after which the player no longer counts as
            // playing.
            env.disp->dsp.renderers.release();
        }
        p->impl->stop();
        p->impl.reset();
        // Cleared after the host player is gone, since it may read these streams until then. All
        // this comes before the path is checked, so a refused path leaves no playback either.
        p->held_sources.clear();
    }
    std::optional<host_path> target;
    if (const s32 err = record_target(env, *path, target)) {
        return err;
    }
    return p->start_recording(env.audio, *target) ? 0 : err_not_supported;
}

s32 audio_player_get_dest_bit_rate(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    // Bit rate exists for recording alone here; a player without a writer answers -18.
    return p->writer ? static_cast<s32>(p->writer->format().bit_rate) : err_not_ready;
}

s32 audio_player_set_dest_bit_rate(const player_env &env, u32 handle, u32 rate) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (!p->writer) {
        return err_not_ready;
    }
    // The rate cannot change under a running recording; it has to be set between preparing the
    // clip and starting it.
    if (p->recording()) {
        return err_in_use;
    }
    return p->writer->set_bit_rate(rate) ? 0 : err_not_supported;
}

// Copies as many values as fit and returns how many exist. With 5 values and a capacity of 3, it
// writes 12 bytes and returns 5, so the guest can see that its array was too small.
s32 audio_player_get_supported_dest_values(const player_env &env, u32 handle, s32 kind, hle::guest_view<> out,
                                           s32 capacity) {
    std::shared_ptr<dsp_epoc_player> p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (!p->writer) {
        return err_not_ready;
    }
    // A null address is accepted with capacity 0, which asks for the count alone.
    if (capacity < 0 || (!out && capacity != 0)) {
        return err_argument;
    }
    std::vector<u32> values;
    switch (kind) {
    case 0:
        values = p->writer->supported_sample_rates();
        break;
    case 1:
        values = p->writer->supported_channel_counts();
        break;
    case 2:
        values = p->writer->supported_bit_rates();
        break;
    case 3:
        values = {p->writer->codec_four_cc()};
        break;
    default:
        return err_argument;
    }
    // The capacity is known not to be negative here, so the cast to unsigned keeps its value.
    const u64 n = std::min<u64>(values.size(), static_cast<u64>(capacity));
    if (n != 0 && !out.write_bytes(0, values.data(), n * sizeof(u32))) {
        return err_argument;
    }
    return static_cast<s32>(values.size());
}

namespace {

// The guest's UTF-16 text; none for a null address or an unreadable one.
std::optional<std::u16string> guest_text(hle::guest_view<> text, u32 length) {
    if (!text || length == 0) {
        return std::nullopt;
    }
    // Longer than any guest path or URL the player accepts.
    if (length > 0x10000) {
        return std::nullopt;
    }
    std::u16string out(length, u'\0');
    // The length counts UTF-16 units of two bytes; it is widened before doubling so the product
    // cannot wrap.
    if (!text.read_bytes(0, out.data(), static_cast<u64>(length) * 2)) {
        return std::nullopt;
    }
    return out;
}

// The handle goes to the guest in the shape of a pointer, and a failed creation becomes a null
// one. The other rows take it back as ptr_address and do not follow it.
ptr<void> eaudio_player_inst(system *sys, u32, u32) { return ptr<void>(audio_player_create(player_env_of(sys))); }
s32 eaudio_player_notify_any_done(system *sys, u32, ptr<void> h, ptr<void> status) {
    return audio_player_notify_any_done(player_env_of(sys), h.ptr_address, status.ptr_address);
}
s32 eaudio_player_supply_url(system *sys, u32, ptr<void> h, hle::guest_view<> text, u32 length,
                             hle::guest_view<> duration) {
    const player_env env = player_env_of(sys);
    const std::optional<std::u16string> url = guest_text(text, length);
    // Missing or unreadable text is treated like a name that is not local: -5 for a good handle,
    // -8 for a bad one.
    if (!url) {
        return player_of(env, h.ptr_address) ? err_not_supported : err_bad_handle;
    }
    return audio_player_supply_url(env, h.ptr_address, *url, duration);
}
s32 eaudio_player_supply_buffer(system *sys, u32, ptr<void> h, hle::guest_view<> descriptor,
                                hle::guest_view<> duration) {
    // Passes the address on instead of the view, since the descriptor's own header has to be
    // interpreted to find its data.
    return audio_player_supply_buffer(player_env_of(sys), h.ptr_address, descriptor.guest_address(), duration);
}
s32 eaudio_player_set_volume(system *sys, u32, ptr<void> h, s32 v) {
    return audio_player_set_volume(player_env_of(sys), h.ptr_address, v);
}
s32 eaudio_player_get_volume(system *sys, u32, ptr<void> h) {
    return audio_player_get_volume(player_env_of(sys), h.ptr_address);
}
s32 eaudio_player_max_volume(system *sys, u32, ptr<void> h) {
    return audio_player_max_volume(player_env_of(sys), h.ptr_address);
}
s32 eaudio_player_play(system *sys, u32, ptr<void> h) { return audio_player_play(player_env_of(sys), h.ptr_address); }
s32 eaudio_player_stop(system *sys, u32, ptr<void> h) { return audio_player_stop(player_env_of(sys), h.ptr_address); }
s32 eaudio_player_pause(system *sys, u32, ptr<void> h) {
    return audio_player_pause(player_env_of(sys), h.ptr_address);
}
s32 eaudio_player_cancel_notify_done(system *sys, u32, ptr<void> h) {
    return audio_player_cancel_notify_done(player_env_of(sys), h.ptr_address);
}
s32 eaudio_player_get_position(system *sys, u32, ptr<void> h, hle::guest_view<> out) {
    return audio_player_get_position(player_env_of(sys), h.ptr_address, out);
}
s32 eaudio_player_set_position(system *sys, u32, ptr<void> h, u64 us) {
    return audio_player_set_position(player_env_of(sys), h.ptr_address, us);
}
s32 eaudio_player_set_balance(system *sys, u32, ptr<void> h, s32 b) {
    return audio_player_set_balance(player_env_of(sys), h.ptr_address, b);
}
s32 eaudio_player_get_balance(system *sys, u32, ptr<void> h) {
    return audio_player_get_balance(player_env_of(sys), h.ptr_address);
}
s32 eaudio_player_set_repeats(system *sys, u32, ptr<void> h, s32 times, u32 silence_low, s32) {
    // The unnamed last argument is not used. The silence is 32 bits of microseconds, so it ends at
    // about 4295 seconds.
    return audio_player_set_repeats(player_env_of(sys), h.ptr_address, times, silence_low);
}
s32 eaudio_player_destroy(system *sys, u32, ptr<void> h) {
    return audio_player_destroy(player_env_of(sys), h.ptr_address);
}
s32 eaudio_player_get_dest_sample_rate(system *sys, u32, ptr<void> h) {
    return audio_player_get_dest_sample_rate(player_env_of(sys), h.ptr_address);
}
s32 eaudio_player_set_dest_sample_rate(system *sys, u32, ptr<void> h, s32 v) {
    return audio_player_set_dest_sample_rate(player_env_of(sys), h.ptr_address, v);
}
s32 eaudio_player_get_dest_channel_count(system *sys, u32, ptr<void> h) {
    return audio_player_get_dest_channel_count(player_env_of(sys), h.ptr_address);
}
s32 eaudio_player_set_dest_channel_count(system *sys, u32, ptr<void> h, s32 v) {
    return audio_player_set_dest_channel_count(player_env_of(sys), h.ptr_address, v);
}
s32 eaudio_player_set_dest_encoding(system *sys, u32, ptr<void> h, u32 v) {
    return audio_player_set_dest_encoding(player_env_of(sys), h.ptr_address, v);
}
s32 eaudio_player_get_dest_encoding(system *sys, u32, ptr<void> h, hle::guest_view<> out) {
    return audio_player_get_dest_encoding(player_env_of(sys), h.ptr_address, out);
}
s32 eaudio_player_set_dest_container_format(system *sys, u32, ptr<void> h, u32 v) {
    return audio_player_set_dest_container_format(player_env_of(sys), h.ptr_address, v);
}
s32 eaudio_player_record(system *sys, u32, ptr<void> h, hle::guest_view<> text, u32 length) {
    // Text that cannot be read arrives as an empty optional, which audio_player_record reports as
    // -6 after checking the handle.
    return audio_player_record(player_env_of(sys), h.ptr_address, guest_text(text, length));
}
s32 eaudio_player_open_record_clip(system *sys, u32, ptr<void> h, hle::guest_view<> text, u32 length) {
    return audio_player_open_record_clip(player_env_of(sys), h.ptr_address, guest_text(text, length));
}
s32 eaudio_player_get_dest_bit_rate(system *sys, u32, ptr<void> h) {
    return audio_player_get_dest_bit_rate(player_env_of(sys), h.ptr_address);
}
s32 eaudio_player_set_dest_bit_rate(system *sys, u32, ptr<void> h, u32 v) {
    return audio_player_set_dest_bit_rate(player_env_of(sys), h.ptr_address, v);
}
s32 eaudio_player_get_supported_dest_values(system *sys, u32, ptr<void> h, s32 kind, hle::guest_view<> out,
                                            s32 capacity) {
    return audio_player_get_supported_dest_values(player_env_of(sys), h.ptr_address, kind, out, capacity);
}

} // namespace

// Ties each handler to its number in the dispatch table. Numbers run from 0x0020 to 0x003D, and
// 0x002D gets no row here, so the rows after it must not be closed up.
void register_audio_player_functions(table_builder &rows) {
    add_sound_row<&eaudio_player_inst>(rows, 0x0020);
    add_sound_row<&eaudio_player_notify_any_done>(rows, 0x0021);
    add_sound_row<&eaudio_player_supply_url>(rows, 0x0022);
    add_sound_row<&eaudio_player_supply_buffer>(rows, 0x0023);
    add_sound_row<&eaudio_player_set_volume>(rows, 0x0024);
    add_sound_row<&eaudio_player_get_volume>(rows, 0x0025);
    add_sound_row<&eaudio_player_max_volume>(rows, 0x0026);
    add_sound_row<&eaudio_player_play>(rows, 0x0027);
    add_sound_row<&eaudio_player_stop>(rows, 0x0028);
    add_sound_row<&eaudio_player_pause>(rows, 0x0029);
    add_sound_row<&eaudio_player_cancel_notify_done>(rows, 0x002A);
    add_sound_row<&eaudio_player_get_position>(rows, 0x002B);
    add_sound_row<&eaudio_player_set_position>(rows, 0x002C);
    add_sound_row<&eaudio_player_set_balance>(rows, 0x002E);
    add_sound_row<&eaudio_player_get_balance>(rows, 0x002F);
    add_sound_row<&eaudio_player_set_repeats>(rows, 0x0030);
    add_sound_row<&eaudio_player_destroy>(rows, 0x0031);
    add_sound_row<&eaudio_player_get_dest_sample_rate>(rows, 0x0032);
    add_sound_row<&eaudio_player_set_dest_sample_rate>(rows, 0x0033);
    add_sound_row<&eaudio_player_get_dest_channel_count>(rows, 0x0034);
    add_sound_row<&eaudio_player_set_dest_channel_count>(rows, 0x0035);
    add_sound_row<&eaudio_player_set_dest_encoding>(rows, 0x0036);
    add_sound_row<&eaudio_player_get_dest_encoding>(rows, 0x0037);
    add_sound_row<&eaudio_player_set_dest_container_format>(rows, 0x0038);
    add_sound_row<&eaudio_player_record>(rows, 0x0039);
    add_sound_row<&eaudio_player_open_record_clip>(rows, 0x003A);
    add_sound_row<&eaudio_player_get_dest_bit_rate>(rows, 0x003B);
    add_sound_row<&eaudio_player_set_dest_bit_rate>(rows, 0x003C);
    add_sound_row<&eaudio_player_get_supported_dest_values>(rows, 0x003D);
}

} // namespace tavrin::dispatch
