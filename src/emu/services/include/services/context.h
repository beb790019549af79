#pragma once

// One received IPC message as a host server's handler sees it: typed reads of
// the client's four arguments, reads and writes of its descriptors, the
// client's security check and the completion. Every guest range is reached
// through the client's process and checked page by page; a handler never
// computes a guest address itself.
//
// Threads: the OS thread inside the executive call that sent the message,
// under the kernel lock; a context kept for a later answer is completed by
// whichever thread finishes the request, which then holds the kernel lock.

#include <bridge/guest_access.h>
#include <common/path.h>
#include <common/types.h>
#include <kernel/ipc.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tavrin {
class system;
class kernel_system;
namespace common {
class host_memory_account;
}
namespace kernel {
class process;
class thread;
} // namespace kernel
namespace epoc {
struct security_policy;
struct security_info;
} // namespace epoc
} // namespace tavrin

namespace tavrin::service {

class ipc_context {
public:
    system *sys = nullptr;
    ipc_msg *msg = nullptr;
    // The client's request semaphore was signalled for this message.
    bool signalled = false;
    // The destructor drops this context's reference on the message. A handler
    // that answers later copies the context and clears this on the original,
    // so that exactly one copy releases the message.
    bool auto_release = true;

    ipc_context() = default;
    ipc_context(system *sys, ipc_msg *msg)
        : sys(sys)
        , msg(msg) {}
    ipc_context(const ipc_context &) = default;
    ipc_context &operator=(const ipc_context &) = default;
    ~ipc_context();

    u32 flag() const;
    kernel_system *kernel() const;
    kernel::process *client_process() const;
    // The client process's account of the host memory guest requests hold;
    // null without a client.
    std::shared_ptr<common::host_memory_account> client_memory_account() const;
    // Unique id of the client's kernel session; 0 when it has none.
    u64 client_session_id() const;

    // Values (no argument type is consulted; an index outside 0 to 3 gives
    // none): the low byte or half of the word, the word, its bits as a
    // float, 8 bytes from the word (the next word as the high half; the flags
    // word after argument 3), or the content of a 16-bit (std::u16string) or
    // 8-bit (std::string) descriptor argument.
    template <typename T>
    std::optional<T> get_argument_value(int index) const;

    // The UTF-16 string argument as a path; none when it holds a NUL.
    std::optional<guest_path> get_path_argument(int index) const;

    // Host pointer to the data of a descriptor argument, valid for the larger
    // of its length and maximum length; null when it is not a descriptor,
    // does not translate or the index is outside 0 to 3.
    u8 *get_descriptor_argument_ptr(int index, hle::guest_access access = hle::guest_access::read) const;
    // Length in bytes; 4 for a value argument on the second generation; 0
    // for an index outside 0 to 3 or an address that does not translate.
    std::size_t get_argument_data_size(int index) const;
    // The same with the maximum length (the length for constant kinds).
    std::size_t get_argument_max_data_size(int index) const;

    // A plain record read whole from a descriptor argument, zero-filled past
    // what the descriptor holds and cut to sizeof(T); a mismatch is logged
    // unless told not to. None when the data cannot be read.
    template <typename T>
    std::optional<T> get_argument_data_from_descriptor(int index, bool no_size_warning = false) const {
        static_assert(std::is_trivially_copyable_v<T>, "records are read as plain bytes");
        T value{};
        if (!read_descriptor_record(index, &value, sizeof(T), no_size_warning)) {
            return std::nullopt;
        }
        return value;
    }

    // The content of an 8-bit descriptor argument, as get_argument_value
    // <std::string> reads it, into the start of `buffer`: grown when too
    // small, never shrunk, so a buffer kept between messages is not cleared
    // on each. The byte count, or none when the string would be none.
    std::optional<u32> read_argument8(int index, std::vector<u8> &buffer) const;

    // Copies size bytes into a descriptor argument and sets its length (in
    // characters for a 16-bit one). False with the error set (when given):
    // -1 not a descriptor, -38 does not translate, -2 does not fit (unless
    // auto_shrink cuts the data to the maximum).
    bool write_data_to_descriptor_argument(int index, const u8 *data, u32 size, int *error = nullptr,
        bool auto_shrink = false);
    template <typename T>
    bool write_data_to_descriptor_argument(int index, const T &record, int *error = nullptr,
        bool auto_shrink = false) {
        static_assert(std::is_trivially_copyable_v<T>, "records are written as plain bytes");
        return write_data_to_descriptor_argument(index, reinterpret_cast<const u8 *>(&record),
            static_cast<u32>(sizeof(T)), error, auto_shrink);
    }
    // UTF-16 text into a 16-bit descriptor argument, its length set in
    // characters; false when it does not fit and, on the second generation,
    // for an 8-bit descriptor (nothing is written).
    bool write_arg(int index, const std::u16string &text);
    // Replaces the message's copy of a value argument (type exactly 1 on the
    // second generation); nothing reaches the client.
    bool write_arg(int index, u32 value);
    bool set_descriptor_argument_length(int index, u32 length);

