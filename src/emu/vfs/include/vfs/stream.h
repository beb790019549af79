#pragma once

#include <vfs/vfs.h>

#include <common/buffer.h>

namespace tavrin {

// Read-only stream over a guest file; the file is borrowed and must stay
// open while the stream lives.
class ro_file_stream : public common::ro_stream {
    file *f_;

public:
    explicit ro_file_stream(file *f)
        : f_(f) {}

    void seek(s64 offset, common::seek_where where) override;
    bool valid() override;
    u64 left() override;
    u64 tell() override;
    u64 size() override;
    // The bytes read; a request above 4 GiB - 1 reads at most that much.
    u64 read(void *buffer, u64 size) override;
};

class wo_file_stream : public common::wo_stream {
    file *f_;

public:
    explicit wo_file_stream(file *f)
        : f_(f) {}

    void seek(s64 offset, common::seek_where where) override;
    bool valid() override;
    u64 left() override;
    u64 tell() override;
    u64 size() override;
    u64 write(const void *data, u64 size) override;
};

} // namespace tavrin
