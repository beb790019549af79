/*
 * Runs one emulated Symbian system on behalf of a libretro frontend. bring_up unpacks the
 * resources, builds the system and selects a device; start then creates the window and graphics
 * driver and launches the OS thread, which finishes the bring-up, loads the content and loops the
 * system until stop is set. Launch failures travel back as a single mutex-guarded message that the
 * frontend side collects. A lost GL context only pauses the system, while shut_down ends the
 * thread first and then destroys what it used, in dependency order. The free functions at the end
 * answer a guest's requests for host UI immediately, without showing anything.
 */
#include <libretro/emulator.h>
#include <libretro/frontend.h>
#include <libretro/host_ui.h>

#include <common/fileutils.h>
#include <common/log.h>
#include <common/path.h>
#include <common/thread.h>
#include <drivers/graphics/objects.h>
#include <kernel/kernel.h>
#include <services/window/window.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>
#include <utility>

namespace tavrin::libretro {

namespace fs = std::filesystem;

// The callback looks the window server up for every event instead of keeping a pointer, because
// shut_down clears winserv before it destroys the system. An event that finds null there is
// dropped.
emulator::emulator()
    : input([this](const drivers::input_event &event) {
        if (window_server *ws = winserv.load(std::memory_order_acquire)) {
            ws->queue_input_from_driver(event);
        }
    }) {}

// This may follow an explicit shut_down; the driver, thread and system pointers are null by then,
// so the steps that test them are skipped.
emulator::~emulator() { shut_down(); }

// Writes the embedded files below data_dir, leaving alone those whose bytes already match. A copy
// that was edited by hand differs and is therefore overwritten. One file that fails is logged and
// the rest are still written.
void emulator::unpack_resources() {
    for (std::size_t i = 0; i < embedded_file_count; ++i) {
        const embedded_file &entry = embedded_files[i];
        const fs::path path = fs::path(data_dir) / entry.path;
        {
            // Opening at the end makes tellg return the file size, so a file of another length is
            // rejected without reading it. The enclosing block closes the reader before the same
            // path is opened for writing.
            std::ifstream in(path, std::ios::binary | std::ios::ate);
            if (in && static_cast<u64>(in.tellg()) == entry.size) {
                std::vector<char> bytes(entry.size);
                in.seekg(0);
                if (in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) &&
                    std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const char *>(entry.data))) {
                    continue;
                }
            }
        }
        std::error_code ec;
        // The error code is not examined: if the folder could not be made, opening the file below
        // fails and that is logged.
        fs::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            LOG_ERROR(frontend_cmdline, "Could not write {}", path.string());
            continue;
        }
        out.write(reinterpret_cast<const char *>(entry.data), static_cast<std::streamsize>(entry.size));
        if (!out) {
            LOG_ERROR(frontend_cmdline, "Could not write {}", path.string());
        }
    }
}

// Returns true even when no device is installed; callers find that out from device_count. No
// thread is started here, and drive Z and the audio driver wait for finish_bring_up.
bool emulator::bring_up(const std::string &dir) {
    data_dir = dir;
    {
        // A message of the previous content's launch is stale now.
        const std::lock_guard<std::mutex> guard(message_lock_);
        message_.reset();
    }
    unpack_resources();
    set_runtime_resource_root(host_path(data_dir));
    conf.deserialize(true);
    // Assigned after deserialize, so the folder in use now replaces whatever value loading left in
    // this field.
    conf.data_storage = host_path(data_dir);

    // The old system borrows the old settings; it goes first.
    sys.reset();
    app_settings = std::make_unique<config::app_settings>(&conf);
    neighbours = make_system_neighbours();

    system_create_components comps;
    // The system receives raw pointers to members of this object. They have to stay valid for as
    // long as it lives, which is why shut_down resets sys before app_settings.
    comps.conf = &conf;
    comps.app_settings = app_settings.get();
    comps.cache_folder = data_dir + "/cache/";
    comps.neighbours = &neighbours;
    sys = std::make_unique<system>(comps);

    device_manager *devices = sys->get_device_manager();
    if (devices && devices->total() > 0) {
        sys->startup();
        if (device_chooser) {
            conf.device = static_cast<int>(device_chooser(devices->get_devices()));
        }
        // The range is tested before the cast because a u8 would wrap: 256 would turn into 0 and
        // quietly select the first device, and -1 would turn into 255.
        if (conf.device < 0 || conf.device > 255 || !sys->set_device(static_cast<u8>(conf.device))) {
            LOG_ERROR(frontend_cmdline, "Device index {} is out of range; falling back to the first installed device",
                      conf.device);
            // Written back so that conf does not keep the rejected index.
            conf.device = 0;
            sys->rescan_devices(drive_z);
            sys->set_device(0);
        }
        mount_user_drives();
        if (const device *dev = devices->get_current()) {
            LOG_INFO(frontend_cmdline, "Device: {} ({})", dev->model, dev->firmware_code);
        }
    } else {
        LOG_INFO(frontend_cmdline, "No device installed under {}", data_dir);
    }
    return true;
}

