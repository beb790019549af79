// Key sounds: sound records parsed from the guest, and tones and tone
// sequences synthesised as sines into one output stream per session.
//
// Threads: requests on the OS thread under the kernel lock; play_sounds on
// the host audio thread under the session's player mutex.
#include <services/audio/keysound/keysound.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/log.h>
#include <drivers/audio/audio.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <system/system.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tavrin::epoc::keysound {

namespace {

// Pairs of note code and frequency in Hz, a semitone apart where the codes are consecutive: 98 is
// 440 and 110, twelve codes up, is 880. The stated 36 must match the rows, as missing ones would
// be filled with zero pairs.
constexpr std::array<std::pair<u8, u16>, 36> note_table = {{
    {78, 425}, {86, 220}, {87, 233}, {88, 247}, {89, 262}, {90, 277}, {91, 294}, {92, 311}, {93, 330},
    {94, 349}, {95, 370}, {96, 392}, {97, 416}, {98, 440}, {99, 466}, {100, 494}, {101, 523}, {102, 554},
    {103, 587}, {104, 622}, {105, 659}, {106, 698}, {109, 831}, {110, 880}, {111, 932}, {112, 988},
    {113, 1047}, {114, 1109}, {115, 1175}, {116, 1245}, {117, 1319}, {118, 1397}, {119, 1480}, {120, 1568},
    {121, 1661}, {122, 1760},
}};

} // namespace

// A code with no entry, such as 107, gives 0. play_sounds then renders a sine of frequency 0, so
// the note keeps its length as silence.
u32 ring_frequency(u8 note) {
    for (const auto &[code, hz] : note_table) {
        if (code == note) {
            return hz;
        }
    }
    return 0;
}

} // namespace tavrin::epoc::keysound

namespace tavrin::service {

namespace {

// In a sequence, a unit byte follows seq_unit and a count byte follows a code from seq_first_note
// up. Other codes below that are passed over, save seq_end, which stops the sequence.
constexpr u8 seq_skip = 0x00;
constexpr u8 seq_unit = 0x11;
constexpr u8 seq_end = 0x0B;
constexpr u8 seq_first_note = 0x40;

} // namespace

keysound_server::keysound_server(kernel_system *kern, system *sys, audio_driver_source audio)
    : typical_server(kern, sys, "KeySoundServer")
    , audio_(std::move(audio)) {}

void keysound_server::connect(ipc_context &ctx) { connect_typical_session<keysound_session>(*this, ctx); }

void keysound_server::snapshot_state(kernel::state_archive &archive) {
    typical_server::snapshot_state(archive);
    archive.visit(sounds_);
    archive(sequence_bytes_, initialised_);
    if (archive.is_loading()) {
        // The sounds charged before the load are gone; the loaded ones are
        // held within the server's own bounds.
        sound_charges_.clear();
    }
}

// A source given to the constructor replaces the system's driver entirely, even when it returns
// null, so callers have to test the result.
drivers::audio_driver *keysound_server::audio_driver() const {
    if (audio_) {
        return audio_();
    }
    return sys ? sys->get_audio_driver() : nullptr;
}

bool keysound_server::add_sound(epoc::keysound::sound_info info,
                                const std::shared_ptr<common::host_memory_account> &account) {
    // The total of sequence bytes is checked by subtraction, which cannot wrap while
    // sequence_bytes_ stays within max_sequence_bytes.
    if (sounds_.size() >= max_sounds || info.sequence.size() > max_sequence_bytes - sequence_bytes_) {
        return false;
    }
    if (account) {
        common::host_memory_charge &held = sound_charges_[account.get()];
        // hold() is given the account's new total, not the increase. It comes before the list and
        // the byte count change, so a refused sound leaves both as they were.
        if (!held.hold(account, held.bytes() + sizeof(info) + info.sequence.capacity())) {
            return false;
        }
    }
    sequence_bytes_ += info.sequence.size();
    sounds_.push_back(std::move(info));
    return true;
}

// The first sound wins when an id was added twice.
const epoc::keysound::sound_info *keysound_server::get_sound(u32 sid) const {
    const auto it = std::find_if(sounds_.begin(), sounds_.end(), [sid](const auto &s) { return s.id == sid; });
    return it == sounds_.end() ? nullptr : &*it;
}

// The flag is shared by the server's sessions: the first init is told 0 and later ones 1.
bool keysound_server::take_initialised() {
    const bool was = initialised_ != 0;
    initialised_ = 1;
    return was;
}

// Without a driver or a stream the session still answers its requests; play_sid returns early when
// stream_ is null.
keysound_session::keysound_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : typical_session(svr, client_ss_uid, client_version) {
    drivers::audio_driver *driver = ks()->audio_driver();
    if (!driver) {
        return;
    }
    const u32 rate = driver->native_sample_rate();
    // The callback captures this, so the stream must not outlive the session. Until
    // player_.sample_rate is set below, play_sounds would count with 44100.
    stream_ = driver->new_output_stream(rate, 2, [this](s16 *out, u64 frames) { return play_sounds(out, frames); });
    if (stream_) {
        player_.sample_rate = rate;
    }
}

keysound_session::~keysound_session() {
    // No callback runs once the stream is gone.
    stream_.reset();
}

void keysound_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    // The player is not part of the saved state, so a load restores the contexts but not the sound
    // that was playing.
    archive.visit(contexts_);
    archive(init_value_, flag_);
    if (archive.is_loading()) {
        // The account holds what the loaded stack holds (past the budget it
        // keeps what it held: the stack came from a saved state).
        contexts_charge_.hold(contexts_account_, contexts_bytes());
    }
}

