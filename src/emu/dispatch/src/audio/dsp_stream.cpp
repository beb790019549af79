/*
 * Gives guest programs raw audio streams by handle: output streams that take blocks of samples,
 * and input streams that queue guest buffers and fill them with recorded bytes. A table row turns
 * its system pointer into a dsp_env and calls the matching dsp_stream function, which looks the
 * handle up again and works on the medium found. The host stream calls back from the audio thread
 * when a buffer is ready, and the callback completes the guest's notify request only if the kernel
 * lock is free. Queued input buffers are charged to the memory account of the calling process, so
 * whatever changes the queue must settle the charge afterwards.
 */
#include "dsp_stream.h"
#include "sound_rows.h"

#include <dispatch/audio.h>
#include <dispatch/table.h>

#include <bridge/ptr.h>
#include <common/log.h>
#include <kernel/call_lock.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/svc/call_support.h>
#include <system/system.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace tavrin::dispatch {

namespace {

// Symbian error codes as the guest sees them. They are negative, so the volume getters can return
// either a value or an error in one s32.
constexpr s32 err_general = -2;
constexpr s32 err_not_supported = -5;
constexpr s32 err_argument = -6;
constexpr s32 err_bad_handle = -8;
constexpr s32 err_not_ready = -18;

// More than either ring or byte queue of a stream can hold.
constexpr u32 max_block_bytes = 1024 * 1024;

// A handle of another kind of medium is answered like an unknown one, with null. The kind check is
// what makes the static cast below valid. The caller holds a shared_ptr, so the stream outlives
// its removal from the dispatcher until the call returns.
std::shared_ptr<dsp_epoc_stream> stream_of(const dsp_env &env, u32 handle) {
    if (!env.disp) {
        return nullptr;
    }
    std::shared_ptr<dsp_medium> medium = env.disp->dsp.get(handle);
    if (!medium || medium->kind() != dsp_medium_kind::raw_stream) {
        return nullptr;
    }
    return std::static_pointer_cast<dsp_epoc_stream>(medium);
}

} // namespace

// Gathered anew for each row call. The Symbian version is kept as an int, so the functions below
// compare it with epocver values cast the same way.
dsp_env dsp_env_of(system *sys) {
    dsp_env env;
    if (!sys) {
        return env;
    }
    env.kern = sys->get_kernel_system();
    env.disp = get_host_dispatcher(sys);
    env.audio = sys->get_audio_driver();
    env.epocver = static_cast<int>(sys->get_symbian_version_use());
    return env;
}

dsp_epoc_stream::dsp_epoc_stream(std::unique_ptr<drivers::dsp_stream> s, u64 owner)
    : dsp_medium(dsp_medium_kind::raw_stream, owner)
    , stream(std::move(s)) {}

// The registered callback holds a bare pointer to this object, so the stream is stopped before any
// member goes.
dsp_epoc_stream::~dsp_epoc_stream() {
    if (stream) {
        stream->stop();
    }
}

// Null for a missing stream, for one that is recording and for one of another type. Callers use a
// null here to turn to the input side.
drivers::dsp_output_stream *dsp_epoc_stream::output() const {
    return stream && !stream->is_recording() && dynamic_cast<drivers::dsp_output_stream *>(stream.get())
               ? static_cast<drivers::dsp_output_stream *>(stream.get())
               : nullptr;
}

// A dynamic_cast of a null pointer gives null, so a medium without a stream needs no check of its
// own.
drivers::dsp_input_stream *dsp_epoc_stream::input() const {
    return dynamic_cast<drivers::dsp_input_stream *>(stream.get());
}

// The upper limit dsp_stream_set_volume checks against: the volume limit for output, the gain
// limit for input, and 10 when the medium has neither side.
u32 dsp_epoc_stream::max_volume() const {
    if (auto *out = output()) {
        return out->max_volume();
    }
    if (auto *in = input()) {
        return in->max_gain();
    }
    return 10;
}

// The value is stored for either direction, so it can be read back and saved, but only an output
// stream has it applied.
void dsp_epoc_stream::volume(u32 v) {
    volume_ = v;
    if (auto *out = output()) {
        out->volume(v);
    }
}

