/*
 * Drives a libretro core from a test and records what it hands back. Calls into the core after
 * loading go through call(), onto the GL thread; the core answers through static callbacks that
 * find the one live frontend in active_. The expected order is open, init, load_game,
 * context_reset, run_frames, then unload_game and deinit before destruction. Recorded results and
 * the current input sit behind lock_, and the getters return copies. File access by the core goes
 * through a small stdio-backed VFS that can map URIs to host files.
 */
#include "frontend.h"

#include <glad/gl.h>

#include <dirent.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// Completes the type that the libretro API leaves opaque, so it has to sit in the global
// namespace. The path is the name the core asked for, which may be a URI, not the host file behind
// it.
struct retro_vfs_file_handle {
    std::FILE *file = nullptr;
    std::string path;
};

namespace tavrin::harness {

namespace {

// T is deduced from the slot, so the symbol is cast to the type its field declares. Nothing checks
// that the export really has that signature.
template <typename T>
bool bind(void *handle, const char *name, T &slot, std::string &error) {
    slot = reinterpret_cast<T>(dlsym(handle, name));
    if (!slot) {
        error = std::string("the core has no ") + name;
        return false;
    }
    return true;
}

// VFS version 1 over host files.
const char *vfs_get_path(retro_vfs_file_handle *h) { return h ? h->path.c_str() : nullptr; }

retro_vfs_file_handle *vfs_open(const char *path, unsigned mode, unsigned) {
    const char *how = "rb";
    // READ_WRITE is the READ and WRITE bits together, so the whole mask is compared, and before
    // the WRITE test, which such a mode would pass too. Without UPDATE_EXISTING a writable file is
    // truncated: mode 3 gives "w+b", mode 7 gives "r+b". The "r+b" modes fail when the file does
    // not exist.
    if ((mode & RETRO_VFS_FILE_ACCESS_READ_WRITE) == RETRO_VFS_FILE_ACCESS_READ_WRITE) {
        how = (mode & RETRO_VFS_FILE_ACCESS_UPDATE_EXISTING) ? "r+b" : "w+b";
    } else if (mode & RETRO_VFS_FILE_ACCESS_WRITE) {
        how = (mode & RETRO_VFS_FILE_ACCESS_UPDATE_EXISTING) ? "r+b" : "wb";
    }
    const std::string *host = frontend::vfs_host_file(path);
    std::FILE *f = std::fopen(host ? host->c_str() : path, how);
    if (!f) {
        return nullptr;
    }
    return new retro_vfs_file_handle{f, path};
}

int vfs_close(retro_vfs_file_handle *h) {
    if (!h) {
        return -1;
    }
    std::fclose(h->file);
    delete h;
    return 0;
}

// Measures by seeking to the end, then puts the position back so that the core's next read is not
// disturbed.
std::int64_t vfs_size(retro_vfs_file_handle *h) {
    const long here = std::ftell(h->file);
    std::fseek(h->file, 0, SEEK_END);
    const long size = std::ftell(h->file);
    std::fseek(h->file, here, SEEK_SET);
    return size;
}

std::int64_t vfs_tell(retro_vfs_file_handle *h) { return std::ftell(h->file); }

std::int64_t vfs_seek(retro_vfs_file_handle *h, std::int64_t offset, int whence) {
    const int w = whence == RETRO_VFS_SEEK_POSITION_CURRENT ? SEEK_CUR
                  : whence == RETRO_VFS_SEEK_POSITION_END   ? SEEK_END
                                                            : SEEK_SET;
    // Success returns the new absolute position, not zero.
    return std::fseek(h->file, static_cast<long>(offset), w) == 0 ? std::ftell(h->file) : -1;
}

std::int64_t vfs_read(retro_vfs_file_handle *h, void *s, std::uint64_t len) {
    const std::size_t got = std::fread(s, 1, len, h->file);
    // A short read at the end of the file returns the bytes got, possibly 0; -1 is kept for stream
    // errors.
    return std::ferror(h->file) ? -1 : static_cast<std::int64_t>(got);
}

std::int64_t vfs_write(retro_vfs_file_handle *h, const void *s, std::uint64_t len) {
    return static_cast<std::int64_t>(std::fwrite(s, 1, len, h->file));
}

int vfs_flush(retro_vfs_file_handle *h) { return std::fflush(h->file); }
int vfs_remove(const char *path) { return std::remove(path); }
int vfs_rename(const char *from, const char *to) { return std::rename(from, to); }

// Filled by position, so the order must follow the members of the interface struct. The entries
// are those of version 1, which is why the environment call refuses a core that requires more.
retro_vfs_interface host_vfs{vfs_get_path, vfs_open,  vfs_close, vfs_size,   vfs_tell,  vfs_seek,
                             vfs_read,     vfs_write, vfs_flush, vfs_remove, vfs_rename};

} // namespace

bool core_api::load(const std::string &path, std::string &error) {
    // RTLD_NOW makes an unresolved function in the core fail here rather than in the middle of a
    // test. RTLD_LOCAL keeps its symbols from resolving those of libraries loaded later.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = dlerror();
        return false;
    }
    // The chain stops at the first missing export, so the error names that one. The handle stays
    // set on failure, and unload() closes it.
    return bind(handle, "retro_api_version", api_version, error) &&
           bind(handle, "retro_set_environment", set_environment, error) &&
           bind(handle, "retro_set_video_refresh", set_video_refresh, error) &&
           bind(handle, "retro_set_audio_sample", set_audio_sample, error) &&
           bind(handle, "retro_set_audio_sample_batch", set_audio_sample_batch, error) &&
           bind(handle, "retro_set_input_poll", set_input_poll, error) &&
           bind(handle, "retro_set_input_state", set_input_state, error) &&
           bind(handle, "retro_get_system_info", get_system_info, error) &&
           bind(handle, "retro_get_system_av_info", get_system_av_info, error) &&
           bind(handle, "retro_init", init, error) && bind(handle, "retro_deinit", deinit, error) &&
           bind(handle, "retro_load_game", load_game, error) &&
           bind(handle, "retro_unload_game", unload_game, error) && bind(handle, "retro_run", run, error) &&
           bind(handle, "retro_serialize_size", serialize_size, error) &&
           bind(handle, "retro_serialize", serialize, error);
}

