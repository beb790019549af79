// Client sessions and the repositories they open. OS thread only (see
// centralrepo.h).
#include <services/centralrepo/centralrepo.h>

#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>

#include <common/log.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin {

namespace {

// Client requests split between the session, which opens and closes subsessions, and the
// subsession picked by argument 3, which handles the rest. Each subsession points at a shared
// repository and is listed in its attached_subsessions; through that list locks, failed
// transactions and change notifications pass from one client to another. Writes go straight to the
// shared entries or, inside a transaction, into a private map that a commit merges. The file is
// written on commit, reset and close. A handler answers by completing the message, but an accepted
// notification request stays open until a match or a cancel.
constexpr int opcode_init = 0;
constexpr int opcode_close = 35;
// Index of the message argument that carries the subsession id; init writes the new id back
// through it.
constexpr int subsession_argument = 3;
// Argument type of a modifiable 8-bit descriptor.
constexpr int arg_type_des8 = 4;
// Tested as a bit, where arg_type_des8 is compared whole.
constexpr int arg_type_descriptor_bit = 4;
// Every bit must agree, so a request with this mask matches exactly one key.
constexpr u32 single_key_mask = 0xFFFFFFFF;
// Left in transaction_error_key by clear_transaction, until fail records a key.
constexpr u32 no_error_key = 0xFFFFFFFF;
// Codes of the repository's own beyond the executive's list.
constexpr int error_locked = -22;
constexpr int error_write = -23;
constexpr int error_aborted = -39;

// The setting type an opcode reads or writes: its group runs integer, real,
// string from the first opcode, step opcodes apart.
central_repo_entry_type type_of(int opcode, int first, int step) {
    // Opcode 8 with first 6 and step 2 gives (8 - 6) / 2 + 1 = 2, the second type. The enum values
    // must therefore stay consecutive from 1 in the order integer, real, string.
    return static_cast<central_repo_entry_type>((opcode - first) / step + 1);
}

// Only the bits set in mask are compared: key 0x1234 matches partial key 0x1200 under mask 0xFF00,
// and a mask of 0 matches every key.
bool matches(u32 key, u32 partial_key, u32 mask) { return ((key ^ partial_key) & mask) == 0; }

// A value as a write or a find carries it: the integer as the word, the real
// as an 8-byte descriptor, the string as an 8-bit descriptor's bytes.
std::optional<central_repo_entry_variant> read_value(service::ipc_context *ctx, int index,
    central_repo_entry_type type) {
    // An argument that cannot be read gives nullopt rather than a zero value, so callers can tell
    // a bad request from a setting of 0.
    switch (type) {
    case central_repo_entry_type::integer:
        if (const auto word = ctx->get_argument_value<u32>(index)) {
            return central_repo_entry_variant::integer(static_cast<s32>(*word));
        }
        return std::nullopt;
    case central_repo_entry_type::real:
        // The size is checked first, so that a descriptor of any length but 8 bytes is refused
        // rather than read as a real.
        if (ctx->get_argument_data_size(index) == sizeof(double)) {
            if (const auto real = ctx->get_argument_data_from_descriptor<double>(index)) {
                return central_repo_entry_variant::real(*real);
            }
        }
        return std::nullopt;
    case central_repo_entry_type::string:
        if (auto bytes = ctx->get_argument_value<std::string>(index)) {
            return central_repo_entry_variant::string(std::move(*bytes));
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// First-generation messages carry no argument types: nothing is read
// from their type bits there.
bool types_carried(service::ipc_context *ctx) {
    const kernel_system *kern = ctx->kernel();
    return !kern || !kern->is_first_generation();
}

// Four bytes is the least that holds one word, the match count of a find or the key info of a
// commit, so neither caller has to check the room for it again.
bool is_writable_des8(service::ipc_context *ctx, int index) {
    if (types_carried(ctx) && ctx->msg->args.get_arg_type(index) != arg_type_des8) {
        return false;
    }
    return ctx->get_argument_max_data_size(index) >= 4;
}

// Whole words into a descriptor: 0, or the writer's error.
int write_words(service::ipc_context *ctx, int index, const u32 *words, std::size_t count) {
    int error = epoc::error::none;
    ctx->write_data_to_descriptor_argument(index, reinterpret_cast<const u8 *>(words),
        static_cast<u32>(count * sizeof(u32)), &error);
    return error;
}

// The keys of a transaction in a fixed order, so finds and commits repeat.
std::vector<u32> sorted_keys(const std::unordered_map<u32, central_repo_entry> &changes) {
    std::vector<u32> keys;
    keys.reserve(changes.size());
    for (const auto &[key, entry] : changes) {
        keys.push_back(key);
    }
    // The map's own order is unspecified; sorting also fixes which denied key a commit reports
    // first.
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace

// Several opcodes share a handler, which reads the opcode again to learn the value type or the
// form of the request.
void central_repo_client_subsession::handle_message(service::ipc_context *ctx) {
    const int opcode = ctx->msg->function;
    switch (opcode) {
    case 1: case 2: case 3:
        set_entry(ctx, true);
        return;
    case 6: case 8: case 10:
        set_entry(ctx, false);
        return;
    case 5: case 7: case 9:
        get_value(ctx);
        return;
    case 11: case 12: case 13: case 14: case 15: case 16: case 17:
        find(ctx);
        return;
    case 18:
        get_find_result(ctx);
        return;
    case 19:
        notify_nof_check(ctx);
        return;
    case 20: case 23:
        notify(ctx);
        return;
    case 21: case 24:
        notify_cancel(ctx);
        return;
    case 22:
        cancel_all_notify_requests();
        ctx->complete(epoc::error::none);
        return;
    case 25:
        reset(ctx);
        return;
    case 27:
        start_transaction(ctx);
        return;
    case 28:
        commit_transaction(ctx);
        return;
    case 29:
        clear_transaction();
        ctx->complete(epoc::error::none);
        return;
    default:
        // The server registers no other opcode.
        LOG_ERROR(service_cenrep, "Unhandled message opcode for cenrep 0x{:X}", opcode);
        ctx->complete(epoc::error::not_supported);
        return;
    }
}

// The subsession's uncommitted changes hide the stored entry, so a client reads back its own
// writes while others still see the old value. The pointer leads into the map or the repository's
// vector and must not be kept across changes to them.
central_repo_entry *central_repo_client_subsession::get_entry(u32 key) {
    if (const auto it = transaction_changes.find(key); it != transaction_changes.end()) {
        return &it->second;
    }
    return repo->find_entry(key);
}

// Decides from the modes of the other subsessions whether a write may go ahead. Mode 3 elsewhere
// blocks it, and so does mode 1 elsewhere unless this subsession is in mode 2, whose changes stay
// private until the commit.
int central_repo_client_subsession::prepare_write() {
    if (transaction_error != 0) {
        return error_aborted;
    }
    for (const central_repo_client_subsession *other : repo->attached_subsessions) {
        // A failed transaction can no longer commit, so it locks nobody out.
        if (other == this || other->transaction_error != 0) {
            continue;
        }
        if (other->transaction_mode == 3 || (other->transaction_mode == 1 && transaction_mode != 2)) {
            return error_locked;
        }
    }
    // The first write turns a mode 1 transaction into the exclusive mode 3. The loop above has
    // just ruled out another live transaction in mode 1 or 3, so two cannot both be raised.
    if (transaction_mode == 1) {
        transaction_mode = 3;
    }
    return epoc::error::none;
}

// Runs once a change has reached the shared entries. It fails the open transactions that the
// change has overtaken, then answers and drops the matching notification requests of every
// attached subsession, the caller's own included.
void central_repo_client_subsession::modification_success(u32 key, bool is_commit) {
    // A plain change fails only mode 2 transactions elsewhere, a commit those of any mode. One
    // that has already failed keeps its first error.
    for (central_repo_client_subsession *other : repo->attached_subsessions) {
        if (other != this && other->transaction_mode != 0 && other->transaction_error == 0 &&
            (other->transaction_mode == 2 || is_commit)) {
            other->transaction_error = error_locked;
        }
    }
    for (central_repo_client_subsession *sub : repo->attached_subsessions) {
        std::erase_if(sub->notify_requests, [key](cenrep_notify_info &request) {
            if (!matches(key, request.partial_key, request.mask)) {
                return false;
            }
            // One-shot: the key is the completion code; a requester gone is skipped.
            if (request.sts.sts != 0) {
                request.sts.complete(static_cast<s32>(key));
            }
            return true;
        });
    }
}

// Requests are unique by mask and partial key within a subsession. A duplicate comes back as
// not_found, which notify turns into already_exists for the client.
int central_repo_client_subsession::add_notify_request(const kernel::notify_info &info, u32 mask, u32 partial_key) {
    for (const cenrep_notify_info &request : notify_requests) {
        if (request.mask == mask && request.partial_key == partial_key) {
            return epoc::error::not_found;
        }
    }
    if (info.sts != 0) {
        notify_requests.push_back({info, mask, partial_key});
    }
    return epoc::error::none;
}

// Both mask and partial key must equal those of the request. Keys are not matched here, so
// cancelling one key leaves a group request that covers it in place.
void central_repo_client_subsession::cancel_notify_request(u32 partial_key, u32 mask) {
    std::erase_if(notify_requests, [&](cenrep_notify_info &request) {
        if (request.partial_key != partial_key || request.mask != mask) {
            return false;
        }
        request.sts.complete(epoc::error::cancelled);
        return true;
    });
}

// Each requester is answered before the list is emptied, as the records hold the only link back to
// the waiting clients.
void central_repo_client_subsession::cancel_all_notify_requests() {
    for (cenrep_notify_info &request : notify_requests) {
        request.sts.complete(epoc::error::cancelled);
    }
    notify_requests.clear();
}

// Cancel and commit both end here: mode 0 lifts the lock on other subsessions, and dropping the
// error lets this one read and write again.
void central_repo_client_subsession::clear_transaction() {
    transaction_mode = 0;
    transaction_changes.clear();
    transaction_error = 0;
    transaction_error_key = no_error_key;
}

// Changes the shared entry at once, so it is refused with -1 inside a transaction. The code -2
// means that the key is absent here or in the initial repository, or that there is no initial
// repository. The caller maps both codes to client errors.
int central_repo_client_subsession::reset_key(const central_repo *initial, u32 key) {
    if (transaction_mode != 0) {
        return -1;
    }
    central_repo_entry *current = repo->find_entry(key);
    const central_repo_entry *original = initial ? initial->find_entry(key) : nullptr;
    if (!current || !original) {
        return -2;
    }
    current->data = original->data;
    current->metadata = original->metadata;
    return 0;
}

// Keeps the first failure of a transaction and its key for the commit to report; later ones are
// answered but not recorded. Outside a transaction it only completes the message.
void central_repo_client_subsession::fail(service::ipc_context *ctx, int code, u32 key) {
    if (transaction_mode != 0 && transaction_error == 0) {
        transaction_error = code;
        transaction_error_key = key;
    }
    ctx->complete(code);
}

// Create and set differ once the key exists: create is refused, while set goes on if the type
// stays the same. On an absent key both add the setting. The checks run from failed transaction to
// policy, locks and value, and the first to fail gives the answer.
void central_repo_client_subsession::set_entry(service::ipc_context *ctx, bool create) {
    const int opcode = ctx->msg->function;
    const u32 key = ctx->get_argument_value<u32>(0).value_or(0);
    if (transaction_error != 0) {
        fail(ctx, error_aborted, key);
        return;
    }
    if (!ctx->satisfy(repo->write_policy(key))) {
        fail(ctx, epoc::error::permission_denied, key);
        return;
    }
    // This may raise the transaction from mode 1 to 3, even when the value then turns out to be
    // the one already held.
    if (const int check = prepare_write(); check != epoc::error::none) {
        fail(ctx, check, key);
        return;
    }
    const auto value = read_value(ctx, 1, type_of(opcode, create ? 1 : 6, create ? 1 : 2));
    central_repo_entry *entry = get_entry(key);
    if (!value) {
        // A create on an existing key reports already_exists even when its value cannot be read.
        fail(ctx, create && entry ? epoc::error::already_exists : epoc::error::argument, key);
        return;
    }
    if (entry) {
        if (create) {
            fail(ctx, epoc::error::already_exists, key);
            return;
        }
        if (entry->data.type != value->type) {
            fail(ctx, epoc::error::argument, key);
            return;
        }
        // Writing the value already held succeeds without waking requesters or failing other
        // transactions.
        if (same_setting(entry->data, *value)) {
            ctx->complete(epoc::error::none);
            return;
        }
        if (transaction_mode != 0) {
            // Copied whole to keep the metadata, because the commit overwrites the stored entry
            // with this one.
            central_repo_entry changed = *entry;
            changed.data = *value;
            transaction_changes[key] = std::move(changed);
        } else {
            // Takes effect in memory at once; the file is written later, at the close if nothing
            // writes it sooner.
            entry->data = *value;
            modification_success(key, false);
        }
    } else if (transaction_mode != 0) {
        central_repo_entry added;
        added.key = key;
        added.data = *value;
        // Settled now, since the commit stores this entry as it stands and does not look up the
        // metadata again.
        added.metadata = repo->get_default_meta_for_new_key(key);
        transaction_changes[key] = std::move(added);
    } else {
        repo->add_new_entry(key, *value);
        modification_success(key, false);
    }
    ctx->complete(epoc::error::none);
}

// Errors are completed directly rather than through fail, so a missing key or a wrong type does
// not break an open transaction.
void central_repo_client_subsession::get_value(service::ipc_context *ctx) {
    if (transaction_error != 0) {
        ctx->complete(error_aborted);
        return;
    }
    const auto key = ctx->get_argument_value<u32>(0);
    if (!key) {
        ctx->complete(epoc::error::argument);
        return;
    }
    if (!ctx->satisfy(repo->read_policy(*key))) {
        ctx->complete(epoc::error::permission_denied);
        return;
    }
    const central_repo_entry *entry = get_entry(*key);
    if (!entry) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    const int opcode = ctx->msg->function;
    const central_repo_entry_type wanted = type_of(opcode, 5, 2);
    // Values are not converted: opcode 7 wants type (7 - 5) / 2 + 1 = 2, a real, and is refused on
    // an integer setting.
    if (entry->data.type != wanted) {
        ctx->complete(epoc::error::argument);
        return;
    }
    int error = epoc::error::none;
    switch (wanted) {
    case central_repo_entry_type::integer:
        ctx->write_data_to_descriptor_argument<u32>(1, static_cast<u32>(entry->data.int_value), &error);
        break;
    case central_repo_entry_type::real:
        ctx->write_data_to_descriptor_argument<double>(1, entry->data.real_value, &error);
        break;
    default: {
        const std::string &bytes = entry->data.str_value;
        // The length goes out when the client asked for it; a value argument refuses it.
        ctx->write_data_to_descriptor_argument<u32>(2, static_cast<u32>(bytes.size()));
        const std::size_t capacity = ctx->get_argument_max_data_size(1);
        // A short buffer gets the start of the string. For 10 bytes of string and room for 4, the
        // length sent is 10, 4 bytes are copied and the call completes with overflow.
        const std::size_t size = std::min(capacity, bytes.size());
        ctx->write_data_to_descriptor_argument(1, reinterpret_cast<const u8 *>(bytes.data()),
            static_cast<u32>(size), &error);
        if (error == epoc::error::none && bytes.size() > capacity) {
            error = epoc::error::overflow;
        }
        break;
    }
    }
    ctx->complete(error);
}

// Writes one count word followed by as many matching keys as fit, and keeps the rest for
// get_find_result. The count covers all matches, so the client can tell from it how many keys are
// still to be fetched.
void central_repo_client_subsession::find(service::ipc_context *ctx) {
    // Cleared before the checks, so a refused find leaves no keys of an earlier one to fetch.
    find_results.clear();
    if (transaction_error != 0) {
        ctx->complete(error_aborted);
        return;
    }
    if (!ctx->satisfy(repo->default_policy_a)) {
        ctx->complete(epoc::error::permission_denied);
        return;
    }
    const int opcode = ctx->msg->function;
    u32 partial_key = 0;
    u32 mask = 0;
    int value_index = 2;
    int output_index = 3;
    // Without types, the pair: the word form's output would sit where the
    // subsession's id goes.
    if (!types_carried(ctx) || (ctx->msg->args.get_arg_type(0) & arg_type_descriptor_bit)) {
        const auto pair = ctx->get_argument_data_size(0) == 8
            ? ctx->get_argument_data_from_descriptor<std::array<u32, 2>>(0)
            : std::nullopt;
        if (!pair) {
            ctx->complete(epoc::error::argument);
            return;
        }
        // The pair takes one argument where the word form takes two, so value and output each sit
        // one place lower.
        partial_key = (*pair)[0];
        mask = (*pair)[1];
        value_index = 1;
        output_index = 2;
    } else {
        partial_key = ctx->get_argument_value<u32>(0).value_or(0);
        mask = ctx->get_argument_value<u32>(1).value_or(0);
    }
    if (!is_writable_des8(ctx, output_index)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    std::optional<central_repo_entry_variant> value;
    // Opcodes 12 to 14 look for equal values and 15 to 17 for unequal ones, while 11 takes no
    // value. Opcode 16 gives type (16 - 15) / 1 + 1 = 2.
    const bool not_equal = opcode >= 15;
    if (opcode != 11) {
        value = read_value(ctx, value_index, type_of(opcode, not_equal ? 15 : 12, 1));
        if (!value) {
            ctx->complete(epoc::error::argument);
            return;
        }
    }
    // Room is rounded down to whole words. With 12 bytes there are 3: five matches write the count
    // 5 and two keys, and leave three keys in find_results.
    const std::size_t capacity_words = ctx->get_argument_max_data_size(output_index) / sizeof(u32);
    // Slot 0 is the running count, for which is_writable_des8 has already ensured room.
    std::vector<u32> words{0};
    const auto consider = [&](const central_repo_entry &entry) {
        if (!matches(entry.key, partial_key, mask)) {
            return;
        }
        // A setting of another type is skipped in both kinds of search, so looking for integers
        // not equal to 5 does not return strings.
        if (value && (entry.data.type != value->type || same_setting(entry.data, *value) == not_equal)) {
            return;
        }
        words[0]++;
        if (words.size() < capacity_words) {
            words.push_back(entry.key);
        } else {
            find_results.push_back(entry.key);
        }
    };
    // Keys with an uncommitted change are passed over here and considered below with their new
    // value; otherwise they could be counted twice or matched by the old one.
    for (const central_repo_entry &entry : repo->entries) {
        if (!transaction_changes.contains(entry.key)) {
            consider(entry);
        }
    }
    for (const u32 key : sorted_keys(transaction_changes)) {
        consider(transaction_changes[key]);
    }
    if (write_words(ctx, output_index, words.data(), words.size()) != epoc::error::none) {
        ctx->complete(epoc::error::bad_descriptor);
        return;
    }
    ctx->complete(words[0] == 0 ? epoc::error::not_found : epoc::error::none);
}

// Hands over the keys that find had no room for, as many whole words as fit: 10 bytes of room take
// two keys. The list stays as it is until the next find.
void central_repo_client_subsession::get_find_result(service::ipc_context *ctx) {
    const std::size_t count = std::min(find_results.size(), ctx->get_argument_max_data_size(0) / sizeof(u32));
    if (write_words(ctx, 0, find_results.data(), count) != epoc::error::none) {
        ctx->complete(epoc::error::bad_descriptor);
        return;
    }
    ctx->complete(epoc::error::none);
}

// Looks only for a single-key request; a group request that covers the key does not count.
void central_repo_client_subsession::notify_nof_check(service::ipc_context *ctx) {
    const u32 key = ctx->get_argument_value<u32>(0).value_or(0);
    const bool registered = std::any_of(notify_requests.begin(), notify_requests.end(),
        [key](const cenrep_notify_info &r) { return r.mask == single_key_mask && r.partial_key == key; });
    ctx->complete(registered ? epoc::error::already_exists : epoc::error::none);
}

// An accepted request leaves the message uncompleted. Its status is signalled later, by
// modification_success with the changed key or by a cancel.
void central_repo_client_subsession::notify(service::ipc_context *ctx) {
    const bool single = ctx->msg->function == 20;
    const u32 partial_key = ctx->get_argument_value<u32>(0).value_or(0);
    const u32 mask = single ? single_key_mask : ctx->get_argument_value<u32>(1).value_or(0);
    // Kept by the requester record: the message itself is answered now or never.
    const kernel::notify_info info(ctx->msg->request_sts, ctx->msg->own_thr);
    const int result = add_notify_request(info, mask, partial_key);
    if (result == epoc::error::none) {
        return;
    }
    if (result == epoc::error::not_found) {
        ctx->complete(epoc::error::already_exists);
        return;
    }
    LOG_TRACE(service_cenrep, "Unknown returns code {} from add_notify_request, set status to epoc::error_none",
        result);
    ctx->complete(epoc::error::none);
}

void central_repo_client_subsession::notify_cancel(service::ipc_context *ctx) {
    if (ctx->msg->function == 21) {
        // The full mask picks out the single-key requests that opcode 20 makes. A group cancel
        // instead brings partial key and mask as a pair in one descriptor.
        cancel_notify_request(ctx->get_argument_value<u32>(0).value_or(0), single_key_mask);
    } else {
        const auto pair = ctx->get_argument_data_from_descriptor<std::array<u32, 2>>(0);
        if (!pair) {
            ctx->complete(epoc::error::argument);
            return;
        }
        cancel_notify_request((*pair)[0], (*pair)[1]);
    }
    ctx->complete(epoc::error::none);
}

// Copies one setting back from the initial repository, then writes the file and notifies. It needs
// the same policy as a write to that key.
void central_repo_client_subsession::reset(service::ipc_context *ctx) {
    const u32 key = ctx->get_argument_value<u32>(0).value_or(0);
    if (!ctx->satisfy(repo->write_policy(key))) {
        ctx->complete(epoc::error::permission_denied);
        return;
    }
    // A repository returned here is counted as in use, so the count has to be lowered again before
    // any return below.
    central_repo *initial = server->get_initial_repo(server->get_io(), server->get_devices(), repo->uid);
    // The value is copied out during this call, which is why the initial repository can be
    // released before the result is looked at.
    const int result = reset_key(initial, key);
    if (initial && initial->access_count > 0) {
        // Held for this reset only, so the cache may evict it later.
        initial->access_count--;
    }
    if (result == -1) {
        ctx->complete(epoc::error::not_supported);
        return;
    }
    if (result == -2) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    write_changes(server->get_io(), server->get_devices());
    modification_success(key, false);
    ctx->complete(epoc::error::none);
}

// Transactions do not nest. Mode 2 starts whatever the others hold, but fails if one of them
// changes the repository first. Mode 1 can share the repository with others in mode 1, while mode
// 3 tolerates neither 1 nor 3 elsewhere.
void central_repo_client_subsession::start_transaction(service::ipc_context *ctx) {
    const s32 mode = ctx->get_argument_value<s32>(0).value_or(0);
    if (transaction_mode != 0 || mode < 1 || mode > 3) {
        ctx->complete(epoc::error::argument);
        return;
    }
    if (mode != 2) {
        for (const central_repo_client_subsession *other : repo->attached_subsessions) {
            if (other == this || other->transaction_error != 0) {
                continue;
            }
            if (other->transaction_mode == 3 || (mode == 3 && other->transaction_mode == 1)) {
                ctx->complete(error_locked);
                return;
            }
        }
    }
    transaction_mode = mode;
    ctx->complete(epoc::error::none);
}

// Applies the private changes together or not at all, and ends the transaction whatever the
// outcome. Argument 0 receives the number of changed keys on success; on failure it gets the
// recorded error key or the key that was denied.
void central_repo_client_subsession::commit_transaction(service::ipc_context *ctx) {
    if (transaction_mode == 0) {
        ctx->complete(epoc::error::not_ready);
        return;
    }
    if (!is_writable_des8(ctx, 0)) {
        clear_transaction();
        ctx->complete(epoc::error::bad_descriptor);
        return;
    }
    u32 key_info = transaction_error_key;
    // An earlier failure skips the merge below and is reported with its key. A transaction without
    // changes succeeds with a count of 0.
    int result = transaction_error;
    std::vector<u32> applied;
    if (result == epoc::error::none && !transaction_changes.empty()) {
        std::vector<const central_repo_entry *> changed;
        for (const u32 key : sorted_keys(transaction_changes)) {
            const central_repo_entry &change = transaction_changes[key];
            const central_repo_entry *stored = repo->find_entry(key);
            // A change that ends at the stored value is left out: it is not written, counted or
            // notified.
            if (stored && same_setting(stored->data, change.data)) {
                continue;
            }
            // Checked against the committing message for all changed keys before the entries are
            // touched, so a denial needs no rollback.
            if (!ctx->satisfy(repo->write_policy(key))) {
                result = epoc::error::permission_denied;
                key_info = key;
                break;
            }
            // Points into transaction_changes, which has to stay intact until the entries have
            // been copied.
            changed.push_back(&change);
        }
        if (result == epoc::error::none && !changed.empty()) {
            // Keeping the whole vector also undoes additions, which have no old value to put back.
            std::vector<central_repo_entry> rollback = repo->entries;
            for (const central_repo_entry *change : changed) {
                if (central_repo_entry *stored = repo->find_entry(change->key)) {
                    *stored = *change;
                } else {
                    repo->entries.push_back(*change);
                }
                applied.push_back(change->key);
            }
            if (!write_changes(server->get_io(), server->get_devices())) {
                repo->entries = std::move(rollback);
                applied.clear();
                result = error_write;
            }
        }
    }
    // Has to follow the merge, as changed points into the map cleared here; applied holds copies
    // of the keys and outlives it.
    clear_transaction();
    if (result == epoc::error::none) {
        key_info = static_cast<u32>(applied.size());
        // Requesters are told only after the write has succeeded, so none hears of a change that
        // was rolled back.
        for (const u32 key : applied) {
            modification_success(key, true);
        }
    }
    ctx->write_data_to_descriptor_argument<u32>(0, key_info);
    ctx->complete(result);
}

// The server compares the repository with the bytes it last knew to be in the file, so a call
// without changes can return true without writing.
bool central_repo_client_subsession::write_changes(io_system *io, device_manager *devices) {
    return server->write_repo_if_changed(io, devices, *repo);
}

// Close and init are taken before the lookup: init has no subsession yet, and close answers an
// unknown one with not_found where other opcodes give argument.
void central_repo_client_session::handle_message(service::ipc_context *ctx) {
    switch (ctx->msg->function) {
    case opcode_close:
        close(ctx);
        return;
    case opcode_init:
        init(ctx);
        return;
    default:
        break;
    }
    central_repo_client_subsession *target = resolve_subsession(ctx);
    if (!target) {
        LOG_ERROR(service_cenrep, "Subsession ID passed not found 0x{:X}",
            ctx->get_argument_value<u32>(subsession_argument).value_or(0));
        ctx->complete(epoc::error::argument);
        return;
    }
    target->handle_message(ctx);
}

central_repo_client_subsession *central_repo_client_session::resolve_subsession(service::ipc_context *ctx) {
    const auto id = ctx->get_argument_value<u32>(subsession_argument);
    if (id) {
        if (central_repo_client_subsession *found = subsession(*id)) {
            return found;
        }
    }
    // The epoc91 client library does not always send the id.
    const kernel_system *kern = server->get_kernel();
    // Used only while a single subsession is open, when there is no doubt which one is meant. An
    // id that was sent but is unknown also comes this way.
    if (kern && kern->get_epoc_version() == static_cast<int>(epocver::epoc91) && subsessions.size() == 1) {
        return &subsessions.begin()->second;
    }
    return nullptr;
}

// Opens a repository under a new id. load_repo_with_lookup has already counted this user, so a
// failure after it has to lower the count again.
void central_repo_client_session::init(service::ipc_context *ctx) {
    const u32 uid = ctx->get_argument_value<u32>(0).value_or(0);
    central_repo *repo = server->load_repo_with_lookup(server->get_io(), server->get_devices(), uid);
    if (!repo) {
        LOG_TRACE(service_cenrep, "Repository not found with UID 0x{:X}", uid);
        ctx->complete(epoc::error::not_found);
        return;
    }
    // A close does not lower the counter, so the next open gets a new id rather than the one just
    // freed.
    const u32 id = ++id_counter;
    const auto [it, added] = subsessions.try_emplace(id, server, repo);
    if (!added) {
        // The repository was counted for a subsession that does not exist.
        repo->access_count--;
        ctx->complete(epoc::error::no_memory);
        return;
    }
    // This is the address of the object inside the map. It has to leave the list before the object
    // is erased, or the repository would point at a dead subsession.
    repo->attached_subsessions.push_back(&it->second);
    ctx->write_data_to_descriptor_argument<u32>(subsession_argument, id);
    ctx->complete(epoc::error::none);
}

void central_repo_client_session::close(service::ipc_context *ctx) {
    central_repo_client_subsession *target = resolve_subsession(ctx);
    if (!target) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    u32 id = 0;
    // Found by address, because resolve_subsession may have settled on the subsession without a
    // usable id in the message.
    for (const auto &[key, sub] : subsessions) {
        if (&sub == target) {
            id = key;
        }
    }
    ctx->complete(closerep(server->get_io(), server->get_devices(), id));
}

// Saves and detaches the subsession but leaves it in the map, so that close_all can go on
// iterating; erasing is up to the caller.
void central_repo_client_session::closerep(io_system *io, device_manager *devices,
    subsession_map::iterator position) {
    central_repo_client_subsession &sub = position->second;
    central_repo &repo = *sub.repo;
    sub.write_changes(io, devices);
    LOG_TRACE(service_cenrep, "Repo 0x{:X}: changes saved", repo.uid);
    const auto attached = std::find(repo.attached_subsessions.begin(), repo.attached_subsessions.end(), &sub);
    if (attached != repo.attached_subsessions.end()) {
        repo.attached_subsessions.erase(attached);
    }
    if (repo.access_count == 0) {
        LOG_ERROR(service_cenrep, "Repo 0x{:X} has access count to be negative!", repo.uid);
    } else {
        repo.access_count--;
    }
}

int central_repo_client_session::closerep(io_system *io, device_manager *devices, u32 id) {
    const auto it = subsessions.find(id);
    if (it == subsessions.end()) {
        return epoc::error::not_found;
    }
    closerep(io, devices, it);
    // Pending notifications go with it, not completed.
    subsessions.erase(it);
    return epoc::error::none;
}

// Drops the subsessions that a loaded state does not hold, comparing id and repository together
// since an id may have been given again. Unlike closerep it writes nothing, as the load has
// already put the saved settings in place.
void central_repo_client_session::forget_since(const std::vector<std::pair<u32, u32>> &kept, u32 last_id) {
    for (auto it = subsessions.begin(); it != subsessions.end();) {
        const std::pair<u32, u32> held(it->first, it->second.repo->uid);
        if (std::find(kept.begin(), kept.end(), held) != kept.end()) {
            ++it;
            continue;
        }
        central_repo &repo = *it->second.repo;
        std::erase(repo.attached_subsessions, &it->second);
        if (repo.access_count > 0) {
            repo.access_count--;
        }
        it = subsessions.erase(it);
    }
    // With a saved counter of 4 the next init gives 5, whatever was given out since the save.
    id_counter = last_id;
}

// Brings a subsession back under its saved id and leaves id_counter alone, which forget_since has
// set by then. The caller fills in its transaction, find results and notifications.
central_repo_client_subsession *central_repo_client_session::reopen(u32 id, u32 repo_uid) {
    central_repo *repo = server->load_repo_with_lookup(server->get_io(), server->get_devices(), repo_uid);
    if (!repo) {
        return nullptr;
    }
    const auto [it, added] = subsessions.try_emplace(id, server, repo);
    if (!added) {
        repo->access_count--;
        return nullptr;
    }
    repo->attached_subsessions.push_back(&it->second);
    return &it->second;
}

// Each subsession is saved and detached in place; the map is cleared only afterwards, which keeps
// the iterator valid throughout the loop.
void central_repo_client_session::close_all(io_system *io, device_manager *devices) {
    for (auto it = subsessions.begin(); it != subsessions.end(); ++it) {
        closerep(io, devices, it);
    }
    subsessions.clear();
}

} // namespace tavrin
