/*
 * Presents several file systems as one: a path call takes access_lock_, asks the registered file
 * systems in turn and returns the first success. Failed lookups can be remembered in misses_ while
 * vouch_for_drives is in force, and they belong to the state number given there. Operations that
 * may change what a path leads to call drop_misses before they start. Drive callbacks run with the
 * lock released, so they may call back in. The file helpers at the top build positioned reads and
 * writes from seek, tell and the plain calls.
 */
#include <vfs/journal.h>
#include <vfs/vfs.h>

namespace tavrin {

// Reads elsewhere and then puts the position back, unlike seek_and_read, which leaves it behind
// the bytes read. The position moves in between, so the file must not be used by another thread
// meanwhile.
s64 file::read_file(u64 position, void *data, u32 size, u32 count) {
    const u64 remembered = tell();
    seek(static_cast<s64>(position), file_seek_mode::beg);
    const s64 result = read_file(data, size, count);
    seek(static_cast<s64>(remembered), file_seek_mode::beg);
    return result;
}

s64 file::seek_and_read(u64 position, void *data, u32 size) {
    if (seek(static_cast<s64>(position), file_seek_mode::beg) < 0) {
        return -1;
    }
    return read_file(data, 1, size);
}

// Fills several buffers from one run of the file. Only the first span seeks; the later ones go on
// where the previous read stopped. A short read ends the loop, so the filled bytes have no gap:
// spans of 4 and 8 with 10 bytes left give 4 + 6 = 10. No spans give 0 without a seek.
s64 file::seek_and_read(u64 position, std::span<const read_span> spans) {
    s64 total = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const s64 n = i == 0 ? seek_and_read(position, spans[i].data, spans[i].size)
                             : read_file(spans[i].data, 1, spans[i].size);
        if (n < 0) {
            // An error on the first span is passed on. Later, bytes have already been delivered,
            // so their count is returned instead of the error.
            return i == 0 ? n : total;
        }
        total += n;
        if (n < static_cast<s64>(spans[i].size)) {
            break;
        }
    }
    return total;
}

s64 file::seek_and_write(u64 position, const void *data, u32 size) {
    if (seek(static_cast<s64>(position), file_seek_mode::beg) < 0) {
        return -1;
    }
    return write_file(data, 1, size);
}

namespace {

using callback_slot = std::pair<drive_change_callback, void *>;

// A slot counts as free when its function is empty; the userdata pointer plays no part, which is
// why clearing leaves it alone.
bool callback_slot_free(callback_slot &slot) {
    return !slot.first;
}

void callback_slot_clear(callback_slot &slot) {
    slot.first = nullptr;
}

// Every io_system's own number (see vouched_state).
std::atomic<u64> io_systems_made{0};

} // namespace

// The counter is atomic and raised before use, so systems made on different threads get different
// serials, starting at 1.
io_system::io_system()
    : journal_(std::make_unique<file_journal>(*this))
    , drive_callbacks_(callback_slot_free, callback_slot_clear)
    , serial_(++io_systems_made) {}

io_system::~io_system() {
    // Releases the file systems while the other members, the journal among them, still exist.
    filesystems_.clear();
}

std::optional<std::size_t> io_system::add_filesystem(std::shared_ptr<abstract_file_system> &fs) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    // The new file system may hold a path that was remembered as missing.
    drop_misses();
    const std::size_t id = ++id_counter_;
    filesystems_.emplace(id, fs);
    return id;
}

bool io_system::remove_filesystem(std::size_t id) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    // Ids above the counter were not handed out yet. An id that was already removed still answers
    // true, since the result of erase is not looked at.
    if (id > id_counter_.load()) {
        return false;
    }
    drop_misses();
    filesystems_.erase(id);
    return true;
}

