/*
 * Carries out the executor calls that create, open, adjust, duplicate and close kernel objects,
 * act on threads, set up sessions and keep DLL thread-local values. Each function takes its
 * arguments from the words of the record, checks handles and guest memory, does the kernel work
 * and finishes through the request status, either with a code or with a handle returned through
 * word 0. A new object that gets no handle is destroyed again, so a failed call leaves nothing
 * behind. The function at the end registers them all under the names the row tables use.
 */
#include <kernel/svc/call_support.h>
#include "executor_detail.h"

#include <kernel/svc/executor_objects.h>
#include <kernel/svc/ipc.h>
#include <kernel/svc/library_calls.h>
#include <kernel/svc/process_calls.h>

#include <common/algorithm.h>
#include <common/cvt.h>
#include <common/log.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/legacy/sync_object.h>
#include <kernel/object_ix.h>
#include <kernel/process.h>
#include <kernel/server.h>
#include <kernel/thread.h>
#include <mem/mem.h>
#include <system/epoc/des.h>

#include <algorithm>
#include <cctype>

namespace tavrin::epoc {

using namespace svc::executor_detail;
using svc::process_detail::discard_thread;
using svc::process_detail::stack_missing;

namespace {

// A name or block word that marks a nameless chunk or a local mutex or semaphore.
constexpr u32 local_marker = 0xFFFF0000;

// The first object of the kernel's list of that type whose full name matches.
kernel::kernel_obj *find_by_full_name(kernel_system *kern, kernel::object_type type, const std::string &name,
                                      bool ignore_case) {
    // The returned pointer is borrowed from the kernel's list, which keeps ownership. Null means
    // that no name matched.
    for (const auto &obj : kern->list(type)) {
        const std::string full = obj->full_name();
        if (ignore_case ? common::equal_ignore_case(full, name) : full == name) {
            return obj.get();
        }
    }
    return nullptr;
}

// Rounds up in 64 bits so that the addition cannot wrap: with 0x1000 pages, 0x1001 gives 0x2000, 0
// stays 0 and 0xFFFFF001 gives 0x100000000. The mask works only if page is a power of two.
u64 round_to_page(u32 value, u64 page) { return (u64{value} + page - 1) & ~(page - 1); }

} // namespace

// Serves four rows of each table: local, global, double-ended local and double-ended global. The
// variant comes from the function number, the name from word 1 and the three sizes or flags from
// the block at word 2.
int chunk_create_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                      kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    kernel::process *pr = process_of(caller);
    const auto numbering = svc::executor_numbering_of(kern->get_epoc_version());
    // Clearing bit 0 folds a local and global pair into one number: 0x4C and 0x4D both become
    // 0x4C. The numbering has to be known, because 0x54 is a double-ended chunk in the second
    // table but session_share_zuv1 in the first.
    const bool double_ended =
        numbering && ((function & 0xFE) == svc::executor_double_ended_chunk_number(*numbering));
    // In each pair the odd number is the global one, as with 0x00 and 0x01.
    kernel::chunk_access access = (function & 1) ? kernel::chunk_access::global : kernel::chunk_access::local;

    std::string name;
    kernel::chunk_attrib attrib = kernel::chunk_attrib::none;
    // The marker stands in place of a name address, so it must be tested before word 1 is read as
    // a descriptor. The chunk then keeps an empty name.
    if (w.word1 == local_marker) {
        attrib = kernel::chunk_attrib::anonymous;
    } else {
        const auto read = executor_name(caller, w.word1);
        if (!read) {
            return executor_complete(kern, status, caller, error::argument);
        }
        name = *read;
    }
    u32 block[3] = {};
    // Fills three words, 12 bytes, from guest memory. Their meaning depends on the kind: bottom,
    // top and maximum for a double-ended chunk; size, maximum and a code flag for a normal one.
    if (!pr || !executor_read_data(caller, w.word2, block, sizeof(block))) {
        return executor_complete(kern, status, caller, error::argument);
    }
    memory_system *mem = kern->get_memory_system();
    const u64 page = mem ? mem->get_page_size() : memory_system::default_page_size;

