#pragma once

// The fake IPC client of the message fuzzers: a kernel over a real memory
// model with two client processes (a thread each), a family of host servers
// made anew after every reset, and a decoder that turns the input into what
// hostile clients can do to them. One world serves a whole run.
//
// The start: the world a device reset, the family's servers and a first
// connection to each make for an OS version, saved in a kernel snapshot
// (one world per version, so each keeps its start). Every input ends with
// its handles closed and that snapshot loaded, which brings the servers'
// saved state, the guest memory, the handles, the files and the object ids
// back; what no snapshot holds (the drives' layout) or holds of the input
// that built the start (the client's capabilities) the family sets again on
// each input and after each reset inside one. Should the load be
// refused (the input left kernel objects behind, or reached a server whose
// host state no snapshot holds), the world is reset and the start built
// anew. TAVRIN_MSG_FUZZ_CHECK set: each input runs a second time on a start
// built afresh, and both runs must answer the same.
//
// Guest memory of the clients: one global disconnected chunk of page pairs,
// the first page of each committed and the second left as a guard;
// descriptors are laid against a guard, across one, or inside one. The
// status words have a page of their own after them.
//
// The input, little-endian:
//   world  u8      the family's choice (capabilities, OS version); bit 7:
//                  the input ends with a device reset, every server torn
//                  down with what the input left
//   op*    u8 tag  (tag % op_count), then its body:
//     connect     server u8, body          (function -1)
//     message     handle u8, function: u8 f, or s32 when f has bit 7, body
//     duplicate   handle u8                (a second handle, process owned)
//     close       handle u8
//     disconnect  handle u8                (every handle of that session)
//     reset, save, load                    (back to the start, kernel
//                                           snapshots; four of them in all
//                                           per input)
//     time        u8 milliseconds          (due timer events run)
//     switch                               (the other client sends from now:
//                                           a second process, SID 0x20000001,
//                                           no capabilities)
//   body   flags u16 (the argument types, 3 bits each), then 4 arguments:
//     sel u8, then by sel % 8:
//       0 u32 value   1 u8 value   2 u8 n: result n (0 when there is none)
//       3 descriptor  4 u8 offset into a guard page   5 u8 handle index
//       6 zero        7 block
//   descriptor  kind u8 (bits 0-2 the kind 0-4, bit 3 16-bit, bits 4-5 the
//               placement: 0 against the guard, 1 at the page start, 2
//               running into the guard, 3 the header in the guard),
//               guard bytes after a modifiable one's capacity (16-bit
//               units where bit 3 or the argument's type says so) to the
//               end of its page, checked after every operation,
//               length u16 (0xFFFF: the largest a header holds), max u16,
//               count u16, then count bytes repeated over the data.
//   results     numbered from 0 at the start and at each reset: first the
//               handles the family gave the clients at the start (`given`),
//               then each connect's handle; each message's completion code,
//               then the first eight data words of each modifiable
//               descriptor (kinds 2 to 4) and block argument after the
//               server answered.
//   block       placement u8 (0 against the guard, else at the page start),
//               count u16, count bytes: raw memory the argument points at
//               (parameter blocks).
//   In descriptor and block bytes, an aligned word 0xA5ppoooo becomes the
//   guest address of offset oooo (12 bits) in the block page of argument pp
//   of this message (pp below 16) or of pair pp, and 0xA60000nn result nn.
//
// Threads: the fuzzer's own, which stands in for the OS thread; the kernel
// lock is not taken, as in the servers' tests, except around the requests,
// closes and loads of a family whose servers release it (see
// `family::kernel_locked`). The host drivers of a family may call back from
// threads of their own while time passes.

#include "fuzz_input.h"
#include "support/mock_core.h"

#include <services/framework.h>

#include <common/log.h>
#include <common/sanitizers.h>
#include <config/config.h>
#include <drivers/graphics/commands.h>
#include <drivers/graphics/graphics.h>
#include <drivers/graphics/immediate.h>
#include <kernel/chunk.h>
#include <kernel/codedump_collector.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/server.h>
#include <kernel/session.h>
#include <kernel/snapshot.h>
#include <kernel/thread.h>
#include <mem/memory_system.h>
#include <system/epoc/security.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::msg_fuzz {

using fuzz::input;

enum op_tag : u8 {
    op_connect = 0,
    op_message = 1,
    op_duplicate = 2,
    op_close = 3,
    op_disconnect = 4,
    op_reset = 5,
    op_save = 6,
    op_load = 7,
    op_time = 8,
    op_switch = 9,
    op_count = 10,
};

// A graphics driver that runs each list at once: bitmaps are handles only,
// read-backs answer zeros in the layout the OpenGL driver reads them in.
class null_driver : public drivers::graphics_driver {
    u64 next_handle_ = 0x40;

public:
    null_driver()
        : graphics_driver(drivers::graphic_api::opengl) {}

