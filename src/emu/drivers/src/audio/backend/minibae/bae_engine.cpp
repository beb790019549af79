/*
 * Plays MIDI songs through wavetable banks and mixes them into 16-bit stereo slices. Each slice is
 * cut into blocks: songs first turn their due messages into voices, then the voices are rendered
 * into a float mix that is clamped to the output. One recursive mutex guards mixer, songs and
 * voices; public calls change state under it, and the slice builder holds it for the whole slice.
 * A song starts only with MIDI data loaded and its mixer open. Voices hold plain pointers to songs
 * and waveforms, so these must be silenced before either is freed.
 */
#include "bae.h"

#include <audio/backend/bae_platimpl/bae_platimpl.h>
#include <common/byte_reader.h>
#include <drivers/audio/soundfont/midi_file.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tavrin::drivers {

namespace {

using common::load_le;

// Songs advance and voices render in steps of this size, 1.45 ms at 44100 Hz. Controllers, bends
// and note-offs act from the start of a block; a note-on alone carries an offset into it.
constexpr u32 block_frames = 64;
constexpr u32 slice_frames = 256;
constexpr u32 out_channels = 2;
constexpr u32 max_bank_bytes = 64u << 20;
constexpr u32 max_midi_bytes = 16u << 20;
// One voice at full scale peaks at 16384, half the 16-bit range. The silence threshold in
// render_voice depends on this value as well.
constexpr float output_gain = 0.5f;

// Times are in seconds, sustain is a level from 0 to 1, and the loop points are frame indexes with
// loop_end exclusive.
struct instrument {
    u8 program = 0;
    u8 root_key = 60;
    bool loop = false;
    u32 sample_rate = 44100;
    u32 loop_start = 0;
    u32 loop_end = 0;
    float attack_s = 0, decay_s = 0, sustain = 1, release_s = 0;
    // The largest magnitude of the samples.
    float peak = 0;
    std::vector<float> samples;
};

// instruments owns the waveforms and by_program borrows them. Each one has its own allocation, so
// the pointers stay valid while the vector grows.
struct bank {
    BAEBankToken token = 0;
    // By program; 128 is the drum kit.
    std::array<const instrument *, 129> by_program{};
    std::vector<std::unique_ptr<instrument>> instruments;
};


// The whole file through the host layer, at most `limit` bytes.
BAEResult read_whole_file(const char *path, u32 limit, std::vector<u8> &out) {
    if (!path) {
        return BAE_PARAM_ERR;
    }
    const s64 fd = BAE_FileOpenForRead(path);
    if (fd < 0) {
        return BAE_FILE_IO_ERROR;
    }
    const u32 length = BAE_GetFileLength(fd);
    if (length > limit) {
        BAE_FileClose(fd);
        return BAE_BAD_BANK;
    }
    out.resize(length);
    u32 at = 0;
    // A read may return fewer bytes than asked for, so this goes on until the length is reached.
    // An end or error before that leaves `at` short, which becomes an I/O error below.
    while (at < length) {
        const s32 got = BAE_ReadFile(fd, out.data() + at, static_cast<s32>(std::min<u32>(length - at, 1 << 20)));
        if (got <= 0) {
            break;
        }
        at += static_cast<u32>(got);
    }
    BAE_FileClose(fd);
    out.resize(at);
    return at == length ? BAE_NO_ERROR : BAE_FILE_IO_ERROR;
}

// The layout is little-endian: an 8-byte header, then for each instrument 28 bytes of fields
// followed by its 16-bit samples. A bad record rejects the whole file but leaves `out` partly
// filled, so the caller must drop it on failure.
BAEResult parse_bank(const std::vector<u8> &b, bank &out) {
    if (b.size() < 8 || std::memcmp(b.data(), "TVHB", 4) != 0 || load_le<u16>(b.data() + 4) != 1) {
        return BAE_BAD_BANK;
    }
    const u32 count = load_le<u16>(b.data() + 6);
    std::size_t at = 8;
    for (u32 i = 0; i < count; i++) {
        // `at` never passes b.size(), because each step forward is checked first, so this unsigned
        // subtraction cannot wrap.
        if (b.size() - at < 28) {
            return BAE_BAD_BANK;
        }
        const u8 *h = b.data() + at;
        auto inst = std::make_unique<instrument>();
        inst->program = h[0];
        inst->root_key = h[1];
        inst->loop = (load_le<u16>(h + 2) & 1) != 0;
        inst->sample_rate = load_le<u32>(h + 4);
        const u32 frames = load_le<u32>(h + 8);
        inst->loop_start = load_le<u32>(h + 12);
        inst->loop_end = load_le<u32>(h + 16);
        inst->attack_s = static_cast<float>(load_le<u16>(h + 20)) / 1000.0f;
        inst->decay_s = static_cast<float>(load_le<u16>(h + 22)) / 1000.0f;
        inst->sustain = static_cast<float>(std::min<u16>(load_le<u16>(h + 24), 1000)) / 1000.0f;
        inst->release_s = static_cast<float>(load_le<u16>(h + 26)) / 1000.0f;
        at += 28;
        // Halving the remaining bytes, instead of doubling frames, avoids an overflow with a huge
        // frame count. The loop test guarantees at least one frame of loop that lies inside the
        // samples; render_voice relies on both when it wraps the position.
        if (inst->program > 128 || inst->root_key > 127 || inst->sample_rate == 0 || frames == 0 ||
            (b.size() - at) / 2 < frames ||
            (inst->loop && (inst->loop_start >= inst->loop_end || inst->loop_end > frames))) {
            return BAE_BAD_BANK;
        }
        inst->samples.resize(frames);
        for (u32 f = 0; f < frames; f++) {
            inst->samples[f] = static_cast<float>(static_cast<s16>(load_le<u16>(b.data() + at + 2 * f))) / 32768.0f;
            inst->peak = std::max(inst->peak, std::abs(inst->samples[f]));
        }
        at += 2 * static_cast<std::size_t>(frames);
        // When two records name the same program, the later one takes the slot.
        out.by_program[inst->program] = inst.get();
        out.instruments.push_back(std::move(inst));
    }
    return at == b.size() ? BAE_NO_ERROR : BAE_BAD_BANK;
}

// A song goes from playing to ending once its last message is dispatched, and waits there for its
// voices to fall silent. Then it is done or, with passes left, goes through gap back to playing.
enum class song_state { idle, playing, paused, ending, gap, done };

struct channel_state {
    u8 program = 0;
    float volume = 100.0f / 127.0f;
    float expression = 1.0f;
    float pan = 0.0f;
    bool sustain = false;
    double bend_semitones = 0;
};

enum class stage { attack, decay, sustain, release, off };

// A slot is free when st is off, and note_on resets the whole struct to reuse it. pos and step
// count source samples, so step is how far one output frame moves through the waveform. level is
// the envelope alone; velocity and channel gain are applied when rendering.
struct voice {
    BAESongRecord *song = nullptr;
    const instrument *inst = nullptr;
    u8 channel = 0;
    u8 key = 0;
    double pos = 0;
    double step = 0;
    float velocity = 0;
    stage st = stage::off;
    float level = 0;
    float release_rate = 0;
    // Cleared by the note-off even when the pedal keeps the voice sounding, so that lifting the
    // pedal can tell which voices to release.
    bool key_down = false;
    // Frames of the current block before the note starts.
    u32 delay = 0;
};

} // namespace