    u64 bottom = 0;
    u64 top = 0;
    u64 max_size = 0;
    prot perm = prot::read_write;
    kernel::chunk_type type = kernel::chunk_type::normal;
    if (double_ended) {
        // Equal bottom and top pass, giving an empty committed range. With 0x1000 pages, a block
        // of 0x1000, 0x2800, 0x10000 becomes bottom 0x1000, top 0x3000 and maximum 0x10000.
        if (block[0] > block[1]) {
            return executor_complete(kern, status, caller, error::argument);
        }
        bottom = round_to_page(block[0], page);
        top = round_to_page(block[1], page);
        max_size = round_to_page(block[2], page);
        type = kernel::chunk_type::double_ended;
    } else {
        // Compared before rounding, so 0x1000 over 0x800 is refused.
        if (block[0] > block[1]) {
            return executor_complete(kern, status, caller, error::argument);
        }
        top = round_to_page(block[0], page);
        max_size = round_to_page(block[1], page);
        // A nonzero third word makes this a code chunk: it becomes executable, and the local or
        // global access taken from the function number is overridden.
        if (block[2] != 0) {
            perm = prot::read_write_exec;
            access = kernel::chunk_access::code;
        }
    }
    // A size in the last page of the address space rounds to 4 GiB, which no
    // chunk can have; kept as a word it would turn into 0.
    if (top > 0xFFFFFFFFull) {
        return executor_complete(kern, status, caller, error::no_memory);
    }
    // Both casts keep their value: bottom was not above top before rounding, rounding keeps that
    // order, and top has just been checked to fit in 32 bits.
    auto *chunk = kern->create<kernel::chunk>(mem, pr, name, static_cast<u32>(bottom), static_cast<u32>(top),
                                              max_size, perm, type, access, attrib);
    const u32 handle = kern->open_handle(chunk, executor_owner(function));
    if (!handle_opened(handle)) {
        // Nothing holds the chunk: let it go rather than keep its memory.
        kern->destroy(chunk);
        return executor_complete(kern, status, caller, error::no_memory);
    }
    // A null model_chunk() is reported as lack of memory. The chunk has a handle by now, so it is
    // let go by closing that handle, not by destroying the object directly as above.
    if (!chunk->model_chunk()) {
        kern->close(handle);
        return executor_complete(kern, status, caller, error::no_memory);
    }
    return executor_return_handle(kern, status, caller, w.word0, handle);
}

// Word 0 is the chunk's handle and word 1 goes to adjust. A refused adjustment is reported as
// no_memory, whatever its cause.
int chunk_adjust_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                      kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    auto *chunk = svc::object_of<kernel::chunk>(kern, w.word0);
    if (!chunk) {
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    return executor_complete(kern, status, caller, chunk->adjust(w.word1) ? 0 : error::no_memory);
}

// Words 1 and 2 go to adjust_de in that order; as in chunk_adjust_zuv1, a refusal becomes
// no_memory.
int chunk_adjust_double_ended_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                                   kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    auto *chunk = svc::object_of<kernel::chunk>(kern, w.word0);
    if (!chunk) {
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    return executor_complete(kern, status, caller, chunk->adjust_de(w.word1, w.word2) ? 0 : error::no_memory);
}

// Word 1 serves only as the local marker here; the name comes from word 2. An unreadable name does
// not fail the call but becomes an empty one, unlike in chunk_create_zuv1.
int mutex_create_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                      kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    const std::string name = executor_name(caller, w.word2).value_or(std::string{});
    const auto access =
        w.word1 == local_marker ? kernel::access_type::local_access : kernel::access_type::global_access;
    auto *mut = kern->create<kernel::legacy::mutex>(name, access);
    const u32 handle = kern->open_handle(mut, executor_owner(function));
    if (!handle_opened(handle)) {
        kern->destroy(mut);
        return executor_complete(kern, status, caller, error::general);
    }
    return executor_return_handle(kern, status, caller, w.word0, handle);
}

