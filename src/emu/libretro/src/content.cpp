#include <libretro/content.h>
#include <libretro/emulator.h>

#include <common/log.h>
#include <common/path.h>
#include <kernel/kernel.h>
#include <package/manager.h>
#include <services/applist/applist.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Exported under this name; set by retro_set_environment.
retro_vfs_interface *libretro_vfs = nullptr;

namespace tavrin::libretro {

namespace {

std::string without_spaces(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

bool is_uri(const std::string &text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ':') {
            return text.compare(i + 1, 2, "//") == 0;
        }
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return false;
}

std::optional<u64> shortcut_uid(const std::string &text, std::string &value_text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        if (without_spaces(line.substr(0, colon)) != "uid") {
            continue;
        }
        value_text = without_spaces(line.substr(colon + 1));
        return static_cast<u64>(std::strtoul(value_text.c_str(), nullptr, 0));
    }
    return std::nullopt;
}

std::string device_name(const device &dev) {
    std::string name = dev.model + " (" + dev.firmware_code + ")";
    for (char &c : name) {
        if (c == '|' || c == ';') {
            c = ' ';
        }
    }
    return name;
}

std::string lowercase_extension(const std::string &path) {
    std::string ext = path_extension(filename(path));
    for (char &c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext;
}

bool is_game_card(const std::string &content) {
    const std::string ext = lowercase_extension(content);
    if (ext == ".zip" || ext == ".7z" || ext == ".rar") {
        return true;
    }
    std::error_code ec;
    return !is_uri(content) && std::filesystem::is_directory(content, ec);
}

bool is_package(const std::string &content) {
    const std::string ext = lowercase_extension(content);
    return ext == ".sis" || ext == ".sisx" || ext == ".n-gage";
}

std::optional<std::string> read_vfs_whole(const std::string &uri) {
    if (!libretro_vfs || !libretro_vfs->open) {
        return std::nullopt;
    }
    retro_vfs_file_handle *h = libretro_vfs->open(uri.c_str(), RETRO_VFS_FILE_ACCESS_READ,
                                                  RETRO_VFS_FILE_ACCESS_HINT_NONE);
    if (!h) {
        return std::nullopt;
    }
    const std::int64_t size = libretro_vfs->size(h);
    std::optional<std::string> text;
    if (size >= 0) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const std::int64_t got = size == 0 ? 0 : libretro_vfs->read(h, bytes.data(), static_cast<u64>(size));
        if (got == size) {
            text = std::move(bytes);
        }
    }
    libretro_vfs->close(h);
    return text;
}

bool emulator::load_content(const std::string &content) {
    if (!sys) {
        return false;
    }
    // Only shortcuts are launched for now: cards, N-Gage 2.0 games and
    // packages need their installers.
    if (is_game_card(content) || is_package(content)) {
        LOG_ERROR(frontend_cmdline, "{}: game cards, N-Gage 2.0 games and packages are not supported yet", content);
        return false;
    }
    std::string text;
    if (is_uri(content)) {
        auto whole = read_vfs_whole(content);
        if (!whole) {
            LOG_ERROR(frontend_cmdline, "Cannot open {}", content);
            return false;
        }
        text = std::move(*whole);
    } else {
        std::ifstream in(content, std::ios::binary);
        if (!in) {
            LOG_ERROR(frontend_cmdline, "Cannot open {}", content);
            return false;
        }
        std::ostringstream whole;
        whole << in.rdbuf();
        text = whole.str();
    }
    std::string value_text;
    const auto value = shortcut_uid(text, value_text);
    if (!value) {
        LOG_ERROR(frontend_cmdline, "{} is neither a package nor a shortcut naming a uid", content);
        return false;
    }
    const u32 uid = static_cast<u32>(*value);
    if (uid == 0) {
        LOG_ERROR(frontend_cmdline, "{} names an unreadable UID: {}", content, value_text);
        return false;
    }
    return launch_uid(uid);
}

bool emulator::launch_uid(u32 uid) {
    kernel_system *kern = sys ? sys->get_kernel_system() : nullptr;
    if (!kern) {
        return false;
    }
    const std::string name = get_app_list_server_name_by_epocver(static_cast<epocver>(kern->get_epoc_version()));
    applist_server *server = nullptr;
    {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        for (const auto &obj : kern->list(kernel::object_type::server)) {
            if (obj->full_name() == name) {
                server = dynamic_cast<applist_server *>(obj.get());
                break;
            }
        }
    }
    if (!server) {
        LOG_ERROR(frontend_cmdline, "The application list server is not up; cannot launch {:08x}", uid);
        return false;
    }
    apa_app_registry *registration = server->get_registration(uid);
    if (!registration) {
        {
            const std::lock_guard<std::mutex> guard(kern->kern_lock);
            server->rescan_registries(sys->get_io_system());
        }
        registration = server->get_registration(uid);
    }
    if (!registration) {
        // A package UID: its executables' secure ids, in stored order.
        auto *registry = dynamic_cast<manager::package_registry *>(sys->get_packages());
        package::object *pkg = registry ? registry->package(uid, 0) : nullptr;
        if (pkg) {
            for (const u32 sid : pkg->sids) {
                registration = server->get_registration(sid);
                if (registration) {
                    LOG_INFO(frontend_cmdline, "Package {:08x} starts application {:08x}", uid, sid);
                    break;
                }
            }
        }
    }
    if (!registration) {
        LOG_ERROR(frontend_cmdline, "No application registered with UID {:08x}", uid);
        return false;
    }
    epoc::apa::command_line cmd;
    cmd.launch_command = epoc::apa::launch_create;
    bool launched = false;
    {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        launched = server->launch_app(*registration, cmd, nullptr, {});
    }
    if (!launched) {
        LOG_ERROR(frontend_cmdline, "Failed to launch UID {:08x}", uid);
    }
    return launched;
}

bool emulator::install_device_if_needed(const std::string &) {
    // Firmware dumps are not installed yet.
    return device_count() > 0;
}

void emulator::pick_device_for(const std::string &) {
    // The device follows the option or config.yml; content does not choose it yet.
}

std::size_t choose_device(frontend_state &state, const std::vector<device> &devices) {
    if (!state.environment_cb || devices.empty()) {
        return 0;
    }
    // The frontend reads the table later: it lives as long as the library.
    static std::string device_choice;
    static retro_variable variables[5];
    device_choice = "Device (Restart Required); Automatic";
    for (const device &dev : devices) {
        device_choice += "|" + device_name(dev);
    }
    variables[0] = {"tavrin_device_choice", device_choice.c_str()};
    variables[1] = {"tavrin_internal_resolution", "Internal Resolution (Restart Required); 1x|2x|3x|4x|5x|6x"};
    variables[2] = {"tavrin_touch_map", "Touch Mapping (pad to touch screen); On|Bind|Off"};
    variables[3] = {"tavrin_touch_stick_radius", "Touch Stick Radius (% of screen height); 15|10|20|25|30|40"};
    variables[4] = {nullptr, nullptr};
    state.environment_cb(RETRO_ENVIRONMENT_SET_VARIABLES, variables);
    state.device_chosen_by_option = false;

    const auto value = get_variable(state.environment_cb, "tavrin_device_choice");
    if (!value) {
        return 0;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (*value == device_name(devices[i])) {
            state.device_chosen_by_option = true;
            return i;
        }
    }
    return 0;
}

} // namespace tavrin::libretro
