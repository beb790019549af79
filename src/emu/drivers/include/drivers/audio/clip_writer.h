#pragma once

#include <common/path.h>
#include <common/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::drivers {

struct clip_record_format {
    u32 sample_rate = 8000;
    u32 channels = 1;
    u32 bit_rate = 128000;
};

// Writes recorded 16-bit PCM into a clip file, appending to a clip of the
// same kind already there.
class clip_writer {
protected:
    host_path path_;
    clip_record_format format_;
    bool existing_ = false;
    u64 existing_length_ = 0;
    u64 frames_written_ = 0;

public:
    explicit clip_writer(const host_path &path)
        : path_(path) {}
    virtual ~clip_writer() = default;

    clip_writer(const clip_writer &) = delete;
    clip_writer &operator=(const clip_writer &) = delete;

    virtual u32 codec_four_cc() const = 0;
    virtual std::vector<u32> supported_sample_rates() const = 0;
    virtual std::vector<u32> supported_channel_counts() const = 0;
    virtual std::vector<u32> supported_bit_rates() const = 0;
    virtual bool set_sample_rate(u32 rate);
    virtual bool set_channel_count(u32 channels);
    virtual bool set_bit_rate(u32 bit_rate);
    virtual bool begin() = 0;
    virtual bool write(const s16 *samples, u64 frames) = 0;
    virtual bool end() = 0;

    const clip_record_format &format() const { return format_; }
    bool has_existing_content() const { return existing_; }
    u64 existing_length() const { return existing_length_; }
};

// What a WAV clip the writer can append to holds; false for anything else.
struct wav_clip_info {
    u32 sample_rate = 0;
    u32 channels = 0;
    u64 frames = 0;
};
bool probe_wav_clip(common::ro_stream &stream, wav_clip_info &info);

class clip_writer_wav : public clip_writer {
    std::FILE *file_ = nullptr;

    bool write_header();

public:
    explicit clip_writer_wav(const host_path &path);
    ~clip_writer_wav() override;

    // Decides whether the file can be written and adopts a clip there.
    bool probe();

    u32 codec_four_cc() const override { return 0x36315020; }
    std::vector<u32> supported_sample_rates() const override;
    std::vector<u32> supported_channel_counts() const override;
    std::vector<u32> supported_bit_rates() const override { return {format_.bit_rate}; }
    bool set_sample_rate(u32 rate) override;
    bool set_channel_count(u32 channels) override;
    bool begin() override;
    bool write(const s16 *samples, u64 frames) override;
    bool end() override;
};

// The writer for the path's extension, or null when the file cannot be
// written as that kind.
std::unique_ptr<clip_writer> new_clip_writer(const host_path &path);

// AMR narrow-band and AAC-in-MP4 writers; null when the file there holds
// something they cannot append to.
std::unique_ptr<clip_writer> new_clip_writer_amr(const host_path &path);
std::unique_ptr<clip_writer> new_clip_writer_aac_mp4(const host_path &path);

} // namespace tavrin::drivers
