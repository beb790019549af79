#include "svc_process_support.h"

#include <array>
#include <random>
#include <vector>

namespace tavrin::kernel {
namespace {

using test::svc_process_fixture;

class svc_process_hostile_test : public svc_process_fixture {
protected:
    epoc::svc::handler_map map;

    void SetUp() override {
        svc_process_fixture::SetUp();
        epoc::svc::add_process_handlers(map);
        epoc::svc::add_thread_handlers(map);
        // A descriptor whose characters run off the mapped pages.
        put(0x1FFF8, (3u << 28) | 0x10);
        put(0x1FFFC, 0x7FFFFFFF);
        // One that claims a huge length.
        put(0x1F000, 0xFFFFFF);
    }

    void call(const hle::epoc_import_func &fn, const std::array<u32, 4> &regs) {
        for (std::size_t i = 0; i < 4; ++i) {
            h.core.set_reg(i, regs[i]);
        }
        h.core.set_sp(0x1FF00);
        fn.func(h.kern.get(), pr, &h.core);
    }
};

// Addresses 0, unmapped and page-straddling, negative lengths and indices,
// owner value 2, then live handles of another process and thread (so the
// calls get past their handle check): no handler may fault or touch the
// caller's thread.
TEST_F(svc_process_hostile_test, every_handler_survives_hostile_arguments) {
    auto sweep = [&](const std::vector<u32> &values) {
        for (const auto &[name, fn] : map) {
            SCOPED_TRACE(name);
            for (u32 a : values) {
                for (u32 b : values) {
                    for (u32 c : values) {
                        call(fn, {a, b, c, c});
                    }
                }
            }
        }
    };
    std::vector<u32> values = {0, unmapped, 0x1FFFE, 0x1FFF8, 0x1F000, 0xFFFFFFFF, 2, 0x80000000};
    sweep(values);
    EXPECT_EQ(h.mem.word(0x1FFFC), 0x7FFFFFFFu);
    // Again with live handles, which a logon may complete into any mapped
    // word. The other thread lives in the child, so that a kill or panic
    // through either handle ends the child, not the caller.
    process *child_pr = h.make_process("child");
    values.push_back(handle_of(child_pr));
    values.push_back(handle_of(h.make_thread(child_pr, "other")));
    sweep(values);
    EXPECT_EQ(main->exit_type, entity_exit_type::pending);
    EXPECT_EQ(pr->exit_type, entity_exit_type::pending);
}

TEST_F(svc_process_hostile_test, random_registers) {
    std::mt19937 rng(1234);
    std::vector<const hle::epoc_import_func *> fns;
    for (const auto &[name, fn] : map) {
        // Killing and suspending the caller by a lucky handle is allowed; leave those out.
        if (name.find("kill") == std::string::npos && name.find("suspend") == std::string::npos) {
            fns.push_back(&fn);
        }
    }
    // Half the registers name a live object or the caller itself.
    const std::array<u32, 5> live = {0xFFFF8000, 0xFFFF8001, handle_of(h.make_process("child")),
                                     handle_of(h.make_thread(pr, "other")), handle_of(pr)};
    auto reg = [&] { return (rng() & 1) ? live[rng() % live.size()] : static_cast<u32>(rng()); };
    for (int i = 0; i < 100000; ++i) {
        const auto *fn = fns[rng() % fns.size()];
        call(*fn, {reg(), reg(), reg(), reg()});
        if (h.kern->crr_thread() != main || main->state != thread_state::run) {
            h.run_as(main); // a rendezvous or a wait may have switched away
        }
    }
    EXPECT_EQ(pr->exit_type, entity_exit_type::pending);
}

} // namespace
} // namespace tavrin::kernel
