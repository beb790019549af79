// The rows whose guest values size host storage (GL buffers, textures,
// renderbuffers, pbuffers) charge it to the calling process's account: a
// guest that makes object after object is refused with the library's
// out-of-memory answer at the budget, in a child capped at 4 GiB of address
// space, while its host memory stays near the budget; a small request still
// succeeds after the refusal, and deleting the objects gives the budget back.

#include "egl_world.h"

#include "support/address_space_limit.h"

#include <kernel/kernel.h>
#include <kernel/process.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace tavrin::dispatch::test {
namespace {

constexpr u32 gl_get_error = 0x1143;
constexpr u32 gl_finish = 0x1139;
constexpr u32 gl_gen_buffers = 0x118C;
constexpr u32 gl_bind_buffer = 0x1185;
constexpr u32 gl_buffer_data = 0x1186;
constexpr u32 gl_delete_buffers = 0x118B;
constexpr u32 gl_gen_renderbuffers = 0x11D6;
constexpr u32 gl_bind_renderbuffer = 0x11C3;
constexpr u32 gl_renderbuffer_storage = 0x11ED;
constexpr u32 gl_delete_renderbuffers = 0x11CE;
constexpr u32 egl_get_error = 0x110E;

constexpr u32 gl_out_of_memory = 0x0505;
constexpr u32 egl_bad_alloc = 0x3003;
constexpr u32 es2_rgba_config = 14;

constexpr u64 mib = 1ull << 20;
// Not a multiple of any object's charge: a small request fits after the refusal.
constexpr u64 budget = 50 * mib + 256 * 1024;
// Beyond the budget: the world's own growth while the rows run (command
// lists, driver bookkeeping, the guest pixels read for an upload).
constexpr u64 resident_margin = 96 * mib;

using address_cap::resident_bytes;

// The EGL world with an OpenGL ES 2 context current on a pbuffer and the
// test budget set; made in the capped child.
struct ledger_world {
    egl_world w;
    u32 context = 0;
    u32 surface = 0;

