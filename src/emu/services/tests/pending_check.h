#pragma once

// Fails a test for every guest request it left pending. A fake client tracks
// the status word of each request it sends; when the check runs (at the
// latest when it goes out of scope) every tracked word that still reads
// KRequestPending is a failure naming the request. Sending a new request on
// a status word whose earlier request is still pending fails at once.
//
// Threads: the test's own.

#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavrin::test {

class pending_check {
public:
    static constexpr u32 request_pending = 0x80000001u;

private:
    struct tracked {
        address status;
        std::string what;
    };
    kernel::test::flat_guest_memory &mem_;
    std::vector<tracked> tracked_;

    auto find(address status) {
        return std::find_if(tracked_.begin(), tracked_.end(), [status](const tracked &t) { return t.status == status; });
    }

public:
    explicit pending_check(kernel::test::flat_guest_memory &mem)
        : mem_(mem) {}
    pending_check(const pending_check &) = delete;
    pending_check &operator=(const pending_check &) = delete;
    ~pending_check() { verify(); }

    bool is_pending(address status) { return mem_.word(status) == request_pending; }

    // Call before the request is sent (and its word set pending).
    void track(address status, std::string what) {
        if (status == 0) {
            return;
        }
        const auto it = find(status);
        if (it != tracked_.end()) {
            if (is_pending(status)) {
                ADD_FAILURE() << "request \"" << what << "\" sent on the status word of \"" << it->what
                              << "\", which is still pending";
            }
            it->what = std::move(what);
            return;
        }
        tracked_.push_back({status, std::move(what)});
    }

    // A request that is meant to stay unanswered: its session ended with it
    // outstanding, so no answer may reach the client any more.
    void release(address status) {
        const auto it = find(status);
        if (it != tracked_.end()) {
            tracked_.erase(it);
        }
    }

    // Fails once for each tracked request still pending, then forgets all.
    void verify() {
        for (const tracked &t : tracked_) {
            if (is_pending(t.status)) {
                ADD_FAILURE() << "request \"" << t.what << "\" (status 0x" << std::hex << t.status
                              << ") was left pending";
            }
        }
        tracked_.clear();
    }
};

} // namespace tavrin::test