// A second call does nothing. The function pointers keep their old values, so none may be called
// after this.
void core_api::unload() {
    if (handle) {
        dlclose(handle);
        handle = nullptr;
    }
}

// Set by the constructor and cleared by the destructor, so one frontend may be alive at a time.
frontend *frontend::active_ = nullptr;

// The initialisers rely on the declaration order: system_dir comes first, and save_dir is built
// from that member because dir has already been moved from.
frontend::frontend(std::string dir, int fb_width, int fb_height)
    : system_dir(std::move(dir))
    , save_dir(system_dir + "/saves")
    , gl_(drivers::test::gl_flavour::desktop_33_core, fb_width, fb_height) {
    std::filesystem::create_directories(save_dir);
    active_ = this;
}

frontend::~frontend() {
    // Cleared before the library is unloaded, so an environment or log call made while it unloads
    // finds no frontend. Neither unload_game nor deinit is run here; the caller does that first.
    active_ = nullptr;
    core_.unload();
}

bool frontend::open(const std::string &core_path, std::string &error) {
    if (!core_.load(core_path, error)) {
        return false;
    }
    call([this] {
        // The environment callback goes first, and all of them before init(), since a core may
        // query its environment as soon as it starts.
        core_.set_environment(environment);
        core_.set_video_refresh(video_refresh);
        core_.set_audio_sample_batch(audio_batch);
        core_.set_input_poll(input_poll);
        core_.set_input_state(input_state);
    });
    return true;
}

void frontend::init() {
    call([this] { core_.init(); });
}

bool frontend::load_game(const std::string &path) {
    bool ok = false;
    call([&] {
        // Only the path is passed, with no data and size 0, so the core has to open the file
        // itself.
        retro_game_info info{path.c_str(), nullptr, 0, nullptr};
        ok = core_.load_game(&info);
    });
    return ok;
}

void frontend::context_reset() {
    call([this] {
        // Null until the core's SET_HW_RENDER is accepted; a core that never asked for a context
        // is left alone.
        if (hw_render_.context_reset) {
            hw_render_.context_reset();
        }
    });
}

void frontend::context_destroy() {
    call([this] {
        if (hw_render_.context_destroy) {
            hw_render_.context_destroy();
        }
    });
}

// The core is not told. The caller runs context_destroy() before this and context_reset() after
// it, so that the core can drop and rebuild its GL objects.
bool frontend::recreate_context() { return gl_.recreate_context(); }

// The script repeats when count is larger: 2 entries over 5 frames play 0, 1, 0, 1, 0. Each call
// starts again at entry 0, and an empty script holds nothing down.
void frontend::run_frames(int count, const std::vector<input_frame> &script) {
    for (int i = 0; i < count; ++i) {
        {
            // The guard's scope ends before the core runs, because input_state() takes the same
            // non-recursive mutex during that run and would deadlock.
            const std::lock_guard<std::mutex> guard(lock_);
            current_input_ = script.empty() ? input_frame{} : script[static_cast<std::size_t>(i) % script.size()];
        }
        call([this] { core_.run(); });
    }
}

