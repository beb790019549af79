#pragma once

// The UI state keepers the UI capability app server owns: per window group
// screen wishes and the screen mode they choose, the status-pane record the
// guest's UI reads from a property, the key-block mode handed to the window
// server, and the default front-end processor kept in the central
// repository. Beside them, the input language of the input-method
// repository, filled when the central repository loads it.
//
// Threads: the OS thread under the kernel lock: requests, the window
// server's focus and mode callbacks, and property callbacks alike.

#include <common/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
class kernel_system;
class window_server;
class central_repo_server;
class io_system;
class device_manager;
struct central_repo;
namespace drivers {
class graphics_driver;
}
namespace service {
class property;
}
namespace kernel {
class state_archive;
}
} // namespace tavrin

namespace tavrin::epoc {

struct window_group;
struct screen;
enum focus_change_property : s32;

namespace cap {

inline constexpr u32 sgc_property_category = 0x101F8773;
inline constexpr u32 sgc_property_key = 9;
inline constexpr u32 hardware_layout_state_key = 8;

// The flag bits of the client's screen-group parameter record.
inline constexpr u32 sgc_flag_fullscreen = 1u << 0;
inline constexpr u32 sgc_flag_legacy_layout = 1u << 1;
inline constexpr u32 sgc_flag_orientation_specified = 1u << 2;
inline constexpr u32 sgc_flag_orientation_landscape = 1u << 3;

class sgc_server {
public:
    struct wg_state {
        u32 id = 0;
        u8 flags = 0;
        s32 first_layout = 0;
        s32 second_layout = 0;
        s32 screen_mode = -1;

        bool is_fullscreen() const { return flags & bit_fullscreen; }
        bool understands_partial_foreground() const { return flags & bit_partial_foreground; }
        bool is_legacy_layout() const { return flags & bit_legacy_layout; }
        bool orientation_specified() const { return flags & bit_orientation_specified; }
        bool orientation_landscape() const { return flags & bit_orientation_landscape; }
        void set_fullscreen(bool on) { set(bit_fullscreen, on); }
        void set_understand_partial_foreground(bool on) { set(bit_partial_foreground, on); }
        void set_legacy_layout(bool on) { set(bit_legacy_layout, on); }
        void set_orientation_specified(bool on) { set(bit_orientation_specified, on); }
        void set_orientation_landspace(bool on) { set(bit_orientation_landscape, on); }

    private:
        static constexpr u8 bit_fullscreen = 1u << 0;
        static constexpr u8 bit_partial_foreground = 1u << 2;
        static constexpr u8 bit_legacy_layout = 1u << 3;
        static constexpr u8 bit_orientation_specified = 1u << 4;
        static constexpr u8 bit_orientation_landscape = 1u << 5;
        void set(u8 bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }
    };

    sgc_server();
    ~sgc_server();
    sgc_server(const sgc_server &) = delete;
    sgc_server &operator=(const sgc_server &) = delete;

    // Properties, window server and screen callbacks; false when a property
    // cannot be made.
    bool init(kernel_system *kern, drivers::graphics_driver *driver);

    wg_state *get_wg_state(u32 id, bool create);
    // Flags as the parameter record holds them (sgc_flag_*).
    void change_wg_param(u32 id, u32 flags, int first, int second, int screen_mode);
    void update_screen_state_from_wg(window_group *group);
    void sync_hardware_layout_state(screen *scr);

