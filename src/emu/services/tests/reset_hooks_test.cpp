// The callbacks a reset keeps for the next one: they belong to their
// kernel, and a kernel made later at the same address inherits none.

#include <services/framework/reset_hooks.h>

#include "support/harness.h"

#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <optional>

namespace tavrin::service {
namespace {

using kernel::test::kernel_harness;

// One kind of hook: registering a callback that counts its runs into `runs`,
// and running every callback of that kind.
struct row {
    reset_hook hook;
    std::size_t (*add)(kernel_system &, int &runs);
    void (*run)(kernel_system &);
};

const row rows[] = {
    {reset_hook::codeseg_loaded,
     [](kernel_system &k, int &runs) {
         return k.register_codeseg_loaded_callback([&runs](auto &&...) { ++runs; });
     },
     [](kernel_system &k) { k.run_codeseg_loaded_callback("", nullptr, nullptr); }},
    {reset_hook::process_exit,
     [](kernel_system &k, int &runs) { return k.register_process_exit_callback([&runs](auto *) { ++runs; }); },
     [](kernel_system &k) { k.call_process_exit_callbacks(nullptr); }},
    {reset_hook::host_launch,
     [](kernel_system &k, int &runs) {
         return k.register_guomen_process_run_callback([&runs](auto *) {
             ++runs;
             return false;
         });
     },
     [](kernel_system &k) { k.handle_guomen_process_run(nullptr); }},
};

TEST(reset_hooks, a_kept_hook_is_dropped_once_and_only_from_its_own_kernel) {
    for (const row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.hook));
        {
            // Kept, then dropped: that callback stops, a second drop does
            // nothing, and a callback nobody kept runs on.
            kernel_harness h;
            int kept_runs = 0;
            int other_runs = 0;
            keep_reset_hook(h.kern.get(), r.hook, r.add(*h.kern, kept_runs));
            r.add(*h.kern, other_runs);
            drop_reset_hook(h.kern.get(), r.hook);
            drop_reset_hook(h.kern.get(), r.hook);
            r.run(*h.kern);
            EXPECT_EQ(kept_runs, 0);
            EXPECT_EQ(other_runs, 1);
        }
        {
            // A kernel goes with a hook kept, and a new one in its very place
            // gets a callback under the same id: dropping the hook on the new
            // kernel leaves that callback alone.
            kernel_harness h;
            int first_runs = 0;
            int second_runs = 0;
            std::optional<kernel_system> kern;
            kern.emplace(&h.timing, &h.core, &h.settings);
            kernel_system *const place = &*kern;
            const std::size_t kept = r.add(*kern, first_runs);
            keep_reset_hook(place, r.hook, kept);
            kern.reset();
            kern.emplace(&h.timing, &h.core, &h.settings);
            ASSERT_EQ(&*kern, place);
            ASSERT_EQ(r.add(*kern, second_runs), kept);
            drop_reset_hook(place, r.hook);
            r.run(*kern);
            EXPECT_EQ(second_runs, 1);
            EXPECT_EQ(first_runs, 0);
            kern.reset();
        }
    }
}

} // namespace
} // namespace tavrin::service