void frontend::unload_game() {
    call([this] { core_.unload_game(); });
}

void frontend::deinit() {
    call([this] { core_.deinit(); });
}

std::string frontend::log() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

std::vector<video_frame> frontend::frames() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

std::vector<video_frame> frontend::frames_since(std::size_t from) const {
    const std::lock_guard<std::mutex> guard(lock_);
    // An index at or past the end gives an empty list instead of an iterator out of range. With 5
    // frames, from = 3 gives frames 3 and 4.
    if (from >= frames_.size()) {
        return {};
    }
    return {frames_.begin() + static_cast<std::ptrdiff_t>(from), frames_.end()};
}

std::size_t frontend::frame_count() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return frames_.size();
}

std::size_t frontend::valid_frames() const {
    const std::lock_guard<std::mutex> guard(lock_);
    std::size_t n = 0;
    for (const auto &f : frames_) {
        n += f.valid ? 1 : 0;
    }
    return n;
}

std::vector<std::int16_t> frontend::audio_samples() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return audio_samples_;
}

std::size_t frontend::audio_frames() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return audio_frames_;
}

std::vector<retro_game_geometry> frontend::geometries() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return geometries_;
}

std::vector<std::string> frontend::messages() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return messages_;
}

std::map<std::string, std::string> frontend::declared_variables() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return declared_;
}

// Returns a pointer into vfs_uris and takes no lock, so a test must not change that map while the
// core may be opening files.
const std::string *frontend::vfs_host_file(const char *uri) {
    frontend *self = active_;
    if (!self || !uri) {
        return nullptr;
    }
    const auto it = self->vfs_uris.find(uri);
    return it == self->vfs_uris.end() ? nullptr : &it->second;
}

bool frontend::environment(unsigned cmd, void *data) {
    frontend *self = active_;
    if (!self) {
        return false;
    }
    switch (cmd) {
    case RETRO_ENVIRONMENT_SET_SUPPORT_NO_GAME:
    case RETRO_ENVIRONMENT_SET_INPUT_DESCRIPTORS:
        return true;
    case RETRO_ENVIRONMENT_SET_MESSAGE: {
        const auto *msg = static_cast<const retro_message *>(data);
        if (msg && msg->msg) {
            const std::lock_guard<std::mutex> guard(self->lock_);
            // Stored as a std::string copy, as the core's text need not outlive the call.
            self->messages_.push_back(msg->msg);
        }
        return true;
    }
    case RETRO_ENVIRONMENT_GET_LOG_INTERFACE:
        static_cast<retro_log_callback *>(data)->log = log_printf;
        return true;
    case RETRO_ENVIRONMENT_GET_VFS_INTERFACE: {
        auto *info = static_cast<retro_vfs_interface_info *>(data);
        if (info->required_interface_version > 1) {
            return false;
        }
        info->iface = &host_vfs;
        return true;
    }
    case RETRO_ENVIRONMENT_GET_SYSTEM_DIRECTORY:
        *static_cast<const char **>(data) = self->system_dir.c_str();
        return true;
    case RETRO_ENVIRONMENT_GET_SAVE_DIRECTORY:
        *static_cast<const char **>(data) = self->save_dir.c_str();
        return true;
    case RETRO_ENVIRONMENT_SET_VARIABLES: {
        const std::lock_guard<std::mutex> guard(self->lock_);
        // The array ends at an entry with a null key. A key declared again replaces its earlier
        // value.
        for (auto *v = static_cast<const retro_variable *>(data); v->key; ++v) {
            self->declared_[v->key] = v->value ? v->value : "";
        }
        return true;
    }
    case RETRO_ENVIRONMENT_GET_VARIABLE: {
        auto *v = static_cast<retro_variable *>(data);
        const auto it = self->variable_values.find(v->key ? v->key : "");
        // An option the test gave no value is refused and v->value is left untouched; what the
        // core declared is not used as a fallback.
        if (it == self->variable_values.end()) {
            return false;
        }
        // The core gets a pointer into variable_values, valid until that entry is changed or
        // erased.
        v->value = it->second.c_str();
        return true;
    }
    case RETRO_ENVIRONMENT_GET_VARIABLE_UPDATE:
        *static_cast<bool *>(data) = false;
        return true;
    case RETRO_ENVIRONMENT_SET_HW_RENDER: {
        auto *hw = static_cast<retro_hw_render_callback *>(data);
        // Matches the 3.3 core context that the constructor makes: a 3.x core request passes,
        // while 4.1 or a compatibility context is refused. The minor version is not compared.
        if (hw->context_type != RETRO_HW_CONTEXT_OPENGL_CORE || hw->version_major != 3) {
            return false;
        }
        // The getters are written into the core's own struct, which is how it receives them. The
        // copy kept afterwards supplies the reset and destroy callbacks.
        hw->get_current_framebuffer = current_framebuffer;
        hw->get_proc_address = proc_address;
        self->hw_render_ = *hw;
        self->hw_render_set_ = true;
        return true;
    }
    case RETRO_ENVIRONMENT_SET_GEOMETRY: {
        const std::lock_guard<std::mutex> guard(self->lock_);
        self->geometries_.push_back(*static_cast<const retro_game_geometry *>(data));
        return true;
    }
    default:
        return false;
    }
}

