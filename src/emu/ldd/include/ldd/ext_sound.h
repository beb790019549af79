#pragma once

// UIQ 3's PCM sound driver: the guest configures a format, opens a buffer it
// shares with the driver, fills it and queues it; the request completes once
// the host output stream has played the bytes.
//
// Threads: controls and requests on the OS thread under the kernel lock; the
// stream's data callback on the host audio thread. The callback reads only
// the host copy of the samples under the sample mutex, and completes guest
// requests only under a kernel lock it gets without waiting, since the front
// end's driver calls it holding its stream mutex. The kernel lock guards the
// pending requests. Lock order: kernel lock, sample mutex.

#include <kernel/ldd.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrin::drivers {
class audio_output_stream;
}

namespace tavrin::ldd {

// Five words in guest memory, as the configuration controls pass them.
struct sound_config {
    u32 format = 1;
    u32 rate_code = 256;
    u32 channels = 2;
    u32 buffer_size = 48000;
    u32 reserved = 0;
};
static_assert(sizeof(sound_config) == 20);

inline constexpr std::array<u32, 9> sample_rates = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

class ext_sound_channel : public channel {
public:
    static constexpr u32 playback_record_size = 32;

    ext_sound_channel(kernel_system *kern, system *sys, epoc::version ver);
    ~ext_sound_channel() override;

    void destroy() override;
    int do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) override;
    int do_request(kernel::notify_info request, u32 number, ptr<void> a1, ptr<void> a2, bool supervisor) override;

    // The host stream's data callback: fills frames x channels samples.
    u64 on_data(s16 *out, u64 frames, u32 channels);

    const sound_config &config() const { return config_; }
    u32 sample_rate() const { return sample_rate_; }
    bool is_open() const { return stream_ != nullptr; }

private:
    sound_config config_;
    u32 sample_rate_ = 48000;

    // The shared buffer, by id: its process may take it down first.
    u64 chunk_id_ = 0;
    u64 process_id_ = 0;
    address buffer_address_ = 0;
    u32 buffer_size_ = 0;

    kernel::notify_info play_request_;
    kernel::notify_info end_request_;
    address play_record_ = 0;
    bool paused_ = false;

    std::mutex sample_lock_;
    std::vector<s16> samples_;
    std::size_t read_pos_ = 0;
    u64 bytes_played_ = 0;
    bool last_buffer_ = false;

    // Last, so that it goes first and no callback outlives the rest.
    std::unique_ptr<drivers::audio_output_stream> stream_;

    int set_config(kernel::process *pr, address from);
    int open_playback(kernel::thread *requester, address record);
    void queue_buffer(kernel::notify_info &request, address record);
    void close(int code);
    void complete_played();
};

class ext_sound_factory : public factory {
public:
    using factory::factory;
    void install() override;
    std::unique_ptr<channel> make_channel(epoc::version ver) override;
};

// Null unless a UIQ 3 device is active: other phones have no such driver.
std::unique_ptr<factory> make_ext_sound_factory(system *sys);

} // namespace tavrin::ldd
