// The external sound driver. Threads and locks: see ldd/ext_sound.h.

#include <ldd/ext_sound.h>

#include "guest_record.h"

#include <system/system.h>

#include <bridge/guest_copy.h>
#include <drivers/audio/audio.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace tavrin::ldd {

namespace {

constexpr u32 control_capabilities = 0;
constexpr u32 control_get_config = 1;
constexpr u32 control_set_config = 2;
constexpr u32 control_open = 3;
constexpr u32 control_close = 4;
constexpr u32 control_pause = 5;
constexpr u32 control_resume = 6;
constexpr u32 control_bytes_played = 7;
constexpr u32 control_cancel = 0x7FFFFFFF;

constexpr u32 request_play = 0;
constexpr u32 request_end_notification = 1;

// Byte offset in the play record of the word that is nonzero for the guest's final buffer.
constexpr u32 last_buffer_offset = 24;

// 511 is the sum of the nine single-bit rate codes from 1 to 256 that valid_config accepts, and
// 65536 is its largest buffer size.
constexpr sound_config capabilities{1, 511, 2, 16, 65536};

// The shared buffer's address and size, the rest zero.
std::array<u8, ext_sound_channel::playback_record_size> playback_record(address buffer, u32 size) {
    std::array<u8, ext_sound_channel::playback_record_size> bytes{};
    std::memcpy(bytes.data(), &buffer, 4);
    std::memcpy(bytes.data() + 4, &size, 4);
    return bytes;
}

// A remembered request whose thread is gone or dead is only forgotten.
void complete_pending(kernel::notify_info &request, s32 code) {
    const kernel::thread *thr = request.requester.resolve();
    if (!thr || thr->state == kernel::thread_state::stop) {
        request = kernel::notify_info{};
        return;
    }
    request.complete(code);
}

// A configuration names exactly one rate, so code 8 passes and code 12, with two bits set, does
// not. The buffer must hold whole 16-bit frames: 4098 bytes suit mono but not stereo, where a
// frame takes 4.
bool valid_config(const sound_config &c) {
    const bool one_rate = c.rate_code != 0 && std::has_single_bit(c.rate_code) && c.rate_code <= 256;
    const bool channels = c.channels == 1 || c.channels == 2;
    return c.format == 1 && one_rate && channels && c.buffer_size >= 16 && c.buffer_size <= 65536 &&
           c.buffer_size % (2 * c.channels) == 0;
}

} // namespace

ext_sound_channel::ext_sound_channel(kernel_system *kern, system *sys, epoc::version ver)
    : channel(kern, sys, ver) {}

// The stream's fill callback holds this, so the stream goes before the samples, lock and requests
// that the callback uses, whatever order the members are declared in.
ext_sound_channel::~ext_sound_channel() { stream_.reset(); }

void ext_sound_channel::destroy() {
    close(error::cancelled);
    channel::destroy();
}

int ext_sound_channel::do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void>) {
    kernel::process *pr = requester ? requester->owning_process() : nullptr;
    switch (number) {
    case control_capabilities:
        return hle::write_guest(pr, a1.ptr_address, &capabilities, sizeof(capabilities)) ? error::none
                                                                                      : error::argument;
    case control_get_config:
        return hle::write_guest(pr, a1.ptr_address, &config_, sizeof(config_)) ? error::none : error::argument;
    case control_set_config:
        return set_config(pr, a1.ptr_address);
    case control_open:
        return open_playback(requester, a1.ptr_address);
    case control_close:
        close(error::none);
        return error::none;
    case control_pause:
        if (stream_) {
            stream_->pause();
            paused_ = true;
        }
        return error::none;
    case control_resume:
        // The tests run left to right, so a stream that is not paused is never started again. A
        // failed start leaves paused_ set, and the guest can try to resume once more.
        if (!stream_ || !paused_ || !stream_->start()) {
            return error::not_ready;
        }
        paused_ = false;
        return error::none;
    case control_bytes_played: {
        // The fill callback adds to this total under the same lock. Only its low 32 bits are
        // returned.
        const std::lock_guard<std::mutex> guard(sample_lock_);
        return static_cast<int>(static_cast<u32>(bytes_played_));
    }
    case control_cancel:
        // Here a1 is a plain number and not an address: 0 picks the play request and 1 the end
        // notification, as in do_request. Any other number changes nothing and still succeeds.
        // Samples already copied stay queued when their request is cancelled.
        if (a1.ptr_address == 0) {
            complete_pending(play_request_, error::cancelled);
        } else if (a1.ptr_address == 1) {
            complete_pending(end_request_, error::cancelled);
        }
        return error::none;
    default:
        return error::not_supported;
    }
}