void frontend::video_refresh(const void *data, unsigned width, unsigned height, std::size_t) {
    frontend *self = active_;
    video_frame f;
    // The constant is a marker, not a pixel address. Anything else is recorded with its size but
    // no pixels.
    f.valid = data == RETRO_HW_FRAME_BUFFER_VALID;
    f.width = width;
    f.height = height;
    if (f.valid && self->read_back_frames) {
        // Runs on the GL thread, inside retro_run.
        f.pixels = drivers::test::read_rgba(self->gl_.frontend_fbo(), 0, 0, static_cast<int>(width),
                                            static_cast<int>(height));
    }
    // Locked only now, so the slow read back does not hold up the other users of the lock.
    const std::lock_guard<std::mutex> guard(self->lock_);
    self->frames_.push_back(std::move(f));
}

std::size_t frontend::audio_batch(const std::int16_t *data, std::size_t frames) {
    frontend *self = active_;
    const std::lock_guard<std::mutex> guard(self->lock_);
    self->audio_frames_ += frames;
    if (data) {
        // A frame is one left and one right sample, so 3 frames append 6 values. With null data
        // the frames are counted but no samples are stored.
        self->audio_samples_.insert(self->audio_samples_.end(), data, data + frames * 2);
    }
    return frames;
}

// Nothing to fetch: run_frames() sets the input before each frame, and it stays the same
// throughout that frame.
void frontend::input_poll() {}

std::int16_t frontend::input_state(unsigned port, unsigned device, unsigned index, unsigned id) {
    frontend *self = active_;
    const std::lock_guard<std::mutex> guard(self->lock_);
    const input_frame &in = self->current_input_;
    if (port != 0) {
        return 0;
    }
    switch (device) {
    case RETRO_DEVICE_JOYPAD:
        return in.joypad.count(id) ? 1 : 0;
    case RETRO_DEVICE_KEYBOARD:
        return in.keys.count(id) ? 1 : 0;
    case RETRO_DEVICE_POINTER:
        if (id == RETRO_DEVICE_ID_POINTER_PRESSED) {
            return in.pointer_pressed ? 1 : 0;
        }
        return id == RETRO_DEVICE_ID_POINTER_X ? in.pointer_x : in.pointer_y;
    case RETRO_DEVICE_ANALOG:
        // Only the left stick is scripted; any other index reads as centred.
        if (index != RETRO_DEVICE_INDEX_ANALOG_LEFT) {
            return 0;
        }
        return id == RETRO_DEVICE_ID_ANALOG_X ? in.analog_x : in.analog_y;
    default:
        return 0;
    }
}

void frontend::log_printf(enum retro_log_level, const char *fmt, ...) {
    frontend *self = active_;
    if (!self) {
        return;
    }
    char buffer[4096];
    va_list args;
    va_start(args, fmt);
    // Text beyond 4095 characters is cut off. Formatting is done before the lock is taken, and the
    // log level is dropped.
    std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    if (std::getenv("TAVRIN_HARNESS_ECHO")) {
        std::fputs(buffer, stderr);
    }
    const std::lock_guard<std::mutex> guard(self->lock_);
    self->log_ += buffer;
}

std::uintptr_t frontend::current_framebuffer() {
    if (!active_) {
        return 0;
    }
    // Atomic, so counting needs no lock.
    active_->framebuffer_requests_++;
    return active_->gl_.frontend_fbo();
}

retro_proc_address_t frontend::proc_address(const char *name) {
    return reinterpret_cast<retro_proc_address_t>(drivers::test::egl_proc_address(name));
}

std::set<int> process_threads() {
    std::set<int> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            // Skips "." and ".."; the other entries are named by thread id. The set is empty if
            // the directory cannot be opened.
            if (e->d_name[0] != '.') {
                ids.insert(std::atoi(e->d_name));
            }
        }
        closedir(d);
    }
    return ids;
}

// Runs an empty program: a missing python3 makes the shell return a non-zero status.
bool have_python() { return std::system("python3 -c '' 2>/dev/null") == 0; }

} // namespace tavrin::harness