    void submit_command_list(drivers::command_list &list) override {
        drivers::run_immediately(*this, list);
    }
    void dispatch(drivers::command &cmd) override {
        switch (cmd.opcode_) {
        case drivers::graphics_driver_create_bitmap: {
            const u64 handle = next_handle_++;
            auto *result = reinterpret_cast<u64 *>(cmd.data_[2]);
            complete_status(cmd.status_, 0, [result, handle] {
                if (result) {
                    *result = handle;
                }
            });
            return;
        }
        case drivers::graphics_driver_read_bitmap: {
            const u64 size = cmd.data_[2];
            const u64 width = size & 0xFFFFFFFF;
            const u64 height = size >> 32;
            const u64 bpp = cmd.data_[3];
            auto *out = reinterpret_cast<u8 *>(cmd.data_[4]);
            const u64 unit = (bpp == 12 || bpp == 16) ? 2 : 4;
            if (out && width < 0x10000 && height < 0x10000) {
                std::memset(out, 0, static_cast<std::size_t>(width * height * unit));
            }
            complete_status(cmd.status_, 1);
            return;
        }
        default:
            if (cmd.status_) {
                complete_status(cmd.status_, 0);
            }
            return;
        }
    }
    void run() override {}
    void abort() override {}
    void update_bitmap(u64, std::size_t, const vec2 &, const vec2 &, const void *, std::size_t) override {}
    void set_viewport(const rect &) override {}
    void update_surface(void *) override {}
    void update_surface_size(const vec2 &) override {}
    void set_upscale_shader(const std::string &) override {}
    std::string get_active_upscale_shader() const override { return {}; }
    bool support_extension(drivers::graphics_driver_extension) override { return false; }
    bool query_extension_value(drivers::graphics_driver_extension_query, void *) override { return false; }
    void bind_swapchain_framebuf() override {}
};

// TAVRIN_MSG_FUZZ_TRACE set: each request and its answer go to stderr, with
// the log at that level (trace, debug, info, warn...), to see what a seed
// reaches; the runs themselves log nothing.
inline bool tracing() {
    static const bool on = fuzz::trace_switch("TAVRIN_MSG_FUZZ_TRACE");
    return on;
}

// TAVRIN_MSG_FUZZ_ALL set: nothing is held back for the known faults (see
// `family` and the targets), to check their mends with the inputs that
// found them.
inline bool holding_nothing_back() {
    static const bool on = std::getenv("TAVRIN_MSG_FUZZ_ALL") != nullptr;
    return on;
}

[[noreturn]] inline void setup_failed(const char *what) { fuzz::setup_failed("message fuzzer", what); }

struct world;

// What a family puts in the world: `prepare` once for each world (the
// drives, the io system: what all share is made at the first), the servers
// after every reset; the world byte chooses the OS version (and so the
// world) and whatever else the family lets it.
struct family {
    std::vector<int> versions{12};
    std::function<void(world &)> prepare;
    // After every device reset's wipe-out, before the clients are made.
    std::function<void(world &)> wiped;
    // The servers, after every device reset (after `enter`).
    std::function<void(world &, u8 choice)> start;
    // What no kernel snapshot holds, or what it holds of another input (the
    // client's capabilities: those of the input that built the start), set
    // for each input: on the start built after a reset (before `start`), and
    // on the start loaded again, at an input's beginning or by its reset.
    std::function<void(world &, u8 choice)> enter;
    // Once the first connections are made, before the start is saved.
    std::function<void(world &)> connected;
    // Once the start is built and saved (after `start` and the first
    // connections): what the family keeps of it beside the snapshot.
    std::function<void(world &)> started;
    // What the family checks while its servers still stand: before every
    // device reset, and at each input's end once its handles are closed.
    std::function<void(world &)> before_reset;
    // Requests not sent while a fault they reach is known and being mended
    // elsewhere, so that the rest of the family stays fuzzed: the index of
    // the server in the order `start` made them, and the function.
    struct request {
        std::size_t server;
        int function;
    };
    std::vector<request> held_back;
    // Servers (by index, as for `held_back`) with host state that no
    // snapshot holds: once one took a request, the start is not loaded but
    // built again after a device reset.
    std::vector<std::size_t> unsaved;
    // After every request a client sent or handle it closed, with the
    // client that did it in `world::actor`.
    std::function<void(world &)> after_request;
    // After a saved state is loaded (the start's at an input's end too):
    // what the load brought back on the drives is no client's doing.
    std::function<void(world &)> after_load;
    // After the guest's clock moved on by `ms` and its due events ran: what
    // the host's drivers do meanwhile (samples pulled, frames and fixes
    // handed over), on the fuzzer's thread.
    std::function<void(world &, u32 ms)> passed;
    // Servers that release the kernel lock around host calls (and so must
    // hold it): requests, closes and loads run under it, as the executive
    // call runs them. Device resets and timer events never do.
    bool kernel_locked = false;
};

struct world {
    static constexpr u32 page = 0x1000;
    static constexpr u32 pairs = 32;      // descriptor pages, each with its guard
    static constexpr u32 status_pair = pairs;
    static constexpr u32 max_ops = 96;
    static constexpr u32 max_handles = 32;
    static constexpr std::size_t max_results = 256;
    static constexpr u32 max_heavy = 4;
    static constexpr u32 answered_words = 8;

    config::state settings;
    ntimer timing{484000000};
    kernel::test::mock_core core;
    mem::settings mem_conf;
    std::unique_ptr<mem::memory_system_impl> mem;
    std::unique_ptr<kernel_system> kern;
    family fam;
    int version = 0;

