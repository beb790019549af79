/*
 * Writes output files whole and reads 32-bit numbers for the command line and the manifest. Bytes
 * go to a temporary file beside the target, which is renamed over it only after a successful
 * close, so a failed write leaves an existing target as it was. Failures in both helpers surface
 * as refusal exceptions.
 */
#include <guestkit/output.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace tavrin::guestkit {

void write_file_atomic(const std::filesystem::path &path, const std::vector<u8> &bytes) {
    std::filesystem::path tmp = path;
    // The process id keeps two concurrent runs from sharing a temporary.
    tmp += ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw refusal("cannot create " + tmp.string());
        }
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so a late write error shows up only in the test after it.
        out.close();
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(tmp, ec);
            throw refusal("cannot write " + tmp.string());
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw refusal("cannot rename to " + path.string());
    }
}

// Base 0 takes decimal, 0x hexadecimal and leading-zero octal: "010" is 8. Trailing characters are
// refused, as is a leading minus, which stoull would wrap.
u32 parse_u32(const std::string &text) {
    std::size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(text, &used, 0);
    } catch (const std::exception &) {
        throw refusal("not a number: '" + text + "'");
    }
    if (used != text.size() || v > 0xFFFFFFFFull || text.empty() || text[0] == '-') {
        throw refusal("not a 32-bit number: '" + text + "'");
    }
    return static_cast<u32>(v);
}

} // namespace tavrin::guestkit