void keysound_session::fetch(ipc_context *ctx) {
    switch (ctx->msg->function) {
    case 0:
        init(ctx);
        break;
    case 1: // play_key: key presses make no sound
        ctx->complete(0);
        break;
    case 2: {
        const auto sid = ctx->get_argument_value<u32>(0);
        ctx->complete(0);
        if (sid) {
            play_sid(*sid);
        }
        break;
    }
    case 3:
        add_sids(ctx);
        break;
    case 5:
        push_context(ctx);
        break;
    case 6:
        pop_context(ctx);
        break;
    case 7:  // bring_to_foreground
    case 9:  // lock_context
    case 10: // release_context
        ctx->complete(0);
        break;
    default:
        LOG_ERROR(service_keysound, "Unimplemented keysound server opcode: {}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        break;
    }
}

void keysound_session::init(ipc_context *ctx) {
    const u32 was = ks()->take_initialised() ? 1 : 0;
    ctx->write_data_to_descriptor_argument(0, was);
    init_value_ = ctx->get_argument_value<u32>(1).value_or(0);
    ctx->complete(0);
}

// The data is a 16-bit count and then the records: id, priority, preference, a type byte, what the
// type calls for, and a trailing field. present has to be readable, but its value plays no part.
void keysound_session::add_sids(ipc_context *ctx) {
    const auto present = ctx->get_argument_value<u32>(0);
    const auto length = ctx->get_argument_value<u32>(1);
    const auto data = ctx->get_argument_value<std::string>(2);
    if (!present || !length || !data) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Never more than the descriptor holds, whatever the length says.
    const std::size_t size = std::min<std::size_t>(*length, data->size());
    common::ro_buf_stream bytes(reinterpret_cast<const u8 *>(data->data()), size);
    common::byte_reader in(bytes);
    u16 count = 0;
    in.read(count);
    const std::shared_ptr<common::host_memory_account> account = ctx->client_memory_account();
    for (u16 i = 0; i < count; ++i) {
        // Each record on its own: nothing of the one before carries over.
        epoc::keysound::sound_info info;
        u8 type = 0;
        bool whole = in.read(info.id) && in.read(info.priority) && in.read(info.preference) && in.read(type);
        switch (type) {
        case 0:
            info.kind = epoc::keysound::sound_file;
            LOG_TRACE(service_keysound, "Load filename sound TODO. Please notice this");
            break;
        case 1:
            info.kind = epoc::keysound::sound_tone;
            whole = whole && in.read(info.tone_frequency) && in.read(info.tone_duration);
            break;
        case 2: {
            info.kind = epoc::keysound::sound_tone_sequence;
            u16 n = 0;
            whole = whole && in.read(n) && in.read(info.sequence, n);
            break;
        }
        default:
            info.kind = epoc::keysound::sound_file;
            break;
        }
        whole = whole && in.read(info.trailing);
        // A count that promises more records than the data holds adds only
        // those that are there.
        if (!whole) {
            // With a count of 5 and the fourth record cut short, i is 3 and 2 are reported. The
            // three before it stay added and the request still succeeds.
            LOG_WARN(service_keysound, "Sound records end {} records before their count", count - i);
            break;
        }
        // A refusal ends the request with no_memory, yet the records added before it stay in the
        // list.
        if (!ks()->add_sound(std::move(info), account)) {
            LOG_WARN(service_keysound, "The key sound list is full: {} sounds are not added", count - i);
            ctx->complete(epoc::error::no_memory);
            return;
        }
    }
    ctx->complete(0);
}

u64 keysound_session::contexts_bytes() const {
    u64 bytes = contexts_.size() * sizeof(epoc::keysound::context);
    for (const epoc::keysound::context &c : contexts_) {
        bytes += c.items.capacity() * sizeof(epoc::keysound::sound_trigger_info);
    }
    return bytes;
}

// Each item takes 5 bytes of the descriptor: a count of 10 with 23 bytes gives 23 / 5 = 4 items
// and the last 3 bytes are ignored. A refused charge leaves the stack and contexts_account_ as
// they were.
void keysound_session::push_context(ipc_context *ctx) {
    const auto count = ctx->get_argument_value<u32>(0);
    const auto data = ctx->get_argument_value<std::string>(1);
    const auto word = ctx->get_argument_value<u32>(2);
    const auto value = ctx->get_argument_value<s32>(3);
    if (!count || !data || !word || !value) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Never more items than the descriptor holds.
    const std::size_t n = std::min<std::size_t>(*count, data->size() / 5);
    // The stack has no depth of its own: each push holds host memory until
    // its pop, charged before the items are made.
    std::shared_ptr<common::host_memory_account> account = ctx->client_memory_account();
    const u64 more = sizeof(epoc::keysound::context) + n * sizeof(epoc::keysound::sound_trigger_info);
    if (!contexts_charge_.hold(account, contexts_bytes() + more)) {
        ctx->complete(epoc::error::no_memory);
        return;
    }
    contexts_account_ = std::move(account);
    epoc::keysound::context pushed;
    // Reserving at once avoids growth by reallocation, whose spare capacity contexts_bytes() would
    // count beyond what was charged.
    pushed.items.reserve(n);
    common::ro_buf_stream bytes(reinterpret_cast<const u8 *>(data->data()), n * 5);
    common::byte_reader in(bytes);
    for (std::size_t i = 0; i < n; ++i) {
        epoc::keysound::sound_trigger_info item;
        u8 eight = 0;
        // The results are not tested, as the stream was cut to exactly n * 5 bytes, all of them
        // present in the descriptor.
        in.read(item.first);
        in.read(item.second);
        in.read(eight);
        item.value = eight;
        pushed.items.push_back(item);
    }
    // Items end up in ascending order of second; the stable sort keeps the client's order among
    // equal ones.
    std::stable_sort(pushed.items.begin(), pushed.items.end(),
        [](const auto &x, const auto &y) { return x.second < y.second; });
    pushed.word = *word;
    pushed.value = *value;
    contexts_.push_back(std::move(pushed));
    ctx->complete(0);
}

void keysound_session::pop_context(ipc_context *ctx) {
    if (!contexts_.empty()) {
        contexts_.pop_back();
        // The charge is set again from what remains, so it has to follow the pop. Popping an empty
        // stack is answered with 0 as well.
        contexts_charge_.hold(contexts_account_, contexts_bytes());
    }
    ctx->complete(0);
}

void keysound_session::play_sid(u32 sid) {
    const epoc::keysound::sound_info *sound = ks()->get_sound(sid);
    if (!sound) {
        return;
    }
    if (sound->kind == epoc::keysound::sound_file) {
        LOG_WARN(service_keysound, "Sound type file unsupported, skip. Please revisit");
        return;
    }
    if (!stream_) {
        return;
    }
    // The stream is stopped, the player reset and the stream started in this order, so playback
    // begins with the new sound at its first frame.
    if (stream_->is_playing()) {
        stream_->stop();
    }
    {
        // The block ends before start(), so this thread no longer holds the lock when the callback
        // needs it.
        const std::lock_guard guard(player_lock_);
        player_.sample_index = 0;
        player_.read_position = 0;
        player_.frequency = 0;
        player_.note_length = 0;
        player_.note_unit = 0;
        player_.finished = false;
        // A copy, so the audio thread never reads the server's sound list.
        player_.sound = *sound;
    }
    stream_->start();
}

// Fills all the requested stereo frames, padding with zeros once the sound has ended. Position and
// note state live in player_, so a note may run across several calls.
u64 keysound_session::play_sounds(s16 *out, u64 frames) {
    const std::lock_guard guard(player_lock_);
    parser_state &p = player_;
    const std::vector<u8> &seq = p.sound.sequence;
    const double rate = p.sample_rate ? static_cast<double>(p.sample_rate) : 44100.0;
    for (u64 f = 0; f < frames; ++f) {
        // Elapsed time of the current note in milliseconds: sample 4410 at 44100 Hz is at 100. As
        // note_length starts at 0, the very first frame already asks for a note.
        const double t = static_cast<double>(p.sample_index) / rate * 1000.0;
        if (t >= static_cast<double>(p.note_length)) {
            if (p.sound.kind == epoc::keysound::sound_tone) {
                // A tone plays once: its end stays silent until the next play_sid.
                if (p.finished || p.sample_index != 0) {
                    p.finished = true;
                    p.sample_index = 0;
                    p.note_length = 0;
                    std::fill(out + f * 2, out + frames * 2, s16{0});
                    return frames;
                }
                p.frequency = p.sound.tone_frequency;
                // The record's duration is in microseconds.
                p.note_length = p.sound.tone_duration / 1000;
                // The division drops what is below a millisecond, so a duration of 999 plays
                // nothing.
                if (p.note_length == 0) {
                    p.finished = true;
                    std::fill(out + f * 2, out + frames * 2, s16{0});
                    return frames;
                }
            } else {
                p.sample_index = 0;
                p.note_length = 0;
                bool note = false;
                // The bytes 0x11, 10, 98, 20, 0x0B set the unit to 10, then give note 98 a length
                // of 10 * 20 = 200 ms at 440 Hz, then end. A note before the first seq_unit has
                // unit 0.
                while (p.read_position < seq.size()) {
                    const u8 code = seq[p.read_position++];
                    if (code == seq_end) {
                        // Moving to the end makes later calls find no note and stay silent,
                        // without a separate flag.
                        p.read_position = seq.size();
                        break;
                    }
                    if (code == seq_unit) {
                        if (p.read_position < seq.size()) {
                            p.note_unit = seq[p.read_position++];
                        }
                        continue;
                    }
                    if (code == seq_skip || code < seq_first_note) {
                        continue;
                    }
                    // A note with no count byte, or a length of 0, still renders one frame before
                    // the next code is read.
                    const u32 count = p.read_position < seq.size() ? seq[p.read_position++] : 0;
                    p.note_length = p.note_unit * count;
                    p.frequency = epoc::keysound::ring_frequency(code);
                    note = true;
                    break;
                }
                if (!note) {
                    std::fill(out + f * 2, out + frames * 2, s16{0});
                    return frames;
                }
            }
        }
        p.sample_index++;
        const double phase = static_cast<double>(p.frequency) / rate * 6.28 * static_cast<double>(p.sample_index);
        // The factor 0.8 keeps the peak near 26213, inside the range of s16, so the cast cannot
        // overflow.
        const s16 v = static_cast<s16>(std::sin(phase) * 0.8 * 32767.0);
        out[f * 2] = v;
        out[f * 2 + 1] = v;
    }
    return frames;
}

} // namespace tavrin::service
