// SoundFont 2 banks and standard MIDI files.
#include "readers.h"

#include <drivers/audio/clip_writer.h>
#include <drivers/audio/soundfont/midi_file.h>
#include <drivers/audio/soundfont/sf2.h>

#include <cstring>

namespace tavrin::guestkit::readers {

// Bytes 4 to 7, the RIFF length, are not compared; the form type at offset 8 decides. Twelve bytes
// are what the second comparison needs.
bool looks_sf2(const std::vector<u8> &b) {
    return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "sfbk", 4) == 0;
}

// Shares the RIFF tag with SoundFont banks and differs in bytes 8 to 11 alone, so no file can
// satisfy both tests.
bool looks_wav(const std::vector<u8> &b) {
    return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WAVE", 4) == 0;
}

// What the clip writer's probe makes of the file: only the plain PCM clips
// it can append to are accepted.
inspection inspect_wav(const std::vector<u8> &bytes) {
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    drivers::wav_clip_info info;
    if (!drivers::probe_wav_clip(stream, info)) {
        return refused("wav", "not a 16-bit PCM WAV clip with its data chunk last");
    }
    json_writer j;
    j.open('{').key("kind").text("wav").key("sample_rate").number(info.sample_rate);
    j.key("channels").number(info.channels).key("frames").number(static_cast<s64>(info.frames)).close('}');
    return {0, j.str()};
}

// Tests the four-byte tag alone; whether the header behind it makes sense is left to the parser.
bool looks_midi(const std::vector<u8> &b) { return b.size() >= 4 && std::memcmp(b.data(), "MThd", 4) == 0; }

// The parser fills both the bank and, on failure, the message that becomes the refusal's text.
// Presets and samples are listed one by one, while instruments appear only as a count.
inspection inspect_sf2(const std::vector<u8> &bytes) {
    drivers::sf2::bank bank;
    std::string error;
    if (!drivers::sf2::parse(bytes.data(), bytes.size(), bank, &error)) {
        return refused("sf2", error);
    }
    json_writer j;
    j.open('{').key("kind").text("sf2").key("presets").open('[');
    for (const auto &p : bank.presets) {
        j.open('{').key("name").text(p.name).key("bank").number(p.bank).key("program").number(p.program).close('}');
    }
    j.close(']').key("instruments").number(bank.instrument_count).key("samples").open('[');
    for (const auto &s : bank.samples) {
        j.open('{').key("name").text(s.name).key("rate").number(s.rate).key("root_key").number(s.root_key);
        j.key("loop_start").number(s.loop_start).key("loop_end").number(s.loop_end).close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

// Format, division and track count describe the whole file, but the list holds note-on messages
// only, in the order the parser gives them.
inspection inspect_midi(const std::vector<u8> &bytes) {
    drivers::midi::file file;
    std::string error;
    if (!drivers::midi::parse(bytes.data(), bytes.size(), file, &error)) {
        return refused("midi", error);
    }
    json_writer j;
    j.open('{').key("kind").text("midi").key("format").number(file.format).key("division").number(file.division);
    j.key("tracks").number(file.track_count).key("notes").open('[');
    for (const auto &m : file.messages) {
        // The filter looks at the type alone, so a message still typed note-on is listed whatever
        // its velocity, zero included.
        if (m.type != drivers::midi::message_note_on) {
            continue;
        }
        // The time is written as a real, which keeps fractions of a millisecond.
        j.open('{').key("ms").real(m.ms).key("channel").number(m.channel).key("key").number(m.key);
        j.key("velocity").number(m.value).close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

} // namespace tavrin::guestkit::readers
