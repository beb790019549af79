/*
 * Gives the MIDI engine its memory, files, clock, mutexes and sound card on a POSIX host. The
 * engine acquires a card, which becomes an output stream on the active driver; that stream's
 * callback asks the engine for mixer slices and queues what a request leaves over. One host state,
 * guarded by its lock, ties the card, the driver and the mute state together, so a driver change
 * can rebuild the card with the same rate and channels. A replaced stream is stopped before its
 * successor is made and destroyed after the lock is released.
 */
#include "bae_platimpl.h"

#include <audio/backend/minibae/bae.h>

#include <common/fileutils.h>
#include <common/log.h>
#include <common/path.h>
#include <common/ring.h>
#include <common/sanitizers.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(TAVRIN_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace tavrin::drivers {

namespace {

struct host_state {
    // Guards the driver, the card stream and the mute state; never held
    // while the card's callback runs, which only touches the slice state.
    std::mutex lock;
    // Not owned: a driver must call BAE_DriverDeactivated before it goes away.
    audio_driver *active_driver = nullptr;
    std::unique_ptr<audio_output_stream> card_stream;
    // The card the engine acquired, kept so that a new driver gets one too.
    bool card_acquired = false;
    u32 card_rate = 0;
    u32 card_channels = 0;
    // -1 while not muted; while muted, the card volume to restore.
    float originalvolume = -1.0f;

    // The card callback's own: one producer and one consumer, both inside it.
    std::vector<s16> slice_buffer;
    // Holds samples, not frames: what was rendered beyond one request is played first by the next.
    common::ring_buffer<s16, 0x40000> buffer_queue;
    std::atomic<u64> slices{0};
};

// Never destroyed: the mixer closes at exit, after other statics are gone.
// Leak checkers are told it is meant to stay, as an unloaded core's statics
// no longer point at it.
host_state &host() {
    static host_state *state = [] {
        auto *made = new host_state();
#if defined(TAVRIN_ASAN)
        __lsan_ignore_object(made);
#endif
        return made;
    }();
    return *state;
}

// Fits the engine's fixed slice to whatever frame count the card asks for. With 512-frame stereo
// slices, a request for 700 frames needs 1400 samples: two slices queue 2048, 1400 are popped and
// 648 wait for the next call. It takes no host lock itself, so stopping the stream under that lock
// does not make the two wait for each other.
u64 engine_data_callback(audio_driver *driver, u32 channels, s16 *out, u64 frames) {
    const u64 n = frames * channels;
    // While suspended the engine is not asked for slices, so the music stands still instead of
    // running on unheard.
    if (driver && driver->suspended()) {
        std::fill(out, out + n, s16{0});
        return frames;
    }
    const u64 slice = static_cast<u64>(std::max(BAE_GetMaxSamplePerSlice(), 1));
    const u64 slice_samples = slice * channels;
    if (host().slice_buffer.size() < slice_samples) {
        host().slice_buffer.resize(slice_samples);
    }
    // A request of exactly one slice with nothing queued is rendered straight into the output,
    // without a copy. With samples queued this would play them out of order.
    if (host().buffer_queue.size() == 0 && n == slice_samples) {
        BAE_BuildMixerSlice(nullptr, out, static_cast<s32>(n * 2), static_cast<s32>(frames));
        host().slices++;
        return frames;
    }
    while (host().buffer_queue.size() < n) {
        BAE_BuildMixerSlice(nullptr, host().slice_buffer.data(), static_cast<s32>(slice_samples * 2),
                            static_cast<s32>(slice));
        host().slices++;
        // A queue that takes nothing ends the loop, which could otherwise spin forever; the
        // shortfall becomes silence below.
        if (host().buffer_queue.push(host().slice_buffer.data(), slice_samples) == 0) {
            break;
        }
    }
    const std::size_t got = host().buffer_queue.pop(out, n);
    std::fill(out + got, out + n, s16{0});
    return frames;
}

// Under the host lock.
std::unique_ptr<audio_output_stream> make_card(audio_driver *driver, u32 rate, u32 channels) {
    if (!driver) {
        return nullptr;
    }
    // What an earlier card left queued is not played on this one; no card
    // callback runs now.
    host().buffer_queue.discard();
    return driver->new_output_stream(rate, static_cast<u8>(channels), [driver, channels](s16 *out, u64 frames) {
        return engine_data_callback(driver, channels, out, frames);
    });
}

std::chrono::steady_clock::time_point first_microseconds_call() {
    static const auto start = std::chrono::steady_clock::now();
    return start;
}

// Turns a handle into a descriptor, or -1 if it does not fit. A plain cast could alias another
// descriptor: 0x100000000 would become 0.
int fd_of(s64 fd) { return fd < 0 || fd > 0x7FFFFFFF ? -1 : static_cast<int>(fd); }

} // namespace

