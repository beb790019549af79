#pragma once

// FFmpeg inputs that read only through a stream of ours: a seekable custom
// I/O context, a demuxer whitelist, no protocol, no nested open and a capped
// probe. Nothing a file says can make FFmpeg open another file or a socket.

#include <common/buffer.h>
#include <common/types.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>

namespace tavrin::drivers::ffmpeg_io {

inline constexpr int io_buffer_size = 8192;

inline int read_stream(void *opaque, u8 *buffer, int size) {
    auto *stream = static_cast<common::ro_stream *>(opaque);
    if (size <= 0) {
        return 0;
    }
    const u64 got = stream->read(buffer, static_cast<u64>(size));
    return got == 0 ? AVERROR_EOF : static_cast<int>(std::min<u64>(got, static_cast<u64>(size)));
}

// A seek the stream refuses (its position stays) is answered as refused, so
// that FFmpeg does not take the place it asked for as reached.
inline s64 seek_stream(void *opaque, s64 offset, int whence) {
    auto *stream = static_cast<common::ro_stream *>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        return static_cast<s64>(stream->size());
    }
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
        return -1;
    }
    const s64 base = whence == SEEK_SET ? 0 : static_cast<s64>(whence == SEEK_CUR ? stream->tell() : stream->size());
    s64 target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        return -1;
    }
    const common::seek_where where = whence == SEEK_SET   ? common::seek_where::beg
                                     : whence == SEEK_CUR ? common::seek_where::cur
                                                          : common::seek_where::end;
    stream->seek(offset, where);
    const u64 at = stream->tell();
    return at == static_cast<u64>(target) ? target : -1;
}

// Data references, playlists and concat scripts name other files: refused.
inline int refuse_nested_open(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
    return AVERROR(EPERM);
}

// A read-only, seekable context over the stream, or null.
inline AVIOContext *make_stream_io(common::ro_stream *stream) {
    u8 *buffer = static_cast<u8 *>(av_malloc(io_buffer_size));
    if (!buffer) {
        return nullptr;
    }
    AVIOContext *io = avio_alloc_context(buffer, io_buffer_size, 0, stream, read_stream, nullptr, seek_stream);
    if (!io) {
        av_free(buffer);
    }
    return io;
}

inline void free_stream_io(AVIOContext *&io) {
    if (io) {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
}

// How an input is opened: the demuxers it may use (FFmpeg's comma list), the
// probe's cap and, for data without a header to probe, a forced demuxer and
// the name FFmpeg is given.
struct guarded_input_options {
    const char *demuxers = nullptr;
    s64 max_probe = 1 << 20;
    const AVInputFormat *forced = nullptr;
    const char *name = nullptr;
    // Microseconds of stream analysis; 0 keeps FFmpeg's default.
    s64 max_analyze_us = 0;
};

// Opens an input over `io` (which stays the caller's) with nothing but the
// options' demuxers and no protocol; the result of avformat_open_input,
// *input null on failure.
inline int open_guarded_input(AVFormatContext **input, AVIOContext *io, const guarded_input_options &options) {
    *input = avformat_alloc_context();
    if (!*input) {
        return AVERROR(ENOMEM);
    }
    (*input)->pb = io;
    (*input)->flags |= AVFMT_FLAG_CUSTOM_IO;
    (*input)->io_open = refuse_nested_open;
    (*input)->probesize = options.max_probe;
    (*input)->format_probesize = static_cast<int>(options.max_probe);
    if (options.max_analyze_us > 0) {
        (*input)->max_analyze_duration = options.max_analyze_us;
    }
    AVDictionary *dict = nullptr;
    av_dict_set(&dict, "format_whitelist", options.demuxers, 0);
    av_dict_set(&dict, "protocol_whitelist", "none", 0);
    const int opened = avformat_open_input(input, options.name, options.forced, &dict);
    av_dict_free(&dict);
    return opened;
}

inline int open_guarded_input(AVFormatContext **input, AVIOContext *io, const char *demuxers, s64 max_probe) {
    return open_guarded_input(input, io, guarded_input_options{demuxers, max_probe});
}

} // namespace tavrin::drivers::ffmpeg_io
