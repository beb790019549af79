// A first-generation caller for the user-library executive calls, which run
// through their bridged table entries on the kernel harness.
#pragma once

#include "support/harness.h"

#include <kernel/svc/handlers.h>
#include <kernel/svc/user_library_calls.h>

#include <gtest/gtest.h>

#include <locale>
#include <optional>
#include <string>

namespace tavrin::kernel::test {

// Runs the user-library handlers for a current guest thread: arguments go into r0 to r3, the
// handler is looked up by name, and r0 holds the result. Test fixtures derive from the world type
// and use its helpers to write descriptors at guest addresses they choose.
constexpr int euser_epocver = 5; // epoc80

struct euser_world : ::testing::Test {
    kernel_harness h{euser_epocver};
    epoc::svc::handler_map calls;
    process *pr = nullptr;
    thread *thr = nullptr;

    euser_world() {
        epoc::svc::add_user_library_handlers(calls);
        pr = h.make_process("P");
        thr = h.make_thread(pr, "Main");
        h.run_as(thr);
    }

    // The name must be registered, since the lookup throws otherwise.
    u32 call(const std::string &name, u32 r0 = 0, u32 r1 = 0, u32 r2 = 0, u32 r3 = 0) {
        h.core.set_reg(0, r0);
        h.core.set_reg(1, r1);
        h.core.set_reg(2, r2);
        h.core.set_reg(3, r3);
        calls.at(name).func(h.kern.get(), h.kern->crr_process(), &h.core);
        return h.core.get_reg(0);
    }
    s32 scall(const std::string &name, u32 r0 = 0, u32 r1 = 0, u32 r2 = 0, u32 r3 = 0) {
        return static_cast<s32>(call(name, r0, r1, r2, r3));
    }

    // Constant descriptors (kind 0) and modifiable buffers (kind 3).
    template <typename T>
    void put_const(address at, const std::basic_string<T> &text) {
        h.mem.set_word(at, static_cast<u32>(text.size()));
        h.mem.write(at + 4, text.data(), text.size() * sizeof(T));
    }
    template <typename T>
    void put_buf(address at, const std::basic_string<T> &text, u32 max) {
        // The kind sits in the top four bits and the length below: a one-unit text gives
        // 0x30000001. Max is written as given and reserves no memory.
        h.mem.set_word(at, (3u << 28) | static_cast<u32>(text.size()));
        h.mem.set_word(at + 4, max);
        h.mem.write(at + 8, text.data(), text.size() * sizeof(T));
    }
    std::u16string buf16(address at) {
        // Works for kind 3 only, where the text starts 8 bytes in.
        std::u16string s(h.mem.word(at) & 0xFFFFFF, u'\0');
        h.mem.read(at + 8, s.data(), s.size() * 2);
        return s;
    }
};

// Switches the global locale for one scope; empty when the host lacks it.
class scoped_global_locale {
    std::optional<std::locale> old_;

public:
    explicit scoped_global_locale(const char *name) {
        try {
            // An unknown name throws before the global locale is touched, so old_ stays empty and
            // the destructor restores nothing.
            old_ = std::locale::global(std::locale(name));
        } catch (const std::runtime_error &) {
        }
    }
    ~scoped_global_locale() {
        if (old_) {
            std::locale::global(*old_);
        }
    }
    bool active() const { return old_.has_value(); }
};

} // namespace tavrin::kernel::test
