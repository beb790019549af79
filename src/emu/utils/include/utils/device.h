#pragma once

#include <common/epocver.h>
#include <common/path.h>
#include <common/types.h>

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

namespace config {
struct state;
}

// Firmware codes of the S80 communicators, compared ignoring letter case.
inline constexpr std::array<const char *, 3> S80_DEVICES_FIRMCODE = {"RAE-6", "RA-2", "RA-8"};

// Folders other components keep per device inside the shared C:, D: and E:.
inline constexpr std::array<const char *, 4> SHARED_DRIVE_DIRS = {
    "private/10202be9/persists/", "private/1000484b/mail2/", "system/mail/", "system/mtm/"};

// Lower-case firmware code -> machine UID, for devices that were stored
// without one.
extern const std::map<std::string, u32> DEVICE_UID_MAP;

// Firmware codes name host folders, so longer ones are refused.
inline constexpr std::size_t max_firmware_code_length = 64;

// Whether a firmware code can name the device's folders: one plain path
// component (not empty, not "." or "..", no separator, drive colon or NUL, at
// most max_firmware_code_length bytes) and not a single letter, which would be
// the folder of a shared drive.
bool is_valid_firmware_code(std::string_view code);

// One installed phone firmware.
struct device {
    mutable u32 flags = 0; // bit 0: S80 device; filled by is_s80
    mutable u8 flags_initialised = 0;
    epocver ver;
    std::string firmware_code; // as given when added; the key in devices.yml
    std::string manufacturer;
    std::string model;
    std::vector<u32> languages;
    s32 default_language = -1;
    u32 machine_uid = 0;
    bool isolated_drives = false;
    bool pending_deletion = false;

    device(epocver ver, std::string firmware_code, std::string manufacturer, std::string model);

    bool is_s80() const;
};

// Storage of a device, relative to the data storage folder; the firmware code
// is used in lower case.
host_path device_isolated_drives_folder(const std::string &firmware_code);
host_path device_drive_folder(const std::string &firmware_code, bool isolated, drive_number drive);
// The 15 folders that belong to the device alone.
std::vector<host_path> per_device_storage_paths(const std::string &firmware_code);

// Deletes every folder of per_device_storage_paths below root. Refuses (false,
// nothing deleted) an invalid firmware code; a folder that does not lie
// strictly inside root/drives, root/roms or root/cache once resolved is
// skipped and logged. Missing folders are no error.
bool delete_device_storage(const host_path &root, const std::string &firmware_code);

// Deletes target (a folder or file) when, its parent resolved, it lies
// strictly inside root/drives, root/roms or root/cache; false, logged and
// nothing deleted otherwise.
bool delete_inside_storage(const host_path &root, const host_path &target);

class device_manager {
public:
    enum add_result : int {
        add_ok = 0,
        add_already_installed = 1,
        add_bad_firmware_code = 2
    };

private:
    std::vector<device> devices;
    config::state *conf;
    s32 current = 0;
    std::mutex lock;

    host_path data_storage() const;
    bool save_devices_locked();

public:
    // Loads devices.yml at once.
    explicit device_manager(config::state *conf);

    device_manager(const device_manager &) = delete;
    device_manager &operator=(const device_manager &) = delete;

    // Rebuilds the list from devices.yml, deleting the storage of entries
    // marked for deletion, then rewrites the file.
    void load_devices();
    // Writes devices.yml through a temporary file; false (logged, old file
    // kept) on failure.
    bool save_devices();

    int add_new_device(const std::string &firmware_code, const std::string &model, const std::string &manufacturer,
        epocver ver, u32 machine_uid, bool isolated);

    // Exact, case-sensitive match.
    device *get(const std::string &firmware_code);
    device *get(u8 index);
    device *get_current();

    bool set_current(u8 index);
    bool set_current(const std::string &firmware_code);

    // Deletes a folder an installer made (its scratch folder, a new device's
    // folders) under the rule of delete_inside_storage for the data storage
    // folder.
    bool delete_storage_folder(const host_path &folder) const;

    // Empties the list; the current index stays.
    void clear();

    // The device's storage goes at the next load_devices.
    bool mark_for_deletion(const std::string &firmware_code);
    // Drops the device from the list; its storage stays. Without `save` the
    // list on disk is left for the caller to write.
    bool delete_device(const std::string &firmware_code, bool save = true);

    std::size_t total() const {
        return devices.size();
    }
    s32 get_current_index() const {
        return current;
    }
    const std::vector<device> &get_devices() const {
        return devices;
    }
};

} // namespace tavrin