// Drops outstanding work without completing it: the queued reads are cleared and the notify
// request is replaced by an empty one, so its guest thread gets no code from here. Both happen
// before the stop.
void dsp_epoc_stream::retire() {
    if (auto *in = input()) {
        in->clear_requests();
    }
    {
        std::lock_guard guard(notify_lock);
        notify = kernel::notify_info{};
    }
    if (stream) {
        stream->stop();
    }
}

// Counted from the queue itself each time, not kept as a running total, so the charge cannot drift
// from what is queued. An output stream has no queue and gives 0.
u64 dsp_epoc_stream::queued_input_bytes() {
    u64 bytes = 0;
    if (drivers::dsp_input_stream *in = input()) {
        for (const drivers::dsp_queued_read &r : in->queued_reads()) {
            bytes += r.size;
        }
    }
    return bytes;
}

// Asks for the whole new total, not the difference: with 4096 bytes queued and 1024 more wanted,
// it holds 5120. Call it before queueing the read. The account is remembered only on success, for
// settle_queue_charge to use later.
bool dsp_epoc_stream::charge_queue(const std::shared_ptr<common::host_memory_account> &account, u64 more) {
    if (!queue_charge.hold(account, queued_input_bytes() + more)) {
        return false;
    }
    queue_account_ = account;
    return true;
}

void dsp_epoc_stream::settle_queue_charge() { queue_charge.hold(queue_account_, queued_input_bytes()); }

// Runs under the kernel lock, which the buffer callback takes first. True means that a filled
// buffer was taken, even if its process has gone and the bytes were dropped; false means there was
// none, and the caller must then leave the notify request pending.
bool dsp_epoc_stream::deliver_input(kernel_system &kern) {
    drivers::dsp_input_stream *in = input();
    std::optional<drivers::dsp_filled_buffer> full = in ? in->take_filled() : std::nullopt;
    if (!full) {
        return false;
    }
    // Settled before the process lookup, so the charge is corrected whether or not the bytes can
    // still be written.
    settle_queue_charge();
    kernel::process *pr = kern.is_wiping_out()
                              ? nullptr
                              : kern.get_by_id<kernel::process>(kernel::object_type::process, full->target.owner_id);
    // Looked up afresh: a buffer whose memory has gone is dropped.
    if (pr) {
        hle::guest_view<>(pr, full->target.address).write_bytes(0, full->bytes.data(), full->bytes.size());
    }
    return true;
}

// Copies the state and changes nothing in the stream: queued reads stay queued and the notify
// request stays pending. Reads are saved as owner id, guest address and size, which restore_state
// needs to queue them again.
void dsp_epoc_stream::save_state(dsp_medium_state &state) {
    state.volume = volume_;
    state.active = stream->is_playing() || stream->is_recording();
    state.sample_rate = stream->sample_rate();
    state.channels = static_cast<u8>(stream->channels());
    state.format = stream->format();
    state.samples_played = static_cast<u32>(stream->samples_played());
    state.samples_copied = stream->samples_copied();
    // Emptied first, so that a state object used before does not keep old reads.
    state.reads.clear();
    if (drivers::dsp_input_stream *in = input()) {
        for (const drivers::dsp_queued_read &r : in->queued_reads()) {
            state.reads.push_back({r.target.owner_id, r.target.address, r.size});
        }
    }
    std::lock_guard guard(notify_lock);
    state.notify = notify;
}