// The mixer owns its banks but only lists the songs: a song belongs to the caller and may outlive
// it.
struct BAEMixerRecord {
    void *mutex = nullptr;
    bool open = false;
    bool audio_engaged = false;
    u32 rate = 44100;
    s16 song_voices = 64;
    std::vector<std::unique_ptr<bank>> banks;
    BAEBankToken next_token = 1;
    std::vector<BAESongRecord *> songs;
    std::vector<voice> voices;
    std::vector<float> mix;
    // Frames rendered before the current block.
    u64 frame = 0;
    // Where in the block the notes being dispatched start.
    u32 dispatch_delay = 0;

    // The bank added last is searched first, so it overrides older ones program by program.
    // Without a drum kit the result is null and the note is dropped.
    const instrument *find(u8 program, bool drums) const {
        const std::size_t at = drums ? 128 : program;
        for (auto it = banks.rbegin(); it != banks.rend(); ++it) {
            if (const instrument *i = (*it)->by_program[at]) {
                return i;
            }
        }
        // Any melodic instrument stands in for a program the bank lacks.
        if (!drums) {
            for (auto it = banks.rbegin(); it != banks.rend(); ++it) {
                for (const instrument *i : (*it)->by_program) {
                    if (i && i->program < 128) {
                        return i;
                    }
                }
            }
        }
        return nullptr;
    }
};

// next and time_us form the position: messages before next have been dispatched, and time_us is
// the song time reached by that.
struct BAESongRecord {
    BAEMixerRecord *mixer = nullptr;
    midi::file midi;
    bool loaded = false;
    song_state state = song_state::idle;
    std::size_t next = 0;
    double time_us = 0;
    std::array<channel_state, 16> channels{};
    // Passes still to play after the current one, so 2 at the start gives three in all.
    // BAE_ENDLESS_LOOPS is not counted down.
    s16 loops = 0;
    u64 gap_frames = 0;
    // Mixer frames: where the last voice of the song fell silent, and where
    // the silence between passes ends.
    u64 last_sound = 0;
    u64 gap_end = 0;
    float volume = 1.0f;
    float fade_to = 1.0f;
    float fade_step = 0.0f;
    BAE_SongCallbackPtr callback = nullptr;
    void *reference = nullptr;
};