    // The two clients, and the one that sends now (pr, thr).
    static constexpr u32 other_sid = 0x20000001;
    std::array<kernel::process *, 2> procs{};
    std::array<kernel::thread *, 2> threads{};
    u32 current = 0;
    // The client whose request or close ran last.
    u32 actor = 0;
    kernel::process *pr = nullptr;
    kernel::thread *thr = nullptr;
    kernel::chunk *args = nullptr;
    u8 *host = nullptr;
    address base = 0;
    std::vector<service::server *> servers;
    // Each handle with the client whose table holds it.
    struct held_handle {
        u32 handle = 0;
        u32 owner = 0;
        bool operator==(const held_handle &) const = default;
    };
    std::vector<held_handle> handles;
    // Every result since the input (or its last reset) began.
    std::vector<u32> results;
    // Handles the family's `start` put in the clients' tables (objects a
    // client would have made itself): the first results of every input.
    std::vector<u32> given;
    // Where the data of each argument of the message being sent starts.
    std::array<u8 *, 4> out_words{};
    // How many of its bytes lie in its committed page.
    std::array<u32, 4> out_room{};
    // Per pair, where the guard bytes after a modifiable descriptor's
    // capacity start (the page size for none), and the request last sent.
    std::array<u32, pairs> guard_from{};
    // The first generation's clients pass their own status words as
    // argument values, which a server completes when it will (a cancel of
    // a notification, later in the input): the input's argument values that
    // lie in the clients' pages, the last `named_kept` of them, so that a
    // word written there is the client's status, not a server's overrun.
    static constexpr std::size_t named_kept = 64;
    std::array<address, named_kept> named{};
    u32 named_count = 0;
    std::string last_request;
    std::array<u32, pairs> saved_guards{};
    u32 messages = 0;
    u64 now = 0;
    std::shared_ptr<kernel::snapshot> saved;
    // The start of this OS version, and the guest's clock at every reset:
    // the host's at the world's making, so that no input sees another time.
    std::shared_ptr<kernel::snapshot> start;
    u64 start_time = 0;
    // Whether a server of the family's `unsaved` took a request since the
    // start was built or loaded.
    bool touched_unsaved = false;
    // The object ids given when the start was saved: objects made since are
    // gone once it is loaded, and those made after get the same ids again.
    u64 start_uids = 0;
    // Every result of the input, resets included, for the check of a run
    // on a start loaded again against one on a start built afresh.
    std::vector<u32> trace;
    static constexpr std::size_t max_trace = 4096;

    explicit world(family f)
        : fam(std::move(f)) {
        settings.cpu_load_save = false;
        timing.clock()->stop();
        timing.clock()->set_frozen_microseconds(0);
        mem = std::make_unique<mem::memory_system_impl>(nullptr, &mem_conf, mem::mem_model_type_multiple, false);
        mem->get_mmu(&core);
        kern = std::make_unique<kernel_system>(&timing, &core, &settings);
        kern->install_memory(mem.get());
        service::install_framework();
        start_time = kern->universal_time();
        tracing();
        if (fam.prepare) {
            fam.prepare(*this);
        }
    }
    ~world() {
        wipe_out();
        kern.reset();
    }
    world(const world &) = delete;
    world &operator=(const world &) = delete;

    // A device reset, then the client and the family's servers anew.
    void restart(u8 choice) {
        wipe_out();
        if (fam.wiped) {
            fam.wiped(*this);
        }
        // As a device reset does: a fresh library manager for the version.
        version = version_of(choice);
        kern->set_epoc_version(version);
        kern->set_base_time(start_time);
        // Every object is gone: a start built again hands out the same ids.
        kern->rewind_uids(0);
        for (u32 i = 0; i < 2; ++i) {
            procs[i] = kern->create<kernel::process>(mem.get(), i ? "Other" : "Client", u"", u"");
            procs[i]->increase_access_count();
            threads[i] = kern->create<kernel::thread>(mem.get(), &timing, procs[i], kernel::access_type::local_access,
                                                      "Main", 0x10000, 0x1000, 0x1000, 0x100000, false, 0, 0, 0);
            threads[i]->increase_access_count();
        }
        procs[1]->sec_info = epoc::security_info(other_sid, 0, 0);
        procs[1]->set_uid_type({0x1000007A, 0x100039CE, other_sid});
        current = 0;
        pr = procs[0];
        thr = threads[0];
        run_client();
        // Global, so that both clients' descriptors lie at the same addresses.
        args = kern->create<kernel::chunk>(mem.get(), nullptr, "Args", 0, 0, (pairs + 1) * 2 * page,
                                           prot::read_write, kernel::chunk_type::disconnected,
                                           kernel::chunk_access::global, kernel::chunk_attrib::none);
        if (!args) {
            setup_failed("no argument chunk");
        }
        for (u32 p = 0; p <= pairs; ++p) {
            if (!args->commit(p * 2 * page, page)) {
                setup_failed("argument pages not committed");
            }
        }
        host = static_cast<u8 *>(args->host_base());
        base = args->base(pr);
        guard_from.fill(page);
        if (!host || !base) {
            setup_failed("argument chunk not mapped");
        }
        if (fam.enter) {
            fam.enter(*this, choice);
        }
        given.clear();
        fam.start(*this, choice);
        if (servers.empty()) {
            setup_failed("the family made no server");
        }
        warm_up();
        if (fam.connected) {
            fam.connected(*this);
        }
        touched_unsaved = false;
        timing.set_paused(true);
        kernel::snapshot_error error = kernel::snapshot_error::none;
        start = kern->capture_snapshot(error);
        start_uids = kern->uids_given();
        resume_clock();
        if (start && fam.started) {
            fam.started(*this);
        }
        if (tracing()) {
            std::fprintf(stderr, "start of version %d built%s; the clients' pages from 0x%08X\n", version,
                         start ? "" : ", not saved", base);
        }
    }