    const std::vector<wg_state> &states() const { return states_; }
    // The groups' choices; the properties keep their own values.
    void snapshot_state(kernel::state_archive &archive);
    service::property *hardware_layout_state_property() const { return hardware_layout_state_; }

private:
    std::vector<wg_state> states_;
    std::vector<std::size_t> focus_callback_ids_;
    std::vector<std::size_t> mode_callback_ids_;
    service::property *sgc_property_ = nullptr;
    service::property *hardware_layout_state_ = nullptr;
    drivers::graphics_driver *driver_ = nullptr;
    window_server *winserv_ = nullptr;
    // The window server keeps the callbacks after this goes; they hold this
    // only weakly.
    std::shared_ptr<sgc_server *> self_;
};

void update_screen_state_from_wg_callback(void *server, window_group *group, focus_change_property kind);
void sync_hardware_layout_state_callback(void *server, screen *scr, int previous_mode);

struct akn_battery_state {
    s32 strength = 7;
    s32 charging = 0;
    s32 reserved = 0;
};
static_assert(sizeof(akn_battery_state) == 12);

struct akn_signal_state {
    s32 strength = 7;
    s32 icon = 4;
};
static_assert(sizeof(akn_signal_state) == 8);

struct akn_indicator_state {
    u8 data[88] = {};
};
static_assert(sizeof(akn_indicator_state) == 88);

struct akn_status_pane_data {
    u32 header = 0;
    akn_battery_state battery;
    akn_signal_state signal;
    akn_indicator_state indicators;
};
static_assert(sizeof(akn_status_pane_data) == 112);

inline constexpr u32 status_pane_category = 0x10207218;
inline constexpr u32 status_pane_key = 0x10000000;
inline constexpr u32 battery_category = 0x10205041;
inline constexpr u32 battery_strength_key = 1;
inline constexpr u32 battery_charging_key = 3;

class eik_status_pane_maintainer {
public:
    explicit eik_status_pane_maintainer(kernel_system *kern);
    ~eik_status_pane_maintainer();
    eik_status_pane_maintainer(const eik_status_pane_maintainer &) = delete;
    eik_status_pane_maintainer &operator=(const eik_status_pane_maintainer &) = delete;

    // Levels outside 0 to 7 are refused.
    bool set_battery_level(int level);
    bool set_signal_level(int level);
    void set_battery_charging(bool charging);
    void set_signal_icon(int icon);
    int get_battery_level() const { return data_.battery.strength; }
    bool get_battery_charging() const { return data_.battery.charging != 0; }
    int get_signal_level() const { return data_.signal.strength; }

    void publish_data();
    void snapshot_state(kernel::state_archive &archive);
    service::property *status_pane_property() const { return property_; }
    const akn_status_pane_data &data() const { return data_; }

private:
    service::property *property_ = nullptr;
    akn_status_pane_data data_;
    // The battery properties keep their callbacks: they name this by a
    // token that goes with it, never by its address.
    u64 token_ = 0;

    static void on_battery_strength(void *token, service::property *prop);
    static void on_battery_charging(void *token, service::property *prop);
};

class eik_server {
public:
    explicit eik_server(kernel_system *kern);

    // Finds the window server; a key-block mode set before it was found is
    // handed over then.
    void init(kernel_system *kern);
    void key_block_mode(bool on);
    bool key_block_mode() const { return flags_ & flag_key_block; }

    eik_status_pane_maintainer &status_pane() { return status_pane_; }
    void snapshot_state(kernel::state_archive &archive);
    window_server *get_window_server() const { return winserv_; }

private:
    static constexpr u32 flag_key_block = 1;
    eik_status_pane_maintainer status_pane_;
    window_server *winserv_ = nullptr;
    u32 flags_ = 0;
    // Set by a request that came before the window server was known.
    bool key_block_unsent_ = false;
};

} // namespace cap

inline constexpr u32 fep_repo_uid = 0x10272618;
inline constexpr u32 fep_default_key = 0x1001;
inline constexpr u32 input_method_repo_uid = 0x101F876D;
inline constexpr u32 input_language_key = 5;

class coe_data_storage {
public:
    coe_data_storage(central_repo_server *repos, io_system *io, device_manager *devices);

    // Loaded once; null when it cannot be.
    central_repo *fep_repo();
    std::optional<std::u16string> default_fep();
    // Writes nothing when the repository cannot be loaded.
    void default_fep(const std::u16string &fep);
    void serialize();

private:
    central_repo *fep_repo_ = nullptr;
    bool fep_repo_tried_ = false;
    central_repo_server *repos_ = nullptr;
    device_manager *devices_ = nullptr;
    io_system *io_ = nullptr;
};

// Only the input-method repository: a 0 at key 5 becomes the language (10
// stored as 1).
void initialize_input_language(central_repo &repo, u32 language);

} // namespace tavrin::epoc
