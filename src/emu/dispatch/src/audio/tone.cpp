/*
 * Turns single tones, two coded ringtone formats and dial strings into a tone program, a flat list
 * of tone, loop and restart instructions, and then measures that program or renders it as 16-bit
 * samples. The parsers fill a local program and assign the caller's only on success, so a failed
 * parse leaves it untouched. tone_program_duration_us and tone_generator::next_tone walk the same
 * instructions independently, so a change to what loops, restarts or repeats mean must go into
 * both. Durations are microseconds in a program and become frames in the generator; tone_endless
 * marks a tone without end, and sums that reach it count as endless.
 */
#include <dispatch/tone.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrin::dispatch {

namespace {

u32 round_frequency(double f) { return static_cast<u32>(std::lround(f)); }

// a x b / c without wrapping; tone_endless when it does not fit.
u64 scale_saturating(u64 a, u64 b, u64 c) {
    // The product of two 64-bit values fits into 128 bits, so only the quotient needs the range
    // check. The divisor must not be zero.
    const unsigned __int128 v = static_cast<unsigned __int128>(a) * b / c;
    return v >= tone_endless ? tone_endless : static_cast<u64>(v);
}

// False when the sum wraps or lands exactly on tone_endless, which would otherwise be taken for a
// real length. The sum may already be overwritten by then, so callers give up on false.
bool add_saturating(u64 &s, u64 v) { return !__builtin_add_overflow(s, v, &s) && s != tone_endless; }

// Whether `more` instructions still fit into the program.
bool room_for(const tone_program &program, std::size_t more) {
    // The first test keeps the subtraction from wrapping when the program is already over the
    // limit.
    return program.size() <= max_tone_program_instructions && more <= max_tone_program_instructions - program.size();
}

// Reads bits most significant first.
class bit_reader {
    const u8 *data_;
    std::size_t bits_;
    // Never passes bits_, since each method that moves it checks or clamps first; left() relies on
    // this, as its subtraction is unsigned.
    std::size_t pos_ = 0;

public:
    bit_reader(const u8 *data, std::size_t size)
        : data_(data)
        , bits_(size * 8) {}