void emulator::mount_user_drives() {
    // A fresh data folder has none of them yet, and a drive whose folder is
    // missing maps no path: a package could not install onto it.
    std::error_code ec;
    for (const char *letter : {"c", "d", "e"}) {
        // A folder that already exists is not an error for create_directories, so later launches
        // pass through without changing it.
        fs::create_directories(fs::path(data_dir) / "drives" / letter, ec);
    }
    sys->mount(drive_c, drive_media::physical, data_dir + "/drives/c/", 16);
    sys->mount(drive_d, drive_media::physical, data_dir + "/drives/d/", 16);
    sys->mount(drive_e, drive_media::physical, data_dir + "/drives/e/", 32);
}

// Zero also means that no system exists, either before bring_up or after shut_down, so
// context_reset starts nothing in those cases too.
std::size_t emulator::device_count() {
    if (!sys) {
        return 0;
    }
    device_manager *devices = sys->get_device_manager();
    return devices ? devices->total() : 0;
}

// Needs a system from bring_up and returns false without one. When a run is already active it
// returns true and ignores the new getter. The per-run state is reset here because the same object
// can serve several runs.
bool emulator::start(framebuffer_getter getter) {
    if (!sys) {
        return false;
    }
    if (graphics_driver || os_thread) {
        return true;
    }
    // Both flags must be cleared before the thread exists. A stop left true by an earlier
    // shut_down would end the new loop before its first pass, and a stale os_exited would let the
    // next shut_down go straight to the join without waking idle cores.
    stop.store(false, std::memory_order_release);
    os_exited.store(false, std::memory_order_release);
    input.restart();
    presented = false;
    present_statuses = {0, 0};
    presents = 0;
    frame_w.store(0, std::memory_order_release);
    frame_h.store(0, std::memory_order_release);
    graphics_suspended.store(false);
    paused_for_context = false;

    drivers::graphics::gl_context_libretro::set_framebuffer_getter(std::move(getter));
    auto win = std::make_unique<drivers::emu_window_libretro>();
    win->init("TAVRIN", vec2{0, 0}, 0);
    window = std::move(win);
    graphics_driver = drivers::create_graphics_driver(drivers::graphic_api::opengl, window->get_window_system_info());
    if (!graphics_driver) {
        LOG_ERROR(frontend_cmdline, "Could not create the graphics driver");
        // With the window gone and both pointers tested at the top still null, a later call can
        // try again from the beginning.
        window.reset();
        return false;
    }
    graphics_driver->set_present_callback([this] { presented = true; });
    sys->set_graphics_driver(graphics_driver.get());
    // Started last, since the thread uses the system and its graphics driver at once. It also
    // reads content_path, which the caller has to set before calling start.
    os_thread = std::make_unique<std::thread>([this] { os_thread_main(); });
    return true;
}