// Word 2 is the name and word 3 the starting count, taken as signed, so 0xFFFFFFFF becomes -1.
int sema_create_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                     kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    const std::string name = executor_name(caller, w.word2).value_or(std::string{});
    const bool local = w.word1 == local_marker;
    // Only a global semaphore has to have a unique full name, compared with case. Local ones skip
    // the lookup, so several may carry the same name.
    if (!local && find_by_full_name(kern, kernel::object_type::sema, name, false)) {
        return executor_complete(kern, status, caller, error::already_exists);
    }
    const auto access = local ? kernel::access_type::local_access : kernel::access_type::global_access;
    auto *sema = kern->create<kernel::legacy::semaphore>(name, static_cast<s32>(w.word3), access);
    const u32 handle = kern->open_handle(sema, executor_owner(function));
    if (!handle_opened(handle)) {
        kern->destroy(sema);
        return executor_complete(kern, status, caller, error::general);
    }
    return executor_return_handle(kern, status, caller, w.word0, handle);
}

// An unreadable name is looked up as an empty string. No match gives not_found, while a match that
// cannot be given a handle gives -1.
int sema_open_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                   kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    const std::string name = executor_name(caller, w.word1).value_or(std::string{});
    kernel::kernel_obj *sema = find_by_full_name(kern, kernel::object_type::sema, name, false);
    if (!sema) {
        return executor_complete(kern, status, caller, error::not_found);
    }
    const u32 handle = kern->open_handle(sema, executor_owner(function));
    return return_opened_handle(kern, status, caller, w.word0, handle, -1);
}

// Word 2 is the name and word 3 points to a block of six words. Unlike the mutex and semaphore
// calls, an unreadable name is refused here.
int thread_create_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                       kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    kernel::process *pr = process_of(caller);
    const auto name = executor_name(caller, w.word2);
    // Entry, stack size, allocator, minimum and maximum heap, user data.
    u32 block[6] = {};
    if (!pr || !name || !executor_read_data(caller, w.word3, block, sizeof(block))) {
        return executor_complete(kern, status, caller, error::argument);
    }
    // The constructor takes the block in another order: the heap limits, block[3] and block[4],
    // come before the user data in block[5], and the allocator in block[2] comes after it. These
    // are all plain words, so a swapped pair would still compile.
    auto *thr = kern->create<kernel::thread>(kern->get_memory_system(), kern->get_ntimer(), pr,
                                             kernel::access_type::local_access, *name, block[0], block[1], block[3],
                                             block[4], false, block[5], block[2], 0);
    // The stack is checked before a handle is opened, so the guest never receives a handle to a
    // thread that cannot run. Both failure paths use discard_thread where other objects use
    // kern->destroy.
    if (stack_missing(thr)) {
        LOG_ERROR(kernel, "Unable to make the stack of thread {} (size 0x{:x})", *name, block[1]);
        discard_thread(kern, thr);
        return executor_complete(kern, status, caller, error::no_memory);
    }
    const u32 handle = kern->open_handle(thr, executor_owner(function));
    if (!handle_opened(handle)) {
        discard_thread(kern, thr);
        return executor_complete(kern, status, caller, error::general);
    }
    LOG_TRACE(kernel, "Thread {} created with start pc = 0x{:x}, stack size = 0x{:x}", *name, block[0], block[1]);
    return executor_return_handle(kern, status, caller, w.word0, handle);
}

int thread_rename_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                       kernel::thread *caller) {
    return rename_request<kernel::thread>(kern, record, status, caller);
}

// Word 1 is the exit reason, taken as signed: 0xFFFFFFFE ends the thread with -2. Only a bad
// handle is reported to the guest.
int thread_kill_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                     kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    auto *thr = svc::object_of<kernel::thread>(kern, w.word0);
    if (!thr) {
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    // The caller may be the thread that dies: its status is written first.
    executor_complete(kern, status, caller, 0);
    // The status already says 0 at this point, so a kill that fails can only be logged.
    if (!thr->kill(kernel::entity_exit_type::kill, u"None", static_cast<s32>(w.word1))) {
        LOG_WARN(kernel, "Unable to kill thread {}", thr->full_name());
    }
    return 0;
}

