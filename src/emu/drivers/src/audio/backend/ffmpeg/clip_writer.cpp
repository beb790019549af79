/*
 * Writes 16-bit PCM clips as WAV files, continues existing ones, and picks a writer by file
 * extension. probe() reads the format and length of a file already there, begin() opens it and
 * checks its size, write() appends frames and rewrites the header, and end() adds the new frames
 * to the known length. Once a clip has content its rate and channel count are fixed, because one
 * header describes all its samples.
 */
#include <drivers/audio/clip_writer.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/log.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace tavrin::drivers {

namespace {

using common::load_le;

// Stores the low byte first, as WAV fields need: 0x1234 becomes 34 12.
void wr16(u8 *p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void wr32(u8 *p, u64 v) {
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<u8>(v >> (8 * i));
    }
}

bool contains(const std::vector<u32> &list, u32 v) { return std::find(list.begin(), list.end(), v) != list.end(); }

std::string lower_extension(const std::string &path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t dot = path.find_last_of('.');
    // A dot before the last separator belongs to a directory, so "a.b/clip" has no extension,
    // while "a.b/Clip.WAV" gives ".wav".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return {};
    }
    std::string ext = path.substr(dot);
    // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF,
    // which a plain char may hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

} // namespace

// The current rate is accepted before any other check, so setting it again succeeds even on an
// existing clip. Another rate must be in the supported list and the clip must be new.
bool clip_writer::set_sample_rate(u32 rate) {
    if (rate == format_.sample_rate) {
        return true;
    }
    if (existing_ || !contains(supported_sample_rates(), rate)) {
        return false;
    }
    format_.sample_rate = rate;
    return true;
}

bool clip_writer::set_channel_count(u32 channels) {
    if (channels == format_.channels) {
        return true;
    }
    if (existing_ || !contains(supported_channel_counts(), channels)) {
        return false;
    }
    format_.channels = channels;
    return true;
}

bool clip_writer::set_bit_rate(u32 bit_rate) {
    if (bit_rate == format_.bit_rate) {
        return true;
    }
    if (!contains(supported_bit_rates(), bit_rate)) {
        return false;
    }
    format_.bit_rate = bit_rate;
    return true;
}

// Accepts just the plain 44-byte header that write_header() produces: PCM, 16 bits, and data that
// reaches exactly to the end of the file. A WAV with further chunks is refused. `info` is filled
// only on success.
bool probe_wav_clip(common::ro_stream &stream, wav_clip_info &info) {
    const u64 size = stream.size();
    if (size < 44) {
        return false;
    }
    stream.seek(0, common::seek_where::beg);
    u8 h[44];
    if (stream.read(h, 44) != 44) {
        return false;
    }
    const bool ok = std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVEfmt ", 8) == 0 &&
                    load_le<u32>(h + 16) == 16 && load_le<u16>(h + 20) == 1 && load_le<u16>(h + 34) == 16 &&
                    std::memcmp(h + 36, "data", 4) == 0 && load_le<u16>(h + 22) != 0 && load_le<u32>(h + 24) != 0 &&
                    static_cast<u64>(load_le<u32>(h + 40)) + 44 == size;
    if (!ok) {
        return false;
    }
    info.channels = load_le<u16>(h + 22);
    info.sample_rate = load_le<u32>(h + 24);
    // Two bytes per sample: 16000 data bytes in stereo are 4000 frames.
    info.frames = load_le<u32>(h + 40) / (static_cast<u64>(info.channels) * 2);
    return true;
}

clip_writer_wav::clip_writer_wav(const host_path &path)
    : clip_writer(path) {}

clip_writer_wav::~clip_writer_wav() {
    if (file_) {
        end();
    }
}

// A file that is absent or empty is fine and means a new clip; false is for content that can't be
// continued.
bool clip_writer_wav::probe() {
    common::ro_std_file_stream stream(path_);
    if (!stream.valid()) {
        return true;
    }
    const u64 size = stream.size();
    if (size == 0) {
        return true;
    }
    wav_clip_info info;
    if (!probe_wav_clip(stream, info)) {
        return false;
    }
    format_.sample_rate = info.sample_rate;
    format_.channels = info.channels;
    format_.bit_rate = static_cast<u32>(static_cast<u64>(info.channels) * info.sample_rate * 16);
    existing_ = true;
    existing_length_ = info.frames;
    return true;
}