s32 BAE_Setup() { return 0; }
s32 BAE_Cleanup() { return 0; }

// Memory comes zeroed. A size of 0 is raised to 1, because calloc may return null for an empty
// block and that would look like a failure.
void *BAE_Allocate(u32 size) { return std::calloc(std::max<u32>(size, 1), 1); }
void BAE_Deallocate(void *block) { std::free(block); }
u32 BAE_GetSizeOfMemoryUsed() { return 0; }
u32 BAE_GetMaxSizeOfMemoryUsed() { return 0; }
s32 BAE_SizeOfPointer(void *) { return 0; }
s32 BAE_IsBadReadPointer(void *, u32) { return 2; }

void BAE_BlockMove(const void *source, void *destination, u32 size) {
    if (source && destination && size) {
        // The two ranges may overlap, which memcpy would not allow.
        std::memmove(destination, source, size);
    }
}

s32 BAE_IsStereoSupported() { return 1; }
s32 BAE_Is16BitSupported() { return 1; }
s32 BAE_Is8BitSupported() { return 0; }

// 256 stands for full volume, so 0.5 gives 128. While muted it reports the saved volume and not
// the card's zero; without a card it gives 256. The clamp keeps the result within s16.
s16 BAE_GetHardwareVolume() {
    const std::lock_guard<std::mutex> guard(host().lock);
    float volume = 1.0f;
    if (host().originalvolume >= 0.0f) {
        volume = host().originalvolume;
    } else if (host().card_stream) {
        volume = host().card_stream->get_volume();
    }
    return static_cast<s16>(std::clamp(volume * 256.0f, 0.0f, 32767.0f));
}

void BAE_SetHardwareVolume(s16 volume) {
    const std::lock_guard<std::mutex> guard(host().lock);
    const float v = static_cast<float>(volume) / 256.0f;
    if (host().originalvolume >= 0.0f) {
        // While muted only the volume to restore changes, and the card stays silent. A negative
        // value is raised to 0 because it would read as "not muted".
        host().originalvolume = std::max(v, 0.0f);
    } else if (host().card_stream) {
        host().card_stream->set_volume(v);
    }
}

s16 BAE_GetHardwareBalance() { return 0; }
void BAE_SetHardwareBalance(s16) {}
void BAE_PrintHexDump(void *, u32) {}
void BAE_DisplayMemoryUsage(s32) {}
void BAE_ProcessRouteBus(s32, s32 *, s32) {}
void BAE_Idle(void *) {}
void BAE_LockAudioFrameThread() {}
void BAE_UnlockAudioFrameThread() {}
void BAE_BlockAudioFrameThread() {}
void BAE_SetDeviceID(s32, void *) {}