namespace {

// The one mixer whose audio the card plays.
std::atomic<BAEMixerRecord *> audio_mixer{nullptr};

struct lock {
    void *m;
    explicit lock(void *mutex)
        : m(mutex) {
        BAE_AcquireMutex(m);
    }
    ~lock() { BAE_ReleaseMutex(m); }
};

double key_hz(double key) { return 440.0 * std::pow(2.0, (key - 69.0) / 12.0); }

// The step is the pitch ratio to the root key times the ratio of sample rates. Key 72 on a 22050
// Hz waveform with root 60, played at 44100 Hz, gives 2 * 0.5 = 1. Channel 9 holds the drums and
// ignores bend.
void update_step(BAEMixerRecord &m, voice &v) {
    const channel_state &c = v.song->channels[v.channel];
    const double bend = v.channel == 9 ? 0.0 : c.bend_semitones;
    v.step = key_hz(v.key + bend) / key_hz(v.inst->root_key) * v.inst->sample_rate / m.rate;
}

// The fall is spread over the release time from whatever level the voice has now: 0.2 s at 44100
// Hz from level 0.5 takes off 0.5 / 8820 per frame. A voice already releasing keeps its rate.
void release_voice(BAEMixerRecord &m, voice &v) {
    if (v.st == stage::off || v.st == stage::release) {
        return;
    }
    v.st = stage::release;
    const float frames = std::max(v.inst->release_s * static_cast<float>(m.rate), 1.0f);
    v.release_rate = std::max(v.level, 1e-6f) / frames;
}

// Cuts without a release. The song pointer is cleared too, or a voice would refer to freed memory
// once the song is deleted.
void kill_song_voices(BAEMixerRecord &m, BAESongRecord *song) {
    for (voice &v : m.voices) {
        if (v.song == song) {
            v.st = stage::off;
            v.song = nullptr;
        }
    }
}

bool song_sounding(const BAEMixerRecord &m, const BAESongRecord *song) {
    return std::any_of(m.voices.begin(), m.voices.end(),
                       [song](const voice &v) { return v.song == song && v.st != stage::off; });
}

// With the pedal down the voice only loses its key_down mark and sounds on until the pedal is
// lifted.
void note_off(BAEMixerRecord &m, BAESongRecord *song, u8 channel, u8 key) {
    for (voice &v : m.voices) {
        if (v.song == song && v.channel == channel && v.key == key && v.key_down) {
            v.key_down = false;
            if (!song->channels[channel].sustain) {
                release_voice(m, v);
            }
        }
    }
}

void note_on(BAEMixerRecord &m, BAESongRecord *song, u8 channel, u8 key, u8 velocity) {
    if (velocity == 0) {
        note_off(m, song, channel, key);
        return;
    }
    const instrument *inst = m.find(song->channels[channel].program, channel == 9);
    if (!inst) {
        return;
    }
    // The same key again ends its earlier note.
    note_off(m, song, channel, key);
    voice *slot = nullptr;
    for (voice &v : m.voices) {
        if (v.st == stage::off) {
            slot = &v;
            break;
        }
    }
    if (!slot) {
        // Opening the mixer reserves this many voices, so growing the vector here, inside the
        // audio callback, does not reallocate it.
        if (m.voices.size() < static_cast<std::size_t>(std::max<s16>(m.song_voices, 1))) {
            slot = &m.voices.emplace_back();
        } else {
            // The quietest voice gives way.
            slot = &*std::min_element(m.voices.begin(), m.voices.end(),
                                      [](const voice &a, const voice &b) { return a.level < b.level; });
        }
    }
    *slot = voice{};
    slot->song = song;
    slot->inst = inst;
    slot->channel = channel;
    slot->key = key;
    slot->velocity = static_cast<float>(velocity) / 127.0f;
    slot->st = inst->attack_s > 0 ? stage::attack : stage::decay;
    slot->level = inst->attack_s > 0 ? 0.0f : 1.0f;
    slot->key_down = true;
    slot->delay = m.dispatch_delay;
    update_step(m, *slot);
}

// Volume, pan and expression are read afresh for each rendered block, so sounding voices follow
// them without being touched here. The pedal and the controllers that end notes have to walk the
// voices.
void control(BAEMixerRecord &m, BAESongRecord *song, u8 channel, u8 number, u8 value) {
    channel_state &c = song->channels[channel];
    switch (number) {
    case 7:
        c.volume = static_cast<float>(value) / 127.0f;
        break;
    case 10:
        c.pan = (static_cast<float>(value) - 64.0f) / 64.0f;
        break;
    case 11:
        c.expression = static_cast<float>(value) / 127.0f;
        break;
    case 64:
        c.sustain = value >= 64;
        if (!c.sustain) {
            for (voice &v : m.voices) {
                if (v.song == song && v.channel == channel && !v.key_down) {
                    release_voice(m, v);
                }
            }
        }
        break;
    case 120:
        for (voice &v : m.voices) {
            if (v.song == song && v.channel == channel) {
                v.st = stage::off;
                v.song = nullptr;
            }
        }
        break;
    case 121:
        c.expression = 1.0f;
        c.sustain = false;
        c.bend_semitones = 0;
        break;
    case 123:
        for (voice &v : m.voices) {
            if (v.song == song && v.channel == channel && v.key_down) {
                v.key_down = false;
                release_voice(m, v);
            }
        }
        break;
    default:
        break;
    }
}

// A seek passes false for sounding while it replays earlier messages: channel state is updated but
// no note starts. Controls 120 and 123 act on voices alone and are skipped as well.
void dispatch(BAEMixerRecord &m, BAESongRecord *song, const midi::message &msg, bool sounding) {
    const u8 ch = msg.channel & 15;
    switch (msg.type) {
    case midi::message_note_on:
        if (sounding) {
            note_on(m, song, ch, msg.key, msg.value);
        }
        break;
    case midi::message_note_off:
        if (sounding) {
            note_off(m, song, ch, msg.key);
        }
        break;
    case midi::message_control_change:
        if (sounding || (msg.key != 120 && msg.key != 123)) {
            control(m, song, ch, msg.key, msg.value);
        }
        break;
    case midi::message_program_change:
        song->channels[ch].program = msg.key & 0x7F;
        break;
    case midi::message_pitch_bend:
        // 8192 is the centre and the range two semitones either way: 0 gives -2 and 12288 gives
        // +1. The step is stored per voice, so sounding voices need it recomputed.
        song->channels[ch].bend_semitones = (static_cast<double>(msg.pitch_bend) - 8192.0) / 8192.0 * 2.0;
        for (voice &v : m.voices) {
            if (v.song == song && v.channel == ch && v.st != stage::off) {
                update_step(m, v);
            }
        }
        break;
    default:
        break;
    }
}

// Leaves state, volume, loop count and voices alone, so callers first silence the voices or wait
// until they have ended.
void restart(BAESongRecord *song) {
    song->last_sound = 0;
    song->next = 0;
    song->time_us = 0;
    song->channels = {};
}

// Dispatches the messages before `end_us`; the pass is over after the last.
// A note starts at its own frame of the block, not at the block's start:
// the song's time runs from `time_us` at the frame `m.dispatch_delay`.
void sequence(BAEMixerRecord &m, BAESongRecord *song, double end_us) {
    const auto &messages = song->midi.messages;
    const double frame_us = 1e6 / m.rate;
    const u32 base = m.dispatch_delay;
    while (song->next < messages.size() && messages[song->next].ms * 1000.0 < end_us) {
        // At 44100 Hz, with time_us at 10000 and a message at 11 ms, 1000 us is 44.1 frames and
        // the note starts at frame 44. Rounding can reach the block's full length; the voice then
        // spends its delay here and starts with the next block.
        const double into = std::max(0.0, messages[song->next].ms * 1000.0 - song->time_us);
        m.dispatch_delay = base + static_cast<u32>(std::lround(into / frame_us));
        dispatch(m, song, messages[song->next], true);
        song->next++;
    }
    m.dispatch_delay = base;
    song->time_us = end_us;
    if (song->next >= messages.size()) {
        song->state = song_state::ending;
    }
}

// One block of a song's sequencing; true when its done callback is due.
bool advance_song(BAEMixerRecord &m, BAESongRecord *song, u32 frames) {
    const double frame_us = 1e6 / m.rate;
    if (song->fade_step != 0.0f) {
        song->volume += song->fade_step;
        // Covers both directions: an upward fade ends when the volume is at or above the target, a
        // downward one when it has dropped below. Setting the target then removes the overshoot.
        if ((song->fade_step > 0) == (song->volume >= song->fade_to)) {
            song->volume = song->fade_to;
            song->fade_step = 0.0f;
        }
    }
    if (song->state == song_state::playing) {
        sequence(m, song, song->time_us + frames * frame_us);
        return false;
    }
    if (song->state == song_state::ending) {
        if (song_sounding(m, song)) {
            return false;
        }
        if (song->loops <= 0) {
            song->state = song_state::done;
            return true;
        }
        if (song->loops != BAE_ENDLESS_LOOPS) {
            song->loops--;
        }
        // From the frame the last voice fell silent; the block start when
        // none sounded.
        song->gap_end = (song->last_sound ? song->last_sound : m.frame) + song->gap_frames;
        song->state = song_state::gap;
    }
    // With gap_end at 1000 and a 64-frame block starting at 960, the pass starts 40 frames in and
    // is sequenced for the remaining 24. With no gap, a song can go from ending to playing within
    // one call.
    if (song->state == song_state::gap && song->gap_end < m.frame + frames) {
        // The next pass starts inside this block, where the silence ends.
        const u32 delay = static_cast<u32>(song->gap_end > m.frame ? song->gap_end - m.frame : 0);
        restart(song);
        song->state = song_state::playing;
        m.dispatch_delay = delay;
        sequence(m, song, (frames - delay) * frame_us);
        // The offset belongs to the whole mixer, so it must be zero again before the next song is
        // sequenced.
        m.dispatch_delay = 0;
    }
    return false;
}

// Each frame moves the envelope one step, reads the waveform at pos with linear interpolation,
// adds it to the mix and advances pos. The voice must have a song and an instrument, as both are
// dereferenced at once.
void render_voice(BAEMixerRecord &m, voice &v, float *out, u32 frames) {
    const instrument &in = *v.inst;
    const channel_state &c = v.song->channels[v.channel];
    const float gain = v.velocity * c.volume * c.expression * v.song->volume;
    // The side the pan points to keeps full gain and the other is turned down: a pan of 0.5 gives
    // left 0.5 and right 1.
    const float left = gain * std::min(1.0f, 1.0f - c.pan);
    const float right = gain * std::min(1.0f, 1.0f + c.pan);
    const float rate = static_cast<float>(m.rate);
    const float attack_rate = in.attack_s > 0 ? 1.0f / (in.attack_s * rate) : 1.0f;
    const float decay_rate = in.decay_s > 0 ? (1.0f - in.sustain) / (in.decay_s * rate) : 1.0f;
    const double size = static_cast<double>(in.samples.size());
    // Below this level the voice cannot move a 16-bit sample: it has ended.
    const float floor_level = gain * in.peak > 0 ? 1.0f / (gain * in.peak * output_gain * 32768.0f) : 1.0f;
    // Notes when the song last sounded, from which the silence between passes is counted, and
    // frees the slot. v.song is null afterwards, so the loop must return at once.
    const auto silent_at = [&](u32 i) {
        v.song->last_sound = std::max(v.song->last_sound, m.frame + i);
        v.st = stage::off;
        v.song = nullptr;
    };
    for (u32 i = 0; i < frames; i++) {
        if (v.delay) {
            v.delay--;
            continue;
        }
        switch (v.st) {
        case stage::attack:
            v.level += attack_rate;
            if (v.level >= 1.0f) {
                v.level = 1.0f;
                v.st = stage::decay;
            }
            break;
        case stage::decay:
            v.level -= decay_rate;
            if (v.level <= in.sustain) {
                v.level = in.sustain;
                v.st = stage::sustain;
            }
            break;
        case stage::release:
            v.level -= v.release_rate;
            // At full gain and peak the floor is 1 / 16384, so a release ends there and not at
            // exact zero.
            if (v.level <= floor_level) {
                v.level = 0.0f;
                v.st = stage::off;
            }
            break;
        default:
            break;
        }
        if (v.st == stage::off || (v.st == stage::sustain && v.level <= floor_level)) {
            silent_at(i);
            return;
        }
        const auto at = static_cast<std::size_t>(v.pos);
        const float frac = static_cast<float>(v.pos - static_cast<double>(at));
        std::size_t next = at + 1;
        // At the loop's end the neighbour for interpolation is the first loop frame, so the seam
        // is interpolated like any other step.
        if (in.loop && next >= in.loop_end) {
            next = in.loop_start;
        }
        const float a = in.samples[at];
        const float b = next < in.samples.size() ? in.samples[next] : 0.0f;
        const float s = (a + (b - a) * frac) * v.level;
        out[2 * i] += s * left;
        out[2 * i + 1] += s * right;
        v.pos += v.step;
        if (in.loop) {
            const double loop_len = static_cast<double>(in.loop_end - in.loop_start);
            // A high step over a short loop can pass its end more than once in one frame. Wrapping
            // fully keeps pos below loop_end, and so inside the samples.
            while (v.pos >= in.loop_end) {
                v.pos -= loop_len;
            }
        } else if (v.pos >= size) {
            silent_at(i + 1);
            return;
        }
    }
}

// Songs are sequenced first, so notes that fall inside this block exist when the voices are
// rendered. Skipping the voices of a paused song freezes their envelopes and positions. The frame
// counter moves last, because both steps measure from the block's start.
void render_block(BAEMixerRecord &m, float *out, u32 frames) {
    // A callback must not create or delete songs: that would change m.songs while this loop walks
    // it.
    for (BAESongRecord *song : m.songs) {
        if (advance_song(m, song, frames) && song->callback) {
            // Called with the engine's lock held (recursive): the player's
            // handler only hands the news on.
            song->callback(song, song->reference);
        }
    }
    for (voice &v : m.voices) {
        if (v.st != stage::off && v.song && v.song->state != song_state::paused) {
            render_voice(m, v, out, frames);
        }
    }
    m.frame += frames;
}

} // namespace