// Once there is a status address, the return value is none even for a refused request; the real
// outcome arrives through the request's completion.
int ext_sound_channel::do_request(kernel::notify_info request, u32 number, ptr<void> a1, ptr<void>, bool) {
    if (request.sts == 0) {
        return error::argument;
    }
    switch (number) {
    case request_play:
        queue_buffer(request, a1.ptr_address);
        break;
    case request_end_notification:
        // One end notification can wait at a time. A second is refused at once and the first stays
        // in place.
        if (!end_request_.empty()) {
            complete_pending(request, error::in_use);
        } else {
            end_request_ = request;
        }
        break;
    default:
        complete_pending(request, error::not_supported);
        break;
    }
    return error::none;
}

int ext_sound_channel::set_config(kernel::process *pr, address from) {
    // An open stream was built from the current configuration, as were its chunk's size and its
    // channel count, so none of it may change until close.
    if (stream_) {
        return error::in_use;
    }
    sound_config wanted;
    if (!hle::read_guest(pr, from, &wanted, sizeof(wanted))) {
        return error::argument;
    }
    if (!valid_config(wanted)) {
        return error::not_supported;
    }
    config_ = wanted;
    // The bit's position is the table index: code 1 gives 0, code 8 gives 3 and code 256 gives 8.
    // valid_config has already ruled out 0, which has no such position.
    sample_rate_ = sample_rates[static_cast<std::size_t>(std::countr_zero(wanted.rate_code))];
    return error::none;
}

int ext_sound_channel::open_playback(kernel::thread *requester, address record) {
    kernel::process *pr = requester ? requester->owning_process() : nullptr;
    std::array<u8, playback_record_size> unused{};
    // The contents are not used. The read rejects a bad record address before a chunk or stream
    // exists that would have to be undone.
    if (!hle::read_guest(pr, record, unused.data(), unused.size())) {
        return error::argument;
    }
    if (stream_) {
        return error::in_use;
    }
    drivers::audio_driver *driver = sys ? sys->get_audio_driver() : nullptr;
    if (!driver) {
        return error::not_ready;
    }
    auto *buffer = kern->create<kernel::chunk>(kern->get_memory_system(), pr, "ExtSoundPlayback", 0,
                                               config_.buffer_size, config_.buffer_size, prot::read_write,
                                               kernel::chunk_type::normal, kernel::chunk_access::local,
                                               kernel::chunk_attrib::none);
    if (!buffer) {
        return error::no_memory;
    }
    buffer->increase_access_count();
    // The chunk is kept by id and looked up again at each later use, so no pointer to it is held
    // between calls. These fields are set before the first check that can fail because close needs
    // the id to drop the access count.
    chunk_id_ = buffer->unique_id();
    process_id_ = pr->unique_id();
    buffer_address_ = buffer->base(pr);
    buffer_size_ = config_.buffer_size;
    if (buffer_address_ == 0 || !buffer->host_base()) {
        close(error::cancelled);
        return error::no_memory;
    }

    {
        const std::lock_guard<std::mutex> guard(sample_lock_);
        // Reset before the stream exists, since the callback adds to the count once it runs.
        bytes_played_ = 0;
    }
    const u32 channels = config_.channels;
    // The channel count is captured by value, so the callback does not read config_.
    auto fill = [this, channels](s16 *out, u64 frames) { return on_data(out, frames, channels); };
    stream_ = driver->new_output_stream(sample_rate_, static_cast<u8>(channels), std::move(fill));
    if (stream_) {
        stream_->set_volume(1.0f);
    }
    if (!stream_ || !stream_->start()) {
        close(error::cancelled);
        return error::not_ready;
    }
    // Without the record the guest never learns its buffer: the channel
    // does not stay open behind a failure.
    const auto bytes = playback_record(buffer_address_, buffer_size_);
    if (!hle::write_guest(pr, record, bytes.data(), bytes.size())) {
        close(error::cancelled);
        return error::argument;
    }
    return error::none;
}

// Copies the guest's samples out of the shared chunk and remembers the request. It completes
// later, from complete_played, when the copy has been used up; refusals complete at once.
void ext_sound_channel::queue_buffer(kernel::notify_info &request, address record) {
    const kernel::thread *thr = request.requester.resolve();
    kernel::process *pr = thr ? thr->owning_process() : nullptr;
    auto *buffer = chunk_id_ ? kern->get_by_id<kernel::chunk>(kernel::object_type::chunk, chunk_id_) : nullptr;
    // Only threads of the process that opened playback may queue, as buffer_address_ was taken for
    // that process.
    if (!stream_ || !buffer || !pr || pr->unique_id() != process_id_) {
        complete_pending(request, error::not_ready);
        return;
    }
    if (!play_request_.empty()) {
        complete_pending(request, error::in_use);
        return;
    }
    std::array<u8, playback_record_size> queued{};
    u32 where = 0;
    u32 count = 0;
    const bool readable = hle::read_guest(pr, record, queued.data(), queued.size());
    if (readable) {
        std::memcpy(&where, queued.data(), 4);
        std::memcpy(&count, queued.data() + 4, 4);
    }
    const u8 *host = static_cast<const u8 *>(buffer->host_base());
    // The guest must hand back the address open_playback gave it, with a byte count that fits the
    // buffer and ends on a whole frame.
    if (!readable || !host || where != buffer_address_ || count > buffer_size_ ||
        count % (2 * config_.channels) != 0) {
        complete_pending(request, error::argument);
        return;
    }
    u32 last = 0;
    std::memcpy(&last, queued.data() + last_buffer_offset, 4);

    const std::lock_guard<std::mutex> guard(sample_lock_);
    // The count is in bytes and a sample takes two, so 4096 bytes become 2048 samples. A count of
    // 0 is valid: the queue is then used up at once and the next fill completes the request.
    samples_.resize(count / 2);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count != 0) {
        std::memcpy(samples_.data(), host, count);
    }
    read_pos_ = 0;
    last_buffer_ = last != 0;
    play_record_ = record;
    play_request_ = request;
}

