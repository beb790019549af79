/*
 * Turns guest calls on tone player handles into sound on the host. Each setter that supplies a
 * melody, tone or digit string builds a tone program and installs it on the handle's object,
 * charged to the calling process. Play gives the generator its own copy, which the stream's
 * callback renders, so a program set meanwhile is heard from the next play on. The end of a
 * playback comes from a timer event at the computed duration, which completes the guest's request
 * with 0, while a stop completes it with -3. A generation number, raised at every play, stop and
 * destroy, keeps events of earlier playbacks from completing anything.
 */
#include "tone_player.h"
#include "sound_rows.h"

#include <dispatch/audio.h>
#include <dispatch/table.h>

#include <bridge/ptr.h>
#include <common/log.h>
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

// These go back to the guest as they are. All are negative, so a caller can tell them from 0 and
// from a volume of 0 to 10.
constexpr s32 err_not_found = -1;
constexpr s32 err_general = -2;
constexpr s32 err_cancelled = -3;
constexpr s32 err_not_supported = -5;
constexpr s32 err_argument = -6;
constexpr s32 err_bad_handle = -8;
constexpr s32 err_corrupt = -20;

// Null stands for no dispatcher, an unknown handle or a medium of another kind, and the callers
// answer -8 for it. The kind check is what makes the static cast below valid. The shared pointer
// keeps the tone alive for the rest of the call.
std::shared_ptr<dsp_epoc_tone> tone_of(const player_env &env, u32 handle) {
    if (!env.disp) {
        return nullptr;
    }
    std::shared_ptr<dsp_medium> medium = env.disp->dsp.get(handle);
    if (!medium || medium->kind() != dsp_medium_kind::tone_player) {
        return nullptr;
    }
    return std::static_pointer_cast<dsp_epoc_tone>(medium);
}

// Generation in the high half, handle in the low: generation 3 and handle 5 give
// 0x0000000300000005. It is widened before the shift, since shifting a 32-bit value by 32 is
// undefined. Unscheduling must build the same value as scheduling, and the tone-done callback
// takes it apart again.
u64 event_data(u32 generation, u32 handle) { return (u64{generation} << 32) | handle; }

// Joins the halves of a guest 64-bit length: low 16 and high 1 give 0x100000010. A negative high
// half means a negative length, which counts as 0 whatever the low half holds.
u64 split_length(u32 low, s32 high) { return high < 0 ? 0 : (u64(static_cast<u32>(high)) << 32) | low; }

} // namespace

dsp_epoc_tone::dsp_epoc_tone(u64 owner)
    : dsp_medium(dsp_medium_kind::tone_player, owner) {}

dsp_epoc_tone::~dsp_epoc_tone() { stop(); }

// Kept even without a stream, since the next play applies it. The host wants a fraction, so 7
// becomes 0.7. Expects 0 to max_volume(), which tone_player_set_volume ensures by clamping.
void dsp_epoc_tone::volume(u32 v) {
    volume_ = v;
    if (output) {
        output->set_volume(static_cast<float>(v) / static_cast<float>(max_volume()));
    }
}

u64 dsp_epoc_tone::program_bytes(const tone_program &next) const {
    // A playing generator keeps the copy of the program before until the next
    // play or stop.
    const u64 copy = std::max(next.size(), generator_instructions_);
    // Capacity for the stored program, as its spare room is memory too, and the larger count for
    // the copy. With capacity 8, size 5 and a playing generator of 12 instructions this charges 8
    // + 12 = 20 instructions.
    return (u64{next.capacity()} + copy) * sizeof(tone_instruction);
}

bool dsp_epoc_tone::set_program(tone_program next, const std::shared_ptr<common::host_memory_account> &account) {
    // Charged before anything changes, so a refusal leaves the old program and its account in
    // place. The size must also be taken while `next` still holds its instructions, before the
    // move below.
    if (!program_charge_.hold(account, program_bytes(next))) {
        return false;
    }
    // restore_state is handed no account, so it charges the one remembered here.
    program_account_ = account;
    program = std::move(next);
    return true;
}

