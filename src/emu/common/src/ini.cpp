/*
 * Reads an INI-style text file into a tree of sections, pairs and values, and offers typed reads
 * and writes on the pairs. Loading goes line by line: each line gets its own tokenizer, and the
 * loader picks the node to build from the first token and by peeking for "=". New nodes go into
 * the current section, which starts as the file itself and changes at each header. Parents own
 * their children through shared pointers, so the raw pointers handed out are good as long as the
 * node stays in its parent's list.
 */
#include <common/algorithm.h>
#include <common/fileutils.h>
#include <common/ini.h>
#include <common/path.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tavrin::common {

// Hexadecimal needs a leading 0x and at least one more character: "0x1F" gives 31. Conversion
// stops at the first character that does not fit, so "12ab" gives 12 and text without leading
// digits gives 0.
s64 ini_text_to_integer(const std::string &text) {
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return static_cast<s64>(std::strtoll(text.c_str() + 2, nullptr, 16));
    }
    return static_cast<s64>(std::atoll(text.c_str()));
}

// Pairs

ini_value *ini_pair::add_value(std::string text) {
    auto value = std::make_shared<ini_value>(std::move(text));
    ini_value *raw = value.get();
    values_.push_back(std::move(value));
    return raw;
}

// Writes each number at its value's own index, so a nested pair leaves a gap in out: for 5, a pair
// and 7, out[0] and out[2] are set and 2 is returned.
int ini_pair::get(std::uint32_t *out, int count, std::uint32_t default_value) {
    int converted = 0;
    const std::size_t limit = count > 0 ? std::min<std::size_t>(static_cast<std::size_t>(count), values_.size()) : 0;
    for (std::size_t i = 0; i < limit; ++i) {
        if (values_[i]->get_node_type() != ini_node_type::value) {
            continue;
        }
        out[i] = static_cast<ini_value *>(values_[i].get())->get_as_native<std::uint32_t>();
        converted++;
    }
    (void)default_value; // the conversion cannot fail, so it is never needed
    return converted;
}

// Accepts just the exact texts "true" and "false"; other text leaves its slot untouched and
// uncounted.
int ini_pair::get(bool *out, int count, bool default_value) {
    int converted = 0;
    const std::size_t limit = count > 0 ? std::min<std::size_t>(static_cast<std::size_t>(count), values_.size()) : 0;
    for (std::size_t i = 0; i < limit; ++i) {
        if (values_[i]->get_node_type() != ini_node_type::value) {
            continue;
        }
        const std::string &text = static_cast<ini_value *>(values_[i].get())->get_value();
        if (text == "true") {
            out[i] = true;
            converted++;
        } else if (text == "false") {
            out[i] = false;
            converted++;
        }
    }
    (void)default_value;
    return converted;
}

// The caller sizes out beforehand. The result is the number of values held, not copied: with two
// slots and three values, two are filled and 3 is returned.
int ini_pair::get(std::vector<std::string> &out) {
    // Elements beyond the value list are left as they are.
    const std::size_t limit = std::min(out.size(), values_.size());
    for (std::size_t i = 0; i < limit; ++i) {
        out[i] = values_[i]->name();
    }
    return static_cast<int>(values_.size());
}

// Replaces the old values, but a count of zero or less is refused before they are cleared.
bool ini_pair::set(const std::uint32_t *values, int count) {
    if (count <= 0) {
        return false;
    }
    values_.clear();
    for (int i = 0; i < count; ++i) {
        add_value(std::to_string(values[i]));
    }
    return true;
}

bool ini_pair::set(const bool *values, int count) {
    if (count <= 0) {
        return false;
    }
    values_.clear();
    for (int i = 0; i < count; ++i) {
        add_value(values[i] ? "1" : "0");
    }
    return true;
}

bool ini_pair::set(const std::vector<std::string> &values) {
    values_.clear();
    for (const auto &text : values) {
        add_value(text);
    }
    return true;
}

// Sections

ini_node_ptr ini_section::find(const char *name) {
    // The first match wins, so of several pairs with one name the later ones are hidden from this
    // lookup.
    for (const auto &child : children_) {
        if (std::strcmp(child->name(), name) == 0) {
            return child;
        }
    }
    return nullptr;
}

ini_node_ptr ini_section::find_ignore_case(const char *name) {
    for (const auto &child : children_) {
        if (compare_ignore_case(child->name(), name) == 0) {
            return child;
        }
    }
    return nullptr;
}