std::vector<u32> clip_writer_wav::supported_sample_rates() const {
    if (existing_) {
        return {format_.sample_rate};
    }
    return {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
}

std::vector<u32> clip_writer_wav::supported_channel_counts() const {
    if (existing_) {
        return {format_.channels};
    }
    return {1, 2};
}

bool clip_writer_wav::set_sample_rate(u32 rate) {
    if (!clip_writer::set_sample_rate(rate)) {
        return false;
    }
    // The bit rate follows from the format and isn't chosen: 8000 Hz mono gives 128000.
    format_.bit_rate = format_.sample_rate * format_.channels * 16;
    return true;
}

bool clip_writer_wav::set_channel_count(u32 channels) {
    if (!clip_writer::set_channel_count(channels)) {
        return false;
    }
    format_.bit_rate = format_.sample_rate * format_.channels * 16;
    return true;
}

// Covers old and new frames together, so it can be rewritten after each write. It leaves the file
// position just after the header, which is why write() seeks to the end first.
bool clip_writer_wav::write_header() {
    const u64 bytes = (existing_length_ + frames_written_) * format_.channels * 2;
    u8 h[44];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 + data - 8.
    wr32(h + 4, bytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    wr32(h + 16, 16);
    wr16(h + 20, 1);
    wr16(h + 22, format_.channels);
    wr32(h + 24, format_.sample_rate);
    wr32(h + 28, static_cast<u64>(format_.sample_rate) * format_.channels * 2);
    wr16(h + 32, format_.channels * 2);
    wr16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    wr32(h + 40, bytes);
    return std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h, 1, 44, file_) == 44;
}

bool clip_writer_wav::begin() {
    if (file_) {
        return false;
    }
    // Tried first because it keeps the content of an existing file; "w+b" creates one but would
    // empty it.
    file_ = std::fopen(path_.c_str(), "r+b");
    if (!file_) {
        file_ = std::fopen(path_.c_str(), "w+b");
    }
    if (!file_) {
        return false;
    }
    // The file must still have the size the known length implies, so 4000 stereo frames expect
    // 16044 bytes. A new clip expects an empty file.
    const u64 expected = existing_ ? existing_length_ * format_.channels * 2 + 44 : 0;
    bool ok = true;
    if (std::fseek(file_, 0, SEEK_END) == 0) {
        const long at = std::ftell(file_);
        ok = at >= 0 && static_cast<u64>(at) == expected;
    } else {
        ok = expected == 0;
    }
    if (ok && !existing_) {
        ok = write_header();
    }
    if (!ok) {
        std::fclose(file_);
        file_ = nullptr;
    }
    return ok;
}

bool clip_writer_wav::write(const s16 *samples, u64 frames) {
    if (!file_) {
        return false;
    }
    const u64 channels = format_.channels;
    // Rejects a frame count whose size in bytes would overflow u64; the zero-channel case is kept
    // from dividing by zero.
    if (frames > std::numeric_limits<u64>::max() / 2 / std::max<u64>(channels, 1)) {
        return false;
    }
    const u64 count = frames * channels;
    bool ok = std::fseek(file_, 0, SEEK_END) == 0;
    if (ok && count > 0) {
        ok = samples && std::fwrite(samples, 2, count, file_) == count;
    }
    // Counted even when short: the header tells the frames meant.
    frames_written_ += frames;
    // The call stands before `ok`, so the header is written even when the samples failed; the
    // flush below works the same way.
    ok = write_header() && ok;
    ok = std::fflush(file_) == 0 && ok;
    return ok;
}

bool clip_writer_wav::end() {
    if (!file_) {
        return false;
    }
    std::fclose(file_);
    file_ = nullptr;
    // From here the clip counts as existing if it got frames, which locks its rate and channels
    // and lets a later begin() append to it.
    existing_ = existing_ || frames_written_ > 0;
    existing_length_ += frames_written_;
    frames_written_ = 0;
    return true;
}

// An extension that isn't listed, or none at all, gets the WAV writer. The result is null when the
// file there holds something the WAV writer can't continue.
std::unique_ptr<clip_writer> new_clip_writer(const host_path &path) {
    const std::string ext = lower_extension(path.string());
    if (ext == ".amr") {
        return new_clip_writer_amr(path);
    }
    if (ext == ".mp4" || ext == ".m4a") {
        return new_clip_writer_aac_mp4(path);
    }
    auto wav = std::make_unique<clip_writer_wav>(path);
    if (!wav->probe()) {
        return nullptr;
    }
    return wav;
}

} // namespace tavrin::drivers
