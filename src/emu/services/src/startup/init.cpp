// Server creation at each reset, the system's publish-and-subscribe
// properties, and the boot servers of UIQ 3 phones.
//
// Threads: the OS thread (reset and user bring-up), under the system mutex;
// the POSIX callbacks run on the OS thread inside the loader's calls.
#include <services/init.h>

#include <services/accessory/accessory.h>
#include <services/alarm/alarm.h>
#include <services/alf/alf.h>
#include <services/audio/keysound/keysound.h>
#include <services/audio/mmf/audio.h>
#include <services/audio/mmf/dev.h>
#include <services/applist/applist.h>
#include <services/backup/backup.h>
#include <services/bt/btman.h>
#include <services/camera/camera.h>
#include <services/centralrepo/centralrepo.h>
#include <services/context.h>
#include <services/domain/domain.h>
#include <services/fbs/fbs.h>
#include <services/featmgr/featmgr.h>
#include <services/framework/placeholder.h>
#include <services/framework/reset_hooks.h>
#include <services/fs/fs.h>
#include <services/goommonitor/goommonitor.h>
#include <services/hwrm/haptics/haptics.h>
#include <services/hwrm/hwrm.h>
#include <services/linnea/linnea.h>
#include <services/host_launch.h>
#include <services/lbs/lbs.h>
#include <services/loader/loader.h>
#include <services/memorymanager/memorymanager.h>
#include <services/neighbours/connectivity.h>
#include <services/notifier/notifier.h>
#include <services/posix/posix.h>
#include <services/sensor/sensor.h>
#include <services/shutdown/shutdown.h>
#include <services/sisregistry/sisregistry.h>
#include <services/sysagt/sysagt.h>
#include <services/timezone/timezone.h>
#include <services/ui/cap/oom_app.h>
#include <services/ui/eikappui/eikappui.h>
#include <services/ui/icon/icon.h>
#include <services/ui/skin/server.h>
#include <services/ui/view/view.h>
#include <services/window/window.h>

