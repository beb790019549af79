#pragma once

#include <common/types.h>

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavrin {

class host_path;
class guest_path;

// Path string algebra. The guest flag picks the separator that is written
// ("\" for guest paths, "/" for host paths); on input both count.

char get_separator(bool guest);
char16_t get_separator_16(bool guest);

constexpr bool is_separator(char c) {
    return c == '/' || c == '\\';
}

constexpr bool is_separator(char16_t c) {
    return c == u'/' || c == u'\\';
}

std::string add_path(const std::string &base, const std::string &part, bool guest);
std::u16string add_path(const std::u16string &base, const std::u16string &part, bool guest);

std::string absolute_path(const std::string &path, const std::string &base, bool guest);
std::u16string absolute_path(const std::u16string &path, const std::u16string &base, bool guest);

std::string relative_path(const std::string &path, bool guest);
std::u16string relative_path(const std::u16string &path, bool guest);

// The flag of these two is accepted for symmetry; both read the same.
std::string filename(const std::string &path, bool guest = false);
std::u16string filename(const std::u16string &path, bool guest = false);
std::string file_directory(const std::string &path, bool guest = false);
std::u16string file_directory(const std::u16string &path, bool guest = false);

std::string root_name(const std::string &path, bool guest);
std::u16string root_name(const std::u16string &path, bool guest);
std::string root_dir(const std::string &path, bool guest);
std::u16string root_dir(const std::u16string &path, bool guest);
std::string root_path(const std::string &path, bool guest);
std::u16string root_path(const std::u16string &path, bool guest);

bool has_root_name(const std::string &path, bool guest);
bool has_root_name(const std::u16string &path, bool guest);
bool has_root_dir(const std::string &path, bool guest);
bool has_root_dir(const std::u16string &path, bool guest);

// These look at the whole string: the last "." anywhere starts the extension.
std::string path_extension(const std::string &s);
std::u16string path_extension(const std::u16string &s);
std::string replace_extension(const std::string &s, const std::string &ext);
std::u16string replace_extension(const std::u16string &s, const std::u16string &ext);

bool is_content_uri(const std::string &s);

// The folder relative resource paths resolve against; set once at start-up.
void set_runtime_resource_root(const host_path &root);
host_path runtime_resource_path(const host_path &path);

// Walks the components of a path string.
template <typename T>
class basic_path_iterator {
    std::basic_string<T> path_;
    u32 position_ = 0;
    u32 component_start_ = 0;
    bool ended_without_separator_ = false;

    static constexpr bool is_sep(T c) {
        return c == static_cast<T>('/') || c == static_cast<T>('\\');
    }

    void advance() {
        component_start_ = position_;
        const auto size = static_cast<u32>(path_.size());
        if (!valid()) {
            throw std::runtime_error("Iterator is invalid");
        }
        if (position_ == 0 && size > 0 && is_sep(path_[0])) {
            position_ = 1;
        } else if (position_ >= size) {
            position_++;
        } else {
            while (position_ < size && !is_sep(path_[position_])) {
                position_++;
            }
            if (position_ < size) {
                while (position_ < size && is_sep(path_[position_])) {
                    position_++;
                }
            } else if (!is_sep(path_[size - 1])) {
                ended_without_separator_ = true;
                position_++;
            }
        }
    }

public:
    basic_path_iterator()
        : basic_path_iterator(std::basic_string<T>{}) {
    }

    explicit basic_path_iterator(std::basic_string<T> path)
        : path_(std::move(path)) {
        advance();
    }

    bool valid() const {
        return position_ <= static_cast<u32>(path_.size()) + (ended_without_separator_ ? 1 : 0);
    }

    explicit operator bool() const {
        return valid();
    }

    std::basic_string<T> operator*() const {
        const auto size = static_cast<u32>(path_.size());
        if (component_start_ >= size) {
            return {};
        }
        const u32 length = std::min(size - component_start_, position_ - component_start_ - 1);
        return path_.substr(component_start_, length);
    }

    basic_path_iterator operator++(int) {
        advance();
        return *this;
    }
};

// A host file-system path, held as UTF-8 exactly as given.
class host_path {
    std::string text_;

public:
    using string_type = std::string;
    using char_type = char;

    host_path() = default;

    // Throws std::invalid_argument("a path cannot contain NUL").
    explicit host_path(std::string text);

    static host_path from_utf8(std::string_view text);
    static host_path from_utf16(std::u16string_view text);

    // Non-throwing forms for text from outside (a guest, a listing): empty
    // when the text holds a NUL or cannot be converted.
    static std::optional<host_path> try_from_utf8(std::string_view text);
    static std::optional<host_path> try_from_utf16(std::u16string_view text);

    const std::string &string() const noexcept {
        return text_;
    }
    const char *c_str() const noexcept {
        return text_.c_str();
    }
    bool empty() const noexcept {
        return text_.empty();
    }
    std::size_t size() const noexcept {
        return text_.size();
    }

    std::u16string utf16() const;

    host_path parent() const;
    host_path filename() const;
    host_path extension() const;
    host_path with_extension(std::string_view ext) const;
    bool has_extension(std::string_view ext) const;

    host_path root_name() const;
    host_path root_path() const;
    host_path root_directory() const;
    host_path relative() const;
    host_path absolute(const host_path &base) const;

    host_path join(const host_path &other) const;
    host_path join(std::string_view other) const;

    // Plain concatenation, no separator added.
    host_path &operator+=(const std::string &tail);

    bool is_content_uri() const;

    // The host path of a drive-less guest path below this folder, each
    // component spelt as it exists on the host.
    host_path resolve_guest(const guest_path &guest) const;
    host_path resolve_guest(std::u16string_view guest) const;

    friend bool operator==(const host_path &a, const host_path &b) = default;
    friend std::strong_ordering operator<=>(const host_path &a, const host_path &b) = default;
};

// A guest path: the text as given plus its lookup key ("/" read as "\",
// letters case-folded). Paths with the same key are the same path.
class guest_path {
    std::u16string text_;
    std::u16string key_;

    // The first n units, their key cut from this one's where folding would
    // give the same.
    guest_path prefix(std::size_t n) const;

public:
    using string_type = std::u16string;
    using char_type = char16_t;
    static constexpr std::size_t npos = std::u16string::npos;

    guest_path() = default;

    // Throws std::invalid_argument("a path cannot contain NUL").
    explicit guest_path(std::u16string text);

    static guest_path from_utf16(std::u16string_view text);
    static guest_path from_utf8(std::string_view text);

    // Non-throwing forms for guest text: empty when the text holds a NUL or
    // (UTF-8) cannot be converted.
    static std::optional<guest_path> try_from_utf16(std::u16string_view text);
    static std::optional<guest_path> try_from_utf8(std::string_view text);

    const std::u16string &text() const noexcept {
        return text_;
    }
    const std::u16string &key() const noexcept {
        return key_;
    }
    bool empty() const noexcept {
        return text_.empty();
    }
    std::size_t size() const noexcept {
        return text_.size();
    }

    std::string utf8() const;

    // Same length as the input: folding never changes the number of units.
    static std::u16string make_lookup_key(std::u16string_view text);

    guest_path parent() const;
    guest_path filename() const;
    guest_path extension() const;
    guest_path with_extension(std::u16string_view ext) const;
    bool has_extension(const guest_path &ext) const;
    bool has_extension(std::u16string_view ext) const;

    guest_path root() const;
    guest_path root_path() const;
    guest_path root_directory() const;
    guest_path relative() const;
    guest_path absolute(const guest_path &base) const;

    guest_path join(const guest_path &other) const;
    guest_path join(std::u16string_view other) const;

    guest_path &operator+=(const std::u16string &tail);
    // std::out_of_range when pos is beyond the end; the path is then unchanged.
    guest_path &replace(std::size_t pos, std::size_t n, const std::u16string &with);
    guest_path &erase(std::size_t pos, std::size_t n = npos);
    guest_path substr(std::size_t pos, std::size_t n = npos) const;

    // Searches the key with the needle folded the same way.
    std::size_t find(char16_t c, std::size_t pos = 0) const;
    std::size_t find(const char16_t *needle, std::size_t pos = 0) const;
    std::size_t rfind(char16_t c, std::size_t pos = npos) const;

    friend bool operator==(const guest_path &a, const guest_path &b) {
        return a.key_ == b.key_;
    }
    friend std::strong_ordering operator<=>(const guest_path &a, const guest_path &b) {
        return a.key_ <=> b.key_;
    }
    friend bool operator==(const guest_path &a, std::u16string_view b);
};

template <typename P>
concept path_type = std::same_as<P, host_path> || std::same_as<P, guest_path>;

namespace detail {
template <path_type P, typename X>
P make_path_from(const X &part) {
    if constexpr (std::same_as<std::remove_cvref_t<X>, P>) {
        return part;
    } else {
        return P(typename P::string_type(part));
    }
}
} // namespace detail

// Path-type forms of the joins; the flag is carried by the path type.
template <path_type P, typename X>
P add_path(const P &path, const X &part, bool = false) {
    return path.join(detail::make_path_from<P>(part));
}

template <path_type P, typename X>
P absolute_path(const P &path, const X &base, bool = false) {
    return path.absolute(detail::make_path_from<P>(base));
}

} // namespace tavrin

template <>
struct std::hash<tavrin::host_path> {
    std::size_t operator()(const tavrin::host_path &p) const noexcept {
        return std::hash<std::string>{}(p.string());
    }
};

template <>
struct std::hash<tavrin::guest_path> {
    std::size_t operator()(const tavrin::guest_path &p) const noexcept {
        return std::hash<std::u16string>{}(p.key());
    }
};

template <>
struct fmt::formatter<tavrin::host_path> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const tavrin::host_path &p, FormatContext &ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string_view>::format(std::string_view(p.string()), ctx);
    }
};

template <>
struct fmt::formatter<tavrin::guest_path> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const tavrin::guest_path &p, FormatContext &ctx) const -> decltype(ctx.out()) {
        const std::string text = p.utf8();
        return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
    }
};