// Puts back what save_state took. The order matters on both paths: stop, then format and
// properties, then start, with the counters last so that the earlier steps cannot disturb the
// saved values.
void dsp_epoc_stream::restore_state(const dsp_medium_state &state, drivers::audio_driver *) {
    {
        std::lock_guard guard(notify_lock);
        notify = state.notify;
    }
    if (drivers::dsp_input_stream *in = input()) {
        // The stop forgets the buffers handed over in the time the load
        // undoes; those of the saved time come back, to be filled afresh.
        in->stop();
        in->set_properties(state.sample_rate, state.channels);
        // Queued before the start, so that a stream that was recording has its buffers waiting
        // when it resumes.
        for (const dsp_medium_state::queued_read &r : state.reads) {
            in->read(r.size, {r.owner_id, r.address});
        }
        // The queue is the saved one: so is its charge, which a load cannot
        // be refused.
        queue_charge.restore({queue_account_, queued_input_bytes()});
        if (state.active) {
            in->start();
        }
        in->set_stats(state.samples_played, state.samples_copied);
        return;
    }
    drivers::dsp_output_stream *out = output();
    if (!out) {
        return;
    }
    out->stop();
    if (out->format() != state.format) {
        out->format(state.format);
    }
    out->set_properties(state.sample_rate, state.channels);
    volume(state.volume);
    if (state.active) {
        out->start();
    }
    out->set_stats(state.samples_played, state.samples_copied);
}

// Returns the new handle, or 0 on any failure. The fixed memory cost is charged before the host
// stream is made, so a process over its budget is refused without creating one.
u32 dsp_stream_create(const dsp_env &env, bool input) {
    if (!env.disp || !env.kern) {
        return 0;
    }
    common::host_memory_charge fixed;
    if (!fixed.hold(caller_memory_account(env.kern), drivers::dsp_stream_fixed_bytes(input))) {
        LOG_WARN(hle_audio, "A DSP stream is refused: the process holds its budget of host memory");
        return 0;
    }
    std::unique_ptr<drivers::dsp_stream> stream;
    if (input) {
        stream = drivers::new_dsp_in_stream(env.audio, drivers::dsp_stream_backend_ffmpeg);
    } else {
        stream = drivers::new_dsp_out_stream(env.audio, drivers::dsp_stream_backend_ffmpeg);
    }
    if (!stream || !env.audio) {
        LOG_ERROR(hle_audio, "Unable to create new DSP out stream!");
        return 0;
    }
    // The medium belongs to the process that makes the call, or to owner 0 when there is none.
    kernel::process *pr = env.kern->crr_process();
    auto medium = std::make_shared<dsp_epoc_stream>(std::move(stream), pr ? pr->unique_id() : 0);
    medium->fixed_charge = std::move(fixed);
    // The callbacks capture this bare pointer. The medium owns the stream that is given the
    // callback, so a shared_ptr captured there could keep both alive for good.
    dsp_epoc_stream *raw = medium.get();
    const u32 handle = env.disp->dsp.add(medium);
    kernel_system *kern = env.kern;
    host_dispatcher *disp = env.disp;
    // Audio thread: never waits for the kernel. A busy kernel gets the
    // handle of an output stream, and the dispatcher completes under its lock
    // later; a full input buffer stays with the stream, which asks again at
    // its next callback.
    drivers::dsp_stream_notify_callback notice;
    if (input) {
        notice = [kern, disp, raw](void *) {
            // A stop between the fill and this call took the buffer back: the
            // request is then for a later buffer, which is not full.
            const bool delivered = kernel::run_if_free(kern->kern_lock, [kern, raw] {
                if (raw->deliver_input(*kern)) {
                    raw->complete_notify(0);
                }
            });
            if (!delivered) {
                disp->note_kernel_lock_miss();
            }
            return delivered;
        };
    } else {
        notice = [kern, disp, handle, raw](void *) {
            // Unlike the input side this returns true either way, because a busy kernel has the
            // completion handed to the dispatcher.
            if (!kernel::run_if_free(kern->kern_lock, [raw] { raw->complete_notify(0); })) {
                disp->defer_stream_buffer_notify(handle, *raw);
            }
            return true;
        };
    }
    raw->stream->register_callback(drivers::dsp_stream_notification_buffer_ready, std::move(notice), raw);
    return handle;
}

s32 dsp_stream_destroy(const dsp_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    // Only an active stream gives up its renderer hold, which pairs with the acquire in
    // dsp_stream_start. One that was already stopped released it in dsp_stream_stop, and a second
    // release would upset the count.
    if (s->stream->is_playing() || s->stream->is_recording()) {
        s->stream->stop();
        env.disp->dsp.renderers.release();
    }
    env.disp->dsp.remove_object(handle);
    return 0;
}

