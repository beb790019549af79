// The text form of repositories. OS thread only.
#include <services/centralrepo/ini.h>

#include <common/cvt.h>
#include <common/fileutils.h>
#include <common/log.h>

#include <cstdlib>
#include <locale.h>
#include <optional>

namespace tavrin {

namespace {

// Parses the text form of a repository into a central_repo. parse_new_centrep_ini loads a file
// into one string, and parse_centrep_ini_text walks it with a centrep_ini_reader, whose position
// is the state shared by all steps. The header and the optional sections are tried in a fixed
// order, each by a keyword test that gives the position back when the word isn't there, until the
// settings of [main] are read. A bad setting costs only its own entry, while a bad header or
// metadata section rejects the text. A rejected text can leave repo partly filled.
bool is_whitespace(char16_t c) {
    return (c >= 9 && c <= 13) || c == 32;
}

bool is_decimal(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// The -1 for other characters serves two callers: it ends the digit loop in read_uint32 and marks
// a binary value as invalid in read_value.
int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// Characters above 127 become "?"; letters are lowered when asked.
std::string to_ascii(const std::u16string &text, bool lower) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t c : text) {
        // The replacement keeps a word with other characters from matching a keyword by accident,
        // as a plain cast could drop the high byte.
        char a = c > 127 ? '?' : static_cast<char>(c);
        if (lower && a >= 'A' && a <= 'Z') {
            a = static_cast<char>(a - 'A' + 'a');
        }
        out.push_back(a);
    }
    return out;
}

// The leading number of a token, read as the C locale reads it: the point
// is always '.', whatever locale the front end runs in.
std::optional<double> parse_real(const std::string &token) {
    // Made once, on the first call, and kept for the life of the program.
    static const locale_t c_numbers = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    if (token.empty() || !c_numbers) {
        return std::nullopt;
    }
    char *end = nullptr;
    const double value = strtod_l(token.c_str(), &end, c_numbers);
    // No character was consumed, so the token doesn't start with a number. Text after a number is
    // ignored: "1.5x" gives 1.5.
    if (end == token.c_str()) {
        return std::nullopt;
    }
    return value;
}

// Puts the low byte first whatever the host's byte order is: u"A" becomes the bytes 41 00.
std::string utf16_bytes(const std::u16string &text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

} // namespace

void centrep_ini_reader::skip_whitespace() {
    while (!at_end() && is_whitespace(text_[pos_])) {
        pos_++;
    }
}

// Unlike skip_whitespace this stops at a line end, so a setting that lacks its type or value can't
// take it from the next line.
void centrep_ini_reader::skip_blanks() {
    while (!at_end() && (text_[pos_] == u' ' || text_[pos_] == u'\t')) {
        pos_++;
    }
}

void centrep_ini_reader::skip_line() {
    while (!at_end() && text_[pos_] != u'\n') {
        pos_++;
    }
    if (!at_end()) {
        pos_++;
    }
}

// Loops because a comment can be followed by more blank lines and comments. Each round consumes at
// least the '#', so it ends.
void centrep_ini_reader::skip_whitespace_and_comments() {
    while (true) {
        skip_whitespace();
        if (peek() != u'#') {
            return;
        }
        skip_line();
    }
}

// Gives an empty string at the end of the text or when the position is on whitespace, so callers
// skip whitespace first.
std::u16string centrep_ini_reader::next_token() {
    const std::size_t start = pos_;
    while (!at_end() && !is_whitespace(text_[pos_])) {
        pos_++;
    }
    return text_.substr(start, pos_ - start);
}

// Compares a whole token in lower case, so word must be given in lower case: "[Main]" matches
// "[main]", but "[main]x" doesn't. A match leaves the position after the word, and a mismatch puts
// it back before any skipped comments, which lets optional sections be tried one after another.
bool centrep_ini_reader::next_keyword_is(const char *word) {
    const std::size_t start = pos_;
    skip_whitespace_and_comments();
    if (to_ascii(next_token(), true) == word) {
        return true;
    }
    pos_ = start;
    return false;
}

// Stops in front of the word, not after it, so the caller still has to consume it with
// next_keyword_is.
bool centrep_ini_reader::skip_to_keyword(const char *word) {
    while (true) {
        skip_whitespace_and_comments();
        if (at_end()) {
            return false;
        }
        const std::size_t start = pos_;
        if (to_ascii(next_token(), true) == word) {
            pos_ = start;
            return true;
        }
    }
}

// Reads decimal or 0x-prefixed hex and stops at the first character that isn't a digit, so "12;"
// gives 12 with the position on ';'. Works on a local position: on failure neither out nor the
// reader changes, and callers rely on this to keep defaults and to probe for optional numbers.
// Larger numbers wrap modulo 2^32, so 4294967297 gives 1.
bool centrep_ini_reader::read_uint32(u32 &out) {
    std::size_t p = pos_;
    u32 value = 0;
    if (p + 1 < text_.size() && text_[p] == u'0' && (text_[p + 1] == u'x' || text_[p + 1] == u'X')) {
        p += 2;
        const std::size_t digits = p;
        for (int d; p < text_.size() && (d = hex_value(text_[p])) >= 0; p++) {
            value = value * 16 + static_cast<u32>(d);
        }
        // A bare "0x" is refused, not read as 0.
        if (p == digits) {
            return false;
        }
    } else {
        const std::size_t digits = p;
        for (; p < text_.size() && is_decimal(text_[p]); p++) {
            value = value * 10 + static_cast<u32>(text_[p] - u'0');
        }
        if (p == digits) {
            return false;
        }
    }
    out = value;
    pos_ = p;
    return true;
}

// Reads text in single or double quotes, or a bare word up to the next whitespace. A quoted text
// may contain whitespace and line ends, and "" gives an empty string. The position moves only on
// success.
bool centrep_ini_reader::read_string(std::u16string &out) {
    std::size_t p = pos_;
    char16_t quote = 0;
    if (peek() == u'\'' || peek() == u'"') {
        quote = text_[p++];
    }
    std::u16string value;
    while (true) {
        if (p >= text_.size()) {
            // A quoted text needs its closing quote, whereas a bare word may end with the text.
            if (quote) {
                return false;
            }
            break;
        }
        const char16_t c = text_[p];
        // Only the kind of quote that opened the text closes it. Escapes consume two characters
        // below, so an escaped quote never gets to this test.
        if (quote ? c == quote : is_whitespace(c)) {
            if (quote) {
                p++;
            }
            break;
        }
        p++;
        if (c != u'\\') {
            value.push_back(c);
            continue;
        }
        if (p >= text_.size()) {
            continue; // a final backslash is dropped
        }
        const char16_t e = text_[p++];
        switch (e) {
        case u'0':
            value.push_back(0);
            break;
        case u'a':
            value.push_back(7);
            break;
        case u'b':
            value.push_back(8);
            break;
        case u'f':
            value.push_back(12);
            break;
        case u'n':
            value.push_back(10);
            break;
        case u'r':
            value.push_back(13);
            break;
        case u't':
            value.push_back(9);
            break;
        case u'v':
            value.push_back(11);
            break;
        default:
            value.push_back(e);
            break;
        }
    }
    out = std::move(value);
    pos_ = p;
    return true;
}

namespace {

// The value of one setting by its type word; nullopt when invalid.
std::optional<central_repo_entry_variant> read_value(centrep_ini_reader &r, const std::string &type) {
    if (type == "int") {
        // read_uint32 takes no sign, so negative numbers are read here, in decimal only.
        if (r.peek() == u'-') {
            const std::size_t start = r.position();
            r.set_position(start + 1);
            u32 magnitude = 0;
            if (!is_decimal(r.peek())) {
                r.set_position(start);
                return std::nullopt;
            }
            while (is_decimal(r.peek())) {
                magnitude = magnitude * 10 + static_cast<u32>(r.peek() - u'0');
                r.set_position(r.position() + 1);
            }
            // Negating in unsigned arithmetic avoids signed overflow at the lowest value: a
            // magnitude of 5 becomes 0xFFFFFFFB, which is -5, and 2147483648 becomes the smallest
            // s32.
            return central_repo_entry_variant::integer(static_cast<s32>(0u - magnitude));
        }
        u32 value = 0;
        if (!r.read_uint32(value)) {
            return std::nullopt;
        }
        // Values above the signed range keep their bits, so 0xFFFFFFFF is stored as -1.
        return central_repo_entry_variant::integer(static_cast<s32>(value));
    }
    if (type == "real") {
        const std::string token = to_ascii(r.next_token(), false);
        const std::optional<double> value = parse_real(token);
        if (!value) {
            return std::nullopt;
        }
        return central_repo_entry_variant::real(*value);
    }
    if (type == "string" || type == "string8") {
        std::u16string text;
        if (!r.read_string(text)) {
            return std::nullopt;
        }
        // Both types end up as byte strings: "string" holds two bytes for each UTF-16 unit,
        // "string8" holds UTF-8.
        return central_repo_entry_variant::string(type == "string" ? utf16_bytes(text) : common::ucs2_to_utf8(text));
    }
    // binary
    const std::u16string token = r.next_token();
    // A lone "-" is the way to write an empty binary value. It has to be tested before the check
    // for an even length, which would refuse it.
    if (token == u"-") {
        return central_repo_entry_variant::string({});
    }
    if (token.empty() || token.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    for (std::size_t i = 0; i < token.size(); i += 2) {
        const int high = hex_value(token[i]);
        const int low = hex_value(token[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Two digits make one byte, high digit first: "0AFF" gives the bytes 0A and FF.
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    return central_repo_entry_variant::string(std::move(bytes));
}

// The [defaultmeta] section after its name; false when it rejects the file.
bool read_default_meta(centrep_ini_reader &r, const std::string &origin, central_repo &repo) {
    r.skip_whitespace_and_comments();
    // The default is optional; without a number here default_meta keeps its value.
    r.read_uint32(repo.default_meta);
    while (true) {
        r.skip_whitespace_and_comments();
        central_repo_default_meta range;
        // Anything that isn't a number, such as the next section's name, ends the list and is left
        // for the caller to read.
        if (!r.read_uint32(range.low_key)) {
            return true;
        }
        r.skip_whitespace();
        // A range has two forms, "0x10 0x1F 5" with an end key and "0x10 mask = 0xFF 5" with a
        // mask. A hex number also starts with the digit 0, so this test covers it.
        if (is_decimal(r.peek())) {
            if (!r.read_uint32(range.high_key)) {
                LOG_ERROR(service_cenrep, "Invalid end of metadata range in {}", origin);
                return false;
            }
        } else {
            r.skip_whitespace_and_comments();
            const std::size_t word_start = r.position();
            std::u16string word;
            // Stopping at '=' as well lets "mask=0xFF" be written without spaces.
            while (!r.at_end() && !is_whitespace(r.peek()) && r.peek() != u'=') {
                word.push_back(r.peek());
                r.set_position(r.position() + 1);
            }
            if (to_ascii(word, true) != "mask") {
                r.set_position(word_start);
                LOG_ERROR(service_cenrep, "Missing 'mask' keyword in metadata section of {}", origin);
                return false;
            }
            r.skip_whitespace();
            if (r.peek() != u'=') {
                LOG_ERROR(service_cenrep, "Missing '=' after 'mask' in metadata section of {}", origin);
                return false;
            }
            r.set_position(r.position() + 1);
            r.skip_whitespace();
            if (!r.read_uint32(range.key_mask)) {
                LOG_ERROR(service_cenrep, "Invalid metadata mask in {}", origin);
                return false;
            }
        }
        r.skip_whitespace();
        if (!r.read_uint32(range.meta)) {
            LOG_ERROR(service_cenrep, "Metadata range without a default value in {}", origin);
            return false;
        }
        repo.meta_ranges.push_back(range);
    }
}

void read_settings(centrep_ini_reader &r, central_repo &repo) {
    while (true) {
        r.skip_whitespace_and_comments();
        // A '[' at the start of an entry opens another section, which ends the settings.
        if (r.at_end() || r.peek() == u'[') {
            return;
        }
        u32 key = 0;
        if (!r.read_uint32(key)) {
            LOG_ERROR(service_cenrep, "Setting of repo 0x{:X} has an invalid key, skipping it", repo.uid);
            r.skip_line();
            continue;
        }
        r.skip_blanks();
        const std::string type = to_ascii(r.next_token(), true);
        if (type != "int" && type != "real" && type != "string" && type != "string8" && type != "binary") {
            LOG_ERROR(service_cenrep, "Setting 0x{:X} of repo 0x{:X} has unknown type {}, skipping it", key, repo.uid,
                type);
            r.skip_line();
            continue;
        }
        r.skip_blanks();
        const auto value = read_value(r, type);
        if (!value) {
            LOG_ERROR(service_cenrep, "Setting 0x{:X} of repo 0x{:X} has an invalid {} value, skipping it", key,
                repo.uid, type);
            r.skip_line();
            continue;
        }
        r.skip_blanks();
        u32 meta = 0;
        // The metadata is optional. skip_blanks has stopped at the line end, so a number on the
        // next line, which is the next key, isn't taken for it.
        const bool has_meta = !r.at_end() && r.peek() != u'\r' && r.peek() != u'\n' && r.read_uint32(meta);
        // A key given twice keeps its first value.
        if (has_meta) {
            repo.add_new_entry(key, *value, meta);
        } else {
            repo.add_new_entry(key, *value);
        }
        // Drops whatever follows on the line, such as a trailing comment.
        r.skip_line();
    }
}

} // namespace

bool parse_centrep_ini_text(std::u16string text, const std::string &origin, central_repo &repo) {
    // A byte order mark would become part of the first token and keep "cenrep" from matching.
    if (!text.empty() && text.front() == u'\xFEFF') {
        text.erase(0, 1);
    }
    centrep_ini_reader r(std::move(text));
    // Text without this first word is refused without a log message, unlike the failures below.
    if (!r.next_keyword_is("cenrep")) {
        return false;
    }
    if (!r.next_keyword_is("version")) {
        LOG_ERROR(service_cenrep, "Central repo INI {} declares no version", origin);
        return false;
    }
    r.skip_whitespace();
    u32 version = 0;
    if (!r.read_uint32(version)) {
        LOG_ERROR(service_cenrep, "Central repo INI {} declares an invalid version", origin);
        return false;
    }
    repo.version = static_cast<u8>(version);
    if (r.next_keyword_is("protected")) {
        repo.is_protected = 1;
    }
    // The owner defaults to the repository itself, so the caller must set repo.uid before parsing.
    // An invalid [owner] value is logged and keeps this default.
    repo.owner_uid = repo.uid;

    if (r.next_keyword_is("[owner]")) {
        r.skip_whitespace_and_comments();
        if (!r.read_uint32(repo.owner_uid)) {
            LOG_ERROR(service_cenrep, "Central repo INI {} has an invalid owner UID", origin);
        }
    }
    if (r.next_keyword_is("[timestamp]")) {
        r.skip_whitespace_and_comments();
        const std::size_t start = r.position();
        u64 stamp = 0;
        while (is_decimal(r.peek())) {
            stamp = stamp * 10 + static_cast<u64>(r.peek() - u'0');
            r.set_position(r.position() + 1);
        }
        // The digits must be followed by whitespace. A token such as "12x" is passed over and
        // leaves the timestamp unchanged.
        if (r.position() != start && !r.at_end() && is_whitespace(r.peek())) {
            repo.timestamp = stamp;
        } else {
            r.set_position(start);
            r.next_token();
        }
    }
    if (r.next_keyword_is("[defaultmeta]") && !read_default_meta(r, origin, repo)) {
        return false;
    }
    // Access policies are not read from text files.
    if (r.next_keyword_is("[platsec]")) {
        // The result can be ignored, as the search for [main] below finds out whether the section
        // exists.
        r.skip_to_keyword("[main]");
    }
    if (!r.next_keyword_is("[main]")) {
        // Passes over sections and words that weren't recognised above.
        if (!r.skip_to_keyword("[main]")) {
            LOG_ERROR(service_cenrep, "Central repo INI {} has no main section", origin);
            return false;
        }
        r.next_keyword_is("[main]");
    }
    read_settings(r, repo);
    return true;
}

bool parse_new_centrep_ini(const host_path &path, central_repo &repo) {
    if (!common::is_file(path, common::file_type::regular)) {
        return false;
    }
    common::dynamic_ifile file(path);
    std::u16string text;
    std::u16string line;
    while (file.getline(line)) {
        text += line;
        // The parser relies on line ends to finish comments and settings, so each line gets one,
        // the last included.
        text += u'\n';
    }
    return parse_centrep_ini_text(std::move(text), path.string(), repo);
}

} // namespace tavrin
