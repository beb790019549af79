// Repository operations and the cache of initial repositories. OS thread
// only.
#include <services/centralrepo/repo.h>

#include <algorithm>
#include <chrono>

namespace tavrin {

// Settings sit in one flat vector, searched front to back by key. add_new_entry runs this search
// first, so it never stores a key twice. The pointer aims into that vector and is no longer valid
// once the vector grows. The cacher further down counts the users of each repository and makes
// room by evicting only those with none.
central_repo_entry *central_repo::find_entry(u32 key) {
    for (auto &e : entries) {
        if (e.key == key) {
            return &e;
        }
    }
    return nullptr;
}

const central_repo_entry *central_repo::find_entry(u32 key) const {
    return const_cast<central_repo *>(this)->find_entry(key);
}

namespace {

// The first covering record wins, list a before list b; null sends the caller to the repository's
// default policy.
const central_repo_entry_access_policy *covering_policy(const central_repo &repo, u32 key) {
    for (const auto *list : {&repo.access_policies_a, &repo.access_policies_b}) {
        for (const auto &record : *list) {
            if (record.covers(key)) {
                return &record;
            }
        }
    }
    return nullptr;
}

} // namespace

const epoc::security_policy &central_repo::read_policy(u32 key) const {
    const auto *record = covering_policy(*this, key);
    return record ? record->policy_a : default_policy_a;
}

const epoc::security_policy &central_repo::write_policy(u32 key) const {
    const auto *record = covering_policy(*this, key);
    return record ? record->policy_b : default_policy_b;
}

// Ranges are tried in order, so where two cover the key the earlier one gives the metadata.
u32 central_repo::get_default_meta_for_new_key(u32 key) const {
    for (const auto &range : meta_ranges) {
        if (range.covers(key)) {
            return range.meta;
        }
    }
    return default_meta;
}

bool central_repo::add_new_entry(u32 key, const central_repo_entry_variant &value) {
    return add_new_entry(key, value, get_default_meta_for_new_key(key));
}

bool central_repo::add_new_entry(u32 key, const central_repo_entry_variant &value, u32 meta) {
    if (find_entry(key)) {
        return false;
    }
    central_repo_entry e;
    e.key = key;
    e.data = value;
    e.metadata = meta;
    entries.push_back(std::move(e));
    return true;
}

// Matches are appended, so out keeps what it held. With partial_key 0x10 and mask 0xF0, key 0x12
// differs only in unmasked bits and matches.
void central_repo::query_entries(u32 partial_key, u32 mask, std::vector<central_repo_entry *> &out,
    central_repo_entry_type type) {
    for (auto &e : entries) {
        if (e.data.type == type && ((e.key ^ partial_key) & mask) == 0) {
            out.push_back(&e);
        }
    }
}

u64 central_repos_cacher::now() const {
    if (clock_) {
        return clock_();
    }
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

central_repo *central_repos_cacher::get_cached_repo(u32 uid) {
    const auto found = entries_.find(uid);
    if (found == entries_.end()) {
        return nullptr;
    }
    found->second.last_access = now();
    // The count keeps the repository from eviction until the caller lowers it again.
    found->second.repo.access_count++;
    return &found->second.repo;
}

central_repo *central_repos_cacher::add_repo(u32 uid, central_repo &&repo) {
    if (entries_.contains(uid)) {
        return nullptr;
    }
    // A full cache whose repositories are all in use refuses the new one, before repo has been
    // moved from.
    if (entries_.size() >= max_entries && !free_oldest()) {
        return nullptr;
    }
    cache_entry &entry = entries_[uid];
    entry.repo = std::move(repo);
    // The caller counts as the first user, whatever count the moved repository brought.
    entry.repo.access_count = 1;
    entry.last_access = now();
    return &entry.repo;
}

// Only repositories with a count of zero may go, as callers may still hold pointers to the others.
bool central_repos_cacher::free_oldest() {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.repo.access_count != 0) {
            continue;
        }
        if (oldest == entries_.end() || it->second.last_access < oldest->second.last_access) {
            oldest = it;
        }
    }
    if (oldest == entries_.end()) {
        return false;
    }
    entries_.erase(oldest);
    return true;
}

bool central_repos_cacher::remove_repo(u32 uid) {
    return entries_.erase(uid) != 0;
}

} // namespace tavrin