bool ini_section::node_exists(const char *name) {
    return find(name) != nullptr;
}

ini_section *ini_section::create_section(const char *name) {
    if (node_exists(name)) {
        return nullptr;
    }
    auto section = std::make_shared<ini_section>(name);
    ini_section *raw = section.get();
    children_.push_back(std::move(section));
    return raw;
}

// Pairs may repeat a name, whereas create_section and create_value return null when a child of
// whatever kind already has it.
ini_pair *ini_section::create_pair(const char *name) {
    auto pair = std::make_shared<ini_pair>(name);
    ini_pair *raw = pair.get();
    children_.push_back(std::move(pair));
    return raw;
}

ini_value *ini_section::create_value(const char *text) {
    if (node_exists(text)) {
        return nullptr;
    }
    auto value = std::make_shared<ini_value>(text);
    ini_value *raw = value.get();
    children_.push_back(std::move(value));
    return raw;
}

namespace {
// A missing name and a name held by another kind of node both count as not found; status, when
// given, tells this from a pair that yielded nothing.
ini_pair *find_pair(ini_section &section, const char *name, int *status) {
    ini_node_ptr node = section.find(name);
    if (!node || node->get_node_type() != ini_node_type::pair) {
        if (status) {
            *status = -1;
        }
        return nullptr;
    }
    if (status) {
        *status = 0;
    }
    return static_cast<ini_pair *>(node.get());
}
} // namespace

int ini_section::get(const char *name, std::uint32_t *out, int count, std::uint32_t default_value, int *status) {
    ini_pair *pair = find_pair(*this, name, status);
    return pair ? pair->get(out, count, default_value) : 0;
}

int ini_section::get(const char *name, bool *out, int count, bool default_value, int *status) {
    ini_pair *pair = find_pair(*this, name, status);
    return pair ? pair->get(out, count, default_value) : 0;
}

int ini_section::get(const char *name, std::vector<std::string> &out, int *status) {
    ini_pair *pair = find_pair(*this, name, status);
    return pair ? pair->get(out) : 0;
}

// Tokenizer

namespace {
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
} // namespace

ini_linestream::ini_linestream(const std::string &line)
    : line_(line)
    , position_(0)
    , skip_blanks_(true) {
    // Lines from a CRLF file would otherwise keep the carriage return in their last token.
    if (!line_.empty() && line_.back() == '\r') {
        line_.pop_back();
    }
}

bool ini_linestream::has_more() const noexcept {
    return static_cast<std::size_t>(position_) < line_.size() || !pending_.empty();
}

// Tokens set aside by an earlier split or a peek come first, then the text from position_ on. The
// end of the line is an unquoted empty token, while an empty pair of quotes gives a quoted one;
// peek_string tells them apart by that flag.
ini_token ini_linestream::next_token() {
    if (!pending_.empty()) {
        ini_token token = std::move(pending_.front());
        pending_.pop_front();
        return token;
    }

    const auto length = static_cast<s32>(line_.size());
    if (skip_blanks_) {
        while (position_ < length && is_blank(line_[position_])) {
            position_++;
        }
    }
    if (position_ < length && line_[position_] == ',') {
        position_++;
        return {",", false};
    }
    if (position_ >= length) {
        return ini_token{std::string(), false};
    }

    if (line_[position_] == '"') {
        position_++;
        // Commas, blanks and "=" inside quotes stay in the text, and a missing closing quote takes
        // the rest of the line.
        const std::size_t close = line_.find('"', static_cast<std::size_t>(position_));
        const s32 end = close == std::string::npos ? length : static_cast<s32>(close);
        ini_token token{line_.substr(position_, end - position_), true};
        position_ = close == std::string::npos ? length : end + 1;
        return token;
    }

    const bool bracket = line_[position_] == '[';
    const s32 start = position_;
    s32 end = position_;
    while (end < length) {
        const char c = line_[end];
        // A space ends a word only with blank skipping on, and not inside a header, so "[a b]" is
        // one token.
        if (c == ',' || c == '\t' || (bracket && c == ']') || (!bracket && skip_blanks_ && c == ' ')) {
            break;
        }
        end++;
    }
    position_ = end;
    s32 token_end = end;
    if (bracket && end < length) {
        token_end++; // a header comes out whole, brackets included
    }
    std::string text = line_.substr(start, token_end - start);

    // Without blank skipping nothing else would step over a tab, so it is
    // taken as a separator here.
    if (!skip_blanks_ && end < length && line_[end] == '\t') {
        position_++;
    }

    // A word is cut at its first "=" only: "a=b=c" gives "a", "=" and "b=c", the last two through
    // pending_, which is not cut again. With blank skipping off, "a = b" gives "a ", "=" and " b".
    if (text != "=") {
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) {
            std::string after = text.substr(equals + 1);
            if (equals == 0) {
                if (!after.empty()) {
                    pending_.push_back({std::move(after), false});
                }
                return {"=", false};
            }
            pending_.push_back({"=", false});
            if (!after.empty()) {
                pending_.push_back({std::move(after), false});
            }
            text.resize(equals);
        }
    }
    return {std::move(text), false};
}