// Ends only the host side and does nothing when nothing plays. The tone-done event and the guest's
// request stay as they are, so a caller that ends a playback must also call end_done_event.
void dsp_epoc_tone::stop() {
    // The stream goes first: its callback renders from the generator.
    if (output) {
        output->stop();
        output.reset();
    }
    generator.reset();
    // The copy is gone, so the next program_bytes must not count it.
    generator_instructions_ = 0;
}

void dsp_epoc_tone::play(drivers::audio_driver *driver) {
    stop();
    // No sound is possible, yet this is no error to the guest: tone_player_play still schedules
    // the end, so the request completes on time.
    if (!driver || driver->native_sample_rate() == 0) {
        return;
    }
    const u32 rate = driver->native_sample_rate();
    generator = std::make_unique<tone_generator>(program, rate, repeat_count, trailing_silence_us);
    // Must match the program just handed over, as it stands for the size of the generator's copy
    // once `program` is replaced.
    generator_instructions_ = program.size();
    // The callback holds a bare pointer, so the generator must outlive the stream. stop() keeps
    // that order.
    tone_generator *gen = generator.get();
    output = driver->new_output_stream(rate, 1, [gen](s16 *out, u64 frames) -> u64 {
        return gen->generate(out, static_cast<std::size_t>(frames));
    });
    // Set before the start, so that the first samples already have the right level.
    if (output) {
        output->set_volume(static_cast<float>(volume_) / static_cast<float>(max_volume()));
    }
    // Covers both a stream that was not made and one that does not start. Either way stop() clears
    // stream and generator, so a non-null output means that a start succeeded.
    if (!output || !output->start()) {
        LOG_ERROR(hle_audio, "Unable to start the audio output stream for a tone");
        stop();
    }
}

void dsp_epoc_tone::end_done_event() {
    ntimer *timing = disp ? disp->get_ntimer() : nullptr;
    // Not registered yet: no playback has scheduled it.
    if (const int event = timing ? timing->get_register_event(tone_done_event_name) : -1; event >= 0) {
        // Needs the generation from before the increment, because that is the one the event was
        // scheduled with.
        timing->unschedule_event(event, event_data(play_generation, handle));
    }
    // Raised even if nothing was scheduled. An event of generation 4 that is already on its way
    // finds 5 here and does nothing.
    ++play_generation;
}

// Exits of other processes are ignored. Only the event is dealt with here; the stream and the
// request are left alone.
void dsp_epoc_tone::process_exiting(u64 process_id) {
    if (process_id == owner_id()) {
        end_done_event();
    }
}

// Drops the request without completing it, then silences the tone. The inner scope frees the
// notify lock before stop(), which does not need it.
void dsp_epoc_tone::retire() {
    {
        std::lock_guard guard(notify_lock);
        notify = kernel::notify_info{};
    }
    stop();
}

namespace {

// Appends the raw bytes of the value in host byte order, so it suits only plain values without
// pointers. take must read back the same types in the same order.
template <typename T>
void put(std::vector<u8> &out, const T &v) {
    const auto *p = reinterpret_cast<const u8 *>(&v);
    out.insert(out.end(), p, p + sizeof(T));
}

template <typename T>
bool take(const std::vector<u8> &in, std::size_t &at, T &v) {
    // The subtraction is unsigned and would wrap if `at` were past the end; the second test
    // catches that case. With 10 bytes and `at` at 8, a 4-byte value is refused and `at` stays
    // put.
    if (in.size() - at < sizeof(T) || at > in.size()) {
        return false;
    }
    std::memcpy(&v, in.data() + at, sizeof(T));
    at += sizeof(T);
    return true;
}

} // namespace