// Serves both directions. For an output stream the block is copied and played; for an input stream
// the same call queues the block as a place to record into, and the bytes arrive later through
// deliver_input.
s32 dsp_stream_write(const dsp_env &env, u32 handle, hle::guest_view<> block, u32 size) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    drivers::dsp_output_stream *out = s->output();
    if (!out) {
        drivers::dsp_input_stream *in = s->input();
        if (!in || size > drivers::dsp_input_stream::max_request_bytes) {
            return err_not_ready;
        }
        // The recorded bytes are written into the block later.
        if (!block || !block.mapped(size, hle::guest_access::write)) {
            return err_argument;
        }
        // Each queued buffer is host memory until it is delivered or dropped.
        if (!s->charge_queue(caller_memory_account(env.kern), size)) {
            return epoc::error::no_memory;
        }
        // The charge follows the queue however the read ends (a copy that
        // could not be made throws).
        struct settle_at_exit {
            dsp_epoc_stream &stream;
            ~settle_at_exit() { stream.settle_queue_charge(); }
        } settle{*s};
        // A full queue refuses the buffer, like one too large.
        return in->read(size, {block.process()->unique_id(), block.guest_address()}) ? 0 : err_not_ready;
    }
    // An empty write is still passed to the stream, and it comes before the block check, so a null
    // block is accepted here.
    if (size == 0) {
        return out->write(nullptr, 0) ? 0 : err_not_ready;
    }
    if (!block || !block.mapped(size)) {
        return err_argument;
    }
    const u32 code = out->format();
    const bool pcm = code == drivers::pcm16_fourcc || code == drivers::pcm8_fourcc;
    // Only PCM may be cut short. A block in another format is refused whole, since losing its tail
    // could break the encoded data.
    if (size > max_block_bytes && !pcm) {
        return err_not_ready;
    }
    // PCM beyond the ring's size is dropped by the stream anyway.
    const u32 take = std::min(size, max_block_bytes);
    // One buffer per host thread, kept between calls, so repeated writes reuse its capacity. Its
    // contents last only until the next write on that thread.
    thread_local std::vector<u8> scratch;
    scratch.resize(take);
    if (!block.read_bytes(0, scratch.data(), take)) {
        return err_argument;
    }
    return out->write(scratch.data(), take) ? 0 : err_not_ready;
}

s32 dsp_stream_set_properties(const dsp_env &env, u32 handle, u32 rate, u32 channels) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    return s->stream->set_properties(rate, static_cast<u8>(channels)) ? 0 : err_not_supported;
}

// The renderer hold is taken only after a successful start, so a failed one leaves nothing to
// release.
s32 dsp_stream_start(const dsp_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    if (!s->stream->start()) {
        return err_general;
    }
    env.disp->dsp.renderers.acquire();
    return 0;
}

s32 dsp_stream_stop(const dsp_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    const bool stopped = s->stream->stop();
    // A stop forgets the queued input buffers, stopped or not.
    s->settle_queue_charge();
    if (!stopped) {
        return err_general;
    }
    env.disp->dsp.renderers.release();
    // Success is 1 for guests older than epoc70 and 0 from epoc70 on.
    return env.epocver < static_cast<int>(epocver::epoc70) ? 1 : 0;
}

s32 dsp_stream_set_format(const dsp_env &env, u32 handle, u32 code) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    return s->stream->format(code) ? 0 : err_not_supported;
}

// Writes the code as four bytes; a null or unwritable address gives the argument error.
s32 dsp_stream_get_format(const dsp_env &env, u32 handle, hle::guest_view<> out) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    const u32 code = s->stream->format();
    if (!out || !out.write_bytes(0, &code, sizeof(code))) {
        return err_argument;
    }
    return 0;
}

s32 dsp_stream_set_volume(const dsp_env &env, u32 handle, u32 volume) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    // The limit itself is allowed: with a maximum of 10, a volume of 10 is set and 11 is refused.
    // The old volume stays on refusal.
    if (volume > s->max_volume()) {
        return err_argument;
    }
    s->volume(volume);
    return 0;
}