    bool start() {
        if (!w.start()) {
            return false;
        }
        w.kern->host_memory().set_limits({budget, 4 * budget});
        context = w.call(create_context, {1, es2_rgba_config, 0, w.put(std::vector<u32>{0x3098, 2, 0x3038})});
        surface = pbuffer(64, 64);
        return context != 0 && surface != 0 && w.call(make_current, {1, surface, surface, context}) == 1;
    }
    u32 pbuffer(int width, int height) {
        const address list = w.put(std::vector<u32>{0x3057, static_cast<u32>(width), 0x3056,
                                                    static_cast<u32>(height), 0x3038});
        return w.call(create_pbuffer, {1, es2_rgba_config, list});
    }
    u64 held() { return w.kern->host_memory_account(w.pr)->held(); }
    u32 gen(u32 row) {
        const address out = w.alloc(4);
        w.call(row, {1, out});
        return w.word_at(out);
    }
    void remove(u32 row, u32 name) { w.call(row, {1, w.put(std::vector<u32>{name})}); }
};

// One creation row: what each of the loop's objects charges, how one is
// made (the library's error, 0 when made), a small one, and the deletes.
struct creation_row {
    const char *name;
    u64 charge_each;
    u32 out_of_memory;
    std::function<u32(ledger_world &, bool small)> make;
    std::function<void(ledger_world &)> free_all;
};

// The loop over one row; 0 when every check held, otherwise the check that
// failed (the parent reports it).
int loop_until_refused(ledger_world &lw, const creation_row &row) {
    const u64 held_before = lw.held();
    const u64 resident_before = resident_bytes();
    const u64 most = budget / row.charge_each + 1;
    u64 made = 0;
    u32 refusal = 0;
    while (made <= most) {
        refusal = row.make(lw, false);
        if (refusal != 0) {
            break;
        }
        ++made;
    }
    if (refusal != row.out_of_memory) {
        return 10; // not refused, or refused with another error
    }
    if (made != (budget - held_before) / row.charge_each) {
        return 11; // refused before the budget was spent
    }
    if (lw.held() > budget) {
        return 12;
    }
    if (resident_bytes() > resident_before + budget + resident_margin) {
        return 13;
    }
    if (row.make(lw, true) != 0) {
        return 14; // the next small request of the program
    }
    row.free_all(lw);
    if (lw.held() != held_before) {
        return 15;
    }
    for (u64 i = 0; i < made; ++i) {
        if (row.make(lw, false) != 0) {
            return 16; // the budget given back takes as many again
        }
    }
    row.free_all(lw);
    return lw.held() == held_before ? 0 : 17;
}

u32 gl_error(ledger_world &lw) {
    lw.w.call(gl_finish);
    return lw.w.call(gl_get_error);
}

// A row whose objects are GL names: made by `gen_row`, given storage by
// `fill`, deleted by `delete_row`.
creation_row gl_name_row(const char *name, u64 charge_each, u32 gen_row, u32 delete_row,
                         std::function<void(ledger_world &, u32 object, bool small)> fill) {
    auto names = std::make_shared<std::vector<u32>>();
    return {name, charge_each, gl_out_of_memory,
            [names, gen_row, fill](ledger_world &lw, bool small) {
                const u32 object = lw.gen(gen_row);
                names->push_back(object);
                fill(lw, object, small);
                return gl_error(lw);
            },
            [names, delete_row](ledger_world &lw) {
                for (const u32 object : *names) {
                    lw.remove(delete_row, object);
                }
                names->clear();
            }};
}

creation_row buffer_row() {
    // An element buffer of 4 MiB from no data: the driver's storage and the
    // zero-filled copy.
    return gl_name_row("element buffers", 8 * mib, gl_gen_buffers, gl_delete_buffers,
                       [](ledger_world &lw, u32 object, bool small) {
                           lw.w.call(gl_bind_buffer, {0x8893, object});
                           lw.w.call(gl_buffer_data, {0x8893, small ? 64u : static_cast<u32>(4 * mib), 0, 0x88E4});
                       });
}

creation_row texture_row() {
    // 256 x 256 RGBA images from guest pixels, the host driver's storage.
    auto pixels = std::make_shared<address>(0);
    return gl_name_row("textures", 256 * 1024, gl_gen_textures, gl_delete_textures,
                       [pixels](ledger_world &lw, u32 object, bool small) {
                           if (*pixels == 0) {
                               *pixels = lw.w.put(std::vector<u8>(256 * 256 * 4, 0x5A));
                           }
                           lw.w.call(gl_bind_texture, {0x0DE1, object});
                           const u32 side = small ? 8 : 256;
                           lw.w.call(gl_tex_image_2d, {0x0DE1, 0, 0x1908, side, side, 0, 0x1908, 0x1401, *pixels});
                       });
}

creation_row renderbuffer_row() {
    return gl_name_row("renderbuffers", 4 * mib, gl_gen_renderbuffers, gl_delete_renderbuffers,
                       [](ledger_world &lw, u32 object, bool small) {
                           lw.w.call(gl_bind_renderbuffer, {0x8D41, object});
                           const u32 side = small ? 16 : 1024;
                           lw.w.call(gl_renderbuffer_storage, {0x8D41, 0x8056, side, side});
                       });
}

creation_row pbuffer_row() {
    // 512 x 512 pbuffers: colour and depth.
    auto handles = std::make_shared<std::vector<u32>>();
    return {"pbuffers", 2 * mib, egl_bad_alloc,
            [handles](ledger_world &lw, bool small) {
                const u32 made = small ? lw.pbuffer(16, 16) : lw.pbuffer(512, 512);
                if (made == 0) {
                    return lw.w.call(egl_get_error);
                }
                handles->push_back(made);
                return 0u;
            },
            [handles](ledger_world &lw) {
                for (const u32 handle : *handles) {
                    lw.w.call(destroy_surface, {1, handle});
                }
                handles->clear();
            }};
}

TEST(host_memory_rows, each_creation_row_is_refused_at_the_budget_and_freeing_gives_it_back) {
    for (const creation_row &row : {buffer_row(), texture_row(), renderbuffer_row(), pbuffer_row()}) {
        SCOPED_TRACE(row.name);
        const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
            ledger_world lw;
            if (!lw.start()) {
                return 1;
            }
            return loop_until_refused(lw, row);
        });
        EXPECT_EQ(outcome.result, 0) << "1: no world, 10: not refused with the library's error, 11: refused early, "
                                        "12: held past the budget, 13: resident past the budget, 14: no small "
                                        "request after, 15-17: not given back; -1: signal "
                                     << outcome.signal << ", -2: an exception left a row";
    }
}

