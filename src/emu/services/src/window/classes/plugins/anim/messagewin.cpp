// The message-window animation: it draws nothing, so its window stays
// hidden while it runs. Threads: see animdll.h.

#include <services/window/classes/plugins/anim/clock.h>

#include <common/log.h>

namespace tavrin::epoc {

messagewin_anim_executor::messagewin_anim_executor(canvas_base *win)
    : anim_executor(win) {
    if (attached) {
        attached->set_visible(false);
    }
}

messagewin_anim_executor::~messagewin_anim_executor() {
    if (attached) {
        attached->set_visible(true);
    }
}

int messagewin_anim_executor::handle_request(int opcode, void *) {
    LOG_TRACE(service_window, "Unimplemented message window animation command {}", opcode);
    return 0;
}

} // namespace tavrin::epoc
