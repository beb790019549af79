#pragma once

// "KeySoundServer": guest UI code registers sounds (tones and tone
// sequences) by id, pushes and pops key sound contexts and plays a sound by
// id. The server synthesises the sounds as sine waves into one host output
// stream per session; sound files and key presses make no sound.
//
// Threads: requests on the OS thread under the kernel lock; play_sounds on
// the host audio thread, under the session's player mutex only.

#include <services/audio/mmf/dev.h>
#include <services/framework.h>

#include <common/host_memory_ledger.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin::drivers {
class audio_output_stream;
}

namespace tavrin::epoc::keysound {

enum sound_kind : u32 { sound_file = 0, sound_tone_sequence = 1, sound_tone = 2 };

struct sound_info {
    u32 id = 0;
    u16 priority = 0;
    u32 preference = 0;
    u32 kind = sound_file;
    std::u16string file_name;
    std::u16string second_name;
    std::vector<u8> sequence;
    u16 tone_frequency = 0;
    // Microseconds.
    u32 tone_duration = 0;
    u8 trailing = 0;
};

struct sound_trigger_info {
    u16 first = 0;
    u16 second = 0;
    u16 value = 0;
};

struct context {
    std::vector<sound_trigger_info> items;
    u32 word = 0;
    s32 value = 0;
};

// Hz of a tone-sequence note code; 0 (silence) for a code not in the table.
u32 ring_frequency(u8 note);

} // namespace tavrin::epoc::keysound

namespace tavrin::service {

class keysound_server : public typical_server {
    audio_driver_source audio_;
    u8 initialised_ = 0;
    std::vector<epoc::keysound::sound_info> sounds_;
    std::size_t sequence_bytes_ = 0;
    // What the sounds each client process added hold, on its account; the
    // list keeps them past its exit, within the bounds below.
    std::unordered_map<const common::host_memory_account *, common::host_memory_charge> sound_charges_;

public:
    // The list lives as long as the server and never shrinks: a guest that
    // keeps adding sounds is refused past these, not given more host memory.
    static constexpr std::size_t max_sounds = 65536;
    static constexpr std::size_t max_sequence_bytes = 16u << 20;

    // Without a source the system's audio driver is used.
    keysound_server(kernel_system *kern, system *sys, audio_driver_source audio = {});

    void connect(ipc_context &ctx) override;
    // The sounds are the guest's: a load gives back those it had added.
    void snapshot_state(kernel::state_archive &archive) override;
    drivers::audio_driver *audio_driver() const;

    // The first sound of that id, or null.
    const epoc::keysound::sound_info *get_sound(u32 sid) const;
    // False, with nothing added, when the list is full or the sound passes
    // the account's budget.
    bool add_sound(epoc::keysound::sound_info info,
                   const std::shared_ptr<common::host_memory_account> &account = nullptr);
    const std::vector<epoc::keysound::sound_info> &sounds() const { return sounds_; }
    // The flag before this call; set afterwards.
    bool take_initialised();
};

class keysound_session : public typical_session {
public:
    struct parser_state {
        u32 sample_index = 0;
        u32 sample_rate = 44100;
        u32 frequency = 0;
        u32 note_length = 0; // milliseconds
        u32 note_unit = 0;
        u64 read_position = 0;
        // A tone sound has played its note.
        bool finished = false;
        epoc::keysound::sound_info sound;
    };

    keysound_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    ~keysound_session() override;

    void fetch(ipc_context *ctx) override;
    // The contexts as the guest pushed them; what plays stays the host's.
    void snapshot_state(kernel::state_archive &archive) override;
    void play_sid(u32 sid);
    // Host audio thread: fills stereo frames.
    u64 play_sounds(s16 *out, u64 frames);

    const std::vector<epoc::keysound::context> &contexts() const { return contexts_; }

private:
    keysound_server *ks() const { return static_cast<keysound_server *>(server); }

    void init(ipc_context *ctx);
    void add_sids(ipc_context *ctx);
    void push_context(ipc_context *ctx);
    void pop_context(ipc_context *ctx);

    u32 init_value_ = 0;
    std::vector<epoc::keysound::context> contexts_;
    // What the context stack holds, on the account of the process that
    // pushed last; a push past its budget is refused.
    common::host_memory_charge contexts_charge_;
    std::shared_ptr<common::host_memory_account> contexts_account_;
    u64 contexts_bytes() const;
    std::unique_ptr<drivers::audio_output_stream> stream_;
    u8 flag_ = 0;
    // Guards the player state between play_sid and the audio thread.
    std::mutex player_lock_;
    parser_state player_;
};

} // namespace tavrin::service
