/*
 * Turns an executable path into a kernel process and puts the servers started at boot in order.
 * Spawning finds and parses the image, creates the process object, loads a code segment and joins
 * the two; the process comes back built but not yet running, so the caller has to call run on it.
 * Boot servers share one pending id: while it is set, further servers queue up and ordinary
 * processes are held back by id. When the pending server settles, the queue is drained up to the
 * next server that must be waited for, and the held processes run once nothing is pending.
 */
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/guomen_process.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <common/log.h>
#include <common/path.h>


namespace tavrin {

namespace {

const guest_path &host_launch_path() {
    static const guest_path path(u"native://TAVRIN_HostLaunch.exe");
    return path;
}


// Start values gathered from whichever image format loads, so that one construct call serves both.
struct image_start {
    u32 heap_min = 0;
    u32 heap_max = 0;
    u32 stack_size = 0;
    kernel::process_priority priority = 0;
};

// A request can raise the image's stack size but not lower it: with an image value of 0x2000, a
// request of 0x1000 gives 0x2000 and one of 0x5000 gives 0x5000.
u32 pick_stack(u32 requested, u32 image) { return requested == 0 ? image : std::max(requested, image); }

} // namespace

// Success is told by a non-null result; error only separates a fixed data refusal (-11) from the
// other failures (-1).
kernel::process *kernel_system::spawn_new_process(const guest_path &path, const std::u16string &command_line,
                                                  u64 uid, u32 stack_size, int *error) {
    if (error) {
        *error = -1;
    }
    // Handled ahead of the library manager check because no guest image is loaded for it; uid and
    // stack_size play no part here.
    if (path == host_launch_path()) {
        return create<kernel::guomen_process>(mem_, command_line);
    }
    if (!lib_mngr_) {
        return nullptr;
    }

    guest_path search = path;
    if (kern_ver_ >= 13) {
        // A file right in a drive's root folder is looked for by bare name
        // in that drive's search folders: Z:\name.exe becomes Z:name.exe.
        const guest_path root = search.root_path();
        // The size test keeps the erase of index 2 in range. Only the search copy changes, while
        // path keeps the caller's spelling for the process and for the segment's full path below.
        if (!root.empty() && root == search.parent() && search.size() > 2) {
            search.erase(2, 1);
        }
    }

    guest_path found;
    auto [e32, rom] = lib_mngr_->try_search_and_parse(search, &found);
    if (!e32 && !rom) {
        return nullptr;
    }

    const std::u16string bare_name = replace_extension(filename(path.text(), true), std::u16string());
    auto *pr = create<kernel::process>(mem_, guest_path(bare_name).utf8(), path.text(), command_line);
    // From here on the process object exists in the kernel, so each failure has to leave through
    // this helper or the half-built process would stay behind.
    const auto give_up = [&]() -> kernel::process * {
        destroy(pr);
        return nullptr;
    };
    if (pr->creation_failed()) {
        return give_up();
    }

    kernel::codeseg *cs = nullptr;
    image_start start;
    if (e32) {
        // A uid of zero accepts any image. The test comes before the load, so a mismatch brings in
        // no code.
        if (uid != 0 && uid != e32->header.uid3) {
            return give_up();
        }
        {
            // The image's own folder is searched first for its dependencies.
            hle::search_folder_scope scope(lib_mngr_.get(), found.parent());
            cs = lib_mngr_->load_as_e32img(*e32, found);
        }
        if (cs) {
            start.heap_min = e32->header.heap_size_min;
            start.heap_max = e32->header.heap_size_max;
            start.priority = static_cast<kernel::process_priority>(e32->header.priority);
            start.stack_size = pick_stack(stack_size, e32->header.stack_size);
        }
    }
    // Also reached when an E32 image was parsed but did not load; start still holds its zeros
    // then, as it is filled only after a successful load.
    if (!cs && rom) {
        if (uid != 0 && uid != rom->header.uid3) {
            return give_up();
        }
        cs = lib_mngr_->load_as_romimg(*rom, found, false);
        if (cs) {
            // Heap minimum, heap maximum and stack follow the code fields;
            // the priority sits after the flags word.
            start.heap_min = rom->header.words_44[0];
            start.heap_max = rom->header.words_44[1];
            start.priority = static_cast<kernel::process_priority>(rom->header.tail[2]);
            start.stack_size = pick_stack(stack_size, rom->header.words_44[2]);
        }
    }
    if (!cs) {
        return give_up();
    }
    if (cs->fixed_data_owner()) {
        if (error) {
            *error = -11;
        }
        return give_up();
    }

    LOG_TRACE(kernel, "Spawned process: {}, entry point = 0x{:X}", pr->name(), cs->get_code_run_addr(pr));
    // A path without a root, such as name.exe, leaves the segment's full path as it was.
    if (!path.root().empty()) {
        cs->set_full_path(path);
    }
    if (!pr->construct_with_codeseg(cs, start.stack_size, start.heap_min, start.heap_max, start.priority)) {
        LOG_ERROR(kernel, "Process {} could not be built around its code", pr->name());
        return give_up();
    }
    return pr;
}

// True can mean merely queued: while another server is pending, nothing is spawned yet, and a
// later failure to start is not reported to this caller.
bool kernel_system::start_boot_server(const guest_path &path, bool wait_for_readiness) {
    if (pending_boot_server_) {
        boot_server_queue_.emplace_back(path, wait_for_readiness);
        return true;
    }
    kernel::process *pr = spawn_new_process(path, std::u16string(), 0, 0, nullptr);
    if (!pr) {
        return false;
    }
    // Set before run, so that a server settling during that call is already recognised. If run
    // fails the id is cleared again, since that server would never settle and the queue would stay
    // blocked.
    if (wait_for_readiness) {
        pending_boot_server_ = pr->unique_id();
    }
    if (!pr->run()) {
        pending_boot_server_ = 0;
        return false;
    }
    return true;
}

bool kernel_system::run_after_boot_servers(kernel::process *pr) {
    if (!pr) {
        return false;
    }
    if (!pending_boot_server_) {
        return pr->run();
    }
    // The id is kept instead of the pointer because the process may be destroyed while it waits;
    // the lookup in boot_server_settled then just skips it.
    run_after_boot_list_.push_back(pr->unique_id());
    return true;
}

void kernel_system::boot_server_settled(kernel::process *pr) {
    if (!pr || !pending_boot_server_ || pending_boot_server_ != pr->unique_id()) {
        return;
    }
    // Must be cleared before the loop, or start_boot_server would put each entry back in the queue
    // instead of starting it.
    pending_boot_server_ = 0;
    while (!boot_server_queue_.empty()) {
        // The entry is moved into locals first, so next stays valid after the erase.
        auto [next, wait] = std::move(boot_server_queue_.front());
        boot_server_queue_.erase(boot_server_queue_.begin());
        // A server that fails to start leaves nothing pending, so the loop goes on. With A (no
        // wait), B (wait) and C queued, A and B start now and C stays until B settles.
        start_boot_server(next, wait);
        if (pending_boot_server_) {
            return;
        }
    }
    // Taken out of the member before anything runs, so a run that adds to the list cannot disturb
    // this iteration.
    auto waiting = std::move(run_after_boot_list_);
    run_after_boot_list_.clear();
    for (const u64 id : waiting) {
        if (auto *waiter = get_by_id<kernel::process>(kernel::object_type::process, id)) {
            waiter->run();
        }
    }
}

void kernel_system::start_bootload() { setup_nanokern_controller(); }

// Does nothing outside the first generation. The process comes first because the thread is created
// inside it.
void kernel_system::setup_nanokern_controller() {
    if (!is_first_generation()) {
        return;
    }
    nanokern_pr_ = create<kernel::process>(mem_, "ekern", u"ekern.exe", u"");
    nanokern_pr_->flags |= kernel::process_flag_kernel_process;
    auto [uid1, uid2, uid3] = nanokern_pr_->get_uid_type();
    (void)uid3;
    // Only the third uid is replaced; the first two are written back as they were read.
    nanokern_pr_->set_uid_type({uid1, uid2, 0x100000B9});
    create<kernel::thread>(mem_, timing_, nanokern_pr_, kernel::access_type::local_access, "Supervisor", 0, 1000, 0,
                           1000, false, 0, 0, 0);
    create<kernel::chunk>(mem_, nullptr, "SpaceReservePatchROM", 0, 0, 0x2000000, prot::read_write,
                          kernel::chunk_type::normal, kernel::chunk_access::kernel_mapping,
                          kernel::chunk_attrib::none, 0, false, 0x52000000);
}

// Drops the waiting work without running it: queued servers are not spawned and held processes are
// not started from here.
void kernel_system::forget_boot_servers() {
    pending_boot_server_ = 0;
    boot_server_queue_.clear();
    run_after_boot_list_.clear();
}

} // namespace tavrin