    int version_of(u8 choice) const { return fam.versions[version_index(choice, fam)]; }
    static std::size_t version_index(u8 choice, const family &f) {
        return (choice & ~end_with_reset) % f.versions.size();
    }

    // An input's beginning: at the start of its OS version, loaded again
    // where the last input ended on it, built after a reset otherwise.
    void begin(u8 choice) {
        messages = 0;
        named_count = 0;
        trace.clear();
        // The core records every context load and map change; no input
        // reads them, and kept they would grow with the run.
        core.loaded.clear();
        core.tlb_calls.clear();
        core.asids.clear();
        if (!start || version_of(choice) != version) {
            restart(choice);
        } else if (fam.enter) {
            fam.enter(*this, choice);
        }
    }

    // Every handle closed as its client would, then the start loaded again;
    // false where that is refused (the input left kernel objects behind).
    bool load_start() {
        if (touched_unsaved) {
            return false;
        }
        while (!handles.empty()) {
            const held_handle h = handles.back();
            handles.pop_back();
            run_thread(threads[h.owner]);
            const auto lock = kernel_held();
            kern->close(h.handle);
        }
        close_given_handles();
        if (fam.before_reset && !servers.empty()) {
            fam.before_reset(*this);
        }
        saved.reset();
        timing.set_paused(true);
        kernel::snapshot_error error = kernel::snapshot_error::unsupported;
        if (start) {
            const auto lock = kernel_held();
            error = kern->restore_snapshot(*start);
        }
        now = 0;
        resume_clock();
        if (error != kernel::snapshot_error::none) {
            if (tracing()) {
                std::fprintf(stderr, "start not loaded (%s)\n", kernel::snapshot_error_to_string(error));
            }
            return false;
        }
        kern->rewind_uids(start_uids);
        results = given;
        guard_from.fill(page);
        current = 0;
        pr = procs[0];
        thr = threads[0];
        run_client();
        if (fam.after_load) {
            fam.after_load(*this);
        }
        return true;
    }

    // The handles servers put in the clients' tables (the process a loader
    // made, a library) closed as the clients' end would close them, so that
    // what they hold goes and the start can be loaded. The start's own come
    // back with it.
    void close_given_handles() {
        for (u32 i = 0; i < 2; ++i) {
            run_thread(threads[i]);
            for (kernel::object_ix *table : {&threads[i]->thread_handles, &procs[i]->process_handles}) {
                for (u64 left = table->object_count(); left > 0; --left) {
                    const u32 h = table->last_handle();
                    if (!h) {
                        break;
                    }
                    const auto lock = kernel_held();
                    kern->close(h);
                }
            }
        }
        // The code those handles held waits in the collector until it runs
        // full: it goes now, as it would then, rather than stand between the
        // world and its start.
        if (kernel::codedump_collector *collector = kern->get_codedump_collector()) {
            collector->cleanup(kernel::codedump_size_limit);
        }
    }

    // A reset inside an input: the start loaded, or built after a device
    // reset where that is refused.
    void reset_to_start(u8 choice) {
        if (!load_start()) {
            restart(choice);
        } else if (fam.enter) {
            fam.enter(*this, choice);
        }
    }

    // An input's end: back at the start, or a device reset and the start
    // built anew where that is refused or the world byte asks for one (bit
    // 7: every server torn down with what the input left). Built here
    // rather than by the next input, so that what an input allocates does
    // not hang on the one before it: the fuzzer runs an input whose
    // allocations outnumber its frees again, and then scans the whole heap
    // for leaks.
    void finish(u8 choice) {
        if ((choice & end_with_reset) || !load_start()) {
            restart(choice);
        }
    }
    static constexpr u8 end_with_reset = 0x80;

    // The device reset's wipe-out: every object, server and saved state of
    // the world gone.
    void wipe_out() {
        if (fam.before_reset && !servers.empty()) {
            fam.before_reset(*this);
        }
        saved.reset();
        start.reset();
        servers.clear();
        handles.clear();
        results.clear();
        given.clear();
        kern->reset();
        procs.fill(nullptr);
        threads.fill(nullptr);
        pr = nullptr;
        thr = nullptr;
        args = nullptr;
        host = nullptr;
        // The timer's events go with the device, as the system's reset
        // restarts its timer; the clock starts again at 0.
        timing.stop();
        now = 0;
        timing.clock()->set_frozen_microseconds(0);
    }

    // The sending client current on the scheduler, as if it had been picked.
    void run_client() { run_thread(thr); }
    void run_thread(kernel::thread *t) {
        auto *sched = kern->get_thread_scheduler();
        if (!t->ready_linked) {
            if (t->state == kernel::thread_state::ready || t->state == kernel::thread_state::run) {
                t->state = kernel::thread_state::wait;
            }
            sched->dewait(t);
        }
        sched->switch_context(sched->current_thread(), t);
    }

