// What the inspector's readers share: the JSON writer, refusals and a
// scratch folder, and the detector and reader of every kind.
#pragma once

#include <guestkit/inspect.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/cvt.h>
#include <common/fileutils.h>

#include <support/log_capture.h>

#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::guestkit::readers {

// A JSON text written in order; commas and nesting are tracked here so the
// readers' code below only names keys and values.
class json_writer {
    std::string out_;
    std::vector<bool> first_{true};
    bool after_key_ = false;

    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_.back()) {
            out_ += ", ";
        }
        first_.back() = false;
    }
    void escape(u8 c) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out_ += esc;
    }
    // Length of the well-formed UTF-8 sequence at `at` (no surrogates, no
    // overlong forms), 0 for none.
    static std::size_t utf8_length(std::string_view s, std::size_t at) {
        const auto c = static_cast<u8>(s[at]);
        const std::size_t n = c < 0x80            ? 1
                              : (c & 0xE0) == 0xC0 ? 2
                              : (c & 0xF0) == 0xE0 ? 3
                              : (c & 0xF8) == 0xF0 ? 4
                                                   : 0;
        if (n == 0 || at + n > s.size()) {
            return 0;
        }
        u32 cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t i = 1; i < n; i++) {
            const auto k = static_cast<u8>(s[at + i]);
            if ((k & 0xC0) != 0x80) {
                return 0;
            }
            cp = (cp << 6) | (k & 0x3F);
        }
        static constexpr u32 least[5] = {0, 0, 0x80, 0x800, 0x10000};
        return cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000) ? 0 : n;
    }
    // Bytes that are not UTF-8 (or all bytes above 0x7F, for 8-bit text)
    // are written as the Latin-1 characters of the same value.
    void string(std::string_view s, bool eight_bit) {
        out_ += '"';
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<u8>(s[i]);
            const std::size_t n = c < 0x80 ? 1 : eight_bit ? 0 : utf8_length(s, i);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += static_cast<char>(c);
            } else if (c < 0x20 || n == 0) {
                escape(c);
            } else {
                out_.append(s.substr(i, n));
                i += n;
                continue;
            }
            i++;
        }
        out_ += '"';
    }

public:
    json_writer &open(char bracket) {
        separate();
        out_ += bracket;
        first_.push_back(true);
        return *this;
    }
    json_writer &close(char bracket) {
        out_ += bracket;
        first_.pop_back();
        return *this;
    }
    json_writer &key(std::string_view k) {
        separate();
        string(k, false);
        out_ += ": ";
        after_key_ = true;
        return *this;
    }
    json_writer &text(std::string_view s) {
        separate();
        string(s, false);
        return *this;
    }
    json_writer &latin1(std::string_view s) {
        separate();
        string(s, true);
        return *this;
    }
    json_writer &number(s64 v) {
        separate();
        out_ += std::to_string(v);
        return *this;
    }
    // Shortest text that reads back as v; JSON has no NaN or infinity.
    json_writer &real(double v) {
        separate();
        out_ += std::isfinite(v) ? fmt::format("{}", v) : std::string("null");
        return *this;
    }
    json_writer &boolean(bool v) {
        separate();
        out_ += v ? "true" : "false";
        return *this;
    }
    json_writer &null() {
        separate();
        out_ += "null";
        return *this;
    }
    // A UID under `name` and again as "0x%08x" under `name`_hex.
    json_writer &uid(std::string_view name, u32 v) {
        key(name).number(v);
        return key(std::string(name) + "_hex").text(hex(v));
    }
    json_writer &uids(const u32 (&v)[3]) {
        key("uids").open('[');
        for (const u32 u : v) {
            number(u);
        }
        close(']').key("uids_hex").open('[');
        for (const u32 u : v) {
            text(hex(u));
        }
        return close(']');
    }
    static std::string hex(u32 v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", v);
        return buf;
    }
    const std::string &str() const { return out_; }
};

inline u32 le32(const std::vector<u8> &b, u64 at) { return common::load_le<u32>(b, at); }
inline u16 le16(const std::vector<u8> &b, u64 at) { return common::load_le<u16>(b, at); }

inline inspection refused(const std::string &kind, const std::string &message) {
    json_writer j;
    j.open('{').key("kind").text(kind).key("error").text(message).close('}');
    return {1, j.str()};
}

inline inspection unknown(const std::string &message) {
    json_writer j;
    j.open('{').key("kind").null().key("error").text(message).close('}');
    return {2, j.str()};
}

// The reader's own words for a refusal: its last error line.
inline std::string last_error(const test::log_capture &log, const std::string &fallback) {
    const auto errors = log.messages("error");
    return errors.empty() ? fallback : errors.back();
}