// Counts from the first call, which therefore gives about 0. The start is fetched before the
// current time, so the difference is not negative. The result wraps after 2^32 microseconds, about
// 71.6 minutes.
u32 BAE_Microseconds() {
    const auto start = first_microseconds_call();
    return static_cast<u32>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

void BAE_WaitMicroseconds(s64 us) {
    if (us > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
}

void BAE_CopyFileNameNative(const char *source, char *destination) {
    if (source && destination) {
        std::strcpy(destination, source);
    }
}

// Leaves an empty file: one that exists already is truncated.
s32 BAE_FileCreate(const char *name) {
    if (!name) {
        return -1;
    }
    std::FILE *f = common::open_c_file(host_path(std::string(name)), "wb");
    if (!f) {
        return -1;
    }
    std::fclose(f);
    return 0;
}

s32 BAE_FileDelete(const char *name) { return name && common::remove(host_path(std::string(name))) ? 0 : -1; }

s64 BAE_FileOpenForRead(const char *name) { return name ? ::open(name, O_RDONLY | O_CLOEXEC) : -1; }
// Creates the file, readable and writable by its owner alone, or empties an existing one. The
// read-write variant below does neither and fails if the file is absent.
s64 BAE_FileOpenForWrite(const char *name) {
    return name ? ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
}
s64 BAE_FileOpenForReadWrite(const char *name) { return name ? ::open(name, O_RDWR | O_CLOEXEC) : -1; }

void BAE_FileClose(s64 fd) {
    if (fd_of(fd) >= 0) {
        ::close(fd_of(fd));
    }
}

// Returns the bytes read, which may be fewer than asked, 0 at the end of the file and -1 on
// failure.
s32 BAE_ReadFile(s64 fd, void *buffer, s32 size) {
    if (fd_of(fd) < 0 || !buffer || size < 0) {
        return -1;
    }
    return static_cast<s32>(::read(fd_of(fd), buffer, static_cast<std::size_t>(size)));
}

s32 BAE_WriteFile(s64 fd, const void *buffer, s32 size) {
    if (fd_of(fd) < 0 || !buffer || size < 0) {
        return -1;
    }
    return static_cast<s32>(::write(fd_of(fd), buffer, static_cast<std::size_t>(size)));
}

s32 BAE_SetFilePosition(s64 fd, u32 position) {
    return fd_of(fd) >= 0 && ::lseek(fd_of(fd), static_cast<off_t>(position), SEEK_SET) >= 0 ? 0 : -1;
}

// A failure also gives 0, so it cannot be told from the start of the file.
u32 BAE_GetFilePosition(s64 fd) {
    const off_t at = fd_of(fd) >= 0 ? ::lseek(fd_of(fd), 0, SEEK_CUR) : -1;
    return at < 0 ? 0 : static_cast<u32>(at);
}

// Finds the length by seeking to the end, then leaves the position at the start: a caller that
// needs its place must save it first. Lengths above 0xFFFFFFFF are reported as that value.
u32 BAE_GetFileLength(s64 fd) {
    if (fd_of(fd) < 0) {
        return 0;
    }
    const off_t end = ::lseek(fd_of(fd), 0, SEEK_END);
    ::lseek(fd_of(fd), 0, SEEK_SET);
    return end < 0 ? 0 : static_cast<u32>(std::min<off_t>(end, 0xFFFFFFFF));
}

s32 BAE_SetFileLength(s64, u32) { return -1; }

// Setting the same driver again leaves a playing card alone. With null the card goes but
// card_acquired stays set, so the next driver gets a card of the same format.
void BAE_SetActiveAudioDriver(audio_driver *driver) {
    std::unique_ptr<audio_output_stream> old;
    {
        const std::lock_guard<std::mutex> guard(host().lock);
        if (driver != host().active_driver && host().card_acquired) {
            if (host().card_stream) {
                host().card_stream->stop();
            }
            // The card moves to the new driver; it is made again also when
            // the old driver took it away with it.
            auto card = make_card(driver, host().card_rate, host().card_channels);
            old = std::move(host().card_stream);
            host().card_stream = std::move(card);
            if (host().card_stream) {
                host().card_stream->start();
            }
        }
        host().active_driver = driver;
    }
    // Destroying a stream unregisters its volume callback under its driver's mutex, which is done
    // here without the host lock.
    old.reset();
}

audio_driver *BAE_GetActiveAudioDriver() {
    const std::lock_guard<std::mutex> guard(host().lock);
    return host().active_driver;
}

// Must run while the driver is still whole, as destroying the stream uses it. The card's format
// and card_acquired are kept for the next driver.
void BAE_DriverDeactivated(audio_driver *driver) {
    std::unique_ptr<audio_output_stream> old;
    {
        const std::lock_guard<std::mutex> guard(host().lock);
        // A driver that is not the active one leaves the active one in place.
        if (driver == host().active_driver) {
            old = std::move(host().card_stream);
            host().active_driver = nullptr;
        }
    }
    old.reset();
}

s32 BAE_AquireAudioCard(void *, u32 sample_rate, u32 channels, u32 bits) {
    if (bits != 16) {
        LOG_ERROR(driver_audio, "Unable to create non-16 bit stream (bitGiven={})", bits);
        return -1;
    }
    // Declared before the guard, so it is destroyed after the guard: the old stream goes once the
    // lock is free.
    std::unique_ptr<audio_output_stream> old;
    const std::lock_guard<std::mutex> guard(host().lock);
    if (!host().active_driver || channels == 0) {
        return -1;
    }
    if (host().card_stream) {
        host().card_stream->stop();
    }
    auto card = make_card(host().active_driver, sample_rate, channels);
    if (!card) {
        return -1;
    }
    old = std::move(host().card_stream);
    host().card_stream = std::move(card);
    host().card_acquired = true;
    host().card_rate = sample_rate;
    host().card_channels = channels;
    host().card_stream->start();
    return 0;
}

s32 BAE_ReleaseAudioCard(void *) {
    std::unique_ptr<audio_output_stream> old;
    {
        const std::lock_guard<std::mutex> guard(host().lock);
        old = std::move(host().card_stream);
        // Without this a later driver change would bring back a card the engine gave up.
        host().card_acquired = false;
    }
    old.reset();
    return 0;
}

s32 BAE_Mute() {
    const std::lock_guard<std::mutex> guard(host().lock);
    // A second mute must not save the volume again: it would store the muted 0 and lose the real
    // one. Without a card nothing is muted.
    if (host().originalvolume < 0.0f && host().card_stream) {
        host().originalvolume = host().card_stream->get_volume();
        host().card_stream->set_volume(0.0f);
    }
    return 0;
}

s32 BAE_Unmute() {
    const std::lock_guard<std::mutex> guard(host().lock);
    if (host().originalvolume >= 0.0f) {
        if (host().card_stream) {
            host().card_stream->set_volume(host().originalvolume);
        }
        host().originalvolume = -1.0f;
    }
    return 0;
}

bool BAE_IsMuted() {
    const std::lock_guard<std::mutex> guard(host().lock);
    return host().originalvolume >= 0.0f;
}

// Counts samples over all channels: 1000 stereo frames give 2000. It is 0 without a card or a
// position, and wraps at 32 bits.
u32 BAE_GetDeviceSamplesPlayedPosition() {
    const std::lock_guard<std::mutex> guard(host().lock);
    u64 frames = 0;
    if (!host().card_stream || !host().card_stream->current_frame_position(&frames)) {
        return 0;
    }
    return static_cast<u32>(frames * host().card_stream->channels);
}

s32 BAE_MaxDevices() { return 1; }
s32 BAE_GetDeviceID(void *) { return 0; }
void BAE_GetDeviceName(s32, char *, u32) {}
s32 BAE_GetAudioBufferCount() { return 1; }
s32 BAE_GetAudioByteBufferSize() { return 4096; }

// The mutex is recursive: a thread may acquire it again while holding it, and must release it as
// many times. The handle has to come back to BAE_DestroyMutex, unlocked.
bool BAE_NewMutex(void **mutex, const char *, const char *, s32) {
    if (!mutex) {
        return false;
    }
    *mutex = new std::recursive_mutex();
    return true;
}

void BAE_AcquireMutex(void *mutex) {
    if (mutex) {
        static_cast<std::recursive_mutex *>(mutex)->lock();
    }
}

void BAE_ReleaseMutex(void *mutex) {
    if (mutex) {
        static_cast<std::recursive_mutex *>(mutex)->unlock();
    }
}

void BAE_DestroyMutex(void *mutex) { delete static_cast<std::recursive_mutex *>(mutex); }

audio_output_stream *bae_card_stream() {
    const std::lock_guard<std::mutex> guard(host().lock);
    return host().card_stream.get();
}

u64 bae_queued_samples() { return host().buffer_queue.size(); }
u64 bae_slices_rendered() { return host().slices.load(); }

} // namespace tavrin::drivers
