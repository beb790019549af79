/*
 * Models INI text as a tree of nodes that share one base holding a type tag and a text. A file is
 * itself the root section; sections own child nodes and pairs own value nodes, both through shared
 * pointers. Numbers stay as text in the tree and are converted when a caller asks for them. A
 * separate line stream cuts a single line into tokens, marking the quoted ones.
 */
#pragma once

#include <common/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
class host_path;
}

namespace tavrin::common {

// 2 has no name here.
enum class ini_node_type : std::int32_t {
    value = 1,
    pair = 3,
    section = 4
};

// An integer in INI text: "0x"/"0X" and at least one more character reads
// the rest as hex, anything else as atoll does. Never fails.
s64 ini_text_to_integer(const std::string &text);

class ini_node {
protected:
    ini_node_type type_;
    std::string name_;

public:
    ini_node(ini_node_type type, std::string name)
        : type_(type)
        , name_(std::move(name)) {
    }
    virtual ~ini_node() = default;

    // A copied section or pair would hold the same child pointers, so an edit through one tree
    // would show in the other.
    ini_node(const ini_node &) = delete;
    ini_node &operator=(const ini_node &) = delete;

    virtual const char *name() const {
        return name_.c_str();
    }

    // An ini_file also answers section, since it is built through ini_section; only get_as tells
    // the two apart.
    ini_node_type get_node_type() const noexcept {
        return type_;
    }

    // Null when the node is not a T. The pointer owns nothing, so the tree or an ini_node_ptr must
    // keep the node alive while it is used.
    template <typename T>
    T *get_as() {
        return dynamic_cast<T *>(this);
    }
};

using ini_node_ptr = std::shared_ptr<ini_node>;

// The value's text is kept in name_, so name() and get_value() give the same characters.
class ini_value : public ini_node {
public:
    explicit ini_value(std::string text)
        : ini_node(ini_node_type::value, std::move(text)) {
    }

    const std::string &get_value() const noexcept {
        return name_;
    }

    // The text is read as s64 and then cast: "0x1FF" gives 511 as a 32-bit integer but 255 as an
    // 8-bit unsigned one, with no range error.
    template <typename T>
    T get_as_native() const {
        return static_cast<T>(ini_text_to_integer(name_));
    }
};

class ini_pair : public ini_node {
    std::vector<ini_node_ptr> values_;

public:
    explicit ini_pair(std::string key)
        : ini_node(ini_node_type::pair, std::move(key)) {
    }

    std::vector<ini_node_ptr> &values() noexcept {
        return values_;
    }
    const std::vector<ini_node_ptr> &values() const noexcept {
        return values_;
    }
    std::size_t get_value_count() const noexcept {
        return values_.size();
    }

    ini_value *add_value(std::string text);

    // Reads the key itself as a number, not its values: a pair whose key is "0x10" gives 16.
    template <typename T>
    T key_as() const {
        return static_cast<T>(ini_text_to_integer(name_));
    }

    int get(std::uint32_t *out, int count, std::uint32_t default_value);
    int get(bool *out, int count, bool default_value);
    int get(std::vector<std::string> &out);

    bool set(const std::uint32_t *values, int count);
    bool set(const bool *values, int count);
    bool set(const std::vector<std::string> &values);
};

class ini_section : public ini_node {
protected:
    std::vector<ini_node_ptr> children_;

public:
    explicit ini_section(std::string name)
        : ini_node(ini_node_type::section, std::move(name)) {
    }

    std::vector<ini_node_ptr> &children() noexcept {
        return children_;
    }
    const std::vector<ini_node_ptr> &children() const noexcept {
        return children_;
    }

    ini_node_ptr find(const char *name);
    ini_node_ptr find_ignore_case(const char *name);
    // Looks up as find does, not as find_ignore_case.
    ini_node_ptr operator[](const char *name) {
        return find(name);
    }
    bool node_exists(const char *name);

    ini_section *create_section(const char *name);
    ini_pair *create_pair(const char *name);
    ini_value *create_value(const char *text);

    // A name that is missing, or that is not a key pair, reports -1.
    int get(const char *name, std::uint32_t *out, int count, std::uint32_t default_value, int *status = nullptr);
    int get(const char *name, bool *out, int count, bool default_value, int *status = nullptr);
    int get(const char *name, std::vector<std::string> &out, int *status = nullptr);
};

class ini_file : public ini_section {
public:
    ini_file()
        : ini_section(std::string{}) {
    }

    // 0 when read whole, -1 when the file cannot be opened, -2 at a section
    // header with an empty name (what came before stays).
    int load(const host_path &path, bool skip_blanks = true);
};

struct ini_token {
    std::string text;
    bool quoted = false;
};

class ini_linestream {
    std::string line_;
    s32 position_;
    bool skip_blanks_;
    std::deque<ini_token> pending_;

public:
    explicit ini_linestream(const std::string &line);

    // Changes the flag alone: tokens already waiting in pending_ stay as they were cut.
    void set_skip_blanks(bool skip) noexcept {
        skip_blanks_ = skip;
    }
    bool has_more() const noexcept;

    ini_token next_token();
    std::optional<std::string> peek_string();
};

} // namespace tavrin::common
