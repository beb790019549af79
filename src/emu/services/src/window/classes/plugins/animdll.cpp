// Animation plug-ins and their executors. Threads: see animdll.h.

#include <services/window/classes/plugins/animdll.h>

#include <services/window/classes/plugins/anim/clock.h>
#include <services/window/classes/wingroup.h>
#include <services/window/client.h>

#include <common/algorithm.h>
#include <common/log.h>
#include <kernel/svc/call_support.h>
#include <services/context.h>

#include <algorithm>
#include <cstring>

namespace tavrin::epoc {

namespace {

// Serves the guest's animation plug-in objects. A factory is found by library path,
// `create_instance` asks it for an executor bound to a client window, and the slot id sent back is
// what later commands and the destroy opcode use to reach that executor. An executor keeps a plain
// pointer to its window and observes it, so either of the two may go first. An object without a
// factory answers its commands with success and creates nothing.
enum anim_dll_opcode : u16 {
    anim_dll_create_instance = 0,
    anim_dll_command_reply = 2,
    anim_dll_destroy_instance = 3,
    anim_dll_free = 4,
};

} // namespace

anim_executor::anim_executor(canvas_base *win)
    : attached(win) {
    if (attached) {
        attached->add_canvas_observer(this);
    }
}

// A window destroyed earlier has already cleared `attached`, so the observer is taken only from a
// window that still exists.
anim_executor::~anim_executor() {
    if (attached) {
        attached->remove_canvas_observer(this);
    }
}

// Afterwards the executor lives on without a window, and destructors that test `attached` skip
// their window work.
void anim_executor::on_window_destroyed(canvas_interface *win) {
    if (win == attached) {
        attached = nullptr;
    }
}

void add_anim_executor_factory_to_list(anim_executor_factory_list &list) {
    list.emplace_back(u"Z:\\SYSTEM\\LIBS\\CLOCKA.DLL", std::make_unique<clock_anim_executor_factory>());
    list.emplace_back(u"Z:\\SYSTEM\\LIBS\\QIKCLOCKA.DLL", std::make_unique<clock_anim_executor_factory>());
}

anim_executor_factory_list make_anim_executor_factory_list() {
    anim_executor_factory_list list;
    add_anim_executor_factory_to_list(list);
    return list;
}

// The whole path has to match apart from letter case, so a bare `clocka.dll` finds nothing. The
// list keeps ownership, and the pointer is good only while its entry exists.
anim_executor_factory *find_anim_executor_factory(const anim_executor_factory_list &list,
                                                  const std::u16string &name) {
    for (const auto &[path, factory] : list) {
        if (common::compare_ignore_case(path, name) == 0) {
            return factory.get();
        }
    }
    return nullptr;
}

std::u16string ws_cmd_counted_text(const ws_cmd &cmd) {
    if (!cmd.data_ptr || cmd.cmd_len < 4) {
        return {};
    }
    s32 count = 0;
    std::memcpy(&count, cmd.data_ptr, 4);
    // A negative count has to stop here, since the cast below would turn it into a huge unsigned
    // number.
    if (count <= 0) {
        return {};
    }
    // The count is the guest's claim and is capped by the bytes that came: a count of 10 in a
    // 12-byte command gives min(10, (12 - 4) / 2) = 4 units.
    const std::size_t units = std::min<std::size_t>(static_cast<std::size_t>(count), (cmd.cmd_len - 4u) / 2u);
    std::u16string text(units, u'\0');
    std::memcpy(text.data(), static_cast<const u8 *>(cmd.data_ptr) + 4, units * 2);
    return text;
}

anim_dll::anim_dll(window_server_client *client, screen *scr, anim_executor_factory *factory)
    : window_client_obj(client, scr)
    , factory(factory) {}

anim_executor *anim_dll::executor(u32 id) {
    std::unique_ptr<anim_executor> *slot = executors.get(id);
    return slot ? slot->get() : nullptr;
}

void anim_dll::create_instance(service::ipc_context &ctx, ws_cmd &cmd) {
    if (!factory) {
        LOG_WARN(service_window, "No factory present to create instance of animation!");
        ctx.complete(error::none);
        return;
    }
    const auto words = ws_cmd_words<2>(cmd);
    if (!words) {
        ctx.complete(error::argument);
        return;
    }
    const auto [window_handle, type] = *words;
    auto *win = dynamic_cast<canvas_base *>(client->get_object(window_handle));
    // The cast gives null for an object of another class, so a handle to one is refused like a
    // window that is not a client window.
    if (!win || win->kind != window_kind::client) {
        ctx.complete(error::bad_handle);
        return;
    }
    common::host_memory_charge entry;
    // The charge is taken before the executor is built, so a refusal has nothing to undo.
    if (!entry.hold(client->memory_account(), window_client_obj::entry_host_bytes)) {
        LOG_WARN(service_window, "An animation is refused: the process holds its budget of host memory");
        ctx.complete(error::no_memory);
        return;
    }
    std::unique_ptr<anim_executor> made = factory->new_executor(win, type);
    if (!made) {
        LOG_TRACE(service_window, "Can't create animation from animation factory \"{}\"!", factory->name());
        ctx.complete(error::general);
        return;
    }
    // The charge moves into the executor and so lasts as long as the executor does.
    made->entry_memory = std::move(entry);
    ctx.complete(static_cast<int>(executors.add(made)));
}

void anim_dll::command_reply(service::ipc_context &ctx, ws_cmd &cmd) {
    if (!factory) {
        ctx.complete(error::none);
        return;
    }
    const auto words = ws_cmd_words<2>(cmd);
    if (!words) {
        ctx.complete(error::argument);
        return;
    }
    anim_executor *exec = executor((*words)[0]);
    if (!exec) {
        ctx.complete(error::bad_handle);
        return;
    }
    const auto opcode = static_cast<int>((*words)[1]);
    // The executor's return value becomes the completion code of the guest's request.
    ctx.complete(exec->handle_request(opcode, ctx.get_descriptor_argument_ptr(1)));
}

bool anim_dll::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    switch (cmd.type) {
    case anim_dll_create_instance:
        create_instance(ctx, cmd);
        return false;
    case anim_dll_command_reply:
        command_reply(ctx, cmd);
        return false;
    case anim_dll_destroy_instance:
        // Executors run their teardown (a message window shows its window
        // again) as the slot empties.
        if (factory) {
            const auto id = ws_cmd_word(cmd, 0);
            if (!id) {
                ctx.complete(error::argument);
                return false;
            }
            executors.remove(*id);
        }
        ctx.complete(error::none);
        return false;
    case anim_dll_free:
        ctx.complete(error::none);
        // The request is completed first, because this object may be gone after the delete.
        // Returning true reports that to the caller.
        client->delete_object(cmd.obj_handle);
        return true;
    default:
        LOG_ERROR(service_window, "Unimplemented AnimDll opcode: 0x{:x}", cmd.type);
        ctx.complete(error::none);
        return false;
    }
}

void anim_dll::snapshot_shape(std::vector<u64> &shape) const {
    window_client_obj::snapshot_shape(shape);
    u64 index = 0;
    for (const auto &slot : executors) {
        if (slot) {
            // Index and address go in as a pair, and empty slots still advance the index: with
            // slots 0 and 2 filled, the shape gets 0, address, 2, address.
            shape.push_back(index);
            shape.push_back(reinterpret_cast<std::uintptr_t>(slot.get()));
        }
        ++index;
    }
}

} // namespace tavrin::epoc
