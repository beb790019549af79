#pragma once

// The text form of a repository (a .txt file named after its UID): a
// header, optional sections in a fixed order, then the settings. Problems
// are logged under Service.CenRep; some reject the file, others skip one
// setting. OS thread only.

#include <services/centralrepo/repo.h>

#include <common/path.h>
#include <common/types.h>

#include <cstddef>
#include <string>

namespace tavrin {

// A cursor over the whole text. A failed read leaves the position where it
// was.
class centrep_ini_reader {
    std::u16string text_;
    std::size_t pos_ = 0;

public:
    explicit centrep_ini_reader(std::u16string text)
        : text_(std::move(text)) {}

    bool at_end() const { return pos_ >= text_.size(); }
    char16_t peek() const { return at_end() ? 0 : text_[pos_]; }
    std::size_t position() const { return pos_; }
    void set_position(std::size_t pos) { pos_ = std::min(pos, text_.size()); }

    void skip_whitespace();
    // Blanks are spaces and tabs only.
    void skip_blanks();
    // Whitespace and "#" comments, which run to the end of their line.
    void skip_whitespace_and_comments();
    void skip_line();

    // The next token, ASCII and lower case, equals word (given in lower case);
    // the position stays after it on a match only.
    bool next_keyword_is(const char *word);
    // "0x" and hexadecimal digits, or decimal digits; wraps modulo 2^32.
    bool read_uint32(u32 &out);
    // The run of non-whitespace characters at the position (maybe empty).
    std::u16string next_token();
    // Discards tokens up to one equal to word, leaving the position before
    // it; false at the end of the text.
    bool skip_to_keyword(const char *word);
    // A quoted ('...' or "...") or unquoted string with backslash escapes.
    bool read_string(std::u16string &out);
};

// Reads the text file into repo, whose uid the caller has set. True when the
// settings section was read; false when the file was rejected, in which case
// repo keeps what was added before the problem.
bool parse_new_centrep_ini(const host_path &path, central_repo &repo);

// The same over text already read; `origin` names it in the log.
bool parse_centrep_ini_text(std::u16string text, const std::string &origin, central_repo &repo);

} // namespace tavrin