BAEMixer BAEMixer_New() {
    auto *m = new BAEMixerRecord();
    if (!BAE_NewMutex(&m->mutex, "mixer", __FILE__, __LINE__)) {
        delete m;
        return nullptr;
    }
    return m;
}

// Songs are detached, not deleted. Their owners can still delete them, while other calls on them
// return an error for lack of a mixer.
BAEResult BAEMixer_Delete(BAEMixer mixer) {
    if (!mixer) {
        return BAE_PARAM_ERR;
    }
    BAEMixer_Close(mixer);
    for (BAESongRecord *s : mixer->songs) {
        s->mixer = nullptr;
    }
    BAE_DestroyMutex(mixer->mutex);
    delete mixer;
    return BAE_NO_ERROR;
}

BAEResult BAEMixer_Open(BAEMixer mixer, u32 sample_rate, s32, s32, s16 song_voices, s16, s16, bool engage_audio) {
    if (!mixer || sample_rate == 0 || song_voices < 1) {
        return BAE_PARAM_ERR;
    }
    {
        const lock guard(mixer->mutex);
        if (mixer->open) {
            return BAE_ALREADY_OPEN;
        }
        mixer->rate = sample_rate;
        mixer->song_voices = song_voices;
        mixer->voices.reserve(static_cast<std::size_t>(song_voices));
        mixer->open = true;
    }
    if (engage_audio) {
        if (audio_mixer.load() && audio_mixer.load() != mixer) {
            return BAE_DEVICE_UNAVAILABLE;
        }
        // Outside the engine's lock: the card's callback takes it under the
        // driver's own.
        audio_mixer = mixer;
        // The mixer is published before the card starts, so the first slice already finds it. If
        // the card fails, both that and the open mark are taken back.
        if (BAE_AquireAudioCard(nullptr, sample_rate, out_channels, 16) != 0) {
            audio_mixer = nullptr;
            const lock guard(mixer->mutex);
            mixer->open = false;
            return BAE_DEVICE_UNAVAILABLE;
        }
        mixer->audio_engaged = true;
    }
    return BAE_NO_ERROR;
}

