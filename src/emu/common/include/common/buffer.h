#pragma once

#include <common/types.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

namespace tavrin {
class host_path;
}

namespace tavrin::common {

enum class seek_where : std::int32_t {
    beg = 0,
    cur = 1,
    end = 2
};

// Byte streams: every reader and writer of a file format works on these
// rather than on files or buffers. None of the operations throws.
class basic_stream {
public:
    virtual ~basic_stream() = default;

    virtual void seek(s64 offset, seek_where where) = 0;
    virtual bool valid() = 0;
    // Bytes between the position and the end.
    virtual u64 left() = 0;
    virtual u64 tell() = 0;
    virtual u64 size() = 0;
};

class ro_stream : public basic_stream {
public:
    // Returns the number of bytes read; a short count is not an error state.
    virtual u64 read(void *buffer, u64 size) = 0;
};

class wo_stream : public basic_stream {
public:
    // Returns the number of bytes written.
    virtual u64 write(const void *data, u64 size) = 0;

    // Writes the text's bytes (length as a 32-bit count) and answers valid().
    virtual bool write_text(const std::string &text);
};

// Both a reader (first base) and a writer (second base). An implementation
// overrides each basic_stream operation once; that serves both bases.
class rw_stream : public ro_stream, public wo_stream {};

class ro_std_file_stream : public ro_stream {
    std::FILE *fi_ = nullptr;

public:
    // Opens for binary reading; failure leaves the stream invalid.
    explicit ro_std_file_stream(const host_path &path);
    ~ro_std_file_stream() override;

    ro_std_file_stream(const ro_std_file_stream &) = delete;
    ro_std_file_stream &operator=(const ro_std_file_stream &) = delete;

    void seek(s64 offset, seek_where where) override;
    bool valid() override;
    u64 left() override;
    u64 tell() override;
    u64 size() override;
    u64 read(void *buffer, u64 size) override;
};

class wo_std_file_stream : public wo_stream {
    std::FILE *fi_ = nullptr;

public:
    // Creates or truncates the file; failure leaves the stream invalid.
    explicit wo_std_file_stream(const host_path &path);
    ~wo_std_file_stream() override;

    wo_std_file_stream(const wo_std_file_stream &) = delete;
    wo_std_file_stream &operator=(const wo_std_file_stream &) = delete;

    void seek(s64 offset, seek_where where) override;
    bool valid() override;
    // A file writer has no natural end: always 2^32 - 1.
    u64 left() override;
    u64 tell() override;
    u64 size() override;
    u64 write(const void *data, u64 size) override;
    bool write_text(const std::string &text) override;
};

// State of the streams over caller-owned memory; the caller keeps the
// memory alive and frees it.
class buffer_stream_base {
protected:
    std::uint8_t *beg_ = nullptr;
    // Kept as a length, not an end pointer: a null buffer that only counts
    // has a size but no memory to point into.
    u64 size_ = 0;
    u64 crr_pos_ = 0;

    buffer_stream_base() = default;
    buffer_stream_base(std::uint8_t *data, u64 size);

    void do_seek(s64 offset, seek_where where);
    bool do_valid() const;
    u64 do_left() const;
    u64 do_size() const;
};

class ro_buf_stream : public buffer_stream_base, public ro_stream {
public:
    ro_buf_stream(const std::uint8_t *data, u64 size);

    void seek(s64 offset, seek_where where) override;
    bool valid() override;
    u64 left() override;
    u64 tell() override;
    u64 size() override;
    u64 read(void *buffer, u64 size) override;
};

// Over a null buffer it only counts the bytes written (to measure output).
class wo_buf_stream : public buffer_stream_base, public wo_stream {
public:
    wo_buf_stream(std::uint8_t *data, u64 size);

    void seek(s64 offset, seek_where where) override;
    bool valid() override;
    u64 left() override;
    u64 tell() override;
    u64 size() override;
    u64 write(const void *data, u64 size) override;
};

class wo_growable_buf_stream : public wo_stream {
    std::ostringstream stream_{std::ios_base::out | std::ios_base::binary};

public:
    wo_growable_buf_stream() = default;

    void seek(s64 offset, seek_where where) override;
    bool valid() override;
    u64 left() override;
    u64 tell() override;
    u64 size() override;
    u64 write(const void *data, u64 size) override;

    // A copy of every byte written so far.
    std::string content() const;
};

// A window of another stream; the base is not owned and its creator puts it
// at the window's start. Reads are not cut at the window's end.
class ro_window_ref_stream : public ro_stream {
    ro_stream *base_;
    u64 start_;
    u64 length_;

public:
    ro_window_ref_stream(ro_stream *base, u64 start, u64 length);

    void seek(s64 offset, seek_where where) override;
    bool valid() override;
    u64 left() override;
    u64 tell() override;
    u64 size() override;
    u64 read(void *buffer, u64 size) override;
};

} // namespace tavrin::common