// Always delivers the full number of frames, padding with silence. For 512 stereo frames with 600
// samples left, it copies 600, writes 424 zeros and adds 1200 to the bytes played, so silence is
// not counted.
u64 ext_sound_channel::on_data(s16 *out, u64 frames, u32 channels) {
    bool used_up = false;
    {
        const std::lock_guard<std::mutex> guard(sample_lock_);
        const u64 wanted = frames * channels;
        const u64 copied = std::min<u64>(wanted, samples_.size() - read_pos_);
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(read_pos_), copied, out);
        std::fill_n(out + copied, wanted - copied, s16{0});
        read_pos_ += static_cast<std::size_t>(copied);
        bytes_played_ += 2 * copied;
        used_up = read_pos_ == samples_.size();
    }
    // Called after the sample lock is released, because complete_played takes that same
    // non-recursive lock.
    if (used_up) {
        complete_played();
    }
    return frames;
}

void ext_sound_channel::complete_played() {
    // Waiting here could deadlock with an OS thread that stops this stream.
    std::unique_lock<std::mutex> kernel_guard(kern->kern_lock, std::try_to_lock);
    // Giving up here loses nothing: the read position stays at the end, so the next fill finds the
    // queue used up and calls again.
    if (!kernel_guard.owns_lock() || kern->is_wiping_out() || play_request_.empty()) {
        return;
    }
    bool last = false;
    {
        const std::lock_guard<std::mutex> guard(sample_lock_);
        // A new buffer may have been queued since on_data let go of the lock. Its samples are
        // still unread, so its request must not complete yet.
        if (read_pos_ != samples_.size()) {
            return;
        }
        last = last_buffer_;
    }
    // The record lies in the requester's process, translated now: its
    // mapping may have changed since the request came.
    kernel::process *pr = play_request_.requester.resolve_process();
    // The whole record is rewritten, which also clears the guest's last-buffer word.
    const auto bytes = playback_record(buffer_address_, buffer_size_);
    const s32 code = hle::write_guest(pr, play_record_, bytes.data(), bytes.size()) ? error::none : error::argument;
    complete_pending(play_request_, code);
    if (last) {
        complete_pending(end_request_, error::underflow);
    }
}

// Serves the close control, destroy and failed opens alike. The code goes to the end notification
// only; a waiting play request is always cancelled. The played byte count is kept and can still be
// read until the next open resets it.
void ext_sound_channel::close(int code) {
    // The stream stops first, before the state its callback reads is cleared.
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    complete_pending(play_request_, error::cancelled);
    complete_pending(end_request_, code);
    if (chunk_id_ && !kern->is_wiping_out()) {
        if (auto *buffer = kern->get_by_id<kernel::chunk>(kernel::object_type::chunk, chunk_id_)) {
            buffer->decrease_access_count();
        }
    }
    // With the id at 0, a second close does not drop the access count twice and queue_buffer
    // answers not_ready.
    chunk_id_ = 0;
    process_id_ = 0;
    buffer_address_ = 0;
    buffer_size_ = 0;
    play_record_ = 0;
    paused_ = false;
    const std::lock_guard<std::mutex> guard(sample_lock_);
    // Both change under one lock, because on_data subtracts the position from the size and a stale
    // position would wrap the unsigned result.
    samples_.clear();
    read_pos_ = 0;
}

void ext_sound_factory::install() { rename("ext_sound_drv"); }

std::unique_ptr<channel> ext_sound_factory::make_channel(epoc::version ver) {
    return std::make_unique<ext_sound_channel>(kern, sys, ver);
}

std::unique_ptr<factory> make_ext_sound_factory(system *sys) {
    if (!sys || !sys->is_uiq_3_device_active()) {
        return nullptr;
    }
    return std::make_unique<ext_sound_factory>(sys->get_kernel_system(), sys);
}

} // namespace tavrin::ldd
