#include <common/cvt.h>
#include <common/path.h>

#include "case_folding.h"

#include <stdexcept>

namespace tavrin {

namespace {

constexpr const char *nul_message = "a path cannot contain NUL";

template <typename S>
bool has_nul(const S &text) {
    return text.find(static_cast<typename S::value_type>(0)) != S::npos;
}

} // namespace

// host_path

host_path::host_path(std::string text)
    : text_(std::move(text)) {
    if (has_nul(text_)) {
        throw std::invalid_argument(nul_message);
    }
}

host_path host_path::from_utf8(std::string_view text) {
    return host_path(std::string(text));
}

host_path host_path::from_utf16(std::u16string_view text) {
    return host_path(common::ucs2_to_utf8(std::u16string(text)));
}

std::optional<host_path> host_path::try_from_utf8(std::string_view text) {
    if (has_nul(text)) {
        return std::nullopt;
    }
    return host_path(std::string(text));
}

std::optional<host_path> host_path::try_from_utf16(std::u16string_view text) {
    if (has_nul(text)) {
        return std::nullopt;
    }
    // UTF-16 to UTF-8 takes every input.
    return host_path(common::ucs2_to_utf8(std::u16string(text)));
}

std::u16string host_path::utf16() const {
    return common::utf8_to_ucs2(text_);
}

host_path host_path::parent() const {
    return host_path(file_directory(text_, false));
}

host_path host_path::filename() const {
    return host_path(tavrin::filename(text_, false));
}

host_path host_path::extension() const {
    return host_path(path_extension(tavrin::filename(text_, false)));
}

host_path host_path::with_extension(std::string_view ext) const {
    std::string text = text_.substr(0, text_.size() - extension().size());
    text.append(ext);
    return host_path(std::move(text));
}

bool host_path::has_extension(std::string_view ext) const {
    return extension().text_ == host_path(std::string(ext)).text_;
}

host_path host_path::root_name() const {
    return host_path(tavrin::root_name(text_, false));
}

host_path host_path::root_path() const {
    return host_path(tavrin::root_path(text_, false));
}

host_path host_path::root_directory() const {
    return host_path(root_dir(text_, false));
}

host_path host_path::relative() const {
    return host_path(relative_path(text_, false));
}

host_path host_path::absolute(const host_path &base) const {
    return host_path(absolute_path(text_, base.text_, false));
}

host_path host_path::join(const host_path &other) const {
    return host_path(add_path(text_, other.text_, false));
}

host_path host_path::join(std::string_view other) const {
    return join(host_path(std::string(other)));
}

host_path &host_path::operator+=(const std::string &tail) {
    *this = host_path(text_ + tail);
    return *this;
}

bool host_path::is_content_uri() const {
    return tavrin::is_content_uri(text_);
}

// guest_path

guest_path::guest_path(std::u16string text)
    : text_(std::move(text)) {
    if (has_nul(text_)) {
        throw std::invalid_argument(nul_message);
    }
    key_ = make_lookup_key(text_);
}

guest_path guest_path::from_utf16(std::u16string_view text) {
    return guest_path(std::u16string(text));
}

guest_path guest_path::from_utf8(std::string_view text) {
    return guest_path(common::utf8_to_ucs2(std::string(text)));
}

std::optional<guest_path> guest_path::try_from_utf16(std::u16string_view text) {
    if (has_nul(text)) {
        return std::nullopt;
    }
    return guest_path(std::u16string(text));
}

std::optional<guest_path> guest_path::try_from_utf8(std::string_view text) {
    if (has_nul(text)) {
        return std::nullopt;
    }
    try {
        return guest_path(common::utf8_to_ucs2(std::string(text)));
    } catch (const std::range_error &) {
        return std::nullopt;
    }
}

std::string guest_path::utf8() const {
    return common::ucs2_to_utf8(text_);
}

std::u16string guest_path::make_lookup_key(std::u16string_view text) {
    std::u16string key;
    key.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); i++) {
        char32_t cp = text[i];
        if (cp == u'/') {
            cp = u'\\';
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (cp <= 0x7F) {
            if (cp >= 'A' && cp <= 'Z') {
                cp += 'a' - 'A';
            }
        } else {
            cp = common::fold_code_point(cp);
        }
        if (cp <= 0xFFFF) {
            key.push_back(static_cast<char16_t>(cp));
        } else {
            key.push_back(static_cast<char16_t>(0xD7C0 + (cp >> 10)));
            key.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
    }
    return key;
}

guest_path guest_path::prefix(std::size_t n) const {
    const auto high = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
    const auto low = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
    // A cut between the halves of a pair folds the lone half on its own.
    if (key_.size() != text_.size() || n > text_.size() ||
        (n > 0 && n < text_.size() && high(text_[n - 1]) && low(text_[n]))) {
        return guest_path(text_.substr(0, n));
    }
    guest_path cut;
    cut.text_.assign(text_, 0, n);
    cut.key_.assign(key_, 0, n);
    return cut;
}

guest_path guest_path::parent() const {
    // A deep path's ancestors are asked one after another: each is this
    // path cut short, and so is its key.
    return prefix(file_directory(text_, true).size());
}

guest_path guest_path::filename() const {
    return guest_path(tavrin::filename(text_, true));
}

guest_path guest_path::extension() const {
    return guest_path(path_extension(tavrin::filename(text_, true)));
}

guest_path guest_path::with_extension(std::u16string_view ext) const {
    std::u16string text = text_.substr(0, text_.size() - extension().size());
    text.append(ext);
    return guest_path(std::move(text));
}

bool guest_path::has_extension(const guest_path &ext) const {
    return extension().key_ == ext.key_;
}

bool guest_path::has_extension(std::u16string_view ext) const {
    return has_extension(guest_path(std::u16string(ext)));
}

guest_path guest_path::root() const {
    return guest_path(root_name(text_, true));
}

guest_path guest_path::root_path() const {
    return guest_path(tavrin::root_path(text_, true));
}

guest_path guest_path::root_directory() const {
    return guest_path(root_dir(text_, true));
}

guest_path guest_path::relative() const {
    return guest_path(relative_path(text_, true));
}

guest_path guest_path::absolute(const guest_path &base) const {
    return guest_path(absolute_path(text_, base.text_, true));
}

guest_path guest_path::join(const guest_path &other) const {
    return guest_path(add_path(text_, other.text_, true));
}

guest_path guest_path::join(std::u16string_view other) const {
    return join(guest_path(std::u16string(other)));
}

guest_path &guest_path::operator+=(const std::u16string &tail) {
    *this = guest_path(text_ + tail);
    return *this;
}

guest_path &guest_path::replace(std::size_t pos, std::size_t n, const std::u16string &with) {
    std::u16string text = text_;
    text.replace(pos, n, with);
    *this = guest_path(std::move(text));
    return *this;
}

guest_path &guest_path::erase(std::size_t pos, std::size_t n) {
    if (pos <= text_.size() && (n == npos || n >= text_.size() - pos)) {
        *this = prefix(pos);
        return *this;
    }
    std::u16string text = text_;
    text.erase(pos, n);
    *this = guest_path(std::move(text));
    return *this;
}

guest_path guest_path::substr(std::size_t pos, std::size_t n) const {
    return guest_path(text_.substr(pos, n));
}

std::size_t guest_path::find(char16_t c, std::size_t pos) const {
    if (pos > key_.size()) {
        return npos;
    }
    return key_.find(make_lookup_key(std::u16string_view(&c, 1)), pos);
}

std::size_t guest_path::find(const char16_t *needle, std::size_t pos) const {
    if (pos > key_.size()) {
        return npos;
    }
    if (!needle || !*needle) {
        return pos;
    }
    return key_.find(make_lookup_key(needle), pos);
}

std::size_t guest_path::rfind(char16_t c, std::size_t pos) const {
    return key_.rfind(make_lookup_key(std::u16string_view(&c, 1)), pos);
}

bool operator==(const guest_path &a, std::u16string_view b) {
    return a.key_ == guest_path::make_lookup_key(b);
}

} // namespace tavrin