// A failed launch does not end the thread: the error is posted for the user and the system loop is
// entered anyway. Launch and loop have separate try blocks for that reason.
void emulator::os_thread_main() {
    common::set_thread_name("TAVRIN Symbian OS");
    // Content files and guest programs come from outside: whatever they make
    // a reader throw (a bad_alloc above all) ends the content or the run, not
    // the frontend, which std::terminate would take down with this thread.
    try {
        if (!content_path.empty()) {
            prepare_game_card(content_path);
        }
        finish_bring_up();
        if (!content_path.empty()) {
            // The first error the launch logs names the cause a user sees.
            const first_error_capture cause;
            if (!load_content(content_path)) {
                std::string shown = "Could not start " + content_path;
                if (!cause.text().empty()) {
                    shown += ": " + cause.text();
                }
                post_message(std::move(shown));
                LOG_ERROR(frontend_cmdline, "Could not start {}", content_path);
            }
        }
    } catch (const std::exception &e) {
        post_message("Could not start " + content_path + ": " + e.what());
        LOG_ERROR(frontend_cmdline, "Could not start {}: {}", content_path, e.what());
    }
    // The path serves one launch only; a later start that sets none goes straight to the loop.
    content_path.clear();
    try {
        // The flag is looked at only between calls to loop, so a call that sits idle delays the
        // exit. shut_down keeps waking the cores for this reason.
        while (!stop.load(std::memory_order_acquire)) {
            sys->loop();
        }
    } catch (const std::exception &e) {
        LOG_CRITICAL(frontend_cmdline, "The system stopped: {}", e.what());
    }
    // Reached after a normal stop and after a caught exception alike. shut_down polls this flag
    // before joining, and suspend_graphics does not pause a system whose thread has already left.
    os_exited.store(true, std::memory_order_release);
}

// There is one slot, so a newer message replaces one that has not been collected. The lock is
// needed because the OS thread posts while retro_run collects.
void emulator::post_message(std::string text) {
    const std::lock_guard<std::mutex> guard(message_lock_);
    message_ = std::move(text);
}

std::optional<std::string> emulator::take_message() {
    const std::lock_guard<std::mutex> guard(message_lock_);
    // The exchange empties the slot under the same lock, so a message is handed out once.
    return std::exchange(message_, std::nullopt);
}

// Second half of the bring-up, run on the OS thread. brought_up limits it to one pass until
// shut_down clears it; without a current device it returns early and leaves the flag false.
void emulator::finish_bring_up() {
    if (brought_up || !sys) {
        return;
    }
    device_manager *devices = sys->get_device_manager();
    if (!devices || !devices->get_current()) {
        LOG_ERROR(frontend_cmdline, "No current device; the system is not brought up");
        return;
    }
    sys->mount(drive_z, drive_media::rom, conf.data_storage.string() + "/drives/z/", 24);

    {
        const drivers::player_type player = conf.midi_backend_value == config::midi_backend_type::minibae
                                                ? drivers::player_type_minibae
                                                : drivers::player_type_tsf;
        auto driver = std::make_unique<audio_driver_libretro>(static_cast<u32>(conf.audio_master_volume), player);
        driver->set_user_notice([this](std::string text) { post_message(std::move(text)); });
        // Both bank paths are set whichever player was chosen above.
        driver->set_bank_path(drivers::midi_bank_type_hsb, runtime_resource_path(conf.hsb_bank_path));
        driver->set_bank_path(drivers::midi_bank_type_sf2, runtime_resource_path(conf.sf2_bank_path));
        {
            // The driver is published only after it is configured, so mix_audio sees either null,
            // and writes silence, or a driver that is ready.
            const std::lock_guard<std::mutex> guard(audio_mutex);
            audio_driver = std::move(driver);
        }
        sys->set_audio_driver(audio_driver.get());
    }

    sys->initialize_user_parties();

    // Built-in patch libraries over ROM files, the firmware's own kept once.
    struct replacement {
        const char16_t *guest;
        const char *patch;
        epocver from;
    };
    // The last field is the lowest system version that gets the patch; a system that compares
    // below it keeps the firmware's library.
    static constexpr replacement replacements[] = {
        {u"Z:\\sys\\bin\\goommonitor.dll", "patch/goommonitor_general.dll", epocver::epoc94},
        {u"Z:\\sys\\bin\\avkonfep.dll", "patch/avkonfep_general.dll", epocver::epoc93fp1},
    };
    io_system *io = sys->get_io_system();
    for (const replacement &r : replacements) {
        if (sys->get_symbian_version_use() < r.from || !io) {
            continue;
        }
        const std::string patch_name = r.patch;
        // Checked before the firmware's file is touched: a patch that is not embedded was never
        // unpacked, and there would be nothing to put in place of the original.
        const bool built_in = std::any_of(embedded_files, embedded_files + embedded_file_count,
                                          [&](const embedded_file &f) { return patch_name == f.path; });
        if (!built_in) {
            continue;
        }
        // Translates the guest path to a host path on drive Z, so this has to come after the mount
        // above.
        const auto raw = io->get_raw_path(guest_path(r.guest));
        if (!raw) {
            continue;
        }
        const fs::path target(raw->string());
        const fs::path backup(raw->string() + ".bak");
        std::error_code ec;
        // An existing backup is never replaced. On the first run goommonitor.dll becomes
        // goommonitor.dll.bak and the patch takes its name; on the second run the file under that
        // name is the patch, and renaming it again would destroy the firmware's original.
        if (fs::exists(target, ec) && !fs::exists(backup, ec)) {
            fs::rename(target, backup, ec);
            if (ec) {
                LOG_ERROR(frontend_cmdline, "Could not keep {} as {}; it is not replaced", target.string(),
                          backup.string());
                continue;
            }
        }
        // No backup at this point means the firmware does not contain this library, so none is
        // added.
        if (!fs::exists(backup, ec)) {
            continue;
        }
        // Copied on every bring-up, not just the first, so a changed built-in patch also reaches a
        // folder that was patched before.
        fs::copy_file(fs::path(data_dir) / r.patch, target, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            LOG_ERROR(frontend_cmdline, "Could not copy {} over {}", r.patch, target.string());
        }
    }

    if (manager::packages *pkgs = sys->get_packages()) {
        pkgs->load_registries();
        pkgs->migrate_legacy_registries();
    }
    register_screen_callbacks();
    // Set last, so an exception thrown on the way leaves the bring-up marked as unfinished.
    brought_up = true;
}

