#pragma once

// The notifier server: yes/no queries and the message query go to the host's
// dialog service; other notifiers are built-in plugins found by UID.
//
// Threads: requests on the OS thread under the kernel lock; host answers on
// any thread, which take the kernel lock unless they arrive inside the
// dialog call on the OS thread, which already holds it.

#include <services/framework.h>
#include <services/ui/plugins/plugins.h>

#include <kernel/thread.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::epoc::notifier {

constexpr u32 message_query_uid = 0x100059CB;

struct message_query {
    u32 resource_id = 0;
    std::u16string first;
    std::u16string second;
};

struct message_query_button {
    s16 command_id = -1;
    std::u16string label;
};

// The query-text form: maximum length, compact count, 8-bit or compressed
// 16-bit characters. Leaves the stream after the text.
bool read_query_text(const u8 *data, u32 size, u32 &pos, std::u16string &out);
bool read_message_query(const u8 *data, u32 size, message_query &out);
bool read_message_query_buttons(const std::vector<u8> &resource, message_query_button (&buttons)[2]);

} // namespace tavrin::epoc::notifier

namespace tavrin {

std::string get_notifier_server_name_by_epocver(int epocver);

class notifier_server;

class notifier_client_session : public service::typical_session {
    std::shared_ptr<kernel::notify_info> yes_no;
    std::shared_ptr<kernel::notify_info> query;
    u64 query_thread_id = 0;
    std::function<void()> close_dialog;

    notifier_server *owner() const;
    void notify(service::ipc_context *ctx);
    void info_print(service::ipc_context *ctx);
    void start_notifier(service::ipc_context *ctx);
    void start_message_query(service::ipc_context *ctx);
    void cancel_notifier(service::ipc_context *ctx);

public:
    notifier_client_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    ~notifier_client_session() override;
    void fetch(service::ipc_context *ctx) override;
    void cancel_message_query();
};

class notifier_server : public service::typical_server {
public:
    // The front end's dialog service: the chosen button (0, 1, or -1 when
    // dismissed) goes to `on_answer`, possibly inside the call; the result
    // closes a dialog still open.
    using yes_no_dialog = std::function<std::function<void()>(const std::u16string &text,
        const std::u16string &first_button, const std::u16string &second_button, std::function<void(int)> on_answer)>;

private:
    std::weak_ptr<kernel::notify_info> query_slot;
    std::vector<std::unique_ptr<epoc::notifier::plugin_base>> plugins;
    yes_no_dialog dialog_service;

public:
    // As the kernel makes it: kern->create<notifier_server>(sys).
    notifier_server(kernel_system *kern, system *sys);
    ~notifier_server() override;
    void connect(service::ipc_context &ctx) override;

    epoc::notifier::plugin_base *get_plugin(u32 uid);
    // Replaces the dialog the front end installed in the system's neighbours.
    void set_dialog_service(yes_no_dialog dialog) { dialog_service = std::move(dialog); }
    // Through the installed dialog; with none, dismissed (-1) at once.
    std::function<void()> show_yes_no_dialog(const std::u16string &text, const std::u16string &first_button,
        const std::u16string &second_button, std::function<void(int)> on_answer);
    // True when no other message query is pending; the slot then holds this one.
    bool acquire_message_query(const std::shared_ptr<kernel::notify_info> &request);
};

} // namespace tavrin