// A scratch folder for readers that extract, removed with its content.
class scratch_folder {
    std::string path_;

public:
    scratch_folder() {
        char pattern[] = "/tmp/tavrin_inspect_XXXXXX";
        if (const char *made = ::mkdtemp(pattern)) {
            path_ = made;
        }
    }
    ~scratch_folder() {
        std::error_code ec;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ec);
        }
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;
    const std::string &path() const { return path_; }

    // For readers that read a host file: the bytes as `name` in the folder,
    // or nothing when the folder or the whole write failed.
    std::optional<std::string> write(const std::string &name, const std::vector<u8> &bytes) const {
        if (path_.empty()) {
            return std::nullopt;
        }
        const std::string file = path_ + "/" + name;
        std::FILE *out = std::fopen(file.c_str(), "wb");
        // fwrite of an empty vector would pass it a null buffer.
        const bool written =
            out && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size());
        if (out && std::fclose(out) != 0) {
            return std::nullopt;
        }
        return written ? std::optional<std::string>(file) : std::nullopt;
    }
};


// Each detector answers from the bytes alone; each reader runs the core's
// own reader and answers its JSON object or its refusal.
// executables.cpp
bool looks_e32(const std::vector<u8> &b);
bool looks_uid_rsc(const std::vector<u8> &b);
bool looks_aif(const std::vector<u8> &b);
bool looks_rom(const std::vector<u8> &b);
bool looks_calypso(const std::vector<u8> &b);
bool looks_plain_legacy(const std::vector<u8> &b);
inspection inspect_e32(const std::vector<u8> &bytes);
inspection inspect_rom(const std::vector<u8> &bytes);
inspection inspect_rsc(const std::vector<u8> &bytes);
inspection inspect_aif(const std::vector<u8> &bytes);

// firmware.cpp
bool looks_fat(const std::vector<u8> &b);
bool looks_rofs(const std::vector<u8> &b);
bool looks_rpkg(const std::vector<u8> &b);
bool looks_fpsx(const std::vector<u8> &b);
inspection inspect_fat(const std::vector<u8> &bytes);
inspection inspect_rofs(const std::vector<u8> &bytes);
inspection inspect_fpsx(const std::vector<u8> &bytes);
inspection inspect_rpkg(const std::vector<u8> &bytes);
bool looks_vpl(const std::vector<u8> &b);
inspection inspect_vpl(const std::vector<u8> &bytes, const std::string &folder);

// pictures.cpp
bool looks_mbm(const std::vector<u8> &b);
inspection inspect_mbm(const std::vector<u8> &bytes);
bool looks_gdr(const std::vector<u8> &b);
inspection inspect_gdr(const std::vector<u8> &bytes);
bool looks_mif(const std::vector<u8> &b);
inspection inspect_mif(const std::vector<u8> &bytes);
bool looks_svgb(const std::vector<u8> &b);
inspection inspect_svgb(const std::vector<u8> &bytes);
bool looks_nvg(const std::vector<u8> &b);
inspection inspect_nvg(const std::vector<u8> &bytes);

// settings.cpp
bool looks_cre(const std::vector<u8> &b);
bool looks_cenrep(const std::vector<u8> &b);
inspection inspect_cre(const std::vector<u8> &bytes);
inspection inspect_cenrep(const std::vector<u8> &bytes, const std::string &name);
bool looks_tzdb(const std::vector<u8> &b);
inspection inspect_tzdb(const std::vector<u8> &bytes);
bool looks_featreg(const std::vector<u8> &b);
inspection inspect_featreg(const std::vector<u8> &bytes);

// skin.cpp
bool looks_skn(const std::vector<u8> &b);
inspection inspect_skn(const std::vector<u8> &bytes);

// sis.cpp
bool looks_sis(const std::vector<u8> &b);
inspection inspect_sis(const std::vector<u8> &bytes);

// fonts.cpp
bool looks_ttf(const std::vector<u8> &b);
inspection inspect_ttf(const std::vector<u8> &bytes);

// sound.cpp
bool looks_sf2(const std::vector<u8> &b);
inspection inspect_sf2(const std::vector<u8> &bytes);
bool looks_wav(const std::vector<u8> &b);
inspection inspect_wav(const std::vector<u8> &bytes);
bool looks_midi(const std::vector<u8> &b);
inspection inspect_midi(const std::vector<u8> &bytes);

// tones.cpp: ringing-tone sequences, by --kind only (they have no magic).
inspection inspect_nokia_tone(const std::vector<u8> &bytes);
inspection inspect_smart_tone(const std::vector<u8> &bytes);

} // namespace tavrin::guestkit::readers