// Ends the run and destroys the system; another start needs bring_up first. The order matters: the
// OS thread goes first, then input, the timing thread's redraws, the system, and finally the
// drivers and window it pointed to.
void emulator::shut_down() {
    stop.store(true, std::memory_order_release);
    if (graphics_driver) {
        // Graphics lists are not executed while this function waits. Without the abort the OS
        // thread could stay blocked on one and never get back to testing stop.
        graphics_driver->abort();
    }
    if (os_thread && os_thread->joinable()) {
        // The wake-up is repeated every 5 ms because a single one could arrive just before a core
        // goes idle and be lost.
        while (!os_exited.load(std::memory_order_acquire)) {
            if (sys) {
                if (kernel_system *kern = sys->get_kernel_system()) {
                    kern->stop_cores_idling();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        os_thread->join();
    }
    os_thread.reset();
    stop_input_thread();
    // Cleared while the system still exists, so key, touch and the input callback find null
    // instead of a window server that is being destroyed.
    winserv.store(nullptr, std::memory_order_release);
    if (sys) {
        // The screen redraws run on the timing thread: pausing waits until it
        // is out of them, so none still draws while the system goes.
        sys->pause();
        sys->set_graphics_driver(nullptr);
    }
    // The system's window surfaces and screens keep the driver and hand it
    // their destroy lists as they go, which the aborted driver drops: the
    // driver outlives the system.
    sys.reset();
    graphics_driver.reset();
    window.reset();
    app_settings.reset();
    {
        // The system held a raw pointer to this driver and is gone by now. The lock keeps the
        // driver from disappearing in the middle of mix_audio.
        const std::lock_guard<std::mutex> guard(audio_mutex);
        audio_driver.reset();
    }
    brought_up = false;
    graphics_suspended.store(false);
    paused_for_context = false;
}

// Writes two samples per frame, so 800 frames fill 1600 entries of out, and the buffer must have
// room for them. Before the audio driver exists and after shut_down the result is silence.
void emulator::mix_audio(s16 *out, std::size_t frames) {
    const std::lock_guard<std::mutex> guard(audio_mutex);
    if (audio_driver) {
        audio_driver->mix(out, frames);
    } else {
        std::fill(out, out + frames * 2, s16{0});
    }
}

// Must run while the old GL context is still usable, since it executes the remaining lists and
// releases GL objects. The suspended flag makes a second call return at once.
void emulator::suspend_graphics() {
    if (!graphics_driver || graphics_suspended.load()) {
        return;
    }
    // No redraw builds a list from here on; one already past that check
    // submits at most one more.
    graphics_suspended.store(true);
    if (sys && os_thread && !os_exited.load(std::memory_order_acquire)) {
        // A producer may be waiting on this thread while the pause waits for
        // it: keep executing lists until the pause is through.
        std::promise<void> paused;
        std::future<void> done = paused.get_future();
        std::thread pauser([this, &paused] {
            sys->pause();
            paused.set_value();
        });
        // A zero wait only polls the future, so this thread keeps returning to run_once instead of
        // blocking on the pause.
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            graphics_driver->run_once(1000);
        }
        // The future can be ready while the pauser is still inside set_value. Joining keeps the
        // promise, a local of this block, alive until that thread is finished with it.
        pauser.join();
        paused_for_context = true;
    }
    // What is still queued runs on the old context; a list that comes later
    // waits for the new one.
    while (graphics_driver->run_once(-1)) {
    }
    // Released only once the queue is drained, because queued lists may still use these objects.
    graphics_driver->release_gl_objects();
}

// Counterpart of suspend_graphics and does nothing unless that ran. The new context's function
// getter comes first, then the rebuilt objects; only then are redraws allowed and the system
// unpaused, so no list meets a half-built driver.
void emulator::resume_graphics(drivers::graphics::proc_address_getter getter) {
    if (!graphics_suspended.load()) {
        return;
    }
    drivers::graphics::gl_context_libretro::set_proc_address_getter(getter);
    graphics_driver->rebuild_gl_objects();
    graphics_suspended.store(false);
    // Only a pause made by suspend_graphics is undone; if the OS thread had already exited, there
    // was none.
    if (paused_for_context && sys) {
        sys->unpause();
    }
    paused_for_context = false;
}

void emulator::key(u32 code, bool pressed) {
    if (!winserv.load(std::memory_order_acquire)) {
        return;
    }
    drivers::input_event event;
    event.type = drivers::input_event_type::key_raw;
    event.key_.code = code;
    // A press is 0 and a release is 1, the reverse of converting the bool directly.
    event.key_.state = pressed ? 0 : 1;
    queue_input(event);
}

void emulator::touch(s32 x, s32 y, s32 action, u32 pointer) {
    if (!winserv.load(std::memory_order_acquire)) {
        return;
    }
    drivers::input_event event;
    event.type = drivers::input_event_type::touch;
    event.mouse_.pos_x = x;
    event.mouse_.pos_y = y;
    event.mouse_.pos_z = 0;
    event.mouse_.button = 0;
    event.mouse_.action = action;
    // Only the low eight bits survive, so pointer 256 would arrive as pointer 0.
    event.mouse_.mouse_id = static_cast<u8>(pointer);
    event.mouse_.raw = false;
    queue_input(event);
}

// Events reach the window server through the callback given in the constructor. That callback
// tests winserv again, since it can be cleared after key or touch tested it.
void emulator::queue_input(const drivers::input_event &event) { input.queue(event); }

void emulator::stop_input_thread() { input.stop(); }

} // namespace tavrin::libretro

namespace tavrin::common {

bool launch_browser(const std::string &url) {
    LOG_INFO(frontend_cmdline, "A title asked to open a browser at {}", url);
    // False tells the caller that no browser was opened.
    return false;
}

} // namespace tavrin::common

namespace tavrin::drivers::ui {

// The callback runs before this function returns, so a caller must be ready for its answer during
// the call itself. The initial text is handed back unchanged.
bool open_input_view(const std::u16string &initial_text, int max_length, input_done_callback on_done) {
    LOG_INFO(frontend_cmdline, "A title asked for text input; answering with what it had");
    if (on_done) {
        on_done(initial_text);
    }
    return true;
}

// Nothing is left to close, because open_input_view has already answered by the time it returns.
void close_input_view() {}

// Answers -1 synchronously, then returns a cancel function that does nothing, so the caller still
// has something it can call.
dialog_cancel show_yes_no_dialog(const std::u16string &text, const std::u16string &first_button,
                                 const std::u16string &second_button, yes_no_callback on_answer) {
    LOG_INFO(frontend_cmdline, "A title asked a yes/no question; dismissing it");
    if (on_answer) {
        on_answer(-1);
    }
    return [] {};
}

} // namespace tavrin::drivers::ui
