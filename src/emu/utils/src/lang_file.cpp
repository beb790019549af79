// Runs on the caller's thread; the file system switch guards itself.
#include <utils/lang_file.h>

#include <common/cvt.h>
#include <common/pystr.h>
#include <vfs/vfs.h>

namespace tavrin::utils {

// The empty check makes the other overload ask the file system each time.
guest_path get_nearest_lang_file(io_system *io, const guest_path &path, language lang, drive_number drive) {
    return get_nearest_lang_file(io, path, lang, drive, listed_entry_check{});
}

guest_path get_nearest_lang_file(io_system *io, const guest_path &path, language lang, drive_number drive,
    const listed_entry_check &listed) {
    if (!io) {
        return {};
    }
    const guest_path root(std::u16string(1, drive_to_char16(drive)) + u":");
    guest_path on_drive = path.absolute(root);
    // absolute keeps a drive the path already has, so it is replaced here: E:\a\b.rsc wanted on C
    // becomes C:\a\b.rsc.
    if (on_drive.root() != root) {
        on_drive = guest_path(root.text() + u"\\").join(on_drive.relative());
    }

    std::u16string suffix = common::utf8_to_ucs2(std::to_string(lang));
    // Language 1 becomes "01" and so ".r01"; numbers of two or more digits stay as they are.
    if (suffix.size() == 1) {
        suffix.insert(suffix.begin(), u'0');
    }
    const auto exists = [io, &listed](const guest_path &p) {
        // An empty std::function must not be called, hence the test. A false from listed is final,
        // and only nullopt goes on to io->exist.
        const std::optional<bool> seen = listed ? listed(p) : std::nullopt;
        return seen ? *seen : io->exist(p);
    };
    const guest_path localised = on_drive.with_extension(u".r" + suffix);
    if (exists(localised)) {
        return localised;
    }
    const guest_path neutral = on_drive.with_extension(u".rsc");
    if (exists(neutral)) {
        return neutral;
    }
    auto dir = io->open_dir(on_drive.with_extension(u".r*"), epoc::uid_type{}, 0);
    if (!dir) {
        return {};
    }
    while (auto entry = dir->get_next_entry()) {
        if (entry->type == 0) {
            return entry->full_path;
        }
    }
    return {};
}

// Judges by the name alone. The dot and the letter are skipped, so ".r01" is read as 1 and serves
// language 1.
bool is_file_compatible_with_language(const guest_path &path, const std::string &neutral_extension, language lang) {
    const std::string ext = path.extension().utf8();
    if (ext == neutral_extension) {
        return true;
    }
    // substr(2) throws on anything shorter than two characters.
    if (ext.size() < 2) {
        return false;
    }
    return common::basic_pystr<char>(ext.substr(2)).as_int<s32>(0) == lang;
}

} // namespace tavrin::utils