void dsp_epoc_tone::save_state(dsp_medium_state &state) {
    state.volume = volume_;
    // Means that a host stream is held. A playback that got no stream is saved as inactive, even
    // if its end is still scheduled.
    state.active = output != nullptr;
    {
        std::lock_guard guard(notify_lock);
        state.notify = notify;
    }
    std::vector<u8> &b = state.bytes;
    b.clear();
    // The order and the types from here on are the format: restore_state reads them one by one, so
    // a change here needs the same change there.
    put(b, repeat_count);
    put(b, trailing_silence_us);
    put(b, dtmf_tone_on_us);
    put(b, dtmf_tone_off_us);
    put(b, dtmf_pause_us);
    put(b, play_generation);
    // Fixed at 64 bits, so the width does not depend on the host's size_t.
    put(b, static_cast<u64>(program.size()));
    // Written field by field, which keeps padding bytes out of the state.
    for (const tone_instruction &in : program) {
        put(b, in.kind);
        put(b, in.frequency1);
        put(b, in.frequency2);
        put(b, in.duration);
        put(b, in.count);
    }
}

void dsp_epoc_tone::restore_state(const dsp_medium_state &state, drivers::audio_driver *) {
    const std::vector<u8> &b = state.bytes;
    std::size_t at = 0;
    s32 repeats = 0;
    u64 silence = 0;
    s32 on = 0;
    u32 off = 0, pause = 0, generation = 0;
    u64 count = 0;
    const bool header = take(b, at, repeats) && take(b, at, silence) && take(b, at, on) && take(b, at, off) &&
                        take(b, at, pause) && take(b, at, generation) && take(b, at, count);
    // The current stream plays on only if the state was active, its header is readable and it
    // belongs to the same generation. A state of generation 3 loaded while generation 5 plays
    // stops the stream. No stream is started here.
    if (!state.active || !header || generation != play_generation) {
        stop();
    }
    volume(state.volume);
    {
        std::lock_guard guard(notify_lock);
        notify = state.notify;
    }
    // The volume and the request are restored by now; the program, the lengths and the generation
    // stay as they were.
    if (!header) {
        return;
    }
    tone_program saved;
    // Ends at the first instruction that is cut short and keeps the whole ones before it: a count
    // of 3 with bytes for two gives two.
    for (u64 i = 0; i < count; ++i) {
        tone_instruction in;
        if (!take(b, at, in.kind) || !take(b, at, in.frequency1) || !take(b, at, in.frequency2) ||
            !take(b, at, in.duration) || !take(b, at, in.count)) {
            break;
        }
        saved.push_back(in);
    }
    // It fitted when it was saved: a load brings it back whatever the budget.
    program_charge_.restore({program_account_, program_bytes(saved)});
    // Moved only after its size was charged. A generator that plays on is not affected, as it has
    // its own copy.
    program = std::move(saved);
    repeat_count = repeats;
    trailing_silence_us = silence;
    dtmf_tone_on_us = on;
    dtmf_tone_off_us = off;
    dtmf_pause_us = pause;
    // From here on, an event packed with the saved generation matches this tone again.
    play_generation = generation;
}

int get_tone_done_event(host_dispatcher *disp) {
    ntimer *timing = disp ? disp->get_ntimer() : nullptr;
    if (!timing) {
        return -1;
    }
    // Looked up by name first, so that the type is registered once and later calls get the same
    // id. Without a timer the answer is -1.
    const int id = timing->get_register_event(tone_done_event_name);
    if (id != -1) {
        return id;
    }
    // The callback keeps the plain dispatcher pointer, so the dispatcher must live as long as the
    // event can fire.
    return timing->register_event(
        tone_done_event_name,
        [disp](u64 userdata, s32) {
            kernel_system *kern = disp->get_kernel_system();
            if (!kern) {
                return;
            }
            // Taken before the lookup, so that no guest call can destroy, stop or replay the tone
            // between the checks and the completion.
            std::lock_guard guard(kern->kern_lock);
            // The cast keeps the low half, the handle. Looking the tone up again, instead of
            // holding a pointer, lets an event outlive its tone harmlessly.
            std::shared_ptr<dsp_medium> medium = disp->dsp.get(static_cast<u32>(userdata));
            if (!medium || medium->kind() != dsp_medium_kind::tone_player) {
                return;
            }
            auto *tone = static_cast<dsp_epoc_tone *>(medium.get());
            // For 0x0000000200000007 this completes handle 7 only while its generation is still 2.
            // After another play or stop the event is stale and is ignored.
            if (tone->play_generation == static_cast<u32>(userdata >> 32)) {
                tone->complete_notify(0);
            }
        },
        true);
}