s32 dsp_stream_max_volume(const dsp_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    return s ? static_cast<s32>(s->max_volume()) : err_bad_handle;
}

s32 dsp_stream_volume(const dsp_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    return s ? static_cast<s32>(s->volume()) : err_bad_handle;
}

// Records where to report and which thread to wake, then returns at once. The request is completed
// later, with 0 by the buffer callback or the dispatcher, or with the cancelled code by the cancel
// function. The lock is the one save_state and retire take for the same field.
s32 dsp_stream_notify_buffer_ready(const dsp_env &env, u32 handle, address status) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    std::lock_guard guard(s->notify_lock);
    s->notify = kernel::notify_info(status, env.kern ? env.kern->crr_thread() : nullptr);
    return 0;
}

// A valid handle gives 0 whether or not a request was waiting; the cancelled code goes to the
// request, not to the caller.
s32 dsp_stream_notify_buffer_ready_cancel(const dsp_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    s->complete_notify(epoc::error::cancelled);
    return 0;
}

s32 dsp_stream_bytes_rendered(const dsp_env &env, u32 handle, hle::guest_view<> out) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    // Turns the sample count into bytes at two per sample, so 8000 samples give 16000. The guest
    // receives a 64-bit value and needs eight writable bytes.
    const u64 bytes = s->stream->samples_played() * 2;
    if (!out || !out.write_bytes(0, &bytes, sizeof(bytes))) {
        return err_argument;
    }
    return 0;
}

// Writes the position as 64-bit microseconds. The output address is checked before the sleep, so a
// null one returns without the delay.
s32 dsp_stream_position(const dsp_env &env, u32 handle, hle::guest_view<> out) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    if (!out) {
        return err_argument;
    }
    if (env.epocver <= static_cast<int>(epocver::epoc81a)) {
        // Older guests poll the position in a tight loop.
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    const u64 us = s->stream->real_time_position();
    return out.write_bytes(0, &us, sizeof(us)) ? 0 : err_argument;
}

s32 dsp_stream_reset_stat(const dsp_env &env, u32 handle) {
    std::shared_ptr<dsp_epoc_stream> s = stream_of(env, handle);
    if (!s) {
        return err_bad_handle;
    }
    s->stream->reset_stat();
    return 0;
}