// The card is released before the engine's lock is taken, in keeping with the lock order used on
// opening. Voices go before the banks whose waveforms they point to.
BAEResult BAEMixer_Close(BAEMixer mixer) {
    if (!mixer) {
        return BAE_PARAM_ERR;
    }
    if (mixer->audio_engaged) {
        BAE_ReleaseAudioCard(nullptr);
        mixer->audio_engaged = false;
    }
    const lock guard(mixer->mutex);
    if (audio_mixer == mixer) {
        audio_mixer = nullptr;
    }
    mixer->voices.clear();
    mixer->banks.clear();
    mixer->open = false;
    return BAE_NO_ERROR;
}

// File access and parsing happen outside the lock, so they do not hold up the audio callback, and
// only a fully parsed bank joins the list.
BAEResult BAEMixer_AddBankFromFile(BAEMixer mixer, const char *path, BAEBankToken *token) {
    if (!mixer || !path) {
        return BAE_PARAM_ERR;
    }
    std::vector<u8> bytes;
    BAEResult r = read_whole_file(path, max_bank_bytes, bytes);
    if (r != BAE_NO_ERROR) {
        return r;
    }
    auto b = std::make_unique<bank>();
    r = parse_bank(bytes, *b);
    if (r != BAE_NO_ERROR) {
        return r;
    }
    const lock guard(mixer->mutex);
    b->token = mixer->next_token++;
    if (token) {
        *token = b->token;
    }
    mixer->banks.push_back(std::move(b));
    return BAE_NO_ERROR;
}