tone_program tone_sequence_program(const u8 *bytes, std::size_t size) {
    tone_program program;
    if (parse_nokia_tone_sequence(bytes, size, program) || parse_smart_messaging_ringtone(bytes, size, program)) {
        return program;
    }
    LOG_WARN(hle_audio, "Tone sequence format not supported ({} bytes), it will play as silence", size);
    // An empty program is a valid one, so the setters report success for unknown bytes and the
    // play is silent.
    return {};
}

namespace {

// The program made the tone's, charged to the calling process; -4 past its
// budget.
s32 take_program(const player_env &env, dsp_epoc_tone &tone, tone_program program) {
    return tone.set_program(std::move(program), caller_memory_account(env.kern)) ? 0 : epoc::error::no_memory;
}

} // namespace

u32 tone_player_create(const player_env &env) {
    if (!env.disp || !env.kern) {
        return 0;
    }
    common::host_memory_charge entry;
    // The entry is paid for before the tone exists, so a process past its budget gets 0 and
    // nothing is added.
    if (!entry.hold(caller_memory_account(env.kern), dsp_medium::entry_host_bytes)) {
        return 0;
    }
    kernel::process *pr = env.kern->crr_process();
    auto tone = std::make_shared<dsp_epoc_tone>(pr ? pr->unique_id() : 0);
    // The charge moves into the tone and so lasts as long as the tone does.
    tone->entry_memory = std::move(entry);
    tone->disp = env.disp;
    // The handle is known only after the add. The tone needs it, along with the dispatcher, to
    // rebuild its event data in end_done_event.
    tone->handle = env.disp->dsp.add(tone);
    return tone->handle;
}

s32 tone_player_destroy(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    if (!t) {
        return err_bad_handle;
    }
    // Done while the tone can still be reached, so that its event cannot complete a request on a
    // later tone with the same handle.
    t->end_done_event();
    // Lets go of this call's own reference before the handle is removed.
    t.reset();
    return env.disp->dsp.remove_object(handle) ? 0 : err_general;
}

s32 tone_player_notify_any_done(const player_env &env, u32 handle, address status) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    if (!t) {
        return err_bad_handle;
    }
    std::lock_guard guard(t->notify_lock);
    // May come before or after the play: the request is only stored here, and the tone-done event
    // or a stop completes it.
    t->notify = kernel::notify_info(status, env.kern->crr_thread());
    return 0;
}

s32 tone_player_set_volume(const player_env &env, u32 handle, s32 volume) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    if (!t) {
        return err_bad_handle;
    }
    // Out of range is no error: 15 becomes 10 and -3 becomes 0.
    t->volume(static_cast<u32>(std::clamp(volume, 0, 10)));
    return 0;
}

s32 tone_player_get_volume(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    return t ? static_cast<s32>(t->volume()) : err_bad_handle;
}

s32 tone_player_set_repeats(const player_env &env, u32 handle, s32 times, u32 silence_low, s32 silence_high) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    if (!t) {
        return err_bad_handle;
    }
    // Both values reach the generator when it is made, so a change during playback counts from the
    // next play.
    t->repeat_count = times;
    t->trailing_silence_us = split_length(silence_low, silence_high);
    return 0;
}