std::optional<std::string> ini_linestream::peek_string() {
    if (!has_more()) {
        return std::nullopt;
    }
    // Peeking really reads the token and puts it back in front, ahead of what its own split left
    // in pending_, so the order holds.
    ini_token token = next_token();
    if (token.text.empty() && !token.quoted) {
        return std::nullopt;
    }
    std::string text = token.text;
    pending_.push_front(std::move(token));
    return text;
}

// Loading

int ini_file::load(const host_path &path, bool skip_blanks) {
    // Returns -1 when the file cannot be opened and -2 at a header without a name; whatever was
    // built before that line stays. Existing children are not cleared, so a second load adds to
    // them.
    if (!std::ifstream(path.string(), std::ios::binary).is_open()) {
        return -1;
    }
    dynamic_ifile reader(path);

    ini_section *current = this;
    std::string line;
    while (reader.getline(line)) {
        ini_linestream stream(line);
        stream.set_skip_blanks(skip_blanks);
        ini_token first = stream.next_token();
        std::string key = first.text;

        if (key.empty() || key.starts_with(';') || key.starts_with("//")) {
            continue;
        }
        if (key.starts_with('[')) {
            const std::string name = key.size() >= 2 ? key.substr(1, key.size() - 2) : std::string{};
            if (name.empty()) {
                return -2;
            }
            current = create_section(name.c_str());
            if (!current) {
                // A repeated header goes on filling the first section of that
                // name; a name held by a non-section still gets a section.
                for (const auto &child : children_) {
                    if (child->get_node_type() == ini_node_type::section && name == child->name()) {
                        current = static_cast<ini_section *>(child.get());
                        break;
                    }
                }
                if (!current) {
                    auto section = std::make_shared<ini_section>(name);
                    current = section.get();
                    children_.push_back(std::move(section));
                }
            }
            continue;
        }
        if (key.starts_with('#')) {
            continue;
        }
        if (!stream.has_more()) {
            // A lone word becomes a value node; if the name is taken, create_value refuses and the
            // line has no effect.
            current->create_value(key.c_str());
            continue;
        }

        ini_pair *pair = nullptr;
        ini_pair *enclosing = nullptr;
        // With blank skipping on, "a=1,2" is a pair with two values, "a=1 b=2" makes two pairs
        // side by side, and "key a=1" makes a pair key that holds a nested pair a.
        while (stream.has_more()) {
            if (!pair) {
                if (!enclosing) {
                    pair = current->create_pair(key.c_str());
                } else {
                    auto nested = std::make_shared<ini_pair>(key);
                    pair = nested.get();
                    enclosing->values().push_back(std::move(nested));
                }
            }

            const auto peeked = stream.peek_string();
            if (peeked && *peeked == "=") {
                stream.next_token();
                while (true) {
                    // At the end of the line next_token gives empty text, so "a=" stores one empty
                    // value and "a=1," stores "1" and an empty one.
                    pair->add_value(stream.next_token().text);
                    const auto after = stream.peek_string();
                    if (!after || *after != ",") {
                        break;
                    }
                    stream.next_token();
                }
                if (stream.has_more()) {
                    key = stream.next_token().text;
                }
                if (enclosing) {
                    // Back to the enclosing pair; the key just read is dropped.
                    pair = enclosing;
                    enclosing = nullptr;
                } else {
                    pair = nullptr;
                }
                continue;
            }

            while (true) {
                // The token is held back until the next one is known: followed by "=", it is the
                // key of a nested pair and not a value.
                ini_token value = stream.next_token();
                const auto after = stream.peek_string();
                if (after && *after == "=") {
                    key = std::move(value.text);
                    enclosing = pair;
                    pair = nullptr;
                    break;
                }
                pair->add_value(std::move(value.text));
                if (!stream.has_more()) {
                    break;
                }
            }
        }
    }
    return 0;
}

} // namespace tavrin::common