    void switch_client() {
        current = 1 - current;
        pr = procs[current];
        thr = threads[current];
        run_client();
    }

    // The client's security: every capability when bit 4 of the world byte
    // is set, none otherwise; its SID and UID3 `sid`.
    void set_client(u8 choice, u32 sid) {
        pr->sec_info = epoc::security_info(sid, 0, (choice & 0x10) ? ~u64{0} : 0);
        pr->set_uid_type({0x1000007A, 0x100039CE, sid});
    }

    template <typename T, typename... A>
    T *add_server(A &&...a) {
        T *svr = kern->create<T>(std::forward<A>(a)...);
        servers.push_back(svr);
        return svr;
    }

    u8 *page_host(u32 pair) { return host + pair * 2 * page; }
    address page_guest(u32 pair) const { return base + pair * 2 * page; }
    address guard_guest(u32 pair) const { return base + (pair * 2 + 1) * page; }

    service::session *session_of(const held_handle &h) {
        return h.handle ? dynamic_cast<service::session *>(kern->get_kernel_obj_raw(h.handle, threads[h.owner]))
                        : nullptr;
    }
    held_handle handle_at(u8 index) const { return handles.empty() ? held_handle{} : handles[index % handles.size()]; }
    void keep_result(u32 v) {
        if (results.size() < max_results) {
            results.push_back(v);
        }
        if (trace.size() < max_trace) {
            trace.push_back(v);
        }
    }
    u32 result(u32 n) const { return n < results.size() ? results[n] : 0; }

    // Words a client would fill in from earlier answers: 0xA5ppoooo is the
    // address of offset oooo in a block page (see block_guest), 0xA60000nn
    // result nn.
    void place_words(std::vector<u8> &content) const {
        for (std::size_t i = 0; i + 4 <= content.size(); i += 4) {
            u32 word = 0;
            std::memcpy(&word, content.data() + i, 4);
            if ((word >> 24) == 0xA5) {
                word = block_guest(((word >> 16) & 0xFF) % pairs, word & 0xFFF);
            } else if ((word >> 16) == 0xA600) {
                word = result(word & 0xFF);
            } else {
                continue;
            }
            std::memcpy(content.data() + i, &word, 4);
        }
    }

    // A descriptor for argument slot `arg` of this message; its address.
    // `typed_wide`: the message's argument types call it a 16-bit one, so
    // that the server may fill twice `max` bytes whatever the kind byte says.
    address put_descriptor(input &in, u32 arg, bool typed_wide) {
        const u8 kind_byte = in.byte();
        const u32 kind = (kind_byte & 7) % 5;
        const bool wide = kind_byte & 8;
        const u32 placement = (kind_byte >> 4) & 3;
        const u16 length_field = in.half();
        const u32 length = length_field == 0xFFFF ? 0xFFFFFF : length_field;
        const u32 max = in.half();
        std::vector<u8> content = in.bytes(std::min<u32>(in.half(), page));
        place_words(content);

        const u32 gen = messages % 4;
        const u32 head_pair = gen * 4 + arg;
        const u32 data_pair = head_pair + 16;
        std::memset(page_host(head_pair), 0, page);
        guard_from[head_pair] = page;
        const u32 header_size = kind == 0 ? 4 : kind == 1 ? 8 : kind == 3 ? 8 : 12;
        const u64 bytes = static_cast<u64>(std::min<u32>(length, 0x4000)) * (wide ? 2 : 1);
        const u32 room = page - header_size;
        const u32 info = (kind << 28) | length;

        auto fill = [&](u8 *at, u64 limit) { repeat_into(at, std::min<u64>(bytes, limit), content); };
        // Where the characters go when they follow the header (kinds 0 and 3).
        auto inline_header_at = [&]() -> u32 {
            switch (placement) {
            case 0:
                return bytes <= room ? static_cast<u32>(room - bytes) : 0;
            case 1:
                return 0;
            default:
                // The header near the end: the characters run into the guard.
                return page - header_size - std::min<u32>(static_cast<u32>(bytes) / 2, room - 4) - 1;
            }
        };
        if (placement == 3 && kind != 1 && kind != 2 && kind != 4) {
            return guard_guest(head_pair) + (length_field & 0xFF);
        }
        const u32 head_off = (kind == 0 || kind == 3) ? (inline_header_at() & ~3u) : 0;
        u8 *head = page_host(head_pair) + head_off;
        const address head_guest = page_guest(head_pair) + head_off;
        std::memcpy(head, &info, 4);
        if (kind == 2 || kind == 3 || kind == 4) {
            std::memcpy(head + 4, &max, 4);
        }
        const u64 capacity = static_cast<u64>(max) * (wide || typed_wide ? 2 : 1);
        if (kind == 0 || kind == 3) {
            fill(head + header_size, page - head_off - header_size);
            if (kind == 3) {
                keep_out(arg, head_pair, head_off + header_size);
                guard_after(head_pair, head_off + header_size + capacity);
            }
            return head_guest;
        }
        // The characters (or, for kind 4, a buf_const header) elsewhere.
        std::memset(page_host(data_pair), 0, page);
        guard_from[data_pair] = page;
        const u64 data_bytes = kind == 4 ? bytes + 4 : bytes;
        u32 data_off = 0;
        switch (placement) {
        case 0:
            data_off = data_bytes <= page ? static_cast<u32>(page - data_bytes) : 0;
            break;
        case 1:
            data_off = 0;
            break;
        default:
            data_off = page - std::min<u32>(static_cast<u32>(data_bytes) / 2, page - 4) - 4;
            break;
        }
        data_off &= ~1u;
        address data_guest = placement == 3 ? guard_guest(data_pair) : page_guest(data_pair) + data_off;
        if (placement != 3) {
            u8 *data = page_host(data_pair) + data_off;
            if (kind == 4) {
                const u32 inner = length;
                std::memcpy(data, &inner, 4);
                fill(data + 4, page - data_off - 4);
                keep_out(arg, data_pair, data_off + 4);
                guard_after(data_pair, data_off + 4 + capacity);
            } else {
                fill(data, page - data_off);
                if (kind == 2) {
                    keep_out(arg, data_pair, data_off);
                    guard_after(data_pair, data_off + capacity);
                }
            }
        }
        const u32 at = kind == 1 ? 4 : 8;
        std::memcpy(head + at, &data_guest, 4);
        return head_guest;
    }

