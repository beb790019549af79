// The guest-object readers: OS thread, under the callers' kernel lock.
#include <utils/guest_diagnostics.h>

#include <bridge/guest_copy.h>
#include <common/log.h>

#include <cstring>
#include <string>
#include <unordered_set>

namespace tavrin::utils {

namespace {

constexpr const char *dashes = "-----------------------------------";

// Mirrors the guest's layout, so the order and size of the fields matter: previous is not used,
// but it puts next at offset 4.
struct queue_link {
    u32 previous = 0;
    address next = 0;
};

// Walks the queue from its first link, handing each active object's address
// and contents (nothing when unreadable) to visit, which returns whether to
// go on. Stops at an unreadable link, after the last link, at a link seen
// before and after max_links links.
template <typename Visit>
void walk_queue(kernel::process *pr, const active_scheduler &sched, Visit &&visit) {
    // Guest memory may be corrupt, so the walk trusts neither the end nor the shape of the queue:
    // this set catches loops and max_links bounds a chain that just goes on.
    std::unordered_set<address> seen;
    address at = sched.first_link;
    for (int handled = 0; handled < active_scheduler::max_links; ++handled) {
        if (!seen.insert(at).second) {
            LOG_WARN(utils, "The active scheduler's queue loops back to link 0x{:X}; the walk stops", at);
            return;
        }
        const auto link = hle::read_guest_value<queue_link>(pr, at);
        if (!link) {
            return;
        }
        // A link sits link_offset bytes into its object. With an offset of 0x10, a link at 0x1010
        // belongs to the object at 0x1000.
        const address object_at = at - sched.link_offset;
        // The visitor comes before the test for the last link, so the last object is visited as
        // well.
        if (!visit(object_at, active_object::read(pr, object_at)) || at == sched.last_link) {
            return;
        }
        at = link->next;
    }
    LOG_WARN(utils, "The active scheduler's queue holds more than {} links; the walk stops",
             active_scheduler::max_links);
}

} // namespace

std::optional<active_object> active_object::read(kernel::process *pr, address at) {
    return hle::read_guest_value<active_object>(pr, at);
}

// Both flags give "Active, Pending", neither gives "Not active". The raw flags follow in brackets,
// so other bits still show.
void active_object::dump() const {
    std::string text;
    if (flags & flag_active) {
        text = "Active";
    }
    if (flags & flag_request_pending) {
        text += text.empty() ? "Pending" : ", Pending";
    }
    if (text.empty()) {
        text = "Not active";
    }
    LOG_INFO(utils, "\t-Code: {}", static_cast<s32>(status));
    LOG_INFO(utils, "\t-Flags: {} ({})", text, flags);
    LOG_INFO(utils, "{}", dashes);
}

std::optional<active_scheduler> active_scheduler::read(kernel::process *pr, address at) {
    return hle::read_guest_value<active_scheduler>(pr, at);
}

void active_scheduler::dump(kernel::process *pr) const {
    LOG_INFO(utils, "Active scheduler dump");
    LOG_INFO(utils, "(note: Address of active object = address of request status)");
    LOG_INFO(utils, "{}", dashes);
    walk_queue(pr, *this, [](address object_at, const std::optional<active_object> &obj) {
        LOG_TRACE(utils, "Active object 0x{:X}", object_at);
        if (!obj) {
            LOG_INFO(utils, "\tInvalid!");
            LOG_INFO(utils, "{}", dashes);
            // Ends the walk at the first object that cannot be read.
            return false;
        }
        obj->dump();
        return true;
    });
}

// True when the walk met no object that is active while its status has already left
// request_pending, that is, one whose request is complete but which still waits to run. The
// objects passed before such a one are dumped on the way. An unreadable object ends the walk and
// leaves the answer as it was.
bool active_scheduler::check_stray(kernel::process *pr) const {
    bool none_ready = true;
    walk_queue(pr, *this, [&none_ready](address, const std::optional<active_object> &obj) {
        if (!obj) {
            return false;
        }
        if (obj->status != active_object::request_pending && (obj->flags & active_object::flag_active)) {
            none_ready = false;
            return false;
        }
        obj->dump();
        return true;
    });
    return none_ready;
}

std::optional<window_client_interface> window_client_interface::read(kernel::process *pr, address at) {
    return hle::read_guest_value<window_client_interface>(pr, at);
}

// Two steps: session_holder is a guest address where the session's own guest address is stored,
// and that one is turned into a host pointer. Null when the holder cannot be read.
void *window_client_interface::get_window_session(kernel::process *pr) const {
    const auto session = hle::read_guest_value<address>(pr, session_holder);
    if (!session) {
        return nullptr;
    }
    return hle::get_raw_pointer(pr, *session);
}

// Finds the byte offset of the run of zero words that precedes the given functions. Each function
// is looked for from the end of the block backwards, then the nearest zero before it, then the
// start of that zero run. In the words 5, 0, 0, F1, F2 both functions lead to word 1, so the
// result is 4. Returns 0 when nothing is found or two functions disagree.
u32 cpp_gcc98_abi_analyser::search_vtable(std::vector<u32> &functions) {
    constexpr std::size_t function_window = 1001;
    constexpr std::size_t zero_window = 101;
    const std::size_t count = start_ ? size_ / 4 : 0;
    if (count == 0 || functions.empty()) {
        return 0;
    }
    const auto word = [this](std::size_t i) {
        u32 w = 0;
        // memcpy, because the block need not be aligned for u32.
        std::memcpy(&w, start_ + i * 4, 4);
        return w;
    };
    std::optional<u32> result;
    for (const u32 function : functions) {
        std::optional<std::size_t> match;
        for (std::size_t n = 0; n < function_window && n < count; ++n) {
            if (word(count - 1 - n) == function) {
                match = count - 1 - n;
                break;
            }
        }
        // A function that is not within the window has no say; the others can still decide.
        if (!match) {
            continue;
        }
        std::optional<std::size_t> zero;
        for (std::size_t n = 0; n < zero_window && n <= *match; ++n) {
            if (word(*match - n) == 0) {
                zero = *match - n;
                break;
            }
        }
        if (!zero) {
            continue;
        }
        std::size_t run_start = *zero;
        while (run_start > 0 && word(run_start - 1) == 0) {
            --run_start;
        }
        const u32 candidate = static_cast<u32>(run_start * 4);
        if (!result) {
            result = candidate;
        } else if (*result != candidate) {
            return 0;
        }
    }
    return result.value_or(0);
}

} // namespace tavrin::utils