// Word 1 is the panic reason and word 2 the address of its category, a descriptor of 16-bit
// characters in the caller's process.
int thread_panic_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                      kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    auto *thr = svc::object_of<kernel::thread>(kern, w.word0);
    if (!thr) {
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    kernel::process *pr = process_of(caller);
    // The category is read before the status is completed and the thread killed, so an unreadable
    // one can still be refused with the target left running.
    const auto text = svc::read_des<char16_t>(pr, w.word2);
    if (!text) {
        return executor_complete(kern, status, caller, error::argument);
    }
    executor_complete(kern, status, caller, 0);
    if (!thr->kill(kernel::entity_exit_type::panic, *text, static_cast<s32>(w.word1))) {
        LOG_WARN(kernel, "Unable to panic thread {}", thr->full_name());
    }
    return 0;
}

// Two request statuses are in play: the address in word 1 is handed to the thread's logon, while
// the call's own status is completed with 0 as soon as the logon has been made.
int thread_logon_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                      kernel::thread *caller) {
    return logon_request<kernel::thread>(kern, record, status, caller, logon_kind::logon);
}

// Word 1 must name the same request status as the logon to be withdrawn. The result of the cancel
// is not looked at, so with a valid thread handle the call completes with 0.
int thread_logon_cancel_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                             kernel::thread *caller) {
    return logon_request<kernel::thread>(kern, record, status, caller, logon_kind::cancel);
}

// Word 1 is the server's name, word 2 is passed on to the session's creation and word 0 receives
// the handle.
int session_create_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                        kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    const auto name = executor_name(caller, w.word1);
    if (!name) {
        return executor_complete(kern, status, caller, error::argument);
    }
    // The cast relies on the search covering only the list of servers; a null result stays null.
    // This is the one lookup here that ignores case.
    auto *svr = static_cast<service::server *>(find_by_full_name(kern, kernel::object_type::server, *name, true));
    if (!svr) {
        LOG_TRACE(kernel, "Create session to unexist server: {}", *name);
        return executor_complete(kern, status, caller, error::not_found);
    }
    // Share mode 0: the session's handle goes to the calling thread.
    const int handle = do_create_session_from_server(kern, svr, static_cast<int>(w.word2), ptr<void>{}, 0);
    // The call returns a handle or an error code in the same int, so a negative value is passed to
    // the guest as its error.
    if (handle < 1) {
        return executor_complete(kern, status, caller, handle);
    }
    return executor_return_handle(kern, status, caller, w.word0, static_cast<u32>(handle));
}

// session_share takes the handle by address and may replace it, so word 1 goes in through a local
// variable and whatever that variable holds afterwards is returned through word 0.
int session_share_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                       kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    unsigned int handle = w.word1;
    const int result = session_share(kern, &handle, static_cast<int>(w.word2));
    if (result != 0) {
        return executor_complete(kern, status, caller, result);
    }
    return executor_return_handle(kern, status, caller, w.word0, handle);
}

// Any number other than 0x02 is treated as a mutex, so a table row for a further kind of object
// also needs its own case here. The name has to match the full name exactly, case included.
int open_object_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                     kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    const auto name = executor_name(caller, w.word1);
    if (!name) {
        return executor_complete(kern, status, caller, error::argument);
    }
    // Number 0x02 opens chunks, 0x18 mutexes.
    const auto type = (function & 0xFF) == 0x02 ? kernel::object_type::chunk : kernel::object_type::mutex;
    kernel::kernel_obj *obj = find_by_full_name(kern, type, *name, false);
    if (!obj) {
        LOG_ERROR(kernel, "Unable to find object with name: {}", *name);
        return executor_complete(kern, status, caller, error::not_found);
    }
    const u32 handle = kern->mirror(obj, executor_owner(function));
    return return_opened_handle(kern, status, caller, w.word0, handle, -1);
}