    // Guard bytes from `from` to the end of the pair's page: a server writes
    // nothing past a descriptor's capacity.
    static constexpr u8 guard_byte = 0xE7;
    void guard_after(u32 pair, u64 from) {
        if (from < page) {
            guard_from[pair] = static_cast<u32>(from);
            std::memset(page_host(pair) + from, guard_byte, page - from);
        }
    }
    void check_guards() {
        for (u32 p = 0; p < pairs; ++p) {
            if (guard_from[p] >= page) {
                continue;
            }
            const u8 *at = page_host(p);
            const u32 changed = first_unlike(at, guard_from[p], page, guard_byte);
            for (u32 i = changed; i < page; ++i) {
                if (at[i] != guard_byte && !status_named(page_guest(p) + i)) {
                    std::fprintf(stderr,
                                 "message fuzzer: guest memory past a descriptor's capacity changed (page %u, "
                                 "byte 0x%x) by or after %s\n",
                                 p, i, last_request.c_str());
                    std::abort();
                }
            }
        }
    }

    // Whether a byte lies in a word an argument value of this input named
    // (see `named`).
    bool status_named(address at) const {
        const u32 kept = std::min<u32>(named_count, named_kept);
        return std::any_of(named.begin(), named.begin() + kept, [at](address w) { return at - w < 4; });
    }

    // The first byte in [from, to) that is not `b` (`to` when none is): eight
    // at a time, and outside the coverage, which would otherwise count a
    // page of comparisons as the input's own after every operation.
    TAVRIN_NO_COVERAGE static u32 first_unlike(const u8 *at, u32 from, u32 to, u8 b) {
        const u64 pattern = 0x0101010101010101ull * b;
        u32 i = from;
        for (; i < to && (i & 7); ++i) {
            if (at[i] != b) {
                return i;
            }
        }
        for (; i + 8 <= to; i += 8) {
            u64 word = 0;
            std::memcpy(&word, at + i, 8);
            if (word != pattern) {
                return i;
            }
        }
        return i;
    }

    // `n` bytes of `content` over and over; outside the coverage, which
    // would count every byte laid as a comparison of the input's own.
    TAVRIN_NO_COVERAGE static void repeat_into(u8 *at, u64 n, const std::vector<u8> &content) {
        for (u64 i = 0; i < n && !content.empty(); ++i) {
            at[i] = content[i % content.size()];
        }
    }

    void keep_out(u32 arg, u32 pair, u32 offset) {
        out_words[arg] = page_host(pair) + offset;
        out_room[arg] = page - std::min(offset, page);
    }

    // Raw bytes for argument slot `arg`, with the addresses in them placed.
    address put_block(input &in, u32 arg) {
        const u8 placement = in.byte();
        std::vector<u8> content = in.bytes(std::min<u32>(in.half(), page));
        const u32 pair = 16 + (messages % 4) * 4 + arg;
        place_words(content);
        const u32 off = placement == 0 ? page - static_cast<u32>(content.size()) : 0;
        keep_out(arg, pair, off);
        std::memset(page_host(pair), 0, page);
        guard_from[pair] = page;
        if (!content.empty()) {
            std::memcpy(page_host(pair) + off, content.data(), content.size());
        }
        return page_guest(pair) + off;
    }
    // Block pages are the upper half of the pairs; pair numbers below 16
    // name the block page of that argument slot in the current generation.
    address block_guest(u32 pair, u32 offset) const {
        return page_guest(pair < 16 ? 16 + (messages % 4) * 4 + pair % 4 : pair) + offset;
    }