s32 tone_player_set_buffer_sequence(const player_env &env, u32 handle, address descriptor) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    if (!t) {
        return err_bad_handle;
    }
    kernel::process *pr = env.kern->crr_process();
    if (descriptor == 0 || !pr) {
        return err_argument;
    }
    const epoc::desc<char> des(descriptor);
    // A sequence is small; a longer one is no sequence to copy out.
    if (des.get_length(pr) > max_tone_file_bytes) {
        return err_corrupt;
    }
    const std::string bytes = des.to_std_string(pr);
    return take_program(env, *t, tone_sequence_program(reinterpret_cast<const u8 *>(bytes.data()), bytes.size()));
}

s32 tone_player_set_file_sequence(const player_env &env, u32 handle, address descriptor) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    if (!t) {
        return err_bad_handle;
    }
    kernel::process *pr = env.kern->crr_process();
    if (descriptor == 0 || !pr) {
        return err_argument;
    }
    const std::u16string text = epoc::desc<char16_t>(descriptor).to_std_string(pr);
    const std::optional<guest_path> path = guest_path::try_from_utf16(text);
    // A path that does not convert, an empty one and a missing file system all look to the guest
    // like a missing file.
    if (!path || path->empty() || !env.io) {
        return err_not_found;
    }
    std::unique_ptr<file> f = env.io->open_file(*path, open_mode_read | open_mode_binary);
    if (!f) {
        return err_not_found;
    }
    const u64 size = f->size();
    // Checked before the buffer is allocated; it also keeps the size within the 32 bits that the
    // read below takes.
    if (size > max_tone_file_bytes) {
        return err_corrupt;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(size));
    // An empty file skips the read and goes on as zero bytes, not as an error.
    const s64 got = size ? f->seek_and_read(0, bytes.data(), static_cast<u32>(size)) : 0;
    f->close();
    // A short read is refused rather than parsed in part. The sign is tested first, since a
    // negative result would turn into a huge unsigned one.
    if (got < 0 || static_cast<u64>(got) < size) {
        return err_corrupt;
    }
    return take_program(env, *t, tone_sequence_program(bytes.data(), bytes.size()));
}

s32 tone_player_set_fixed_sequence(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    if (!t) {
        return err_bad_handle;
    }
    // Succeeds with an empty program, so a play after it is silent. That agrees with the count of
    // 0 that the guest is told.
    return take_program(env, *t, {});
}

s32 tone_player_set_tone(const player_env &env, u32 handle, s32 frequency1, s32 frequency2, u32 duration_low,
                         s32 duration_high) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    if (!t) {
        return err_bad_handle;
    }
    // Negative frequencies become 0, and so does a negative duration through split_length.
    return take_program(env, *t,
                        make_tone_program(static_cast<u32>(std::max(frequency1, 0)),
                                          static_cast<u32>(std::max(frequency2, 0)),
                                          split_length(duration_low, duration_high)));
}

s32 tone_player_set_dtmf_string(const player_env &env, u32 handle, address descriptor) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    if (!t) {
        return err_bad_handle;
    }
    kernel::process *pr = env.kern->crr_process();
    if (descriptor == 0 || !pr) {
        return err_argument;
    }
    const std::u16string text = epoc::desc<char16_t>(descriptor).to_std_string(pr);
    tone_program program;
    // The lengths are built into the program here, so tone_player_set_dtmf_lengths must come first
    // to have an effect. On failure the tone keeps its old program.
    if (!make_dtmf_tone_program(text, t->dtmf_tone_on_us, t->dtmf_tone_off_us, t->dtmf_pause_us, program)) {
        return err_corrupt;
    }
    return take_program(env, *t, std::move(program));
}

