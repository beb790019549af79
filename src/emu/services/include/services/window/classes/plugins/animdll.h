#pragma once

// Animation plug-ins. No guest code runs inside the window server: a few
// animation DLLs are imitated by host executors, made by the factory listed
// under the DLL's path; any other DLL gets a plug-in without a factory that
// accepts every command and creates nothing.
//
// Threads: the OS thread, inside a client's command buffer, under the kernel
// lock. The factory list is filled when the server is made and never
// changed.

#include <services/window/classes/winuser.h>
#include <services/window/classes/wsobj.h>

#include <common/container.h>
#include <common/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::epoc {

// One running animation, attached to a drawable window it follows until the
// window goes.
class anim_executor : public canvas_observer {
public:
    canvas_base *attached = nullptr;
    // Its entry on the session's account, as an object of the session has:
    // executors made without end would grow the host without bound.
    common::host_memory_charge entry_memory;

    explicit anim_executor(canvas_base *win);
    ~anim_executor() override;

    void on_window_size_changed(canvas_interface *) override {}
    void on_window_destroyed(canvas_interface *win) override;

    // data: the reply descriptor's host bytes, or null.
    virtual int handle_request(int opcode, void *data) = 0;
};

class anim_executor_factory {
public:
    virtual ~anim_executor_factory() = default;
    // Null when the type is not served.
    virtual std::unique_ptr<anim_executor> new_executor(canvas_base *win, u32 type) = 0;
    virtual std::string name() const = 0;
};

using anim_executor_factory_list = std::vector<std::pair<std::u16string, std::unique_ptr<anim_executor_factory>>>;

// Appends the imitated DLLs, by their ROM paths.
void add_anim_executor_factory_to_list(anim_executor_factory_list &list);
anim_executor_factory_list make_anim_executor_factory_list();

// The first factory listed under name, compared without regard to case;
// null when none.
anim_executor_factory *find_anim_executor_factory(const anim_executor_factory_list &list,
                                                  const std::u16string &name);

// A count (i32) then that many UTF-16 units, as plug-in names come: a
// negative count gives an empty name, and the name stops at the end of the
// command's data.
std::u16string ws_cmd_counted_text(const ws_cmd &cmd);

class anim_dll : public window_client_obj {
public:
    anim_executor_factory *factory = nullptr; // borrowed from the server's list
    // An executor's id is its slot number, from 1; freed slots are reused.
    common::identity_container<std::unique_ptr<anim_executor>> executors;

    anim_dll(window_server_client *client, screen *scr, anim_executor_factory *factory);

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    void snapshot_shape(std::vector<u64> &shape) const override;

private:
    void create_instance(service::ipc_context &ctx, ws_cmd &cmd);
    void command_reply(service::ipc_context &ctx, ws_cmd &cmd);
    // Null for id 0, an id never handed out or a freed slot.
    anim_executor *executor(u32 id);
};

} // namespace tavrin::epoc