namespace {

// The rows from here on only unpack arguments. The unnamed u32 takes the guest's r0, which no row
// uses, so the real arguments begin at r1. Removing it would shift every argument by one register.
ptr<void> eaudio_dsp_out_stream_create(system *sys, u32, hle::guest_view<>) {
    return ptr<void>(dsp_stream_create(dsp_env_of(sys), false));
}
ptr<void> eaudio_dsp_in_stream_create(system *sys, u32, hle::guest_view<>) {
    return ptr<void>(dsp_stream_create(dsp_env_of(sys), true));
}
s32 eaudio_dsp_out_stream_write(system *sys, u32, ptr<void> h, hle::guest_view<> block, u32 size) {
    return dsp_stream_write(dsp_env_of(sys), h.ptr_address, block, size);
}
s32 eaudio_dsp_stream_set_properties(system *sys, u32, ptr<void> h, u32 rate, u32 channels) {
    return dsp_stream_set_properties(dsp_env_of(sys), h.ptr_address, rate, channels);
}
s32 eaudio_dsp_stream_start(system *sys, u32, ptr<void> h) { return dsp_stream_start(dsp_env_of(sys), h.ptr_address); }
s32 eaudio_dsp_stream_stop(system *sys, u32, ptr<void> h) { return dsp_stream_stop(dsp_env_of(sys), h.ptr_address); }
s32 eaudio_dsp_stream_set_format(system *sys, u32, ptr<void> h, s32 code) {
    // The cast keeps the bits, so a format code with its top bit set arrives unchanged.
    return dsp_stream_set_format(dsp_env_of(sys), h.ptr_address, static_cast<u32>(code));
}
s32 eaudio_dsp_out_stream_set_volume(system *sys, u32, ptr<void> h, u32 volume) {
    return dsp_stream_set_volume(dsp_env_of(sys), h.ptr_address, volume);
}
s32 eaudio_dsp_out_stream_max_volume(system *sys, u32, ptr<void> h) {
    return dsp_stream_max_volume(dsp_env_of(sys), h.ptr_address);
}
s32 eaudio_dsp_stream_notify_buffer_ready(system *sys, u32, ptr<void> h, ptr<void> status) {
    return dsp_stream_notify_buffer_ready(dsp_env_of(sys), h.ptr_address, status.ptr_address);
}
s32 eaudio_dsp_stream_destroy(system *sys, u32, ptr<void> h) {
    return dsp_stream_destroy(dsp_env_of(sys), h.ptr_address);
}
s32 eaudio_dsp_out_stream_volume(system *sys, u32, ptr<void> h) {
    return dsp_stream_volume(dsp_env_of(sys), h.ptr_address);
}
s32 eaudio_dsp_out_stream_set_balance(system *sys, u32, ptr<void> h, u32) {
    return stream_of(dsp_env_of(sys), h.ptr_address) ? 0 : err_bad_handle;
}
s32 eaudio_dsp_stream_bytes_rendered(system *sys, u32, ptr<void> h, hle::guest_view<> out) {
    return dsp_stream_bytes_rendered(dsp_env_of(sys), h.ptr_address, out);
}
s32 eaudio_dsp_stream_position(system *sys, u32, ptr<void> h, hle::guest_view<> out) {
    return dsp_stream_position(dsp_env_of(sys), h.ptr_address, out);
}
s32 eaudio_dsp_stream_get_format(system *sys, u32, ptr<void> h, hle::guest_view<> out) {
    return dsp_stream_get_format(dsp_env_of(sys), h.ptr_address, out);
}
s32 eaudio_dsp_stream_notify_buffer_ready_cancel(system *sys, u32, ptr<void> h) {
    return dsp_stream_notify_buffer_ready_cancel(dsp_env_of(sys), h.ptr_address);
}
s32 eaudio_dsp_stream_reset_stat(system *sys, u32, ptr<void> h) {
    return dsp_stream_reset_stat(dsp_env_of(sys), h.ptr_address);
}

} // namespace

// The numbers are fixed by the guest side and must not be reordered. 0x0045 and 0x004E get no row
// here. Both create calls have their own number, 0x0040 for output and 0x004A for input, while the
// other rows take a handle of either kind.
void register_dsp_stream_functions(table_builder &rows) {
    add_sound_row<&eaudio_dsp_out_stream_create>(rows, 0x0040);
    add_sound_row<&eaudio_dsp_out_stream_write>(rows, 0x0041);
    add_sound_row<&eaudio_dsp_stream_set_properties>(rows, 0x0042);
    add_sound_row<&eaudio_dsp_stream_start>(rows, 0x0043);
    add_sound_row<&eaudio_dsp_stream_stop>(rows, 0x0044);
    add_sound_row<&eaudio_dsp_stream_set_format>(rows, 0x0046);
    add_sound_row<&eaudio_dsp_out_stream_set_volume>(rows, 0x0047);
    add_sound_row<&eaudio_dsp_out_stream_max_volume>(rows, 0x0048);
    add_sound_row<&eaudio_dsp_stream_notify_buffer_ready>(rows, 0x0049);
    add_sound_row<&eaudio_dsp_in_stream_create>(rows, 0x004A);
    add_sound_row<&eaudio_dsp_stream_destroy>(rows, 0x004B);
    add_sound_row<&eaudio_dsp_out_stream_volume>(rows, 0x004C);
    add_sound_row<&eaudio_dsp_out_stream_set_balance>(rows, 0x004D);
    add_sound_row<&eaudio_dsp_stream_bytes_rendered>(rows, 0x004F);
    add_sound_row<&eaudio_dsp_stream_position>(rows, 0x0050);
    add_sound_row<&eaudio_dsp_stream_get_format>(rows, 0x0051);
    add_sound_row<&eaudio_dsp_stream_notify_buffer_ready_cancel>(rows, 0x0052);
    add_sound_row<&eaudio_dsp_stream_reset_stat>(rows, 0x0053);
}

} // namespace tavrin::dispatch