BAEResult BAEMixer_UnloadBank(BAEMixer mixer, BAEBankToken token) {
    if (!mixer) {
        return BAE_PARAM_ERR;
    }
    const lock guard(mixer->mutex);
    auto it = std::find_if(mixer->banks.begin(), mixer->banks.end(),
                           [token](const auto &b) { return b->token == token; });
    if (it == mixer->banks.end()) {
        return BAE_PARAM_ERR;
    }
    // No voice may go on playing a waveform of the bank.
    for (voice &v : mixer->voices) {
        if (v.inst && std::any_of((*it)->instruments.begin(), (*it)->instruments.end(),
                                  [&v](const auto &i) { return i.get() == v.inst; })) {
            v.st = stage::off;
            v.song = nullptr;
            v.inst = nullptr;
        }
    }
    mixer->banks.erase(it);
    return BAE_NO_ERROR;
}

BAESong BAESong_New(BAEMixer mixer) {
    if (!mixer) {
        return nullptr;
    }
    auto *song = new BAESongRecord();
    song->mixer = mixer;
    const lock guard(mixer->mutex);
    mixer->songs.push_back(song);
    return song;
}

// Once the lock is released, no slice can reach the song through a voice or the list, so it can be
// freed.
BAEResult BAESong_Delete(BAESong song) {
    if (!song) {
        return BAE_PARAM_ERR;
    }
    if (BAEMixerRecord *m = song->mixer) {
        const lock guard(m->mutex);
        kill_song_voices(*m, song);
        m->songs.erase(std::remove(m->songs.begin(), m->songs.end(), song), m->songs.end());
    }
    delete song;
    return BAE_NO_ERROR;
}