s32 tone_player_set_dtmf_lengths(const player_env &env, u32 handle, s32 tone_on, s32 tone_off, s32 pause) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    if (!t) {
        return err_bad_handle;
    }
    // -1 is let through as a value of its own for the program builder; anything below it becomes
    // 0. So -1 stays -1, but -5 gives 0.
    t->dtmf_tone_on_us = tone_on < -1 ? 0 : tone_on;
    t->dtmf_tone_off_us = static_cast<u32>(std::max(tone_off, 0));
    t->dtmf_pause_us = static_cast<u32>(std::max(pause, 0));
    return 0;
}

s32 tone_player_play(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    if (!t) {
        return err_bad_handle;
    }
    // Must come before the scheduling below: it ends the event of the playback before and gives
    // this one a new generation. A pending request is not completed, but waits for the new end.
    t->end_done_event();
    t->play(env.audio);
    // Uses the same program, repeats and silence that the generator just got, so the timer and the
    // sound agree. Without a value there is no end to schedule, and the request waits for a stop.
    const std::optional<u64> d = tone_program_duration_us(t->program, t->repeat_count, t->trailing_silence_us);
    ntimer *timing = env.disp->get_ntimer();
    if (d && timing) {
        // Past s64, the end never comes.
        if (*d <= static_cast<u64>(std::numeric_limits<s64>::max())) {
            timing->schedule_event(static_cast<s64>(*d), get_tone_done_event(env.disp),
                                   event_data(t->play_generation, handle));
        }
    }
    return 0;
}

s32 tone_player_stop(const player_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_tone> t = tone_of(env, handle);
    if (!t) {
        return err_bad_handle;
    }
    // The event goes first, so that the request gets -3 from here and not 0 from the timer. A tone
    // that is not playing goes through the same steps.
    t->end_done_event();
    t->stop();
    t->complete_notify(err_cancelled);
    return 0;
}

s32 tone_player_check(const player_env &env, u32 handle) { return tone_of(env, handle) ? 0 : err_bad_handle; }

namespace {

// The handle travels as a pointer value, 0 for failure. The wrappers below take it back from
// ptr_address and never read guest memory through it.
ptr<void> etone_player_inst(system *sys, u32) { return ptr<void>(tone_player_create(player_env_of(sys))); }
s32 etone_player_notify_any_done(system *sys, u32, ptr<void> h, ptr<void> status) {
    return tone_player_notify_any_done(player_env_of(sys), h.ptr_address, status.ptr_address);
}
// The 0 for a valid handle serves as the count: there are no fixed sequences.
s32 etone_player_get_fixed_sequence_count(system *sys, u32, ptr<void> h) {
    return tone_player_check(player_env_of(sys), h.ptr_address);
}
s32 etone_player_set_volume(system *sys, u32, ptr<void> h, s32 v) {
    return tone_player_set_volume(player_env_of(sys), h.ptr_address, v);
}
s32 etone_player_get_volume(system *sys, u32, ptr<void> h) {
    return tone_player_get_volume(player_env_of(sys), h.ptr_address);
}
s32 etone_player_max_volume(system *sys, u32, ptr<void> h) {
    const s32 ok = tone_player_check(player_env_of(sys), h.ptr_address);
    // Must agree with max_volume() and with the clamp in tone_player_set_volume.
    return ok == 0 ? 10 : ok;
}
s32 etone_player_set_repeats(system *sys, u32, ptr<void> h, s32 times, u32 low, s32 high) {
    return tone_player_set_repeats(player_env_of(sys), h.ptr_address, times, low, high);
}
// Only the descriptor's address is passed on; the function behind it checks the address and reads
// the text from the current process.
s32 etone_player_set_buffer_sequence(system *sys, u32, ptr<void> h, hle::guest_view<> des) {
    return tone_player_set_buffer_sequence(player_env_of(sys), h.ptr_address, des.guest_address());
}
s32 etone_player_set_file_sequence(system *sys, u32, ptr<void> h, hle::guest_view<> des) {
    return tone_player_set_file_sequence(player_env_of(sys), h.ptr_address, des.guest_address());
}
s32 etone_player_set_fixed_sequence(system *sys, u32, ptr<void> h, s32) {
    return tone_player_set_fixed_sequence(player_env_of(sys), h.ptr_address);
}
s32 etone_player_set_single_tone(system *sys, u32, ptr<void> h, s32 f, u32 low, s32 high) {
    return tone_player_set_tone(player_env_of(sys), h.ptr_address, f, 0, low, high);
}
s32 etone_player_play(system *sys, u32, ptr<void> h) { return tone_player_play(player_env_of(sys), h.ptr_address); }
s32 etone_player_stop(system *sys, u32, ptr<void> h) { return tone_player_stop(player_env_of(sys), h.ptr_address); }
// Answers 0 for any valid handle, as no balance is stored; the setter below only checks the handle
// too.
s32 etone_player_get_balance(system *sys, u32, ptr<void> h) {
    return tone_player_check(player_env_of(sys), h.ptr_address);
}
s32 etone_player_set_balance(system *sys, u32, ptr<void> h) {
    return tone_player_check(player_env_of(sys), h.ptr_address);
}
// Gives the same answer whatever the handle, which it does not look at.
s32 etone_player_get_fixed_sequence_name(system *, u32) { return err_not_supported; }
s32 etone_player_destroy(system *sys, u32, ptr<void> h) {
    return tone_player_destroy(player_env_of(sys), h.ptr_address);
}
s32 etone_player_set_dual_tone(system *sys, u32, ptr<void> h, s32 f1, s32 f2, u32 low, s32 high) {
    return tone_player_set_tone(player_env_of(sys), h.ptr_address, f1, f2, low, high);
}
s32 etone_player_set_dtmf_string(system *sys, u32, ptr<void> h, hle::guest_view<> des) {
    return tone_player_set_dtmf_string(player_env_of(sys), h.ptr_address, des.guest_address());
}
s32 etone_player_set_dtmf_lengths(system *sys, u32, ptr<void> h, s32 on, s32 off, s32 pause) {
    return tone_player_set_dtmf_lengths(player_env_of(sys), h.ptr_address, on, off, pause);
}

} // namespace