    std::size_t left() const { return bits_ - pos_; }
    bool read(u32 width, u32 &value) {
        // A read that does not fit fails before the position or the value changes.
        if (left() < width) {
            return false;
        }
        value = 0;
        for (u32 i = 0; i < width; ++i, ++pos_) {
            // Position 10, for example, is byte 1, bit 5 counted from the low end. Three bits read
            // from the start of 0xA0 give 5.
            value = (value << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
        }
        return true;
    }
    bool skip(std::size_t width) {
        if (left() < width) {
            return false;
        }
        pos_ += width;
        return true;
    }
    // Rounds up to the next byte boundary and stays put when already on one: 9 becomes 16, 16
    // stays 16.
    void align() { pos_ = std::min(bits_, (pos_ + 7) / 8 * 8); }
    void seek(std::size_t bit) { pos_ = std::min(bits_, bit); }
    std::size_t tell() const { return pos_; }
};

constexpr u32 smart_tempo[32] = {25,  28,  31,  35,  40,  45,  50,  56,  63,  70,  80,  90,  100, 112, 125, 140,
                                 160, 180, 200, 225, 250, 285, 320, 355, 400, 450, 500, 565, 635, 715, 800, 900};

// What carries over from one instruction, pattern and command to the next. Tempo, scale and style
// hold until changed, even across patterns. The stores hold finished tones, not the coded notes,
// so a pattern replayed from its store keeps the tempo and scale it was parsed with.
struct smart_state {
    bool programming = false;
    bool unicode = false;
    u32 tempo = 16;
    u32 scale = 1;
    u32 style = 0;
    tone_program stores[4];
    tone_program program;
    bool song = false;
};

// Appends one note to the store as a sounding part and, unless the style is 1, a silent rest, so a
// single coded note adds up to two instructions.
bool parse_smart_note(bit_reader &bits, smart_state &st, tone_program &store) {
    u32 value = 0, duration = 0, specifier = 0;
    if (!bits.read(4, value) || !bits.read(3, duration) || !bits.read(2, specifier)) {
        return false;
    }
    u32 frequency = 0;
    // Values 1 to 12 are semitones with 10 as the A. At scale 1, value 10 gives 880 Hz and value 1
    // gives 523 Hz. Value 0 and those above 12 keep frequency 0 and become a rest.
    if (value >= 1 && value <= 12) {
        frequency = round_frequency(std::ldexp(440.0, static_cast<int>(st.scale)) *
                                    std::pow(2.0, (static_cast<double>(value) - 10.0) / 12.0));
    }
    // The specifier stretches the note by 1, 3/2, 7/4 or 2/3.
    static constexpr u64 numerators[4] = {1, 3, 7, 2};
    static constexpr u64 denominators[4] = {1, 2, 4, 3};
    const u64 d = std::min<u32>(duration, 5);
    // 240000000 is four beats of a minute in microseconds, so dividing by the tempo gives a whole
    // note and each step of d halves it. The shift applies to the whole product before it. At the
    // default tempo entry of 160 with duration 2 and specifier 0 this is 240000000 / 640 = 375000.
    const u64 full = numerators[specifier] * 240000000ull / (denominators[specifier] * smart_tempo[st.tempo] << d);
    u64 sounding = full;
    if (st.style == 2) {
        sounding = full / 2;
    } else if (st.style != 1) {
        // Styles 0 and 3 sound for seven eighths: of 375000, 328125 sound and 46875 are silent.
        // The rest is taken as the difference, so rounding never changes the note's total length.
        sounding = full * 7 / 8;
    }
    store.push_back({tone_kind_tone, frequency, 0, sounding, 0});
    if (sounding < full) {
        store.push_back({tone_kind_tone, 0, 0, full - sounding, 0});
    }
    return true;
}

// Reads the patterns of a song and appends each, already expanded from its store, to the program.
// A second song in the same input adds to the first.
bool parse_smart_song(bit_reader &bits, smart_state &st) {
    u32 patterns = 0;
    if (!bits.read(8, patterns)) {
        return false;
    }
    for (u32 p = 0; p < patterns; ++p) {
        u32 header = 0, id = 0, loop = 0, count = 0;
        if (!bits.read(3, header) || header != 0 || !bits.read(2, id) || !bits.read(4, loop) ||
            !bits.read(8, count)) {
            return false;
        }
        tone_program &store = st.stores[id];
        if (count > 0) {
            store.clear();
        }
        for (u32 i = 0; i < count; ++i) {
            u32 kind = 0, v = 0;
            if (!bits.read(3, kind)) {
                return false;
            }
            switch (kind) {
            case 1:
                if (!parse_smart_note(bits, st, store)) {
                    return false;
                }
                break;
            case 2:
                if (!bits.read(2, v)) {
                    return false;
                }
                st.scale = v;
                break;
            case 3:
                if (!bits.read(2, v)) {
                    return false;
                }
                st.style = v;
                break;
            case 4:
                if (!bits.read(5, v)) {
                    return false;
                }
                st.tempo = v;
                break;
            // The four bits have no effect here but must be consumed, or the next instruction
            // would start at the wrong bit.
            case 5:
                if (!bits.read(4, v)) {
                    return false;
                }
                break;
            // The length of an unknown instruction is not known, so there is no way to find the
            // one after it.
            default:
                return false;
            }
        }
        // A pattern without instructions plays its store again: the one
        // place a program outgrows its input.
        if (!room_for(st.program, store.size() + 2)) {
            return false;
        }
        if (loop == 0) {
            st.program.insert(st.program.end(), store.begin(), store.end());
        } else {
            // The loop field counts extra passes: 3 becomes a count of 4. The value 15 becomes 0,
            // which the generator repeats without end.
            st.program.push_back({tone_kind_loop_start, 0, 0, 0, loop == 15 ? 0u : loop + 1});
            st.program.insert(st.program.end(), store.begin(), store.end());
            st.program.push_back({tone_kind_loop_end, 0, 0, 0, 0});
        }
    }
    st.song = true;
    return true;
}

constexpr u32 dtmf_rows[4] = {697, 770, 852, 941};
constexpr u32 dtmf_columns[4] = {1209, 1336, 1477, 1633};
constexpr char16_t dtmf_keys[4][4] = {
    {u'1', u'2', u'3', u'A'}, {u'4', u'5', u'6', u'B'}, {u'7', u'8', u'9', u'C'}, {u'*', u'0', u'#', u'D'}};

} // namespace

tone_program make_tone_program(u32 frequency1, u32 frequency2, u64 duration_us) {
    return {{tone_kind_tone, frequency1, frequency2, duration_us, 0}};
}

// Reads a leading zero byte, then commands of one or two bytes, until command 11 or the end of the
// data.
bool parse_nokia_tone_sequence(const u8 *data, std::size_t size, tone_program &out) {
    if (!data || size == 0 || data[0] != 0) {
        return false;
    }
    // Length unit in milliseconds, until command 17 sets another.
    u64 tick = 10;
    tone_program program;
    std::size_t at = 1;
    while (at < size) {
        if (!room_for(program, 1)) {
            return false;
        }
        const u8 command = data[at];
        // Commands 2 and 10 do nothing, but their argument must still be stepped over or it would
        // be read as a command.
        const bool has_argument = command == 2 || command == 10 || command == 5 || command == 17 ||
                                  (command >= 64 && command <= 127);
        if (has_argument && at + 1 >= size) {
            return false;
        }
        const u8 argument = has_argument ? data[at + 1] : 0;
        if (command == 11) {
            break;
        }
        switch (command) {
        case 2:
        case 10:
            break;
        case 5:
            program.push_back({tone_kind_loop_start, 0, 0, 0, argument});
            break;
        case 6:
            program.push_back({tone_kind_loop_end, 0, 0, 0, 0});
            break;
        case 7:
            program.push_back({tone_kind_restart, 0, 0, 0, 0});
            break;
        case 17:
            tick = argument;
            break;
        default:
            if (command < 64 || command > 127) {
                return false;
            } else {
                u32 frequency = 0;
                // These four commands have fixed pitches and must be tested before the semitone
                // formula, whose range they fall into.
                if (command == 78) {
                    frequency = 425;
                } else if (command == 79) {
                    frequency = 950;
                } else if (command == 80) {
                    frequency = 1400;
                } else if (command == 81) {
                    frequency = 1800;
                } else if (command != 64) {
                    // Command 98 is 440 Hz and each step is a semitone. Command 64 never gets here
                    // and stays silent.
                    frequency = round_frequency(440.0 * std::pow(2.0, (command - 64.0 - 34.0) / 12.0));
                }
                // With the default unit of 10, an argument of 25 lasts 250000 microseconds. The
                // largest product, 255 x 255 x 1000, is far below the 64-bit limit.
                const u64 duration = argument == 0 ? tone_endless : tick * argument * 1000;
                program.push_back({tone_kind_tone, frequency, 0, duration, 0});
            }
            break;
        }
        at += has_argument ? 2 : 1;
    }
    out = std::move(program);
    return true;
}

bool parse_smart_messaging_ringtone(const u8 *data, std::size_t size, tone_program &out) {
    if (!data) {
        return false;
    }
    bit_reader bits(data, size);
    smart_state st;
    for (;;) {
        u32 commands = 0;
        // A zero command count or the end of the data both end the input normally; whether it was
        // any use is decided by st.song below.
        if (!bits.read(8, commands) || commands == 0) {
            break;
        }
        for (u32 c = 0; c < commands; ++c) {
            u32 code = 0;
            if (!bits.read(7, code)) {
                return false;
            }
            switch (code) {
            case 37:
                st.programming = true;
                break;
            case 34:
                st.unicode = true;
                break;
            case 5: {
                u32 what = 0;
                if (!bits.read(7, what)) {
                    return false;
                }
                if (what == 34) {
                    st.unicode = false;
                }
                break;
            }
            case 29: {
                u32 type = 0;
                // A song is accepted only after command 37 has been seen.
                if (!st.programming || !bits.read(3, type)) {
                    return false;
                }
                if (type == 1) {
                    u32 length = 0;
                    // The skipped text has 16-bit units after command 34 and 8-bit ones otherwise;
                    // the wrong width would put the song at the wrong bit.
                    if (!bits.read(4, length) || !bits.skip(static_cast<std::size_t>(length) * (st.unicode ? 16 : 8))) {
                        return false;
                    }
                    if (!parse_smart_song(bits, st)) {
                        return false;
                    }
                } else if (type == 2) {
                    if (!parse_smart_song(bits, st)) {
                        return false;
                    }
                }
                break;
            }
            default:
                break;
            }
            // Each command starts on a byte boundary, whatever bits the one before it used.
            bits.align();
        }
    }
    if (!st.song) {
        return false;
    }
    out = std::move(st.program);
    return true;
}

// Each key becomes a two-frequency tone followed by a silence, the last key included; a comma
// becomes a pause and white space is ignored. Key 5, for example, sounds 770 and 1336 Hz. An empty
// string gives an empty program and succeeds.
bool make_dtmf_tone_program(const std::u16string &digits, s64 tone_on_us, u64 tone_off_us, u64 pause_us,
                            tone_program &out) {
    tone_program program;
    for (char16_t c : digits) {
        if ((c >= 9 && c <= 13) || c == u' ') {
            continue;
        }
        if (c == u',') {
            if (!room_for(program, 1)) {
                return false;
            }
            program.push_back({tone_kind_tone, 0, 0, pause_us, 0});
            continue;
        }
        // Lower case folds to upper case first, so that e and f also reach the mapping to the star
        // and hash keys.
        if (c >= u'a' && c <= u'f') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
        if (c == u'E') {
            c = u'*';
        } else if (c == u'F') {
            c = u'#';
        }
        int row = -1, column = -1;
        for (int r = 0; r < 4 && row < 0; ++r) {
            for (int k = 0; k < 4; ++k) {
                if (dtmf_keys[r][k] == c) {
                    row = r;
                    column = k;
                    break;
                }
            }
        }
        if (row < 0) {
            return false;
        }
        // A negative on-time means the key is held: the first key found becomes the whole result,
        // and neither earlier pauses nor later characters count.
        if (tone_on_us < 0) {
            out = {{tone_kind_tone, dtmf_rows[row], dtmf_columns[column], tone_endless, 0}};
            return true;
        }
        if (!room_for(program, 2)) {
            return false;
        }
        program.push_back({tone_kind_tone, dtmf_rows[row], dtmf_columns[column], static_cast<u64>(tone_on_us), 0});
        program.push_back({tone_kind_tone, 0, 0, tone_off_us, 0});
    }
    out = std::move(program);
    return true;
}

// Adds up the playing time with a stack of open loops, where s is the sum inside the innermost
// one. No value means endless or too long to express. A tone of 100, then a loop of 3 around a
// tone of 50, gives 50 x 3 + 100 = 250.
std::optional<u64> tone_program_duration_us(const tone_program &program, s32 repeats, u64 trailing_silence_us) {
    struct open_loop {
        u64 outer;
        u32 count;
    };
    std::vector<open_loop> loops;
    u64 s = 0;
    const auto outer_sum = [&](u64 &into) {
        for (const open_loop &l : loops) {
            if (!add_saturating(into, l.outer)) {
                return false;
            }
        }
        return true;
    };
    for (const tone_instruction &in : program) {
        switch (in.kind) {
        case tone_kind_tone:
            if (in.duration == tone_endless || !add_saturating(s, in.duration)) {
                return std::nullopt;
            }
            break;
        case tone_kind_loop_start:
            loops.push_back({s, in.count});
            s = 0;
            break;
        case tone_kind_loop_end: {
            // A loop end without a start is ignored, as in next_tone.
            if (loops.empty()) {
                break;
            }
            const open_loop l = loops.back();
            loops.pop_back();
            if (l.count > 0) {
                if (__builtin_mul_overflow(s, static_cast<u64>(l.count), &s) || !add_saturating(s, l.outer)) {
                    return std::nullopt;
                }
            } else if (s > 0) {
                return std::nullopt;
            } else {
                s = l.outer;
            }
            break;
        }
        case tone_kind_restart:
            // Going back to the start repeats everything so far without end, so any time before it
            // makes the program endless.
            if (!outer_sum(s) || s > 0) {
                return std::nullopt;
            }
            loops.clear();
            break;
        default:
            break;
        }
    }
    // A loop that is never closed plays its body once, so the sums set aside at its start are
    // added without multiplying.
    if (!outer_sum(s)) {
        return std::nullopt;
    }
    u64 total = s;
    if (!add_saturating(total, trailing_silence_us)) {
        return std::nullopt;
    }
    // Tested before the repeats, so that an empty program lasts 0 even when repeated without end.
    if (total == 0) {
        return 0;
    }
    if (repeats == -2) {
        return std::nullopt;
    }
    // Repeats come on top of the first pass and each pass includes the trailing silence: 2 repeats
    // make 3 passes.
    const u64 passes = static_cast<u64>(std::max(repeats, 0)) + 1;
    if (__builtin_mul_overflow(total, passes, &total) || total == tone_endless) {
        return std::nullopt;
    }
    return total;
}

// Repeats of -2 stay negative and mean without end; other negative values become 0, a single pass.
// The trailing silence is kept in frames: 500000 microseconds at 8000 Hz are 4000.
tone_generator::tone_generator(tone_program program, u32 sample_rate, s32 repeats, u64 trailing_silence_us)
    : program_(std::move(program))
    , sample_rate_(sample_rate)
    , repeats_left_(repeats >= 0 || repeats == -2 ? repeats : 0)
    , trailing_silence_(scale_saturating(trailing_silence_us, sample_rate, 1000000)) {}

bool tone_generator::next_tone() {
    // The step limit ends the search in a program that loops without ever yielding a frame, which
    // would otherwise hang the caller.
    for (u32 step = 0; step < 65536; ++step) {
        if (pc_ < program_.size()) {
            const tone_instruction &in = program_[pc_++];
            switch (in.kind) {
            case tone_kind_tone: {
                u64 length = tone_endless;
                if (in.duration != tone_endless) {
                    // A tone shorter than one frame is skipped, since its length would round down
                    // to 0: 100 microseconds at 8000 Hz is 0.8 of a frame.
                    if (static_cast<unsigned __int128>(in.duration) * sample_rate_ < 1000000) {
                        continue;
                    }
                    length = scale_saturating(in.duration, sample_rate_, 1000000);
                }
                freq1_ = in.frequency1;
                freq2_ = in.frequency2;
                length_ = length;
                done_ = 0;
                phase1_ = phase2_ = 0;
                return true;
            }
            case tone_kind_loop_start:
                // pc_ has already moved on, so this is the index of the first instruction in the
                // loop body.
                loops_.push_back({pc_, static_cast<s32>(std::min<u32>(in.count, 0x7FFFFFFF))});
                break;
            case tone_kind_loop_end:
                if (loops_.empty()) {
                    break;
                }
                // A count of 0 jumps back for good. Otherwise the count includes the pass just
                // finished: 3 drops to 2, then 1, and the third arrival leaves the loop.
                if (loops_.back().count_left == 0) {
                    pc_ = loops_.back().return_index;
                } else if (loops_.back().count_left == 1) {
                    loops_.pop_back();
                } else {
                    --loops_.back().count_left;
                    pc_ = loops_.back().return_index;
                }
                break;
            case tone_kind_restart:
                pc_ = 0;
                loops_.clear();
                break;
            default:
                break;
            }
            continue;
        }
        // The flag lets the silence play once per pass; it is cleared when the next pass begins.
        if (!in_silence_ && trailing_silence_ != 0) {
            in_silence_ = true;
            freq1_ = freq2_ = 0;
            length_ = trailing_silence_;
            done_ = 0;
            return true;
        }
        if (repeats_left_ == 0) {
            return false;
        }
        if (repeats_left_ > 0) {
            --repeats_left_;
        }
        pc_ = 0;
        loops_.clear();
        in_silence_ = false;
    }
    return false;
}

// Fills up to the given number of frames and returns how many were written; fewer means no further
// tone was found. A tone may span several calls, because its position and phases stay in the
// members.
std::size_t tone_generator::generate(s16 *out, std::size_t frames) {
    // Fades last 4 milliseconds, 32 frames at 8000 Hz, to avoid clicks at the edges of a tone.
    const u64 ramp = std::max<u64>(1, static_cast<u64>(sample_rate_) * 4 / 1000);
    const double two_pi = 2.0 * std::numbers::pi;
    std::size_t written = 0;
    while (written < frames) {
        if (done_ >= length_) {
            if (!next_tone()) {
                break;
            }
        }
        const u64 n = std::min<u64>(length_ - done_, frames - written);
        if (freq1_ == 0 && freq2_ == 0) {
            std::fill(out + written, out + written + n, s16{0});
        } else {
            const double s1 = two_pi * freq1_ / sample_rate_;
            const double s2 = two_pi * freq2_ / sample_rate_;
            const bool both = freq1_ != 0 && freq2_ != 0;
            const bool endless = length_ == tone_endless;
            for (u64 i = 0; i < n; ++i) {
                const u64 m = done_ + i;
                double envelope = std::min(static_cast<double>(m) / static_cast<double>(ramp), 1.0);
                if (!endless) {
                    // The lower of the fade-in and fade-out wins, so a short tone never reaches
                    // full level: 40 frames with a ramp of 32 peak at 20 / 32. An endless tone has
                    // no end to fade towards.
                    envelope = std::min(envelope, static_cast<double>(length_ - m) / static_cast<double>(ramp));
                }
                double value = (freq1_ ? std::sin(phase1_) : 0.0) + (freq2_ ? std::sin(phase2_) : 0.0);
                // Halving the sum of two sines keeps it within -1 to 1, so the peak stays at 16384
                // and cannot overflow a sample.
                if (both) {
                    value *= 0.5;
                }
                out[written + i] = static_cast<s16>(envelope * value * 16384.0);
                // Wrapping the phase keeps the argument small, so a long tone does not lose
                // precision.
                phase1_ = std::fmod(phase1_ + s1, two_pi);
                phase2_ = std::fmod(phase2_ + s2, two_pi);
            }
        }
        done_ += n;
        written += static_cast<std::size_t>(n);
    }
    return written;
}

} // namespace tavrin::dispatch