    // One run of host memory behind a guest range.
    struct host_span {
        u8 *at;
        u64 size;
    };
    // Lets `fill(spans)` write straight into the characters of an 8-bit
    // descriptor argument, given as the host runs behind them in order, and
    // sets the length to the bytes it answers having written (a negative
    // answer: none). `size(room)` picks how many bytes to fill from the
    // descriptor's room in bytes, read with the same header look-up; it is
    // called only for an 8-bit descriptor. None (fill not called, nothing
    // touched) unless the argument is an 8-bit descriptor with room for the
    // picked size, not 0, all of it mapped: the caller then goes through a
    // host buffer. Else the bytes written, or -1 when the length could not be
    // set.
    template <typename S, typename F>
    std::optional<s64> fill_descriptor_argument8(int index, S &&size, F &&fill) {
        struct callbacks {
            std::remove_reference_t<S> *size;
            std::remove_reference_t<F> *fill;
        } both{&size, &fill};
        return fill_descriptor_runs(
            index, [](void *state, u64 room) -> u64 { return (*static_cast<callbacks *>(state)->size)(room); },
            [](void *state, const host_span *spans, std::size_t count) -> s64 {
                return (*static_cast<callbacks *>(state)->fill)(spans, count);
            },
            &both);
    }

    bool satisfy(const epoc::security_policy &policy, epoc::security_info *missing = nullptr) const;

    // The thread that sent the request still runs and the kernel is not
    // tearing down: a kept copy of the request may be answered.
    bool requester_alive() const;

    // Writes the client's request status (every call) and signals the client
    // once; nothing when the client passed no status.
    void complete(int code);

private:
    using run_sizer = u64 (*)(void *state, u64 room);
    using run_filler = s64 (*)(void *state, const host_span *spans, std::size_t count);
    std::optional<s64> fill_descriptor_runs(int index, run_sizer size_of, run_filler fill, void *state);
    bool second_generation() const;
    // Inline: every handler reads its value arguments through it.
    std::optional<u32> argument_word(int index) const {
        if (!msg || index < 0 || index > 3) {
            return std::nullopt;
        }
        return static_cast<u32>(msg->args.args[index]);
    }
    std::optional<u64> argument_double_word(int index) const;
    std::optional<std::u16string> argument_string16(int index) const;
    std::optional<std::string> argument_string8(int index) const;
    // The characters of an 8-bit descriptor argument into the host bytes
    // `place(state, length)` answers.
    bool read_chars8(int index, u8 *(*place)(void *state, u32 length), void *state) const;
    bool read_descriptor_record(int index, void *out, std::size_t size, bool no_size_warning) const;
};

template <typename T>
std::optional<T> ipc_context::get_argument_value(int index) const {
    if constexpr (std::is_same_v<T, std::u16string>) {
        return argument_string16(index);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return argument_string8(index);
    } else if constexpr (std::is_same_v<T, double>) {
        const auto bits = argument_double_word(index);
        return bits ? std::optional<double>(std::bit_cast<double>(*bits)) : std::nullopt;
    } else {
        static_assert(std::is_same_v<T, float> || (std::is_integral_v<T> && sizeof(T) <= 4),
            "arguments are read as 8 to 32-bit integers, floats, doubles or strings");
        const auto word = argument_word(index);
        if (!word) {
            return std::nullopt;
        }
        if constexpr (std::is_same_v<T, float>) {
            return std::bit_cast<float>(*word);
        } else {
            return static_cast<T>(*word);
        }
    }
}

// A request a server keeps to answer later, as a saved state holds it: the
// kernel's message and whether its client was signalled.
struct kept_request {
    ipc_msg *msg = nullptr;
    bool signalled = false;
};

// What a state holds of a kept context; nothing for none.
kept_request kept_request_of(const ipc_context *kept);

// A load makes `kept` the request the state held: a kept context of another
// message is forgotten unanswered (the restored pool owns that message again
// and the restored guest may reuse it), the held one takes back the
// reference the restored pool counts for it.
void restore_kept_request(std::unique_ptr<ipc_context> &kept, const kept_request &held, system *sys);

// Answers every message of a plain server through its opcode table; the
// framework installs it into the kernel (done by init_services and by every
// typical server; call it before making a plain server on a bare kernel).
void install_framework();

} // namespace tavrin::service