    ipc_arg read_body(input &in) {
        out_words.fill(nullptr);
        out_room.fill(0);
        ipc_arg a;
        a.flags = in.half() & 0xFFF;
        for (u32 i = 0; i < 4; ++i) {
            const u8 sel = in.byte();
            u32 v = 0;
            switch (sel % 8) {
            case 0:
                v = in.word();
                break;
            case 1:
                v = in.byte();
                break;
            case 2:
                v = result(in.byte());
                break;
            case 3:
                v = put_descriptor(in, i, ((a.flags >> (3 * i)) & 5) == 5);
                break;
            case 4:
                v = guard_guest(in.byte() % pairs) + in.byte();
                break;
            case 5:
                v = handle_at(in.byte()).handle;
                break;
            case 6:
                v = 0;
                break;
            default:
                v = put_block(in, i);
                break;
            }
            a.args[i] = static_cast<s32>(v);
            if (kern->is_first_generation() && (v & 3) == 0 && v >= page_guest(0) && v < page_guest(pairs)) {
                named[named_count++ % named_kept] = v;
            }
            // A value that lands in a descriptor's page (a handle or a code
            // another answer gave, taken as an address) is memory the client
            // hands the server as it stands: the server may write there
            // whatever a descriptor read from it allows, so the page's guard
            // bytes no longer say what the world laid.
            const bool laid = (sel % 8) == 3 || (sel % 8) == 7;
            if (!laid && v >= page_guest(0) && v < page_guest(pairs) && v < guard_guest((v - base) / (2 * page))) {
                guard_from[(v - base) / (2 * page)] = page;
            }
        }
        return a;
    }

    // Sends as the executive call does and lets the host server take it.
    void send(service::session *ss, int function, const ipc_arg &a) {
        const address status = page_guest(status_pair) + (messages % 512) * 8;
        u8 *status_host = page_host(status_pair) + (messages % 512) * 8;
        const u32 pending = 0x80000001u;
        std::memcpy(status_host, &pending, 4);
        std::memset(status_host + 4, 0, 4);
        ++messages;
        run_client();
        if (service::server *svr = ss->get_server()) {
            last_request = svr->name() + " " + std::to_string(function);
            touched_unsaved = touched_unsaved || unsaved(svr);
        }
        {
            const auto lock = kernel_held();
            if (ss->send_receive(function, a, status) == 0 && ss->get_server()) {
                ss->get_server()->process_accepted_msg();
            }
        }
        u32 result = 0;
        std::memcpy(&result, status_host, 4);
        keep_result(result);
        acted_by(current);
        if (tracing()) {
            service::server *svr = ss->get_server();
            std::fprintf(stderr, "%s %d -> %d (0x%x)\n", svr ? svr->name().c_str() : "(gone)", function,
                         static_cast<s32>(result), result);
        }
        // Handles and sizes that servers answer in buffers are results too.
        for (std::size_t a = 0; a < out_words.size(); ++a) {
            const u8 *at = out_words[a];
            if (!at) {
                continue;
            }
            const u32 room = out_room[a];
            for (u32 i = 0; i < answered_words; ++i) {
                u32 word = 0;
                if (4 * i + 4 <= room) {
                    std::memcpy(&word, at + 4 * i, 4);
                }
                keep_result(word);
            }
        }
    }

    // A session of the sending client to `svr` and its handle, or none.
    service::session *open_session(service::server *svr, u32 &h) {
        run_client();
        auto *ss = kern->create<service::session>(svr, 0);
        if (!ss->made()) {
            kern->destroy(ss);
            return nullptr;
        }
        h = kern->open_handle(ss, kernel::owner_type::process);
        if (h == kernel::invalid_handle) {
            ss->abandon();
            kern->destroy(ss);
            return nullptr;
        }
        ss->set_handle(h);
        ss->set_share_mode(service::share_mode::share_global);
        return ss;
    }

    void connect(input &in) {
        service::server *svr = servers[in.byte() % servers.size()];
        const ipc_arg a = read_body(in);
        if (handles.size() >= max_handles) {
            return;
        }
        u32 h = 0;
        service::session *ss = open_session(svr, h);
        if (!ss) {
            return;
        }
        handles.push_back({h, current});
        keep_result(h);
        send(ss, -1, a);
    }

    // Each server as its first client leaves it: what a server makes at its
    // first connection (the font and bitmap server's heaps) is then part of
    // the start rather than left behind by every input.
    void warm_up() {
        const std::size_t traced = trace.size();
        const u32 sent = messages;
        // A connection with no arguments: nothing is read back.
        out_words.fill(nullptr);
        out_room.fill(0);
        for (service::server *svr : servers) {
            u32 h = 0;
            if (service::session *ss = open_session(svr, h)) {
                send(ss, -1, ipc_arg{});
                const auto lock = kernel_held();
                kern->close(h);
            }
        }
        trace.resize(traced);
        results = given;
        messages = sent;
    }

    void message(input &in) {
        const held_handle h = handle_at(in.byte());
        const u8 f = in.byte();
        const int function = (f & 0x80) ? static_cast<s32>(in.word()) : f;
        const ipc_arg a = read_body(in);
        service::session *ss = session_of(h);
        if (ss && !held_back(ss->get_server(), function)) {
            send(ss, function, a);
        }
    }

    bool unsaved(const service::server *svr) const {
        for (const std::size_t i : fam.unsaved) {
            if (i < servers.size() && servers[i] == svr) {
                return true;
            }
        }
        return false;
    }

    bool held_back(service::server *svr, int function) const {
        if (holding_nothing_back()) {
            return false;
        }
        for (const family::request &r : fam.held_back) {
            if (r.function == function && r.server < servers.size() && servers[r.server] == svr) {
                return true;
            }
        }
        return false;
    }