// Must be entered with the lock held and returns with it held. In between it is released around
// each callback, because std::mutex is not recursive and a callback that calls io_system would
// otherwise block for good.
void io_system::run_drive_callbacks(std::unique_lock<std::mutex> &lock, drive_number drv, drive_action act) {
    // The slot count is read again after every call: callbacks may add or
    // remove callbacks while the lock is free.
    for (std::size_t id = 1; id <= drive_callbacks_.size(); id++) {
        callback_slot *slot = drive_callbacks_.get(id);
        if (!slot || !slot->first) {
            continue;
        }
        // A copy, so that a callback removing itself does not destroy the
        // function that is running.
        const drive_change_callback callback = slot->first;
        void *userdata = slot->second;
        lock.unlock();
        callback(userdata, drv, act);
        lock.lock();
    }
}

bool io_system::mount_physical_path(drive_number drv, drive_media media, u32 attrib, const host_path &folder) {
    std::unique_lock<std::mutex> lock(access_lock_);
    drop_misses();
    for (auto &[id, fs] : filesystems_) {
        if (fs->mount_volume_from_path(drv, media, attrib, folder)) {
            // The loop must end here: filesystems_ may have changed while the callbacks ran
            // without the lock, so its iterators can no longer be relied on.
            run_drive_callbacks(lock, drv, drive_action::mount);
            return true;
        }
    }
    return false;
}

bool io_system::unmount(drive_number drv) {
    std::unique_lock<std::mutex> lock(access_lock_);
    drop_misses();
    for (auto &[id, fs] : filesystems_) {
        if (fs->unmount(drv)) {
            run_drive_callbacks(lock, drv, drive_action::unmount);
            return true;
        }
    }
    return false;
}

std::optional<drive> io_system::get_drive_entry(drive_number drv) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    for (auto &[id, fs] : filesystems_) {
        if (auto entry = fs->get_drive_entry(drv)) {
            return entry;
        }
    }
    return std::nullopt;
}

std::unique_ptr<file> io_system::open_file(const guest_path &path, int mode) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    // Writing or appending may make the file.
    const bool reading = (mode & (open_mode_write | open_mode_append)) == 0;
    if (!reading) {
        drop_misses();
    }
    // An empty key means that this call is not to be remembered. miss_key puts at least the kind
    // into its result, so a real key is not empty.
    std::u16string key;
    if (reading && vouched_) {
        // The mode is part of the key, so a failure in one mode does not answer for another.
        key = miss_key(miss_kind::open_file, path, static_cast<u32>(mode));
        if (known_miss(key)) {
            return nullptr;
        }
    }
    for (auto &[id, fs] : filesystems_) {
        if (auto f = fs->open_file(path, mode)) {
            return f;
        }
    }
    if (!key.empty()) {
        keep_miss(std::move(key));
    }
    return nullptr;
}

std::unique_ptr<directory> io_system::open_dir(const guest_path &path, epoc::uid_type filter, u32 attrib) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    std::u16string key;
    // Unfiltered listings only: a filter's three UIDs would not fit the key.
    if (vouched_ && filter == epoc::uid_type{}) {
        // The attributes go into the key because a listing that fails with one set may succeed
        // with another.
        key = miss_key(miss_kind::open_dir, path, attrib);
        if (known_miss(key)) {
            return nullptr;
        }
    }
    for (auto &[id, fs] : filesystems_) {
        if (auto d = fs->open_directory(path, filter, attrib)) {
            return d;
        }
    }
    if (!key.empty()) {
        keep_miss(std::move(key));
    }
    return nullptr;
}

bool io_system::exist(const guest_path &path) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    std::u16string key;
    if (vouched_) {
        key = miss_key(miss_kind::exist, path);
        if (known_miss(key)) {
            return false;
        }
    }
    for (auto &[id, fs] : filesystems_) {
        if (fs->exists(path)) {
            return true;
        }
    }
    if (!key.empty()) {
        keep_miss(std::move(key));
    }
    return false;
}

// Builds the kind, then a and b as two 16-bit units each with the low half first, then the path.
// For a = 0x00010900 the units are 0x0900 and 0x0001. These five leading units have a fixed
// length, so numbers and path cannot run into each other.
std::u16string io_system::miss_key(miss_kind kind, const guest_path &path, u32 a, u32 b) {
    std::u16string key;
    key.reserve(path.text().size() + 5);
    key.push_back(static_cast<char16_t>(kind));
    for (const u32 v : {a, b}) {
        key.push_back(static_cast<char16_t>(v & 0xFFFF));
        key.push_back(static_cast<char16_t>(v >> 16));
    }
    // Spelt as asked: a miss under one spelling says nothing of another.
    key += path.text();
    return key;
}

