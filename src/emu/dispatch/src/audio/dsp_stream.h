#pragma once

// The guest's raw audio channels: one host DSP stream per medium, its
// buffer-ready notice turned into the completion of one guest request.
//
// Threads: the functions run on the OS thread under the kernel lock; the
// buffer-ready callback on the host audio thread, which only tries the kernel
// lock. The medium's notify lock guards its request. An input stream's
// buffers are filled in host memory and copied into the guest under the
// kernel lock: the audio thread never touches guest memory.

#include <dispatch/dispatcher.h>
#include <dispatch/media.h>

#include <bridge/guest_view.h>
#include <common/host_memory_ledger.h>
#include <drivers/audio/dsp.h>

#include <memory>
#include <vector>

namespace tavrin::dispatch {

// What the stream functions need of the system, so that tests can bring
// their own kernel.
struct dsp_env {
    kernel_system *kern = nullptr;
    host_dispatcher *disp = nullptr;
    drivers::audio_driver *audio = nullptr;
    int epocver = 12;
};

dsp_env dsp_env_of(system *sys);

class dsp_epoc_stream : public dsp_medium {
public:
    // The stream goes before the charges: it holds what they count. Under
    // the kernel lock (the rows, and deliver_input on the audio thread); a
    // retired stream keeps its charge until its end, a restored one holds
    // what its restored queue does.
    common::host_memory_charge fixed_charge;
    common::host_memory_charge queue_charge;
    std::unique_ptr<drivers::dsp_stream> stream;

    dsp_epoc_stream(std::unique_ptr<drivers::dsp_stream> s, u64 owner);
    ~dsp_epoc_stream() override;

    drivers::dsp_output_stream *output() const;
    drivers::dsp_input_stream *input() const;

    u32 max_volume() const override;
    void volume(u32 v) override;
    using dsp_medium::volume;
    void save_state(dsp_medium_state &state) override;
    void restore_state(const dsp_medium_state &state, drivers::audio_driver *audio) override;
    void retire() override;

    // Under the kernel lock: copies a full input buffer into the guest memory
    // it was queued for, looked up now. False when no buffer was full.
    bool deliver_input(kernel_system &kern);

    // The input buffers queued now and `more` bytes, held on the account;
    // false, holding what it held, past the budget. OS thread.
    bool charge_queue(const std::shared_ptr<common::host_memory_account> &account, u64 more);
    // The charge brought down (or up, within the budget) to what is queued.
    void settle_queue_charge();

private:
    std::shared_ptr<common::host_memory_account> queue_account_;
    u64 queued_input_bytes();
};

u32 dsp_stream_create(const dsp_env &env, bool input);
s32 dsp_stream_destroy(const dsp_env &env, u32 handle);
s32 dsp_stream_write(const dsp_env &env, u32 handle, hle::guest_view<> block, u32 size);
s32 dsp_stream_set_properties(const dsp_env &env, u32 handle, u32 rate, u32 channels);
s32 dsp_stream_start(const dsp_env &env, u32 handle);
s32 dsp_stream_stop(const dsp_env &env, u32 handle);
s32 dsp_stream_set_format(const dsp_env &env, u32 handle, u32 code);
s32 dsp_stream_get_format(const dsp_env &env, u32 handle, hle::guest_view<> out);
s32 dsp_stream_set_volume(const dsp_env &env, u32 handle, u32 volume);
s32 dsp_stream_max_volume(const dsp_env &env, u32 handle);
s32 dsp_stream_volume(const dsp_env &env, u32 handle);
s32 dsp_stream_notify_buffer_ready(const dsp_env &env, u32 handle, address status);
s32 dsp_stream_notify_buffer_ready_cancel(const dsp_env &env, u32 handle);
s32 dsp_stream_bytes_rendered(const dsp_env &env, u32 handle, hle::guest_view<> out);
s32 dsp_stream_position(const dsp_env &env, u32 handle, hle::guest_view<> out);
s32 dsp_stream_reset_stat(const dsp_env &env, u32 handle);

} // namespace tavrin::dispatch
