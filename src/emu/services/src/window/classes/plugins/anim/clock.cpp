// The clock animation DLL's factory and clock executor. Threads: see
// animdll.h.

#include <services/window/classes/plugins/anim/clock.h>

#include <common/log.h>

namespace tavrin::epoc {

namespace {

// Maps the type word a guest passes for a new animation to an executor: 0 gives a clock, 1 a
// message window, and other values give null, which `anim_dll::create_instance` answers with a
// general error. The clock only logs its commands and answers 0.
enum clock_anim_type : u32 {
    clock_anim_clock = 0,
    clock_anim_message_window = 1,
};

} // namespace

int clock_anim_executor::handle_request(int opcode, void *) {
    LOG_TRACE(service_window, "Unimplemented clock animation command {}", opcode);
    return 0;
}

std::unique_ptr<anim_executor> clock_anim_executor_factory::new_executor(canvas_base *win, u32 type) {
    switch (type) {
    case clock_anim_clock:
        return std::make_unique<clock_anim_executor>(win);
    case clock_anim_message_window:
        return std::make_unique<messagewin_anim_executor>(win);
    default:
        return nullptr;
    }
}

} // namespace tavrin::epoc