    // A second handle in the sending client's table to the session a
    // handle of either client names.
    void duplicate(input &in) {
        const held_handle h = handle_at(in.byte());
        if (handles.size() >= max_handles || !session_of(h)) {
            return;
        }
        run_thread(threads[h.owner]);
        const u32 copy = kern->mirror(thr, h.handle, kernel::owner_type::process);
        run_client();
        if (copy != kernel::invalid_handle) {
            handles.push_back({copy, current});
        }
    }

    void close(held_handle h) {
        run_thread(threads[h.owner]);
        {
            const auto lock = kernel_held();
            kern->close(h.handle);
        }
        run_client();
        handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
        if (h.handle) {
            acted_by(h.owner);
        }
    }

    void acted_by(u32 client) {
        actor = client;
        if (fam.after_request) {
            fam.after_request(*this);
        }
    }

    void disconnect(input &in) {
        service::session *ss = session_of(handle_at(in.byte()));
        if (!ss) {
            return;
        }
        const std::vector<held_handle> all = handles;
        for (const held_handle &h : all) {
            if (session_of(h) == ss) {
                close(h);
            }
        }
    }

    void save() {
        timing.set_paused(true);
        // The state saved before goes first, so that the new one copies the
        // pages into its buffers rather than into memory mapped afresh; a
        // refused capture leaves none.
        saved.reset();
        kernel::snapshot_error error = kernel::snapshot_error::none;
        if (auto snap = kern->capture_snapshot(error)) {
            saved = std::move(snap);
            saved_guards = guard_from;
        }
        resume_clock();
    }

    void load() {
        if (!saved) {
            return;
        }
        timing.set_paused(true);
        // The pages come back as saved, guard bytes with them.
        kernel::snapshot_error error = kernel::snapshot_error::none;
        {
            const auto lock = kernel_held();
            error = kern->restore_snapshot(*saved);
        }
        if (error == kernel::snapshot_error::none) {
            guard_from = saved_guards;
        }
        // The clock stands where the state was saved.
        now = timing.microseconds();
        resume_clock();
        run_client();
        if (fam.after_load) {
            fam.after_load(*this);
        }
    }

    void resume_clock() {
        timing.set_paused(false);
        timing.clock()->stop();
        timing.clock()->set_frozen_microseconds(now);
    }

    void advance(u32 ms) {
        now += static_cast<u64>(ms) * 1000;
        timing.clock()->set_frozen_microseconds(now);
        run_client();
        timing.advance();
        if (fam.passed) {
            fam.passed(*this, ms);
            run_client();
        }
    }

    // The kernel lock where the family's servers want it held (see
    // `family::kernel_locked`), else nothing.
    std::unique_lock<std::mutex> kernel_held() {
        return fam.kernel_locked ? std::unique_lock<std::mutex>(kern->kern_lock) : std::unique_lock<std::mutex>();
    }

    void run(const u8 *data, std::size_t size) {
        input in(data, size);
        const u8 choice = in.byte();
        begin(choice);
        // Resets and saved states are the dear operations: a few per input
        // reach what they can, more only slow the run down.
        u32 heavy = 0;
        for (u32 n = 0; n < max_ops && !in.empty(); ++n) {
            switch (in.byte() % op_count) {
            case op_connect:
                connect(in);
                break;
            case op_message:
                message(in);
                break;
            case op_duplicate:
                duplicate(in);
                break;
            case op_close:
                close(handle_at(in.byte()));
                break;
            case op_disconnect:
                disconnect(in);
                break;
            case op_reset:
                if (heavy++ < max_heavy) {
                    reset_to_start(choice);
                }
                break;
            case op_save:
                if (heavy++ < max_heavy) {
                    save();
                }
                break;
            case op_load:
                if (heavy++ < max_heavy) {
                    load();
                }
                break;
            case op_time:
                advance(in.byte());
                break;
            default:
                switch_client();
                break;
            }
            if (host) {
                check_guards();
            }
        }
        finish(choice);
    }

    // The input again on a start built afresh: it must answer as it did.
    void check_again(const u8 *data, std::size_t size) {
        const std::vector<u32> first = trace;
        wipe_out();
        run(data, size);
        if (trace != first) {
            std::size_t at = 0;
            while (at < first.size() && at < trace.size() && first[at] == trace[at]) {
                ++at;
            }
            std::fprintf(stderr,
                         "message fuzzer: the input answers otherwise on a start built afresh (result %zu of "
                         "%zu: 0x%x, afresh 0x%x)\n",
                         at, first.size(), at < first.size() ? first[at] : 0, at < trace.size() ? trace[at] : 0);
            std::abort();
        }
    }
};

// TAVRIN_MSG_FUZZ_CHECK set: every input runs twice (see the top).
inline bool checking_starts() {
    static const bool on = std::getenv("TAVRIN_MSG_FUZZ_CHECK") != nullptr;
    return on;
}

// The target's entry: one world for the run, back at its start for every
// input.
// A world for each OS version the family has, so that an input of another
// version finds its start too.
inline int run_input(const family &f, const u8 *data, std::size_t size) {
    static std::vector<world *> &worlds = *new std::vector<world *>(f.versions.size());
    world *&w = worlds[world::version_index(size ? data[0] : 0, f)];
    if (!w) {
        w = new world(f);
    }
    w->run(data, size);
    if (checking_starts()) {
        w->check_again(data, size);
    }
    return 0;
}

} // namespace tavrin::msg_fuzz