// Word 1 is a find handle that the kernel turns back into an object; what the guest gets is an
// ordinary handle to that same object, made by mirror.
int open_object_through_find_handle_zuv1(kernel_system *kern, u32 function, zuv1_executor *record,
                                         request_status *status, kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    kernel::kernel_obj *obj = kern->get_object_from_find_handle(w.word1);
    if (!obj) {
        return executor_complete(kern, status, caller, error::not_found);
    }
    const u32 handle = kern->mirror(obj, executor_owner(function));
    return return_opened_handle(kern, status, caller, w.word0, handle, -1);
}

// Word 1 is a handle to a thread and word 2 the handle to duplicate, which mirror receives
// together with that thread. The new handle goes back through word 0.
int duplicate_handle_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                          kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    auto *thr = svc::object_of<kernel::thread>(kern, w.word1);
    if (!thr) {
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    const u32 handle = kern->mirror(thr, w.word2, executor_owner(function));
    // Failure is reported as -2 here, where the open calls above use -1.
    return return_opened_handle(kern, status, caller, w.word0, handle, -2);
}

// A positive result from close is reported as 0 and a negative one is kept, so 1 becomes 0 and -8
// stays -8.
int close_handle_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                      kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    const int result = kern->close(w.word0);
    return executor_complete(kern, status, caller, result < 0 ? result : 0);
}

// Word 1 is the value to store, and the code from dll_tls_store becomes the result of the call.
int dll_set_tls_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                     kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    // The DLL's handle is also its UID here.
    return executor_complete(kern, status, caller, dll_tls_store(kern->crr_thread(), w.word0, w.word0, w.word1));
}

// Completes with 0 whether or not a value was stored for this handle. Both tables also flag this
// row result_zero, so the direct return value is 0 too.
int dll_free_tls_zuv1(kernel_system *kern, u32, zuv1_executor *record, request_status *status,
                      kernel::thread *caller) {
    const zuv1_executor w = words_of(record);
    dll_tls_remove(kern->crr_thread(), w.word0);
    return executor_complete(kern, status, caller, 0);
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// The keys must equal the function names in the row tables, since binding goes by text; a name
// that finds no match leaves its number answering error::general. No key carries a variant, so the
// four chunk_create_zuv1 rows of a table all fall back to the one entry.
void add_executor_object_functions(executor_map &functions) {
// Makes the key and the function pointer from the same token, so the two cannot drift apart when a
// function is renamed.
#define TAVRIN_ADD_EXECUTOR(name) functions.insert_or_assign(#name, executor_func{&epoc::name})
    TAVRIN_ADD_EXECUTOR(chunk_create_zuv1);
    TAVRIN_ADD_EXECUTOR(chunk_adjust_zuv1);
    TAVRIN_ADD_EXECUTOR(chunk_adjust_double_ended_zuv1);
    TAVRIN_ADD_EXECUTOR(mutex_create_zuv1);
    TAVRIN_ADD_EXECUTOR(sema_create_zuv1);
    TAVRIN_ADD_EXECUTOR(sema_open_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_create_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_rename_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_kill_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_panic_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_logon_zuv1);
    TAVRIN_ADD_EXECUTOR(thread_logon_cancel_zuv1);
    TAVRIN_ADD_EXECUTOR(session_create_zuv1);
    TAVRIN_ADD_EXECUTOR(session_share_zuv1);
    TAVRIN_ADD_EXECUTOR(open_object_zuv1);
    TAVRIN_ADD_EXECUTOR(open_object_through_find_handle_zuv1);
    TAVRIN_ADD_EXECUTOR(duplicate_handle_zuv1);
    TAVRIN_ADD_EXECUTOR(close_handle_zuv1);
    TAVRIN_ADD_EXECUTOR(dll_set_tls_zuv1);
    TAVRIN_ADD_EXECUTOR(dll_free_tls_zuv1);
#undef TAVRIN_ADD_EXECUTOR
}

} // namespace tavrin::epoc::svc