// 64 element buffers of 64 MiB from no data over 64 names, at the default
// budget: the first few are made, the rest are refused, and the host copies
// stay within the budget.
TEST(host_memory_rows, sixty_four_largest_element_buffers_stop_at_the_default_budget) {
    const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [] {
        ledger_world lw;
        if (!lw.start()) {
            return 1;
        }
        lw.w.kern->host_memory().set_limits({common::host_memory_ledger::default_per_process_mib * mib,
                                             common::host_memory_ledger::default_total_mib * mib});
        const u64 resident_before = resident_bytes();
        const u64 held_before = lw.held();
        int made = 0;
        int refused = 0;
        for (int i = 0; i < 64; ++i) {
            const u32 name = lw.gen(gl_gen_buffers);
            lw.w.call(gl_bind_buffer, {0x8893, name});
            lw.w.call(gl_buffer_data, {0x8893, static_cast<u32>(64 * mib), 0, 0x88E4});
            const u32 e = gl_error(lw);
            made += e == 0;
            refused += e == gl_out_of_memory;
        }
        const u64 budget_bytes = common::host_memory_ledger::default_per_process_mib * mib;
        // Each holds the driver's 64 MiB and the 64 MiB copy.
        if (made != static_cast<int>((budget_bytes - held_before) / (128 * mib)) || made + refused != 64) {
            return 2;
        }
        return resident_bytes() <= resident_before + budget_bytes + resident_margin ? 0 : 3;
    });
    EXPECT_EQ(outcome.result, 0) << "1: no world, 2: not refused at the budget, 3: resident past it; -1: signal "
                                 << outcome.signal;
}

// What a process's objects hold goes back when it exits, though the objects
// may outlive it; another process is not touched.
TEST(host_memory_rows, a_process_exit_gives_back_what_it_held) {
    egl_world w;
    ASSERT_TRUE(w.start());
    kernel::process *other = w.kern->create<kernel::process>(w.kern->get_memory_system(), "other", u"", u"");
    // The process may be gone after its exit: its account is kept here.
    const std::shared_ptr<common::host_memory_account> their_account = w.kern->host_memory_account(other);
    common::host_memory_charge mine;
    common::host_memory_charge theirs;
    ASSERT_TRUE(mine.hold(w.kern->host_memory_account(w.pr), 3 * mib));
    ASSERT_TRUE(theirs.hold(their_account, 5 * mib));
    const u64 before = w.kern->host_memory().held();
    other->kill(kernel::entity_exit_type::kill, u"test", 0);
    EXPECT_EQ(w.kern->host_memory().held(), before - 5 * mib);
    EXPECT_EQ(w.kern->host_memory_account(w.pr)->held(), 3 * mib);
    EXPECT_FALSE(theirs.hold(their_account, 6 * mib)) << "an exited process takes no more";
    theirs.release();
    EXPECT_EQ(w.kern->host_memory().held(), before - 5 * mib);
}

} // namespace
} // namespace tavrin::dispatch::test