#include <common/epocver.h>
#include <config/config.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/property.h>
#include <system/system.h>
#include <utils/device.h>
#include <vfs/vfs.h>

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin::service {

namespace {

// Rows compare versions as plain integers, so the epocver enumerators have to rise from older to
// newer releases. One declared out of order would give phones the wrong servers and names.
constexpr int version(epocver v) { return static_cast<int>(v); }
constexpr int epocu6 = version(epocver::epocu6);
constexpr int epoc70 = version(epocver::epoc70);
constexpr int epoc7 = version(epocver::epoc7);
constexpr int epoc81a = version(epocver::epoc81a);
constexpr int epoc81b = version(epocver::epoc81b);
constexpr int epoc93fp1 = version(epocver::epoc93fp1);
constexpr int epoc95 = version(epocver::epoc95);
// The largest 32-bit int, used as an upper bound by rows that have no last version.
constexpr int newest = 0x7FFFFFFF;

using maker = void (*)(kernel_system *kern, system *sys, const std::string &name);

// The row's name is dropped here and create gets only the system, so editing the name or bang_from
// of a row with this maker changes nothing in the server it creates. Only make_lbs_server and
// make_placeholder pass the name on.
template <typename T>
void make_server(kernel_system *kern, system *sys, const std::string &) {
    kern->create<T>(sys);
}

// Every repository loaded gets the host's access point when it is the comms
// database and the system language when it is the input-method one. The
// browser's host launch is mapped once, with host launch itself.
void make_central_repo_server(kernel_system *kern, system *sys, const std::string &) {
    // The callback keeps the kernel pointer and asks for the version and language each time it
    // runs, so a repository gets the values current at that moment, not those from server
    // creation.
    kern->create<central_repo_server>(sys, [kern](central_repo &repo) {
        provide_host_access_point(repo, static_cast<epocver>(kern->get_epoc_version()));
        epoc::initialize_input_language(repo, static_cast<u32>(kern->get_current_language()));
    });
}

// The location server's name gains its "!" with the OS version.
void make_lbs_server(kernel_system *kern, system *sys, const std::string &name) {
    kern->create<lbs_server>(sys, name);
}

// Many rows share this one class, so the name passed here is what tells their servers apart. It
// has to be the finished name from row_name, with any "!" already added.
void make_placeholder(kernel_system *kern, system *sys, const std::string &name) {
    kern->create<placeholder_server>(sys, name);
}

// The rows fill this struct by position, so a new field belongs at the end with a default value,
// as needs_sa_setting has. Inserted earlier, it would shift the values of every row.
struct server_row {
    const char *name;
    // From this version on the name gains a leading "!"; 0: never.
    int bang_from;
    // Both ends of the range are inclusive: a row with epoc70 in both places applies to epoc70
    // alone.
    int first_version;
    int last_version;
    maker make;
    bool needs_sa_setting = false;
};

// Creation order matters: guests and later servers find these by name, and
// the order is part of what a saved state expects to find again.
const server_row server_rows[] = {
    {"FileServer", epoc81b, epocu6, newest, make_server<fs_server>},
    {"Loader", epoc81b, epocu6, newest, make_server<loader_server>},
    {"ShutdownServer", epoc81b, epocu6, newest, make_server<shutdown_server>},
    {"MemoryManagerServer", 0, epoc70, epoc70, make_server<memory_manager_server>},
    {"LinneaApplicationServer", 0, epoc70, epoc70, make_server<linnea_server>},
    {"CameraServer", 0, epocu6, epoc81a, make_server<camera_server>},
    {"Fontbitmapserver", epoc81a, epocu6, newest, make_server<fbs_server>},
    {"Windowserver", epoc81b, epocu6, newest, make_server<window_server>},
    {"!CentralRepository", 0, epocu6, newest, make_central_repo_server},
    {"!FeatMgrServer", 0, epocu6, newest, make_server<featmgr_server>},
    {"SAServer", 0, epocu6, newest, make_server<sa_server>, true},
    {"AppListServer", epoc81a, epocu6, newest, make_server<applist_server>},
    {"101fdfae_10207218_AppServer", 0, epocu6, newest, make_server<oom_ui_app_server>},
    {"!HWRMServer", 0, epocu6, newest, make_server<hwrm_server>},
    {"!hwrmhapticsserver", 0, epoc81b, newest, make_server<haptics_server>},
    {"ViewServer", epoc81a, epocu6, newest, make_server<view_server>},
    {"!RemConSrv", 0, epocu6, newest, make_placeholder},
    {"EtelServer", epoc81b, epocu6, newest, make_placeholder},
    {"Notifier", epoc7, epocu6, newest, make_server<notifier_server>},
    {"MsvServer", epoc81a, epocu6, newest, make_placeholder},
    {"!SensorServer", 0, epocu6, newest, make_server<sensor_server>},
    {"PosServer", epoc95, epoc81b, newest, make_lbs_server},
    {"!ConnectionMonitorServer", 0, epocu6, newest, make_placeholder},
    {"NifmanServer", 0, epocu6, newest, make_placeholder},
    {"!SisRegistryServer", 0, epocu6, newest, make_server<sisregistry_server>},
    {"!AlarmServer", 0, epocu6, newest, make_server<alarm_server>},
    {"SocketServer", epoc81b, epocu6, newest, make_placeholder},
    {"CommServer", epoc81b, epocu6, newest, make_placeholder},
    {"BTServer", 0, epocu6, newest, make_placeholder},
    {"BTManServer", epoc81a, epocu6, newest, make_server<btman_server>},
    {"!AccServer", 0, epocu6, newest, make_server<accessory_server>},
    {"KeySoundServer", 0, epocu6, newest, make_server<keysound_server>},
    {"EikAppUiServer", epoc81b, epocu6, newest, make_server<eikappui_server>},
    {"!AknIconServer", 0, epoc93fp1, epoc93fp1, make_server<akn_icon_server>},
    {"!AknSkinServer", 0, epocu6, newest, make_server<akn_skin_server>},
    {"SystemAgent", 0, epocu6, newest, make_server<system_agent_server>},
    {"!TzServer", 0, epoc95, newest, make_server<timezone_server>},
    // A phone gets either these two or the five after them.
    {"RedirServer", 0, epocu6, epoc81a, make_placeholder},
    {"BackupServer", 0, epocu6, epoc81a, make_server<backup_old_server>},
    {"GOomMonitorServer", 0, epoc81b, newest, make_server<goom_monitor_server>},
    {"alfstreamerserver", 0, epoc81b, newest, make_server<alf_streamer_server>},
    {"!DmDomainServer", 0, epoc81b, newest, make_server<dm_domain_server>},
    {"!MMFDevServer", 0, epoc81b, newest, make_server<mmf_dev_server>},
    {"!MMFAudioServer", 0, epoc81b, newest, make_server<mmf_audio_server>},
};

// AppListServer has bang_from epoc81a, so it keeps its plain name below that version and becomes
// "!AppListServer" from it on. A row whose name is already written with "!" needs bang_from 0, or
// it would get a second one.
std::string row_name(const server_row &row, int ver) {
    return row.bang_from != 0 && ver >= row.bang_from ? std::string("!") + row.name : std::string(row.name);
}

bool row_applies(const server_row &row, int ver, const config::state *conf) {
    if (ver < row.first_version || ver > row.last_version) {
        return false;
    }
    // The setting matters only to rows that ask for it. With no configuration at all, such a row
    // counts as enabled.
    return !row.needs_sa_setting || !conf || conf->enable_srv_sa;
}

// One POSIX server per first-generation process, made once its own code is
// loaded; the map outlives a reset only through the two callbacks sharing it.
// A process that exits takes its server's files and the server with it; a
// server whose own terminate request is running goes at the next callback.
struct posix_servers {
    // The pointers here do not own the servers, which are created and destroyed through the
    // kernel. A server is in this map or in the retired list, not in both: the exit callback
    // erases the entry before it retires or destroys the server.
    std::unordered_map<u64, posix_server *> by_process;
    std::vector<posix_server *> retired;

    void destroy_retired(kernel_system *kern) {
        for (posix_server *svr : retired) {
            kern->destroy(svr);
        }
        // Emptying the list stops the next callback from destroying the same servers again.
        retired.clear();
    }
};

// The old hooks go before the new ones are registered, and the two new handles are kept at the end
// so that the next reset can drop them in turn. Without this, callbacks holding an earlier reset's
// map would go on running beside the new ones.
void install_posix_callbacks(kernel_system *kern, system *sys) {
    // Both lambdas hold a copy of this pointer, so the map stays alive after this function
    // returns, for as long as either callback exists.
    auto servers = std::make_shared<posix_servers>();
    drop_reset_hook(kern, reset_hook::codeseg_loaded);
    drop_reset_hook(kern, reset_hook::process_exit);
    const std::size_t loaded = kern->register_codeseg_loaded_callback(
        [kern, sys, servers](const std::string &, kernel::process *pr, kernel::codeseg *cs) {
            // This comes before the null checks so that retired servers go even when the call has
            // nothing else to do.
            servers->destroy_retired(kern);
            if (!pr || !cs) {
                return;
            }
            // The map is searched first because a process with a server can load more code later.
            // Such a load may move the folder but does not create a second server, which keeps it
            // to one per process.
            const auto found = servers->by_process.find(pr->unique_id());
            if (found != servers->by_process.end()) {
                // The application a launcher loads moves the POSIX server's
                // current folder to its drive.
                const guest_path &app = cs->get_full_path();
                if (app.has_extension(u".app")) {
                    found->second->update_executable_path(app);
                }
                return;
            }
            // Code that is not the process's own, such as a library reported before the main
            // executable, creates no server. The server waits for the process's own code, whose
            // path it is given.
            if (pr->get_codeseg() != cs) {
                return;
            }
            auto *svr = kern->create<posix_server>(sys, pr, cs->get_full_path());
            servers->by_process.emplace(pr->unique_id(), svr);
        });
    const std::size_t exited = kern->register_process_exit_callback([kern, servers](kernel::process *pr) {
        servers->destroy_retired(kern);
        if (!pr) {
            return;
        }
        const auto found = servers->by_process.find(pr->unique_id());
        if (found == servers->by_process.end()) {
            return;
        }
        posix_server *svr = found->second;
        // The server pointer is copied out first, as erasing invalidates the iterator. Once the
        // entry is gone, no later lookup can find a server that is about to be destroyed.
        servers->by_process.erase(found);
        // Files are closed before the choice below, so a retired server gives them up at once even
        // though the object itself lives on until a later callback.
        svr->files().close_all();
        // Here the exit comes from inside the server's own request. Destroying it now would delete
        // an object whose code is still on the call stack, so it is only put aside.
        if (svr->killing_own_process()) {
            servers->retired.push_back(svr);
        } else {
            kern->destroy(svr);
        }
    });
    keep_reset_hook(kern, reset_hook::codeseg_loaded, loaded);
    keep_reset_hook(kern, reset_hook::process_exit, exited);
}

// The strings go into the kernel's static data before their table, each
// with its terminating NUL; 0 when the area is full.
address put_string_table(kernel_system *kern, const std::vector<std::u16string> &strings) {
    std::vector<u32> table;
    for (const std::u16string &s : strings) {
        std::vector<u8> bytes;
        // Two bytes for each UTF-16 unit plus two for the NUL: "am" takes (2 + 1) * 2 = 6 bytes.
        bytes.reserve((s.size() + 1) * 2);
        for (const char16_t ch : s) {
            // The low byte goes first whatever the host's byte order, so u'a' (0x61) becomes 61
            // 00.
            bytes.push_back(static_cast<u8>(ch & 0xFF));
            bytes.push_back(static_cast<u8>(ch >> 8));
        }
        bytes.push_back(0);
        bytes.push_back(0);
        table.push_back(kern->put_global_kernel_binary(bytes.data(), bytes.size()));
    }
    return kern->put_static_array(table.data(), table.size());
}

// The entry for a day is at index day - 1, so the table needs all 31 entries in order.
std::vector<std::u16string> date_suffixes() {
    std::vector<std::u16string> out;
    for (int day = 1; day <= 31; ++day) {
        const int last = day % 10;
        // 11, 12 and 13 end in 1, 2 and 3 but take "th". Day 11 therefore falls through to the
        // last branch, while day 21 gives "st" and day 22 "nd".
        const bool teen = day >= 11 && day <= 13;
        if (last == 1 && !teen) {
            out.push_back(u"st");
        } else if (last == 2 && !teen) {
            out.push_back(u"nd");
        } else if (last == 3 && !teen) {
            out.push_back(u"rd");
        } else {
            out.push_back(u"th");
        }
    }
    return out;
}

// The `language` setting (the device's own when -1) for an installed device,
// else English.
s32 record_language(system *sys) {
    const config::state *conf = sys->get_config();
    device_manager *devices = sys->get_device_manager();
    if (!conf || !devices || conf->device < 0 || static_cast<std::size_t>(conf->device) >= devices->total()) {
        return 1;
    }
    // The setting is read only after the device check, so a language chosen without a valid device
    // index still gives 1.
    if (conf->language != -1) {
        return conf->language;
    }
    return devices->get(static_cast<u8>(conf->device))->default_language;
}

// The texts are English whatever record_language returns; only the first word follows the setting.
// Day tables start at Monday and month tables at January.
std::array<u32, 8> make_language_record(kernel_system *kern, system *sys) {
    const address days = put_string_table(kern,
        {u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday", u"Sunday"});
    const address short_days = put_string_table(kern, {u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat", u"Sun"});
    const address months = put_string_table(kern, {u"January", u"February", u"March", u"April", u"May", u"June",
        u"July", u"August", u"September", u"October", u"November", u"December"});
    const address short_months = put_string_table(kern,
        {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"});
    const address suffixes = put_string_table(kern, date_suffixes());
    const address am_pm = put_string_table(kern, {u"am", u"pm"});
    // This order is the layout the guest sees, as initialize_system_properties copies the words
    // out one after another. It differs from the order in which the tables are placed above.
    return {static_cast<u32>(record_language(sys)), suffixes, days, short_days, months, short_months, am_pm, 0};
}

// Category and key are unsigned at the call sites but signed in the property; the casts keep the
// same 32 bits. The type and the size of 4 bytes are defined before the value is set.
void define_int(kernel_system *kern, u32 category, u32 key, s32 value) {
    auto *prop = kern->create<property>();
    prop->first = static_cast<s32>(category);
    prop->second = static_cast<s32>(key);
    prop->define(property_type::int_data, 4);
    prop->set_int(value);
}

// The size serves both as the property's defined size and as the length to set, so data must hold
// at least that many bytes.
void define_bin(kernel_system *kern, u32 category, u32 key, const u8 *data, u32 size) {
    auto *prop = kern->create<property>();
    prop->first = static_cast<s32>(category);
    prop->second = static_cast<s32>(key);
    prop->define(property_type::bin_data, size);
    prop->set(data, size);
}

struct boot_server {
    const char16_t *path;
    bool wait_for_readiness;
};

// The servers are started in the order of this table.
constexpr boot_server uiq3_boot_servers[] = {
    {u"z:\\sys\\bin\\thmsrv.exe", true},
    {u"z:\\sys\\bin\\memorymanagerserver.exe", true},
    {u"z:\\sys\\bin\\linshell.exe", false},
    {u"z:\\sys\\bin\\tisrvs.exe", true},
};

} // namespace

// The kernel owns the servers in its server list; the next reset's wipe-out
// takes them, and this makes them again.
void init_services(system *sys) {
    kernel_system *kern = sys ? sys->get_kernel_system() : nullptr;
    if (!kern) {
        return;
    }
    install_framework();
    const int ver = kern->get_epoc_version();
    if (kern->is_first_generation()) {
        install_posix_callbacks(kern, sys);
    } else {
        // A reset can follow one that ran as a first-generation phone. Hooks left from it would go
        // on creating POSIX servers for processes that should have none.
        drop_reset_hook(kern, reset_hook::codeseg_loaded);
        drop_reset_hook(kern, reset_hook::process_exit);
    }
    for (const server_row &row : server_rows) {
        if (row_applies(row, ver, sys->get_config())) {
            row.make(kern, sys, row_name(row, ver));
        }
    }
    epoc::initialize_system_properties(sys);
    init_symbian_app_launch_to_host_launch(sys);
}

// Run this after init_services, since it looks up the font server created there.
void init_services_post_bootup(system *sys) {
    kernel_system *kern = sys ? sys->get_kernel_system() : nullptr;
    if (!kern) {
        return;
    }
    // The font server's name depends on the version, so a helper supplies it. The cast gives null
    // both for a missing server and for one of another class, and the palette step is then
    // skipped.
    auto *fbs = dynamic_cast<fbs_server *>(kern->get_by_name_and_type<service::server>(
        get_fbs_server_name_by_epocver(kern->get_epoc_version()), kernel::object_type::server));
    if (fbs) {
        fbs->initialize_palette();
    }
    epoc::sms::supply_sim_settings(sys, nullptr);
    supply_plpvariant_machine_id(sys);
    if (!sys->is_uiq_3_device_active()) {
        return;
    }
    io_system *io = sys->get_io_system();
    for (const boot_server &boot : uiq3_boot_servers) {
        const guest_path path{std::u16string(boot.path)};
        // A program absent from the phone's Z: drive is passed over and the next one still gets
        // its turn. Without an I/O system none is started.
        if (io && io->exist(path)) {
            kern->start_boot_server(path, boot.wait_for_readiness);
        }
    }
}

} // namespace tavrin::service

namespace tavrin::epoc {

std::array<u8, locale_info_size> get_locale_info() {
    std::array<u8, locale_info_size> record{};
    // Writes four bytes, lowest first, with no bounds check. The highest offset used below is 100,
    // so the record must be at least 104 bytes long; offsets not written stay zero.
    const auto put = [&](std::size_t offset, u32 value) {
        for (int i = 0; i < 4; ++i) {
            record[offset + i] = static_cast<u8>(value >> (8 * i));
        }
    };
    // The cast stores the negative number in two's complement: -14400 is 0xFFFFC7C0, so bytes 4 to
    // 7 become C0 C7 FF FF.
    put(4, static_cast<u32>(-14400));
    put(12, 1);
    // Each separator fills a whole 32-bit field: ',' is 0x2C and is stored as 2C 00 00 00.
    put(36, ',');
    put(40, '.');
    put(48, '/');
    put(52, '/');
    put(64, ':');
    put(68, ':');
    put(100, 1);
    return record;
}

void initialize_system_properties(system *sys) {
    kernel_system *kern = sys ? sys->get_kernel_system() : nullptr;
    if (!kern) {
        return;
    }
    // Placed before the first property, as the guest's locale code expects
    // them in the kernel's static data.
    const std::array<u32, 8> language = service::make_language_record(kern, sys);

    service::define_int(kern, 0x101F75B6, 0x1020E34E, 0xFFFF);
    service::define_int(kern, 0x101F75B6, 0x100052C5, 1);
    service::define_int(kern, 0x101F75B6, 0x102047B7, 0);
    service::define_int(kern, 0x101F75B6, 0x10272C8E, 0);
    service::define_int(kern, 0x101F75B6, 0x10202792, 1);
    service::define_int(kern, 0x1020E406, 0x250, 0);
    service::define_int(kern, 0x10205065, 1, 0x10000);
    service::define_int(kern, 0x10205065, 2, 0x40000);

    // Eight words of four bytes make the 32 bytes. Word i starts at byte i * 4, so the address of
    // the day names, word 2, lands in bytes 8 to 11, low byte first.
    std::array<u8, 32> language_bytes{};
    for (std::size_t i = 0; i < language.size(); ++i) {
        for (int b = 0; b < 4; ++b) {
            language_bytes[i * 4 + b] = static_cast<u8>(language[i] >> (8 * b));
        }
    }
    service::define_bin(kern, 0x101F75B6, 0x10208903, language_bytes.data(), 32);
    const auto locale = get_locale_info();
    service::define_bin(kern, 0x101F75B6, 0x10208904, locale.data(), static_cast<u32>(locale.size()));
    std::array<u8, 24> third{};
    third[0] = 36;
    service::define_bin(kern, 0x101F75B6, 0x10208905, third.data(), 24);
}

} // namespace tavrin::epoc
