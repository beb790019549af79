/*
 * Lists the entries of a host directory whose names match a wildcard. The constructor splits the
 * pattern off the path, opens the directory and steps to the first match; next_entry() then hands
 * out the match already found and looks for the following one, so is_valid() knows beforehand
 * whether another exists.
 */
#include <common/fileutils.h>
#include <common/wildcard.h>

#include <re2/re2.h>

#include <sys/stat.h>

#include <algorithm>

namespace tavrin::common {

standard_dir_iterator::standard_dir_iterator(const host_path &path) {
    std::string text = path.string();
    // Backslashes are unified first so that the split into directory and pattern sees one kind of
    // separator.
    std::replace(text.begin(), text.end(), '\\', '/');
    const host_path normalised(text);

    const std::string filter_text = normalised.filename().string();
    dir_name = normalised.parent();

    if (!filter_text.empty()) {
        RE2::Options options;
        options.set_log_errors(false);
        filter_ = std::make_shared<RE2>(wildcard_to_regex_string<char>(filter_text, false), options);
    }

    handle_ = ::opendir(dir_name.c_str());
    if (!handle_) {
        return;
    }
    advance();
}

standard_dir_iterator::~standard_dir_iterator() {
    if (handle_) {
        ::closedir(handle_);
    }
}

// The whole name has to match, not just a part of it.
bool standard_dir_iterator::accepts(const char *name) const {
    if (!filter_) {
        return true;
    }
    // A filter that did not compile (not valid UTF-8) lets nothing through.
    return filter_->ok() && RE2::FullMatch(name, *filter_);
}

// Needs an open handle, which the constructor ensures by returning early.
void standard_dir_iterator::advance() {
    do {
        current_ = ::readdir(handle_);
    } while (current_ && !accepts(current_->d_name));
    if (!current_) {
        ended_ = true;
    }
}

bool standard_dir_iterator::is_valid() const {
    return handle_ && !ended_;
}

// Returns 0 with an entry, -1 after the last one and -2 if the directory could not be opened.
int standard_dir_iterator::next_entry(dir_entry &entry) {
    if (ended_) {
        return -1;
    }
    if (!handle_ || !current_) {
        return -2;
    }
    entry.name = host_path(std::string(current_->d_name));
    if (detail) {
        struct stat st {};
        // If stat() fails, size and type keep the values the caller passed in.
        if (::stat(dir_name.join(entry.name).c_str(), &st) == 0) {
            entry.size = static_cast<u64>(st.st_size);
            entry.type = S_ISDIR(st.st_mode)   ? file_type::directory
                         : S_ISREG(st.st_mode) ? file_type::regular
                                               : file_type::unknown;
        }
    }
    // Comes last because readdir() may reuse the storage behind current_.
    advance();
    return 0;
}

std::unique_ptr<dir_iterator> make_directory_iterator(const host_path &dir, const std::string &filter) {
    if (filter.find('\0') != std::string::npos) {
        // No host name holds a NUL: an iterator that lists nothing.
        return std::make_unique<standard_dir_iterator>(host_path());
    }
    host_path joined = dir.join(std::string_view(filter));
    // The trailing slash keeps the constructor from taking the directory's own name as the
    // pattern.
    if (filter.empty() && !joined.empty()) {
        const char last = joined.string().back();
        if (last != '/' && last != '\\') {
            joined += "/";
        }
    }
    return std::make_unique<standard_dir_iterator>(joined);
}

} // namespace tavrin::common
