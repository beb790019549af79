/*
 * Lets guest code find, open and drive emulated logical device drivers. A device is looked up by
 * name and, on some paths, made on demand by a registered maker; it then makes channels, which the
 * kernel owns and the guest reaches through handles. Control calls and asynchronous requests are
 * forwarded to the channel behind the handle. The direct calls return their result, while the
 * executor variants take arguments from a record and finish through a request status. Two maps at
 * the end register the two families separately.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/device_calls.h>
#include <kernel/svc/handlers.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>

#include <common/algorithm.h>
#include <common/cvt.h>
#include <common/log.h>
#include <common/path.h>

#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/ldd.h>
#include <kernel/library.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tavrin::epoc {

namespace {

// The value open_handle_with_thread gives on failure; it has to be tested before the handle goes
// to the guest.
constexpr u32 no_handle = 0xFFFFFFFF;

// Asks the providers for the device; null when none knows it or its maker
// gives nothing.
ldd::factory *make_logical_device(kernel_system *kern, const std::string &name, bool &known) {
    const ldd_factory_function maker = kern->suitable_ldd_instantiate_func(name.c_str());
    // Lets callers tell a name that nobody serves from a maker that gave nothing, as both come
    // back as null.
    known = maker != nullptr;
    if (!maker) {
        return nullptr;
    }
    std::unique_ptr<ldd::factory> made = maker(kern->get_system());
    if (!made) {
        return nullptr;
    }
    // Ownership moves to the kernel here, and dev is a plain pointer to the object it now holds.
    // install therefore runs on a device that is already filed.
    ldd::factory *dev = kern->adopt(std::move(made));
    dev->install();
    return dev;
}

// The found device, or one made on demand.
ldd::factory *get_or_make_logical_device(kernel_system *kern, const std::string &name, bool &known) {
    known = true;
    // An existing device is preferred, so opening the same name twice shares one device instead of
    // making a second.
    if (ldd::factory *dev = find_logical_device(kern, name)) {
        return dev;
    }
    return make_logical_device(kern, name, known);
}

// Files a channel made by a device under the kernel, owned by the process
// that opens it.
ldd::channel *file_channel(kernel_system *kern, std::unique_ptr<ldd::channel> made, kernel::process *opener) {
    // The kernel owns the channel from here on; the unique_ptr is empty afterwards. If no handle
    // can be opened, the caller has to pass the channel to drop_channel.
    ldd::channel *chn = kern->adopt(std::move(made));
    chn->set_owner(opener);
    return chn;
}

// Drops a channel no handle could be opened to, so it does not linger.
void drop_channel(kernel_system *kern, ldd::channel *chn) { kern->destroy(chn); }

// Reads two adjacent 32-bit words, eight bytes in all, or gives nothing when they cannot be read.
std::optional<std::array<u32, 2>> read_pair(kernel::process *pr, address at) {
    return hle::read_guest_value<std::array<u32, 2>>(pr, at);
}

} // namespace

// Looks up by the name as given and does no case folding of its own. Null means no such device is
// filed at present.
ldd::factory *find_logical_device(kernel_system *kern, const std::string &name) {
    kernel::kernel_obj *obj = kern->get_by_name_and_type_raw(name, kernel::object_type::logical_device, true);
    return obj ? static_cast<ldd::factory *>(obj) : nullptr;
}

// Returns the new handle, or an error code in the same int. Name and version are both read before
// any device is made, so bad arguments leave nothing behind.
int logical_channel_create(kernel_system *kern, ptr<desc<char>> name, ptr<logical_channel_create_info> info,
                           int owner) {
    kernel::process *pr = kern->crr_process();
    const auto text = svc::read_des<char>(pr, name.ptr_address);
    const auto create_info = info ? hle::read_guest_value<logical_channel_create_info>(pr, info.ptr_address)
                                  : std::nullopt;
    if (!text || !create_info) {
        return error::argument;
    }
    // Folded so that ECOMM and ecomm reach the same device; logical_device_free folds the same
    // way.
    const std::string lower = common::lowercase_string(*text);
    bool known = true;
    ldd::factory *dev = get_or_make_logical_device(kern, lower, known);
    if (!dev) {
        // known is false only when no provider has a maker for the name. A maker that returned
        // nothing ends as no_memory instead.
        if (!known) {
            LOG_TRACE(kernel, "Logical device {} is not emulated", lower);
            return error::not_found;
        }
        return error::no_memory;
    }
    // A device that yields no channel for this version ends the call as not_supported. If it was
    // made on demand just above, it stays filed for later calls.
    std::unique_ptr<ldd::channel> made = dev->make_channel(create_info->ver);
    if (!made) {
        return error::not_supported;
    }
    ldd::channel *chn = file_channel(kern, std::move(made), pr);
    // Any nonzero owner puts the handle in the thread's table, zero in the process's.
    const kernel::owner_type table = owner != 0 ? kernel::owner_type::thread : kernel::owner_type::process;
    const u32 handle = kern->open_handle_with_thread(kern->crr_thread(), chn, table);
    // The channel is already filed under the kernel, so it has to be destroyed explicitly.
    if (handle == no_handle) {
        drop_channel(kern, chn);
        return error::not_found;
    }
    return static_cast<int>(handle);
}

// Loading by this call is refused; logical_channel_create makes the device when it is first
// needed.
int logical_device_load(kernel_system *kern) {
    (void)kern;
    return error::not_supported;
}

int logical_device_free(kernel_system *kern, ptr<desc<char>> name, int unused) {
    (void)unused;
    const auto text = svc::read_des<char>(kern->crr_process(), name.ptr_address);
    if (!text) {
        return error::argument;
    }
    ldd::factory *dev = find_logical_device(kern, common::lowercase_string(*text));
    if (!dev) {
        return error::not_found;
    }
    // Gives up one use rather than removing the device outright, and hands the result of that to
    // the guest.
    return dev->decrease_access_count();
}

// Serves both kinds of channel call, told apart by the sign of number: zero and above is a
// control, below zero an asynchronous request.
int logical_channel_request(kernel_system *kern, u32 handle, int number, ptr<void> a1, ptr<void> a2) {
    ldd::channel *chn = svc::object_of<ldd::channel>(kern, handle);
    if (!chn) {
        return error::not_found;
    }
    kernel::thread *thr = kern->crr_thread();
    if (number >= 0) {
        return chn->do_control(thr, static_cast<u32>(number), a1, a2);
    }
    // The two argument words of a request sit at a2.
    const auto pair = read_pair(kern->crr_process(), a2.ptr_address);
    if (!pair) {
        return error::argument;
    }
    kernel::notify_info request;
    // For a request a1 is the guest address of the status to complete; it is kept as an address
    // and not read here.
    request.sts = a1.ptr_address;
    request.requester = thr;
    // The complement maps negative numbers onto request numbers from zero: -1 becomes 0 and -3
    // becomes 2.
    return chn->do_request(request, ~static_cast<u32>(number), (*pair)[0], (*pair)[1], false);
}

int logical_channel_do_control_zuv1(kernel_system *kern, int number, ptr<void> a1, ptr<void> a2, u32 handle) {
    ldd::channel *chn = svc::object_of<ldd::channel>(kern, handle);
    if (!chn) {
        return error::not_found;
    }
    // Here the number is passed on without a sign test, as requests have a call of their own; the
    // handle comes last in the argument order.
    return chn->do_control(kern->crr_thread(), static_cast<u32>(number), a1, a2);
}

int logical_channel_do_request_zuv1(kernel_system *kern, int number, ptr<u32> status, ptr<u32> pair_at,
                                    u32 handle) {
    ldd::channel *chn = svc::object_of<ldd::channel>(kern, handle);
    if (!chn) {
        return error::not_found;
    }
    const auto pair = read_pair(kern->crr_process(), pair_at.ptr_address);
    if (!pair) {
        return error::argument;
    }
    kernel::notify_info request;
    request.sts = status.ptr_address;
    request.requester = kern->crr_thread();
    // Unlike in logical_channel_request, the number is already the request number and is not
    // complemented.
    return chn->do_request(request, static_cast<u32>(number), (*pair)[0], (*pair)[1], false);
}

int bus_dev_open_socket(kernel_system *kern, u32 unused, ptr<desc<char16_t>> ldd_name,
                        ptr<desc<char16_t>> pdd_name) {
    (void)unused;
    // The names serve only the trace line. An unreadable one is logged as empty, and the call
    // succeeds either way.
    if (ldd_name) {
        kernel::process *pr = kern->crr_process();
        const std::u16string ldd = svc::read_des<char16_t>(pr, ldd_name.ptr_address).value_or(std::u16string{});
        const std::u16string pdd = pdd_name ? svc::read_des<char16_t>(pr, pdd_name.ptr_address).value_or(std::u16string{}) : u"";
        LOG_TRACE(kernel, "Ldd name: {}, Pdd name: {}", common::ucs2_to_utf8(ldd), common::ucs2_to_utf8(pdd));
    }
    LOG_TRACE(kernel, "Busdev socket opening stubbed with number 0");
    return error::none;
}

// Adds the device named after a loaded library's code. word0 of the record is the library handle;
// both a bad handle and a library without a code segment finish as bad_handle.
int add_logical_device_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                            kernel::thread *caller) {
    (void)function;
    auto *lib = svc::object_of<kernel::library>(kern, record->word0);
    if (!lib) {
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    kernel::codeseg *seg = lib->get_codeseg();
    if (!seg) {
        return executor_complete(kern, status, caller, error::bad_handle);
    }
    // "Z:\sys\bin\ECOMM.LDD" names the device "ecomm".
    const std::string name = common::lowercase_string(replace_extension(filename(seg->name(), true), ""));
    bool known = true;
    ldd::factory *dev = get_or_make_logical_device(kern, name, known);
    if (!dev) {
        LOG_ERROR(kernel, "Unable to load LDD with name {}", name);
        return executor_complete(kern, status, caller, error::general);
    }
    // Counts one use for this add, which free_logical_device_zuv1 gives back.
    dev->increase_access_count();
    return executor_complete(kern, status, caller, error::none);
}

int free_logical_device_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                             kernel::thread *caller) {
    (void)function;
    const auto name = executor_name(caller, record->word0);
    if (!name) {
        return executor_complete(kern, status, caller, error::argument);
    }
    ldd::factory *dev = find_logical_device(kern, *name);
    if (!dev) {
        LOG_ERROR(kernel, "Logical device named: {} not found to free!", *name);
        // Freeing a device that is not there is logged yet completed as success, where
        // logical_device_free returns not_found.
        return executor_complete(kern, status, caller, error::none);
    }
    // Completed first: the drop may destroy the device.
    const int code = executor_complete(kern, status, caller, error::none);
    dev->decrease_access_count();
    return code;
}

// Completes the request at once with success, so a guest waiting on the status is not left
// hanging; the record is not read.
int physical_device_add_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                             kernel::thread *caller) {
    (void)function;
    (void)record;
    LOG_TRACE(kernel, "Physical device add stubbed");
    return executor_complete(kern, status, caller, error::none);
}

// Opens a channel on a device that is already filed. In the record, word1 is the device name,
// word2 an optional physical driver name and word3 the descriptor holding the version; word0 is
// passed on with the finished handle.
int create_logical_channel_zuv1(kernel_system *kern, u32 function, zuv1_executor *record,
                                request_status *status, kernel::thread *caller) {
    kernel::process *pr = caller ? caller->owning_process() : nullptr;
    const auto name = executor_name(caller, record->word1);
    const auto version_header = detail::read_header(pr, record->word3);
    if (!name || !version_header) {
        return executor_complete(kern, status, caller, error::argument);
    }
    if (record->word2 != 0) {
        // The physical driver's name is read but not used.
        static_cast<void>(executor_name(caller, record->word2));
    }
    // Two reads are needed: the header gives the address of the descriptor's data, and the version
    // is then read from there. The bound is tested before the address is narrowed.
    const auto ver = version_header->chars < detail::guest_address_end
                         ? hle::read_guest_value<version>(pr, static_cast<address>(version_header->chars))
                         : std::nullopt;
    // An empty name is refused here, before it can reach the lookup.
    if (name->empty() || !ver) {
        return executor_complete(kern, status, caller, error::argument);
    }
    // Only a device added before serves here; none is made on demand.
    ldd::factory *dev = find_logical_device(kern, *name);
    if (!dev) {
        return executor_complete(kern, status, caller, error::not_found);
    }
    std::unique_ptr<ldd::channel> made = dev->make_channel(*ver);
    if (!made) {
        return executor_complete(kern, status, caller, error::general);
    }
    ldd::channel *chn = file_channel(kern, std::move(made), pr);
    // Opened for the calling thread given by the executor rather than the kernel's current one, in
    // the table that executor_owner picks from the function word.
    const u32 handle = kern->open_handle_with_thread(caller, chn, executor_owner(function));
    if (handle == no_handle) {
        drop_channel(kern, chn);
        return executor_complete(kern, status, caller, error::general);
    }
    return executor_return_handle(kern, status, caller, record->word0, handle);
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

void add_device_handlers(handler_map &handlers) {
    add_handler<&epoc::logical_channel_create>(handlers, "logical_channel_create");
    add_handler<&epoc::logical_device_load>(handlers, "logical_device_load");
    add_handler<&epoc::logical_device_free>(handlers, "logical_device_free");
    add_handler<&epoc::logical_channel_request>(handlers, "logical_channel_request");
    add_handler<&epoc::logical_channel_do_control_zuv1>(handlers, "logical_channel_do_control_zuv1");
    add_handler<&epoc::logical_channel_do_request_zuv1>(handlers, "logical_channel_do_request_zuv1");
    add_handler<&epoc::bus_dev_open_socket>(handlers, "bus_dev_open_socket");
}

// Kept apart from the handlers above because these functions take a record, a status and a caller.
// Assigning under a name that is already present replaces the earlier entry.
void add_executor_device_functions(executor_map &functions) {
    functions.insert_or_assign("add_logical_device_zuv1", &epoc::add_logical_device_zuv1);
    functions.insert_or_assign("free_logical_device_zuv1", &epoc::free_logical_device_zuv1);
    functions.insert_or_assign("physical_device_add_zuv1", &epoc::physical_device_add_zuv1);
    functions.insert_or_assign("create_logical_channel_zuv1", &epoc::create_logical_channel_zuv1);
}

} // namespace tavrin::epoc::svc
