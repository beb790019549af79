#pragma once

// The clock animation DLL's executors: the clock (type 0) and the message
// window (type 1). Neither draws; the message window only hides its window
// while it runs. Threads: see animdll.h.

#include <services/window/classes/plugins/animdll.h>

namespace tavrin::epoc {

class clock_anim_executor : public anim_executor {
public:
    using anim_executor::anim_executor;
    int handle_request(int opcode, void *data) override;
};

class messagewin_anim_executor : public anim_executor {
public:
    explicit messagewin_anim_executor(canvas_base *win);
    ~messagewin_anim_executor() override;
    int handle_request(int opcode, void *data) override;
};

class clock_anim_executor_factory : public anim_executor_factory {
public:
    std::unique_ptr<anim_executor> new_executor(canvas_base *win, u32 type) override;
    std::string name() const override { return "Clock animation factory"; }
};

} // namespace tavrin::epoc
