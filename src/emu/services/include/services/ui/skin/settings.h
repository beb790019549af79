#pragma once

// Skin settings in the central repository (active and default skin, UI
// flags) and the skin folders on the guest drives.
//
// Threads: OS thread, inside the skin server's initialisation and requests.

#include <common/language.h>
#include <common/path.h>
#include <common/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {
class io_system;
class device_manager;
class central_repo_server;
struct central_repo;
struct central_repo_entry;
} // namespace tavrin

namespace tavrin::epoc {

using skin_pid = std::pair<int, int>;

inline constexpr u32 ui_settings_repo_uid = 0x101F876E;
inline constexpr u32 skin_settings_repo_uid = 0x101F876F;
inline constexpr u32 anim_settings_repo_uid = 0x102818E8;
inline constexpr u32 icon_config_repo_uid = 0x1028583D;

inline constexpr u32 ui_key_ah_mirroring = 1;
inline constexpr u32 skin_key_active_id = 2;
inline constexpr u32 skin_key_highlight_anim = 16;
inline constexpr u32 skin_key_default_uid = 19;
inline constexpr u32 skin_key_default_id = 20;
inline constexpr u32 anim_key_background = 14;
inline constexpr s32 anim_background_off = 0x7FFFFFFF;

// 8 lower-case hex digits of `first`, and 8 more of `second` when it is not 0.
std::u16string pid_to_string(const skin_pid &pid);

// A skin id from a string setting: with `whole` (or 8 characters or fewer)
// the whole text is `first`, else the first 8 characters and the rest.
bool read_pid(const central_repo_entry *entry, skin_pid &pid, int base, bool whole);

// How a skin id is stored: the integer `first`, the hex id text, or the
// decimal text of `first` that the active-id reader parses back.
enum class pid_setting_form { integer, hex_text, decimal_text };

class akn_ss_settings {
    // Writes go through the server, which keeps the record of what each
    // repository's file holds; without one they go straight to the file.
    central_repo_server *cenrep_ = nullptr;
    central_repo *ui_repo_ = nullptr;
    central_repo *skin_repo_ = nullptr;
    central_repo *anim_repo_ = nullptr;
    io_system *io_ = nullptr;
    device_manager *devices_ = nullptr;
    skin_pid default_skin_pid_{0, 0};
    skin_pid active_skin_pid_{0, 0};
    bool ah_mirroring_active_ = false;
    bool highlight_anim_enabled_ = false;

    void read_all();
    void write_back(central_repo *repo);

public:
    akn_ss_settings(io_system *io, central_repo_server *cenrep);
    // Over repositories already loaded (any may be null); writes go through
    // `io` and `devices` when both are given.
    akn_ss_settings(central_repo *ui, central_repo *skins, central_repo *anim, io_system *io, device_manager *devices);

    bool read_default_skin_id();
    bool read_active_skin_id();
    bool read_ah_mirroring_active();
    bool read_highlight_anim_enabled();
    void disable_anim_background();

    skin_pid default_skin_pid() const { return default_skin_pid_; }
    skin_pid active_skin_pid() const { return active_skin_pid_; }
    void active_skin_pid(const skin_pid &pid);
    void default_skin_pid(const skin_pid &pid);
    bool ah_mirroring_active() const { return ah_mirroring_active_; }
    bool highlight_anim_enabled() const { return highlight_anim_enabled_; }

    void set_pid_to_skins_repo(u32 key, const skin_pid &pid, pid_setting_form form);
};

// The first skin package found on the drives A to Z, or none.
std::optional<skin_pid> pick_first_skin(io_system *io);
std::optional<guest_path> find_skin_file(io_system *io, const skin_pid &pid);
// The ROM drive first: Z down to A.
std::optional<guest_path> get_resource_path_of_skin(io_system *io, const skin_pid &pid);

class akn_skin_icon_config_map {
    central_repo_server *cenrep_;
    device_manager *devices_;
    io_system *io_;
    std::vector<u32> configured_;
    bool loaded_ = false;
    language lang_;

    void read_config();

public:
    akn_skin_icon_config_map(central_repo_server *cenrep, device_manager *devices, io_system *io, language lang);
    // -1 when nothing is configured, else 1 or 0.
    int is_icon_configured(u32 app_uid);
};

} // namespace tavrin::epoc