// Expects the lock to be held. drop_misses merely sets a flag; the old keys are cleared here,
// before the first new one goes in, so that old and new misses do not mix.
void io_system::keep_miss(std::u16string key) {
    if (!vouched_) {
        return;
    }
    if (misses_dropped_) {
        misses_.clear();
        misses_dropped_ = false;
    }
    // A full set takes no more keys. That costs repeated searches but does not change an answer.
    if (misses_.size() < max_misses) {
        misses_.insert(std::move(key));
    }
}

// The caller must hold the lock; forget_misses is the variant that takes it.
void io_system::drop_misses() {
    misses_dropped_ = true;
    // With no state, vouched_state answers nothing, and the next vouch_for_drives clears the set
    // whatever number it brings.
    misses_state_.reset();
    if (walk_holders_ > 0) {
        for (auto &[id, fs] : filesystems_) {
            fs->forget_walks();
        }
    }
}

// Counts the holders and tells the file systems only about the change from none to one and back.
// After two calls with true, the first false lowers the count to 1 and returns early; the second
// reaches 0 and switches remembering off. A false at 0 is ignored, so the count cannot go below
// zero.
void io_system::remember_walks(bool on) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    if (on ? walk_holders_++ > 0 : (walk_holders_ == 0 || --walk_holders_ > 0)) {
        return;
    }
    for (auto &[id, fs] : filesystems_) {
        fs->remember_walks(on);
    }
}

void io_system::forget_walks() {
    const std::lock_guard<std::mutex> guard(access_lock_);
    for (auto &[id, fs] : filesystems_) {
        fs->forget_walks();
    }
}

void io_system::vouch_for_drives(u64 state) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    // Vouching again for the same state keeps the misses: 7 followed by 7 clears nothing. After
    // drop_misses the state is empty and differs from every number, so 7 then clears them.
    if (misses_state_ != state) {
        misses_.clear();
        misses_dropped_ = false;
        misses_state_ = state;
    }
    vouched_ = true;
}

// Stops the use of misses but keeps them with their state, so vouching for the same state later
// takes them up again unless something called drop_misses meanwhile.
void io_system::drives_unvouched() {
    const std::lock_guard<std::mutex> guard(access_lock_);
    vouched_ = false;
}

std::optional<io_system::vouched_drives> io_system::vouched_state() {
    const std::lock_guard<std::mutex> guard(access_lock_);
    if (!vouched_ || !misses_state_) {
        return std::nullopt;
    }
    // The serial tells apart two systems that were given the same state number.
    return vouched_drives{serial_, *misses_state_};
}

void io_system::forget_misses() {
    const std::lock_guard<std::mutex> guard(access_lock_);
    drop_misses();
}

bool io_system::rename(const guest_path &old_path, const guest_path &new_path) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    // Done before the attempt and also when it fails, so no path through this call can leave an
    // outdated miss behind.
    drop_misses();
    for (auto &[id, fs] : filesystems_) {
        if (fs->replace(old_path, new_path)) {
            return true;
        }
    }
    return false;
}

bool io_system::delete_entry(const guest_path &path) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    drop_misses();
    for (auto &[id, fs] : filesystems_) {
        if (fs->delete_entry(path)) {
            return true;
        }
    }
    return false;
}

bool io_system::create_directory(const guest_path &path) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    drop_misses();
    for (auto &[id, fs] : filesystems_) {
        if (fs->create_directory(path)) {
            return true;
        }
    }
    return false;
}

bool io_system::create_directories(const guest_path &path) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    drop_misses();
    for (auto &[id, fs] : filesystems_) {
        if (fs->create_directories(path)) {
            return true;
        }
    }
    return false;
}

bool io_system::is_entry_in_rom(const guest_path &path) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    for (auto &[id, fs] : filesystems_) {
        // Compares with the one positive answer; a different answer passes the question to the
        // next file system.
        if (fs->is_entry_in_rom(path) == rom_answer_in_rom) {
            return true;
        }
    }
    return false;
}

