#pragma once

// The host memory that guest requests hold: a guest value that sizes a host
// allocation (a GL buffer's copy, a texture, a surface) is charged to the
// requesting process's account before the allocation is made, and a request
// past the process's budget or the system's total is refused, so that many
// objects of one guest cannot take the host's memory together. A charge
// gives back what it holds when it goes (the object's delete); closing an
// account (its process's exit) gives back whatever is left on it.
// Any thread: the ledger's counts are under its own lock.

#include <common/types.h>

#include <memory>
#include <mutex>

namespace tavrin::common {

class host_memory_account;

class host_memory_ledger {
public:
    struct budgets {
        u64 per_process = 0;
        u64 total = 0;
    };

    // A phone of these years had at most 128 MB of RAM for every program
    // together; a surface at the largest internal resolution takes 36 times
    // its guest size. No real program comes near these.
    static constexpr u64 default_per_process_mib = 512;
    static constexpr u64 default_total_mib = 1024;

    explicit host_memory_ledger(budgets limits);
    host_memory_ledger(const host_memory_ledger &) = delete;
    host_memory_ledger &operator=(const host_memory_ledger &) = delete;

    // A new account with the per-process budget.
    std::shared_ptr<host_memory_account> open_account();
    u64 held() const;
    budgets limits() const;
    // New budgets for what is charged from now on; what is held stays.
    void set_limits(budgets limits);

    struct shared_counts; // what the accounts and the ledger share

private:
    std::shared_ptr<shared_counts> counts_;
};

class host_memory_account {
public:
    explicit host_memory_account(std::shared_ptr<host_memory_ledger::shared_counts> counts);
    host_memory_account(const host_memory_account &) = delete;
    host_memory_account &operator=(const host_memory_account &) = delete;

    // Replaces `from` bytes held by `to`: false, holding `from` still, when
    // the growth passes the account's budget or the system's total, or the
    // account is closed. A shrink always succeeds.
    bool change(u64 from, u64 to);
    // Replaces `from` bytes held by `to` whatever the budgets: a saved state
    // brings back what its objects held when they fitted. Nothing grows on a
    // closed account.
    void restore(u64 from, u64 to);
    // Gives back everything held; later charges are refused and give-backs
    // of earlier ones change nothing.
    void close();
    u64 held() const;
    bool closed() const;

private:
    std::shared_ptr<host_memory_ledger::shared_counts> counts_;
    u64 held_ = 0;     // under counts_'s lock
    bool closed_ = false;
};

// What a charge held, as a saved state keeps it.
struct host_memory_hold {
    std::shared_ptr<host_memory_account> account;
    u64 bytes = 0;
};

// What one object holds on one account; given back when it goes. Move-only.
class host_memory_charge {
public:
    host_memory_charge() = default;
    ~host_memory_charge() { release(); }
    host_memory_charge(host_memory_charge &&other) noexcept;
    host_memory_charge &operator=(host_memory_charge &&other) noexcept;
    host_memory_charge(const host_memory_charge &) = delete;
    host_memory_charge &operator=(const host_memory_charge &) = delete;

    // Holds `bytes` on the account in place of what it held (on this or
    // another account); false, holding what it held, past a budget. A null
    // account holds nothing and always succeeds (no kernel behind the call).
    bool hold(const std::shared_ptr<host_memory_account> &account, u64 bytes);
    void release();
    u64 bytes() const { return bytes_; }
    host_memory_hold held() const { return {account_, bytes_}; }
    // Holds what `saved` held, on its account, in place of what it holds; a
    // load cannot be refused, so the budgets may be passed until the
    // objects shrink (later growth is refused meanwhile).
    void restore(const host_memory_hold &saved);

private:
    std::shared_ptr<host_memory_account> account_;
    u64 bytes_ = 0;
};

} // namespace tavrin::common
