#pragma once

// Host user interface that guest-facing servers ask for. The libretro build
// has none: each hook answers at once.

#include <functional>
#include <string>

namespace tavrin::common {
// Opens nothing; false.
bool launch_browser(const std::string &url);
} // namespace tavrin::common

namespace tavrin::drivers::ui {

using input_done_callback = std::function<void(const std::u16string &text)>;
using yes_no_callback = std::function<void(int button)>;
using dialog_cancel = std::function<void()>;

// Answers with the initial text at once; true.
bool open_input_view(const std::u16string &initial_text, int max_length, input_done_callback on_done);
void close_input_view();
// Answers -1 (dismissed) at once; the returned canceller does nothing.
dialog_cancel show_yes_no_dialog(const std::u16string &text, const std::u16string &first_button,
                                 const std::u16string &second_button, yes_no_callback on_answer);

} // namespace tavrin::drivers::ui
