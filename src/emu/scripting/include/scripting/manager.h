#pragma once

// The scripting manager. For now it has no modules and sets no breakpoints,
// so no thread ever stops at one.

#include <system/neighbours.h>

#include <memory>

namespace tavrin {
class system;
}

namespace tavrin::manager {

class script_manager : public scripts {
public:
    explicit script_manager(system *sys);

    void import_all_modules() override {}
    bool last_breakpoint_hit(kernel::thread *) override { return false; }
    void reset_breakpoint_hit(arm::core *, kernel::thread *) override {}
};

std::unique_ptr<scripts> make_scripts(system *sys);

} // namespace tavrin::manager