// Parsing goes into a local file first, so data that fails to parse leaves the current song as it
// was. Success silences the song and leaves it idle at the beginning.
BAEResult BAESong_LoadMidiFromMemory(BAESong song, const void *data, u32 size, bool) {
    if (!song || !song->mixer || (!data && size)) {
        return BAE_PARAM_ERR;
    }
    midi::file parsed;
    if (size > max_midi_bytes || !midi::parse(static_cast<const u8 *>(data), size, parsed)) {
        return BAE_BAD_MIDI_DATA;
    }
    const lock guard(song->mixer->mutex);
    kill_song_voices(*song->mixer, song);
    song->midi = std::move(parsed);
    song->loaded = true;
    song->state = song_state::idle;
    restart(song);
    return BAE_NO_ERROR;
}

BAEResult BAESong_LoadMidiFromFile(BAESong song, const char *path, bool ignore_bad_instruments) {
    if (!song || !path) {
        return BAE_PARAM_ERR;
    }
    std::vector<u8> bytes;
    const BAEResult r = read_whole_file(path, max_midi_bytes, bytes);
    if (r != BAE_NO_ERROR) {
        return r == BAE_BAD_BANK ? BAE_BAD_MIDI_DATA : r;
    }
    return BAESong_LoadMidiFromMemory(song, bytes.data(), static_cast<u32>(bytes.size()), ignore_bad_instruments);
}

BAEResult BAESong_SetCallback(BAESong song, BAE_SongCallbackPtr callback, void *reference) {
    if (!song || !song->mixer) {
        return BAE_PARAM_ERR;
    }
    const lock guard(song->mixer->mutex);
    song->callback = callback;
    song->reference = reference;
    return BAE_NO_ERROR;
}

BAEResult BAESong_Start(BAESong song, s16) {
    if (!song || !song->mixer) {
        return BAE_PARAM_ERR;
    }
    const lock guard(song->mixer->mutex);
    if (!song->loaded) {
        return BAE_NOT_SETUP;
    }
    if (!song->mixer->open) {
        return BAE_NOT_SETUP;
    }
    kill_song_voices(*song->mixer, song);
    // A start after the end (or a stop) plays from the beginning; one after
    // a seek from there.
    if (song->state == song_state::done || song->state == song_state::ending || song->state == song_state::gap) {
        restart(song);
    }
    song->state = song_state::playing;
    return BAE_NO_ERROR;
}

// The done callback is not called for a stop; it comes only when a song plays to its end. An idle
// song stays idle, so a position set before the first start survives.
BAEResult BAESong_Stop(BAESong song, bool) {
    if (!song || !song->mixer) {
        return BAE_PARAM_ERR;
    }
    const lock guard(song->mixer->mutex);
    kill_song_voices(*song->mixer, song);
    if (song->state != song_state::idle) {
        song->state = song_state::done;
    }
    return BAE_NO_ERROR;
}

BAEResult BAESong_Pause(BAESong song) {
    if (!song || !song->mixer) {
        return BAE_PARAM_ERR;
    }
    const lock guard(song->mixer->mutex);
    if (song->state == song_state::playing || song->state == song_state::ending || song->state == song_state::gap) {
        song->state = song_state::paused;
    }
    return BAE_NO_ERROR;
}

BAEResult BAESong_Resume(BAESong song) {
    if (!song || !song->mixer) {
        return BAE_PARAM_ERR;
    }
    const lock guard(song->mixer->mutex);
    if (song->state == song_state::paused) {
        song->state = song_state::playing;
    }
    return BAE_NO_ERROR;
}

// Volumes are fixed point with 65536 for 1.0. The change is spread over blocks, about 689 for one
// second at 44100 Hz; a time shorter than one block sets the target at once.
BAEResult BAESong_Fade(BAESong song, BAE_UNSIGNED_FIXED from, BAE_UNSIGNED_FIXED to, u32 time_us) {
    if (!song || !song->mixer) {
        return BAE_PARAM_ERR;
    }
    const lock guard(song->mixer->mutex);
    song->volume = static_cast<float>(from) / 65536.0f;
    song->fade_to = static_cast<float>(to) / 65536.0f;
    const double blocks = static_cast<double>(time_us) * song->mixer->rate / 1e6 / block_frames;
    song->fade_step = blocks < 1.0 ? 0.0f : static_cast<float>((song->fade_to - song->volume) / blocks);
    if (song->fade_step == 0.0f) {
        song->volume = song->fade_to;
    }
    return BAE_NO_ERROR;
}

BAEResult BAESong_SetVolume(BAESong song, BAE_UNSIGNED_FIXED volume) { return BAESong_Fade(song, volume, volume, 0); }

