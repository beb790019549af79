#include <config/config.h>
#include <config/hosts.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace tavrin::config {

namespace {

bool is_trimmed(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_label_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool only_digits_and_dots(const std::string &text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

} // namespace

std::string normalize_host_name(std::string text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_trimmed(text[begin])) {
        begin++;
    }
    while (end > begin && is_trimmed(text[end - 1])) {
        end--;
    }
    text = text.substr(begin, end - begin);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool valid_host_name(const std::string &name) {
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        if (!is_label_byte(c) || label == 63) {
            return false;
        }
        label++;
    }
    return label != 0;
}

bool valid_host_pattern(const std::string &pattern) {
    if (valid_host_name(pattern)) {
        return true;
    }
    return pattern.size() >= 2 && pattern.compare(0, 2, "*.") == 0 && valid_host_name(pattern.substr(2));
}

bool numeric_host_address(const std::string &text) {
    if (text.find('\0') != std::string::npos) {
        return false;
    }
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::optional<host_target> parse_host_target(const std::string &text) {
    const std::string t = normalize_host_name(text);
    if (t.empty() || t.find('\0') != std::string::npos) {
        return std::nullopt;
    }

    std::string host;
    std::string port_text;
    bool split = false;
    if (t.front() == '[') {
        const std::size_t close = t.find(']');
        if (close == std::string::npos || close == 1 || close + 1 >= t.size() || t[close + 1] != ':') {
            return std::nullopt;
        }
        host = t.substr(1, close - 1);
        port_text = t.substr(close + 2);
        split = true;
    } else if (numeric_host_address(t)) {
        host = t;
    } else if (const std::size_t colon = t.rfind(':'); colon != std::string::npos) {
        host = t.substr(0, colon);
        port_text = t.substr(colon + 1);
        split = true;
    } else {
        host = t;
    }

    host_target target;
    if (split) {
        if (port_text.empty() || port_text.size() > 5 ||
            !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const unsigned long value = std::stoul(port_text);
        if (value < 1 || value > 65535) {
            return std::nullopt;
        }
        target.port = static_cast<u16>(value);
        target.has_port = true;
    }

    if (host.empty()) {
        return std::nullopt;
    }
    if (!numeric_host_address(host) && (!valid_host_name(host) || only_digits_and_dots(host))) {
        return std::nullopt;
    }
    target.host = std::move(host);
    return target;
}

bool valid_host_target(const std::string &text) {
    return parse_host_target(text).has_value();
}

std::optional<host_target> state::host_override(const std::string &name) const {
    const std::string n = normalize_host_name(name);
    if (hosts.empty()) {
        return std::nullopt;
    }
    const std::string *best_value = nullptr;
    std::size_t best_length = 0;
    for (const auto &[key, value] : hosts) {
        const std::string k = normalize_host_name(key);
        if (k == n) {
            return parse_host_target(value);
        }
        if (k.size() >= 2 && k.compare(0, 2, "*.") == 0) {
            const std::string_view suffix = std::string_view(k).substr(1);
            if (suffix.size() < n.size() && std::string_view(n).ends_with(suffix) &&
                (!best_value || k.size() > best_length)) {
                best_value = &value;
                best_length = k.size();
            }
        }
    }
    return best_value ? parse_host_target(*best_value) : std::nullopt;
}

} // namespace tavrin::config
