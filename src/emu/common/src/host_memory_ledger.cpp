/*
 * Counts host memory bytes against two limits, one per account and one over all accounts of a
 * ledger. A charge asks its account to go from its old size to a new one, and the account updates
 * its own count and the shared one together. The counts sit in a shared object whose one mutex
 * also guards each account's fields. Accounts co-own that object, so they can outlive the ledger.
 */
#include <common/host_memory_ledger.h>

#include <algorithm>
#include <utility>

namespace tavrin::common {

struct host_memory_ledger::shared_counts {
    mutable std::mutex lock;
    budgets limits;
    u64 held = 0;
};

host_memory_ledger::host_memory_ledger(budgets limits)
    : counts_(std::make_shared<shared_counts>()) {
    counts_->limits = limits;
}

std::shared_ptr<host_memory_account> host_memory_ledger::open_account() {
    return std::make_shared<host_memory_account>(counts_);
}

u64 host_memory_ledger::held() const {
    const std::lock_guard<std::mutex> guard(counts_->lock);
    return counts_->held;
}

host_memory_ledger::budgets host_memory_ledger::limits() const {
    const std::lock_guard<std::mutex> guard(counts_->lock);
    return counts_->limits;
}

void host_memory_ledger::set_limits(budgets limits) {
    const std::lock_guard<std::mutex> guard(counts_->lock);
    // Lowering a limit takes nothing back: an account above it keeps its bytes and is only refused
    // further growth.
    counts_->limits = limits;
}

host_memory_account::host_memory_account(std::shared_ptr<host_memory_ledger::shared_counts> counts)
    : counts_(std::move(counts)) {}

bool host_memory_account::change(u64 from, u64 to) {
    const std::lock_guard<std::mutex> guard(counts_->lock);
    // A closed account no longer counts anything, so giving back succeeds without touching the
    // totals and growth is refused.
    if (closed_) {
        return to <= from;
    }
    // What a charge gives back was on the account: never below zero.
    from = std::min(from, held_);
    if (to > from) {
        const u64 growth = to - from;
        const auto &limits = counts_->limits;
        // Room is found by subtraction, so a huge growth cannot wrap a sum; the min keeps room at
        // zero when a lowered limit is already exceeded (limit 100, held 120: room 0).
        if (growth > limits.per_process - std::min(held_, limits.per_process) ||
            growth > limits.total - std::min(counts_->held, limits.total)) {
            return false;
        }
        held_ += growth;
        counts_->held += growth;
    } else {
        const u64 shrink = from - to;
        held_ -= shrink;
        counts_->held -= std::min(shrink, counts_->held);
    }
    return true;
}

// Unlike change, this checks no limit and cannot fail, so an earlier size can be put back even
// after others took the room.
void host_memory_account::restore(u64 from, u64 to) {
    const std::lock_guard<std::mutex> guard(counts_->lock);
    from = std::min(from, held_);
    if (to > from) {
        if (!closed_) {
            held_ += to - from;
            counts_->held += to - from;
        }
    } else {
        held_ -= from - to;
        counts_->held -= std::min(from - to, counts_->held);
    }
}

void host_memory_account::close() {
    const std::lock_guard<std::mutex> guard(counts_->lock);
    counts_->held -= std::min(held_, counts_->held);
    held_ = 0;
    closed_ = true;
}

u64 host_memory_account::held() const {
    const std::lock_guard<std::mutex> guard(counts_->lock);
    return held_;
}

bool host_memory_account::closed() const {
    const std::lock_guard<std::mutex> guard(counts_->lock);
    return closed_;
}

host_memory_charge::host_memory_charge(host_memory_charge &&other) noexcept
    : account_(std::move(other.account_))
    , bytes_(std::exchange(other.bytes_, 0)) {}

host_memory_charge &host_memory_charge::operator=(host_memory_charge &&other) noexcept {
    if (this != &other) {
        release();
        account_ = std::move(other.account_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

// On refusal the charge keeps its former account and size. A switch between accounts of one ledger
// needs room in the total for both sizes at once.
bool host_memory_charge::hold(const std::shared_ptr<host_memory_account> &account, u64 bytes) {
    if (account == account_) {
        if (account && !account->change(bytes_, bytes)) {
            return false;
        }
        bytes_ = account ? bytes : 0;
        return true;
    }
    // Another account: the new one takes the bytes before the old gives back.
    if (account && !account->change(0, bytes)) {
        return false;
    }
    release();
    account_ = account;
    bytes_ = account ? bytes : 0;
    return true;
}

void host_memory_charge::restore(const host_memory_hold &saved) {
    if (saved.account == account_) {
        if (account_) {
            account_->restore(bytes_, saved.bytes);
            // Closing has zeroed the account's count, so the charge may shrink but not claim more
            // than it had.
            bytes_ = account_->closed() ? std::min(bytes_, saved.bytes) : saved.bytes;
        }
        return;
    }
    release();
    if (saved.account && !saved.account->closed()) {
        saved.account->restore(0, saved.bytes);
        account_ = saved.account;
        bytes_ = saved.bytes;
    }
}

void host_memory_charge::release() {
    if (account_) {
        account_->change(bytes_, 0);
    }
    account_.reset();
    bytes_ = 0;
}

} // namespace tavrin::common
