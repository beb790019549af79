#pragma once

// N-Gage 1.0 game cards: finding a card's root inside an archive, picking
// its one game among the folders of system/apps, copying a card onto E: and
// unpacking a card archive to mount it as a drive. Runs on the caller's
// thread (the OS thread, before the guest starts); no lock of its own, and
// nothing else may touch E: or the cache folder meanwhile.

#include <common/archive.h>
#include <common/epocver.h>
#include <common/language.h>
#include <common/path.h>
#include <common/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tavrin {

class io_system;
class device_manager;
enum class drive_media : s32;
struct apa_app_registry;

namespace common {
class ro_stream;
}

// Folder names inside system/apps.
struct ngage_game_card_layout {
    std::string game_folder;  // the build to run
    std::string other_folder; // of a two-build card, the build not run; else empty
    std::string base_folder;  // of a two-build card, the one not ending in "_1"; else the game
};

// What the card code needs of the system.
struct ngage_card_context {
    io_system *io = nullptr;
    // Its data storage bounds every deletion: only folders inside its
    // drives/, roms/ or cache/ go.
    const device_manager *devices = nullptr;
    // Archives are unpacked below it; empty refuses archives.
    host_path cache_folder;
    language lang = 1;
    std::function<bool(common::ro_stream &stream, apa_app_registry &reg, drive_number drive, language lang)>
        read_aif;
};

using ngage_card_name_callback = std::function<void(std::string name)>;
using ngage_card_progress_callback = std::function<void(u64 current, u64 maximum)>;

// The marker in lower case. True when some entry holds it at the start of a
// path component; root receives the shortest such prefix, letter case kept
// (the first entry's of equal lengths).
bool find_archive_root_by_marker(const std::vector<common::archive_entry_info> &entries, const std::string &marker,
    std::string &root);

// Results of find_singular_ngage_game; the installers return them too.
enum ngage_card_result : int {
    ngage_card_found = 0,
    ngage_card_no_game = 1,
    ngage_card_ambiguous = 2,
    ngage_card_no_aif = 3,
    ngage_card_bad_aif = 4,
    ngage_card_not_installed = 5 // no E:, a failed copy, an archive that cannot be read or unpacked
};

// layout may be null.
int find_singular_ngage_game(const ngage_card_context &ctx, const host_path &apps_dir, apa_app_registry &reg,
    ngage_game_card_layout *layout);

// A host folder, or an archive handed to install_ngage_game_card_archive.
int install_ngage_game_card(const ngage_card_context &ctx, const host_path &card,
    const ngage_card_name_callback &on_name, const ngage_card_progress_callback &progress);
int install_ngage_game_card_archive(const ngage_card_context &ctx, const host_path &archive,
    const ngage_card_name_callback &on_name, const ngage_card_progress_callback &progress);

enum ngage_mount_result : int {
    ngage_mount_ok = 0,
    ngage_mount_unreadable = 1,
    ngage_mount_no_system = 2,
    ngage_mount_not_unpacked = 3,
    // Unpacked, but there is no file system to mount it, or the mount was
    // refused; the unpack folder is deleted.
    ngage_mount_not_mounted = 4
};

// Unpacks the card below the cache folder and mounts it as drv, removable.
int mount_game_zip(const ngage_card_context &ctx, drive_number drv, drive_media media, const host_path &archive,
    u32 attributes, const ngage_card_progress_callback &progress, const std::function<bool()> &cancel);

// The game of the card on E:, its executable named on E:.
bool get_ngage_game_info_mounted(const ngage_card_context &ctx, apa_app_registry &reg);

} // namespace tavrin