BAEResult BAESong_GetVolume(BAESong song, BAE_UNSIGNED_FIXED *volume) {
    if (!song || !song->mixer || !volume) {
        return BAE_PARAM_ERR;
    }
    const lock guard(song->mixer->mutex);
    *volume = static_cast<BAE_UNSIGNED_FIXED>(std::lround(song->volume * 65536.0f));
    return BAE_NO_ERROR;
}

BAEResult BAESong_SetLoops(BAESong song, s16 loops) {
    if (!song || !song->mixer) {
        return BAE_PARAM_ERR;
    }
    const lock guard(song->mixer->mutex);
    song->loops = std::max<s16>(loops, 0);
    return BAE_NO_ERROR;
}

BAEResult BAESong_GetLoops(BAESong song, s16 *loops) {
    if (!song || !song->mixer || !loops) {
        return BAE_PARAM_ERR;
    }
    const lock guard(song->mixer->mutex);
    *loops = song->loops;
    return BAE_NO_ERROR;
}

// Converted with the mixer's rate at the time of the call: 500000 us at 44100 Hz is 22050 frames.
// The product is taken in 64 bits, where it cannot overflow.
BAEResult BAESong_SetLoopSilence(BAESong song, u32 us) {
    if (!song || !song->mixer) {
        return BAE_PARAM_ERR;
    }
    const lock guard(song->mixer->mutex);
    song->gap_frames = static_cast<u64>(us) * song->mixer->rate / 1000000;
    return BAE_NO_ERROR;
}

// A seek in either direction rebuilds the channel state from the first message, so its cost grows
// with the target position.
BAEResult BAESong_SetMicrosecondPosition(BAESong song, u32 us) {
    if (!song || !song->mixer) {
        return BAE_PARAM_ERR;
    }
    BAEMixerRecord &m = *song->mixer;
    const lock guard(m.mutex);
    kill_song_voices(m, song);
    restart(song);
    // Programs and controllers before the place still count; notes do not.
    const auto &messages = song->midi.messages;
    while (song->next < messages.size() && messages[song->next].ms * 1000.0 < us) {
        dispatch(m, song, messages[song->next], false);
        song->next++;
    }
    song->time_us = us;
    if (song->state == song_state::ending || song->state == song_state::gap) {
        song->state = song_state::playing;
    }
    return BAE_NO_ERROR;
}

// The position moves in steps of a block and is capped at the u32 limit, about 71 minutes.
BAEResult BAESong_GetMicrosecondPosition(BAESong song, u32 *us) {
    if (!song || !song->mixer || !us) {
        return BAE_PARAM_ERR;
    }
    const lock guard(song->mixer->mutex);
    *us = static_cast<u32>(std::min<double>(song->time_us, std::numeric_limits<u32>::max()));
    return BAE_NO_ERROR;
}

// A paused song, or one waiting between passes, is not done; one that was never started counts as
// done.
BAEResult BAESong_IsDone(BAESong song, bool *done) {
    if (!song || !song->mixer || !done) {
        return BAE_PARAM_ERR;
    }
    const lock guard(song->mixer->mutex);
    *done = song->state == song_state::idle || song->state == song_state::done;
    return BAE_NO_ERROR;
}

s32 BAE_GetMaxSamplePerSlice() { return static_cast<s32>(slice_frames); }

// The buffer holds interleaved stereo at 4 bytes a frame, so 256 frames need 1024 bytes. With no
// mixer engaged the slice is silence, not an error.
BAEResult BAE_BuildMixerSlice(void *, void *buffer, s32 buffer_bytes, s32 frames) {
    if (!buffer || frames < 0 || buffer_bytes < 0 ||
        static_cast<u64>(buffer_bytes) < static_cast<u64>(frames) * out_channels * 2) {
        return BAE_PARAM_ERR;
    }
    auto *out = static_cast<s16 *>(buffer);
    BAEMixerRecord *m = audio_mixer;
    if (!m) {
        std::fill(out, out + static_cast<std::size_t>(frames) * out_channels, s16{0});
        return BAE_NO_ERROR;
    }
    const lock guard(m->mutex);
    m->mix.assign(static_cast<std::size_t>(frames) * out_channels, 0.0f);
    for (u32 at = 0; at < static_cast<u32>(frames); at += block_frames) {
        render_block(*m, m->mix.data() + at * out_channels, std::min<u32>(block_frames, static_cast<u32>(frames) - at));
    }
    for (std::size_t i = 0; i < m->mix.size(); i++) {
        // Voices add up without a limit in the float mix, so the sum may lie outside what s16 can
        // hold until it is clamped.
        const float v = m->mix[i] * output_gain * 32768.0f;
        out[i] = static_cast<s16>(std::clamp(v, -32768.0f, 32767.0f));
    }
    return BAE_NO_ERROR;
}

} // namespace tavrin::drivers