// The numbers run from 0x00D0 to 0x00E3 without a gap, one for each wrapper above and in the same
// order, so a forgotten row shows up as a hole.
void register_tone_player_functions(table_builder &rows) {
    add_sound_row<&etone_player_inst>(rows, 0x00D0);
    add_sound_row<&etone_player_notify_any_done>(rows, 0x00D1);
    add_sound_row<&etone_player_get_fixed_sequence_count>(rows, 0x00D2);
    add_sound_row<&etone_player_set_volume>(rows, 0x00D3);
    add_sound_row<&etone_player_get_volume>(rows, 0x00D4);
    add_sound_row<&etone_player_max_volume>(rows, 0x00D5);
    add_sound_row<&etone_player_set_repeats>(rows, 0x00D6);
    add_sound_row<&etone_player_set_buffer_sequence>(rows, 0x00D7);
    add_sound_row<&etone_player_set_file_sequence>(rows, 0x00D8);
    add_sound_row<&etone_player_set_fixed_sequence>(rows, 0x00D9);
    add_sound_row<&etone_player_set_single_tone>(rows, 0x00DA);
    add_sound_row<&etone_player_play>(rows, 0x00DB);
    add_sound_row<&etone_player_stop>(rows, 0x00DC);
    add_sound_row<&etone_player_get_balance>(rows, 0x00DD);
    add_sound_row<&etone_player_set_balance>(rows, 0x00DE);
    add_sound_row<&etone_player_get_fixed_sequence_name>(rows, 0x00DF);
    add_sound_row<&etone_player_destroy>(rows, 0x00E0);
    add_sound_row<&etone_player_set_dual_tone>(rows, 0x00E1);
    add_sound_row<&etone_player_set_dtmf_string>(rows, 0x00E2);
    add_sound_row<&etone_player_set_dtmf_lengths>(rows, 0x00E3);
}

} // namespace tavrin::dispatch
