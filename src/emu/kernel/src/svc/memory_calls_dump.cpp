// Copies of code ranges the guest declares new, for offline study.
#include <kernel/svc/memory_calls.h>

#include <bridge/guest_copy.h>

#include <common/log.h>

#include <kernel/process.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavrin::epoc {

namespace {

namespace fs = std::filesystem;

// Another writer may take a number between our look and our create.
constexpr int create_attempts = 16;

// An absent or empty folder leaves these defaults in place, so the first dump there is named
// 1.dump.
struct folder_state {
    u64 total = 0;
    u64 count = 0;
    u64 next = 1;
};

// Sizes of what is there already, and the number after the highest one used.
folder_state survey(const fs::path &dir) {
    folder_state st;
    std::error_code ec;
    // The error_code overloads keep the walk from throwing. A folder that can't be opened, or a
    // step that fails, ends the loop with the sums gathered so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) {
            continue;
        }
        const auto size = it->file_size(fec);
        if (!fec) {
            st.total += size;
        }
        // A file whose size can't be read still counts toward the file cap, though it adds nothing
        // to the total.
        ++st.count;
        const std::string stem = it->path().stem().string();
        u64 n = 0;
        const auto [end_ptr, err] = std::from_chars(stem.data(), stem.data() + stem.size(), n);
        // The whole stem has to be a number: 7.dump moves next to 8, while 7a.dump is passed over
        // because parsing stops before its end.
        if (err == std::errc{} && end_ptr == stem.data() + stem.size() && n >= st.next) {
            st.next = n + 1;
        }
    }
    return st;
}

bool write_all(int fd, const u8 *data, std::size_t size) {
    while (size > 0) {
        // A write may take fewer bytes than asked, so the loop moves on by what was taken and
        // tries again with the rest.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void dump_imb_range(kernel_system *kern, kernel::process *pr, address addr, u32 size) {
    const config::state *settings = kern->get_settings();
    // A relative data directory would put the dumps under the current one.
    const std::string data_dir = settings ? settings->data_storage.string() : std::string();
    if (data_dir.empty() || !fs::path(data_dir).is_absolute()) {
        LOG_WARN(kernel, "No data directory: instruction barrier range not dumped");
        return;
    }
    if (size == 0) {
        return;
    }
    // The range is copied out before the folder is touched, so an unmapped range leaves nothing on
    // disk.
    std::vector<u8> bytes(size);
    if (!hle::read_guest(pr, addr, bytes.data(), bytes.size())) {
        LOG_WARN(kernel, "Instruction barrier range 0x{:X}+0x{:X} is not wholly mapped: not dumped", addr, size);
        return;
    }

    const fs::path dir = fs::path(data_dir) / imb_dump_folder;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        LOG_WARN(kernel, "Can't make the dump folder {}: {}", dir.string(), ec.message());
        return;
    }
    folder_state st = survey(dir);
    // The new size is added before the comparison, so a dump that would cross the cap is refused
    // whole rather than cut short.
    if (st.total + size > imb_dump_total_cap || st.count >= imb_dump_count_cap) {
        LOG_WARN(kernel, "Dump folder {} is full: instruction barrier range not dumped", dir.string());
        return;
    }
    // The number moves on with each attempt: if 5.dump has appeared since the survey, 6.dump is
    // tried next.
    for (int attempt = 0; attempt < create_attempts; ++attempt, ++st.next) {
        const fs::path file = dir / (std::to_string(st.next) + ".dump");
        // O_EXCL makes the create fail on a name already there, so an earlier dump is never
        // overwritten.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            LOG_WARN(kernel, "Can't create dump {}: {}", file.string(), std::strerror(errno));
            return;
        }
        const bool ok = write_all(fd, bytes.data(), bytes.size());
        ::close(fd);
        if (!ok) {
            LOG_WARN(kernel, "Can't write dump {}", file.string());
            // A partly written file would otherwise pass for a whole range and count toward the
            // caps in the next survey.
            fs::remove(file, ec);
            return;
        }
        LOG_INFO(kernel, "Instruction barrier range of process {} at 0x{:X}, 0x{:X} bytes, dumped to {}",
                 pr->unique_id(), addr, size, file.string());
        return;
    }
    LOG_WARN(kernel, "No free dump name in {}", dir.string());
}

} // namespace tavrin::epoc