std::optional<entry_info> io_system::get_entry_info(const guest_path &path) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    std::u16string key;
    if (vouched_) {
        key = miss_key(miss_kind::entry_info, path);
        if (known_miss(key)) {
            return std::nullopt;
        }
    }
    for (auto &[id, fs] : filesystems_) {
        if (auto info = fs->get_entry_info(path)) {
            return info;
        }
    }
    if (!key.empty()) {
        keep_miss(std::move(key));
    }
    return std::nullopt;
}

// Takes no lock of its own, because get_entry_info locks and a second lock on the same thread
// would hang. A missing path answers false.
bool io_system::is_directory(const guest_path &path) {
    const auto info = get_entry_info(path);
    return info && info->type == 1;
}

std::optional<guest_path> io_system::find_entry_with_address(const guest_path &dir, address addr) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    for (auto &[id, fs] : filesystems_) {
        if (auto name = fs->find_entry_with_address(dir, addr)) {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<host_path> io_system::get_raw_path(const guest_path &path) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    std::u16string key;
    if (vouched_) {
        key = miss_key(miss_kind::raw_path, path);
        if (known_miss(key)) {
            return std::nullopt;
        }
    }
    for (auto &[id, fs] : filesystems_) {
        if (auto raw = fs->get_raw_path(path)) {
            return raw;
        }
    }
    if (!key.empty()) {
        keep_miss(std::move(key));
    }
    return std::nullopt;
}

void io_system::set_product_code(const std::string &code) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    // A different product code may change which files a path finds, so earlier misses no longer
    // count.
    drop_misses();
    for (auto &[id, fs] : filesystems_) {
        fs->set_product_code(code);
    }
}

void io_system::set_epoc_ver(epocver ver) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    drop_misses();
    for (auto &[id, fs] : filesystems_) {
        fs->set_epoc_ver(ver);
    }
}

void io_system::validate_for_host() {
    const std::lock_guard<std::mutex> guard(access_lock_);
    drop_misses();
    for (auto &[id, fs] : filesystems_) {
        fs->validate_for_host();
    }
}

bool io_system::install_memory(memory_system *mem) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    drop_misses();
    bool any = false;
    for (auto &[id, fs] : filesystems_) {
        // The call stands before the ||, so it is made for each file system even after one has
        // accepted.
        any = fs->install_memory(mem) || any;
    }
    return any;
}

s64 io_system::watch_directory(const guest_path &path, watch_callback callback, void *userdata, u32 filters) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    for (auto &[id, fs] : filesystems_) {
        const s64 answer = fs->watch_directory(path, callback, userdata, filters);
        // Any negative answer is a failed watch, not only -1.
        if (answer >= 0) {
            // Packs the file system's id into the upper 32 bits and its answer into the lower: id
            // 2 and answer 5 give 0x200000005. This relies on answers that fit in 32 bits.
            return static_cast<s64>((static_cast<u64>(id) << 32) | static_cast<u64>(answer));
        }
    }
    return -1;
}

bool io_system::unwatch_directory(s64 handle) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    // The upper half leads back to the file system. The failure value -1 shifts to -1, becomes the
    // largest size_t and is not found, so passing it on here simply answers false.
    const auto found = filesystems_.find(static_cast<std::size_t>(handle >> 32));
    if (found == filesystems_.end()) {
        return false;
    }
    return found->second->unwatch_directory(handle);
}

// The userdata pointer is handed back on each drive change, so it must stay valid while the
// callback is registered.
std::size_t io_system::register_drive_change_notify(drive_change_callback callback, void *userdata) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    callback_slot slot{std::move(callback), userdata};
    return drive_callbacks_.add(slot);
}

// Does not wait for a call already under way, since callbacks run with the lock free. The userdata
// may therefore still be in use for a moment after this returns.
bool io_system::remove_drive_change_notify(std::size_t id) {
    const std::lock_guard<std::mutex> guard(access_lock_);
    return drive_callbacks_.remove(id);
}

} // namespace tavrin
