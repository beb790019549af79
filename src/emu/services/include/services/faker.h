#pragma once

// Guest call chains: host code runs a sequence of guest function calls in a
// hidden guest process of its own, with host callbacks between them. The
// process's one thread runs a shared trampoline routine; its executive call
// 0xFF at the trampoline word enters the host, which prepares the next step.
// No host address is written into guest memory: the library manager finds
// the faker by the word's guest address and the running process.
//
// Threads: the OS thread, under the kernel lock (inside the executive call
// for the steps, or wherever its owner queues them); no lock of its own.

#include <bridge/ptr.h>
#include <common/allocator.h>
#include <common/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {
class kernel_system;
namespace arm {
class core;
}
namespace hle {
class lib_manager;
}
namespace kernel {
class chunk;
class codeseg;
class process;
class thread;
} // namespace kernel
} // namespace tavrin

namespace tavrin::service {

// The routine every faker's thread runs, by offset.
namespace trampoline {
constexpr u32 size = 280;
constexpr u32 wait_offset = 0x28;
constexpr u32 word_offset = 0x40;
constexpr u32 call_offset = 0x44;
constexpr u32 data_offset = 200;
constexpr u32 euser_first_ordinal = 1360;
constexpr u32 euser_second_ordinal = 196;
constexpr const char *segment_name = "JumpJupTrampoline";

// Writes the routine into a zeroed block; its data words stay 0.
void emit(std::array<u8, size> &block);
} // namespace trampoline

class faker {
public:
    using callback = void (*)(faker *, void *);

    struct chain {
        enum kind_t : u32 { empty = 0, guest_call = 1, host_callback = 2 };

        std::unique_ptr<chain> next;
        faker *owner = nullptr;
        std::vector<u8 *> temps;
        u32 kind = empty;
        // A guest call: the function, then r0 to r3.
        std::array<u32, 5> call{};
        callback func = nullptr;
        void *userdata = nullptr;

        explicit chain(faker *owner)
            : owner(owner) {}

        chain *then(void *userdata, callback func);
        chain *then(ptr<void> func);
        chain *then(ptr<void> func, u32 a0);
        chain *then(ptr<void> func, u32 a0, u32 a1);

    private:
        chain *fill_call(ptr<void> func, u32 a0, u32 a1);
    };
    friend struct chain;

    // Bytes of the control chunk: the next call, then the temporary pool.
    static constexpr u32 control_size = 4096;
    static constexpr u32 pool_offset = 256;

private:
    kernel_system *kern_ = nullptr;
    kernel::process *process_ = nullptr;
    kernel::chunk *control_ = nullptr;
    u32 trampoline_offset_ = 0;
    u32 data_offset_ = 0;
    std::unique_ptr<common::block_allocator> allocator_;
    std::vector<u8 *> current_temps_;
    std::unique_ptr<chain> head_;
    // Guest address of the trampoline word in the process (0: no hook set).
    u32 hook_address_ = 0;

    chain *last();
    u32 guest_address_of(const u8 *host) const;
    // The executive call at the trampoline word: runs steps until a guest
    // call is prepared (on at the call) or none is left (back to the wait).
    void enter_from_guest(arm::core *cpu);

public:
    faker(kernel_system *kern, hle::lib_manager *mngr, const std::string &name, u32 uid);
    ~faker();

    faker(const faker &) = delete;
    faker &operator=(const faker &) = delete;

    bool initialise(kernel_system *kern, hle::lib_manager *mngr, const std::string &name, u32 uid);

    chain *then(void *userdata, callback func) { return last()->then(userdata, func); }
    chain *then(ptr<void> func) { return last()->then(func); }
    chain *then(ptr<void> func, u32 a0) { return last()->then(func, a0); }
    chain *then(ptr<void> func, u32 a0, u32 a1) { return last()->then(func, a0, a1); }

    bool walk();

    // 0 when the pool cannot hold the size.
    u32 new_temporary_argument_with_size(u32 size, u8 **host = nullptr);
    u8 *get_last_temporary_argument_impl(int index);
    u32 get_native_return_value();

    kernel::thread *main_thread();
    kernel::process *process() const { return process_; }
    kernel::chunk *control_chunk() const { return control_; }
    u32 trampoline_address() const { return trampoline_offset_; }
    u32 data_address() const { return data_offset_; }
    const chain *head() const { return head_.get(); }
};

// The hook of the trampoline word: the next step of that faker.
bool faker_next_hook(void *faker);

} // namespace tavrin::service
