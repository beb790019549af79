// Runs on the caller's thread (the OS thread before the guest starts); no
// state of its own and no lock: nothing else touches E: or the cache folder
// while a card goes in.
#include <system/epoc/apa_registry.h>
#include <system/epoc/ngage_card.h>

#include <common/algorithm.h>
#include <common/byte_reader.h>
#include <common/case_insensitive.h>
#include <common/cvt.h>
#include <common/fileutils.h>
#include <common/foldertree.h>
#include <common/log.h>
#include <loader/e32img.h>
#include <utils/device.h>
#include <vfs/vfs.h>

#include <common/buffer.h>

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tavrin {

namespace {

namespace fs = std::filesystem;

// Matched against lowercased entry paths, so both markers must stay lowercase. The trailing slash
// keeps a name such as system/apps2 from matching.
constexpr const char *apps_marker = "system/apps/";
constexpr const char *system_marker = "system/";
constexpr const char *card_unpack_folder = "ngagecard";
// Kept apart from the card folder: the drive that mount_game_zip mounts goes on reading from here,
// while the card folder is deleted again at the end of an install.
constexpr const char *mount_unpack_folder = "temp";
// Attribute of a removable drive, which E: also carries.
constexpr u32 removable_drive = 0x20;

// What lies at path itself; a link is never taken for what it points at.
fs::file_type own_type(const host_path &path) {
    std::error_code ec;
    // An error gives the type none or not_found instead of throwing, and neither equals a kind
    // that find_member asks for, so an unreadable path counts as absent.
    return fs::symlink_status(fs::path(path.string()), ec).type();
}

host_path with_separator(host_path path) {
    // The empty test must come first, because back() on an empty string is undefined. An empty
    // path becomes a lone separator.
    if (path.empty() || !is_separator(path.string().back())) {
        path += std::string(1, get_separator(false));
    }
    return path;
}

// The member of folder called name, or the one whose name equals it
// ignoring letter case, when it is of the wanted kind and not a link.
std::optional<host_path> find_member(const host_path &folder, const std::string &name, fs::file_type wanted) {
    host_path candidate = folder.join(std::string_view(name));
    // The exact name is tried first. An entry with that name but of another kind does not end the
    // search, since a name in other letter case may still be of the wanted kind.
    if (own_type(candidate) != wanted) {
        const auto guest_name = guest_path::try_from_utf8(name);
        if (!guest_name) {
            return std::nullopt;
        }
        const std::string found = common::find_case_sensitive_file_name(folder, *guest_name,
            wanted == fs::file_type::directory ? common::file_type::directory : common::file_type::regular);
        if (found.empty()) {
            return std::nullopt;
        }
        candidate = folder.join(std::string_view(found));
        // The name came from a directory search, so its kind is checked again here; this is what
        // turns away a link found under another letter case.
        if (own_type(candidate) != wanted) {
            return std::nullopt;
        }
    }
    return candidate;
}

// The application is named after its folder: for a folder game_1 this looks for game_1/game_1.app,
// in any letter case.
std::optional<host_path> application_file(const host_path &apps_dir, const std::string &folder) {
    return find_member(apps_dir.join(std::string_view(folder)), folder + ".app", fs::file_type::regular);
}

// A folder whose application file carries a third UID: a game, not a stray folder.
bool has_readable_application(const host_path &apps_dir, const std::string &folder) {
    const auto app = application_file(apps_dir, folder);
    if (!app) {
        return false;
    }
    common::ro_std_file_stream stream(*app);
    std::array<u32, 3> uids{};
    // All three words must be there, so a file shorter than 12 bytes fails the read and does not
    // count as a game.
    return stream.valid() && common::byte_reader(stream).read(uids) && uids[2] != 0;
}

// Stricter than has_readable_application, which looks at the first 12 bytes only: here the image
// has to parse. It decides which of two builds will run.
bool is_loadable_image(const host_path &apps_dir, const std::string &folder) {
    const auto app = application_file(apps_dir, folder);
    if (!app) {
        return false;
    }
    common::ro_std_file_stream stream(*app);
    return stream.valid() && loader::parse_e32img(&stream, false).has_value();
}

bool ends_in_variant_mark(const std::string &name) {
    // Without the size test a one-letter name would make size() - 2 wrap around, and compare would
    // throw out_of_range.
    return name.size() >= 2 && name.compare(name.size() - 2, 2, "_1") == 0;
}

int count_variants(const std::vector<std::string> &names) {
    int n = 0;
    for (const auto &name : names) {
        n += ends_in_variant_mark(name);
    }
    return n;
}

// part / whole of scale, without overflow; 0 for an empty whole.
u64 share_of(u64 part, u64 whole, u64 scale) {
    if (whole == 0) {
        return 0;
    }
    // The product is formed in 128 bits, so large byte counts cannot overflow before the division.
    // The result rounds down: 1 of 3 on a scale of 100 gives 33. A part larger than whole is not
    // clamped.
    return static_cast<u64>(static_cast<unsigned __int128>(part) * scale / whole);
}

// Scratch folders go only under the rule for the data directory's own
// folders, whatever the cache folder was set to.
bool delete_scratch(const ngage_card_context &ctx, const host_path &folder) {
    // Without a device manager nothing is deleted and the result is false, which also makes
    // fresh_unpack_folder give up.
    return ctx.devices && ctx.devices->delete_storage_folder(folder);
}

// A fresh, empty unpack folder below the cache folder; empty when there is
// no cache folder or the old one could not go.
std::optional<host_path> fresh_unpack_folder(const ngage_card_context &ctx, const char *name) {
    if (ctx.cache_folder.empty()) {
        LOG_ERROR(system, "No cache folder to unpack the N-Gage game card into");
        return std::nullopt;
    }
    const host_path folder = ctx.cache_folder.join(std::string_view(name));
    // What an earlier card left behind must be gone first. Otherwise its game folder would sit
    // beside the new one, and find_singular_ngage_game could take the two for an ambiguous card.
    if (!delete_scratch(ctx, folder)) {
        return std::nullopt;
    }
    common::create_directories(folder);
    return folder;
}

// Maps each entry from its own path: what lies below root goes below the
// unpack folder without it, everything else is skipped.
common::archive_mapper below_root(const std::string &root, const host_path &unpack) {
    // Root and unpack are captured by value, because the mapper is used after this function has
    // returned.
    return [root, unpack](const common::archive_entry_info &entry) {
        // The comparison is exact in letter case. With root "Card/", the entry
        // "Card/system/apps/a/a.app" maps to "system/apps/a/a.app" below the unpack folder, while
        // "Card/" itself and "readme.txt" give an empty path. An empty root lets every non-empty
        // path through.
        if (entry.path.size() <= root.size() || entry.path.compare(0, root.size(), root) != 0) {
            return host_path();
        }
        const auto rest = host_path::try_from_utf8(std::string_view(entry.path).substr(root.size()));
        return rest ? unpack.join(*rest) : host_path();
    };
}

std::u16string guest_text(const std::string &utf8) {
    return common::utf8_to_ucs2(utf8);
}

} // namespace

// Finds the folder that holds the marker and returns it with its trailing slash, or empty when the
// marker is at the top. For "Card/System/Apps/a/a.app" and the apps marker, the match is at 5 and
// root becomes "Card/". The marker has to be lowercase. When nothing matches, root is left as it
// was.
bool find_archive_root_by_marker(const std::vector<common::archive_entry_info> &entries, const std::string &marker,
    std::string &root) {
    bool found = false;
    for (const auto &entry : entries) {
        const std::string lowered = common::lowercase_string(entry.path);
        std::size_t at = lowered.find(marker);
        // A match counts only at the start of a path component. In "mysystem/apps/" the marker is
        // found at 2, after a "y", so the search moves on.
        while (at != std::string::npos && at != 0 && lowered[at - 1] != '/') {
            at = lowered.find(marker, at + 1);
        }
        if (at == std::string::npos) {
            continue;
        }
        // The shortest prefix wins, so a copy nested deeper in the archive does not displace the
        // outer one. Of two equally long prefixes the first listed stays.
        if (!found || at < root.size()) {
            root = entry.path.substr(0, at);
            found = true;
        }
    }
    return found;
}

// Decides which folder below apps_dir is the game and reads its registration into reg. A card may
// carry one game, or two builds of it of which exactly one folder name ends in "_1". The layout
// may be null and is written only when the result is ngage_card_found.
int find_singular_ngage_game(const ngage_card_context &ctx, const host_path &apps_dir, apa_app_registry &reg,
    ngage_game_card_layout *layout) {
    std::vector<std::string> candidates;
    if (auto listing = common::make_directory_iterator(apps_dir, std::string()); listing && listing->is_valid()) {
        common::dir_entry entry;
        while (listing->next_entry(entry) == 0) {
            const std::string name = entry.name.string();
            if (name == "." || name == ".." || common::lowercase_string(name) == "browser") {
                continue;
            }
            // A link to a folder is not a candidate, since own_type does not follow it.
            if (own_type(apps_dir.join(std::string_view(name))) == fs::file_type::directory) {
                candidates.push_back(name);
            }
        }
    }

    // Only the count and the mark are tested, not whether the two names share a stem.
    const auto pair_is_clear = [](const std::vector<std::string> &names) {
        return names.size() == 2 && count_variants(names) == 1;
    };
    // The application files are opened only when the folder names alone do not settle the choice.
    // With game, game_1 and a stray docs, the filter drops docs and leaves a clear pair. A single
    // folder skips this test.
    if (candidates.size() > 2 || (candidates.size() == 2 && !pair_is_clear(candidates))) {
        std::erase_if(candidates, [&](const std::string &f) { return !has_readable_application(apps_dir, f); });
    }
    if (candidates.empty()) {
        return ngage_card_no_game;
    }
    if (candidates.size() > 2) {
        return ngage_card_ambiguous;
    }

    ngage_game_card_layout found;
    if (candidates.size() == 1) {
        found.game_folder = candidates[0];
        found.base_folder = candidates[0];
    } else {
        // Asked again because the filter may have left two folders that are not a base and its
        // variant.
        if (!pair_is_clear(candidates)) {
            return ngage_card_ambiguous;
        }
        const bool first_is_variant = ends_in_variant_mark(candidates[0]);
        const std::string &variant = first_is_variant ? candidates[0] : candidates[1];
        const std::string &base = first_is_variant ? candidates[1] : candidates[0];
        // The marked build is preferred, but only if its image parses; otherwise the base build
        // runs. The build not chosen goes into other_folder, which the installer uses to hide it.
        if (is_loadable_image(apps_dir, variant)) {
            found.game_folder = variant;
            found.other_folder = base;
        } else {
            LOG_WARN(system, "{} is not a loadable image, running the {} build instead", variant, base);
            found.game_folder = base;
            found.other_folder = variant;
        }
        // The base is the unmarked folder whichever build runs. The card's libs and programs
        // folders are copied into it later.
        found.base_folder = base;
    }

    const auto aif = find_member(apps_dir.join(std::string_view(found.game_folder)), found.game_folder + ".aif",
        fs::file_type::regular);
    if (!aif) {
        return ngage_card_no_aif;
    }
    common::ro_std_file_stream stream(*aif);
    // This fills reg, so the callers can use its caption or add the application path once the
    // result is ngage_card_found.
    if (!stream.valid() || !ctx.read_aif || !ctx.read_aif(stream, reg, drive_e, ctx.lang)) {
        return ngage_card_bad_aif;
    }
    if (layout) {
        *layout = std::move(found);
    }
    return ngage_card_found;
}

// Installs a card from a folder, or passes anything else on to the archive variant, which unpacks
// it and comes back here with the unpacked folder. Game detection runs on the source, so a card
// without one clear game is refused before E: is touched.
int install_ngage_game_card(const ngage_card_context &ctx, const host_path &card,
    const ngage_card_name_callback &on_name, const ngage_card_progress_callback &progress) {
    if (!common::is_dir(card)) {
        return install_ngage_game_card_archive(ctx, card, on_name, progress);
    }
    const auto system_folder = find_member(card, "system", fs::file_type::directory);
    if (!system_folder) {
        return ngage_card_no_game;
    }
    const auto apps_folder = find_member(*system_folder, "apps", fs::file_type::directory);
    if (!apps_folder) {
        return ngage_card_no_game;
    }

    apa_app_registry reg;
    ngage_game_card_layout layout;
    if (const int code = find_singular_ngage_game(ctx, *apps_folder, reg, &layout); code != ngage_card_found) {
        return code;
    }
    // The name is reported before the copying starts, so a caller may hear it even when the
    // install then fails.
    if (on_name) {
        on_name(common::ucs2_to_utf8(reg.caption));
    }

    const auto e_drive = ctx.io ? ctx.io->get_drive_entry(drive_e) : std::nullopt;
    if (!e_drive) {
        return ngage_card_not_installed;
    }
    host_path current;
    common::get_current_directory(current);
    // The drive's real path may be relative, so it is resolved against the current directory
    // before files are copied to it.
    const host_path e_root = e_drive->real_path.absolute(current);
    const host_path e_system = with_separator(e_root.resolve_guest(u"system"));
    common::create_directories(e_system);

    const auto libs = find_member(*system_folder, "libs", fs::file_type::directory);
    const auto programs = find_member(*system_folder, "programs", fs::file_type::directory);
    // Progress runs to 100 for the card itself, and to 200 when libs or programs need a second
    // copy into the game's folder.
    const u64 scale = (libs || programs) ? 200 : 100;

    common::tree_progress whole_card;
    if (progress) {
        whole_card = [&](u64 done, u64 total) { progress(share_of(done, total, 100), scale); };
    }
    if (!common::copy_guest_tree(card, e_root, common::tree_copy_lowercase, whole_card)) {
        LOG_ERROR(system, "Failed to copy N-Gage card content from {} to {}", card, e_root);
        return ngage_card_not_installed;
    }

    // Without its registration the guest does not list the other build.
    if (!layout.other_folder.empty()) {
        const std::u16string other = guest_text(layout.other_folder);
        common::remove(e_system.resolve_guest(u"apps\\" + other + u"\\" + other + u".aif"));
    }
    if (progress) {
        progress(100, scale);
    }

    if (libs || programs) {
        // Libs and programs split the second hundred. With both present, a half copied libs
        // reports 100 + 25 = 125 of 200, and programs starts at 150.
        const u64 share = (libs && programs) ? 50 : 100;
        u64 done = 100;
        const host_path target = with_separator(e_system.resolve_guest(u"apps\\" + guest_text(layout.base_folder)));
        for (const auto &folder : {libs, programs}) {
            if (!folder) {
                continue;
            }
            common::tree_progress part;
            if (progress) {
                // The callback captures done by reference but runs only during its own copy,
                // before done moves on.
                part = [&](u64 copied, u64 total) { progress(done + share_of(copied, total, share), scale); };
            }
            // The game runs without what does not copy here.
            common::copy_guest_tree(with_separator(*folder), target, common::tree_copy_lowercase, part);
            done += share;
        }
    }
    if (progress) {
        // Reports the end even if a copy above failed or never reported its last step.
        progress(scale, scale);
    }
    return ngage_card_found;
}

// Unpacks the part of the archive below the game's root into the card scratch folder, installs
// from there and deletes the scratch folder on success and failure alike.
int install_ngage_game_card_archive(const ngage_card_context &ctx, const host_path &archive,
    const ngage_card_name_callback &on_name, const ngage_card_progress_callback &progress) {
    std::vector<common::archive_entry_info> entries;
    if (!common::list_archive(archive, entries)) {
        LOG_ERROR(system, "Unable to read the N-Gage game card archive {}", archive);
        return ngage_card_not_installed;
    }
    std::string root;
    if (!find_archive_root_by_marker(entries, apps_marker, root)) {
        return ngage_card_no_game;
    }
    const auto unpack = fresh_unpack_folder(ctx, card_unpack_folder);
    if (!unpack) {
        return ngage_card_not_installed;
    }

    // Both stages share a scale of 1000: unpacking fills 0 to 500 and installing 500 to 1000. An
    // install step of 100 out of 200 is reported as 250 + 500 = 750.
    common::tree_progress unpacking;
    ngage_card_progress_callback installing;
    if (progress) {
        unpacking = [&](u64 done, u64 total) {
            if (total != 0) {
                progress(share_of(done, total, 500), 1000);
            }
        };
        installing = [&](u64 current, u64 maximum) {
            if (maximum != 0) {
                progress(share_of(current, maximum, 500) + 500, 1000);
            }
        };
    }
    if (!common::extract_archive(archive, *unpack, below_root(root, *unpack), unpacking)) {
        LOG_ERROR(system, "Unable to unpack the N-Gage game card archive {}", archive);
        delete_scratch(ctx, *unpack);
        return ngage_card_not_installed;
    }
    const int code = install_ngage_game_card(ctx, *unpack, on_name, installing);
    // E: holds its own copy by now, so the scratch folder goes whatever the install returned.
    delete_scratch(ctx, *unpack);
    return code;
}

namespace {

// Whether the drive is mounted on the folder already: a second card unpacked
// there replaces the first under the same mount.
bool mounted_on(io_system &io, drive_number drv, const host_path &folder) {
    const auto entry = io.get_drive_entry(drv);
    // Trailing slashes are dropped on both sides, so "cache/temp/" equals "cache/temp"; a lone "/"
    // stays. The comparison is of text only, without resolving links or relative parts.
    const auto bare = [](std::string text) {
        while (text.size() > 1 && text.back() == '/') {
            text.pop_back();
        }
        return text;
    };
    return entry && bare(entry->real_path.string()) == bare(folder.string());
}

} // namespace

// Unpacks an archive and mounts the result as a drive, copying nothing to E:. A system folder is
// enough here; no game is looked for. The archive is listed before the scratch folder is emptied,
// so an unreadable one leaves an earlier card in place.
int mount_game_zip(const ngage_card_context &ctx, drive_number drv, drive_media media, const host_path &archive,
    u32 attributes, const ngage_card_progress_callback &progress, const std::function<bool()> &cancel) {
    std::vector<common::archive_entry_info> entries;
    if (!common::list_archive(archive, entries)) {
        return ngage_mount_unreadable;
    }
    std::string root;
    if (!find_archive_root_by_marker(entries, system_marker, root)) {
        return ngage_mount_no_system;
    }
    const auto unpack = fresh_unpack_folder(ctx, mount_unpack_folder);
    if (!unpack) {
        return ngage_mount_not_unpacked;
    }
    // Progress is handed over as the extraction reports it, not rescaled as in the install, and
    // cancel is consulted by the extraction only.
    if (!common::extract_archive(archive, *unpack, below_root(root, *unpack), progress, cancel)) {
        delete_scratch(ctx, *unpack);
        return ngage_mount_not_unpacked;
    }
    // A refused mount still counts as success when the drive already sits on this folder, because
    // the new files are then visible through the old mount.
    if (!ctx.io || !(ctx.io->mount_physical_path(drv, media, attributes | removable_drive, *unpack) ||
                       mounted_on(*ctx.io, drv, *unpack))) {
        LOG_ERROR(system, "Unable to mount the unpacked game card {} as a drive", archive);
        delete_scratch(ctx, *unpack);
        return ngage_mount_not_mounted;
    }
    // The unpacked folder must stay, since the drive now reads from it.
    return ngage_mount_ok;
}

// Describes the game on the card in E:, using the same detection as the installer. A false result
// also covers a card with no game or an ambiguous one.
bool get_ngage_game_info_mounted(const ngage_card_context &ctx, apa_app_registry &reg) {
    if (!ctx.io) {
        return false;
    }
    const auto apps = ctx.io->get_raw_path(guest_path(std::u16string(u"E:\\system\\apps\\")));
    if (!apps) {
        return false;
    }
    ngage_game_card_layout layout;
    if (find_singular_ngage_game(ctx, *apps, reg, &layout) != ngage_card_found) {
        return false;
    }
    const std::u16string game = guest_text(layout.game_folder);
    // The path names the build that was chosen: for game_1 it is E:\system\apps\game_1\game_1.app.
    assign_des_text(reg.full_name, u"E:\\system\\apps\\" + game + u"\\" + game + u".app", apa_max_text_length);
    return true;
}

} // namespace tavrin
