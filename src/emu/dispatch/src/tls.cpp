// The TLS controller and its three dispatch functions. OS thread, under the
// kernel lock.

#include <dispatch/dispatcher.h>
#include <dispatch/table.h>
#include <dispatch/tls.h>

#include <bridge/guest_view.h>
#include <common/log.h>
#include <config/config.h>
#include <config/hosts.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/svc/call_support.h>
#include <system/epoc/des.h>
#include <system/system.h>

#include <algorithm>
#include <vector>

namespace tavrin::dispatch {

// Makes a session owned by one process and returns its handle. Handle and error code share the
// same s32, so no handle below zero is given out. Numbers only go up, so a handle kept after its
// session was erased does not reach a newer one.
s32 tls_controller::create(u64 process_id, const std::string &host, const std::string &address) {
    if (sessions_.size() >= max_sessions || next_handle_ < 0) {
        return epoc::error::no_memory;
    }
    // Counted by walking the whole map. The limit for each process stands beside the total, so
    // that one process need not use up every session.
    const auto owned = std::count_if(sessions_.begin(), sessions_.end(),
                                     [process_id](const auto &e) { return e.second.owner == process_id; });
    if (static_cast<std::size_t>(owned) >= max_sessions_per_process) {
        return epoc::error::no_memory;
    }
    auto session = std::make_unique<drivers::tls_session>(trust_);
    if (!session->configure(host, address)) {
        LOG_ERROR(hle_dispatcher, "Cannot initialize TLS for {}: {}", host, session->error());
        return epoc::error::not_ready;
    }
    // Taken only after configure has succeeded: a failed setup uses up neither a number nor a
    // place in the map.
    const s32 handle = next_handle_++;
    sessions_.emplace(static_cast<u32>(handle), entry{process_id, std::move(session)});
    return handle;
}

// The pointer is borrowed; the map keeps ownership, and the pointer ends with erase or
// erase_process. A handle owned by another process looks just like an unknown one.
drivers::tls_session *tls_controller::get(u64 process_id, u32 handle) const {
    const auto it = sessions_.find(handle);
    return it != sessions_.end() && it->second.owner == process_id ? it->second.session.get() : nullptr;
}

bool tls_controller::erase(u64 process_id, u32 handle) {
    const auto it = sessions_.find(handle);
    if (it == sessions_.end() || it->second.owner != process_id || !it->second.session) {
        return false;
    }
    sessions_.erase(it);
    return true;
}

// Drops the sessions of one process in a single pass, whatever handles they have; other processes'
// sessions stay.
void tls_controller::erase_process(u64 process_id) {
    std::erase_if(sessions_, [process_id](const auto &e) { return e.second.owner == process_id; });
}

namespace {

constexpr u32 max_host_length = 253;
constexpr u32 max_address_length = 64;

// A guest 8-bit descriptor as the commands see it: null when its address is
// 0, and its characters only ever moved through the bounded copy.
struct guest_des {
    kernel::process *pr = nullptr;
    address header = 0;
    // Together with header this tells three cases apart: header 0 is a null descriptor, a header
    // without h is one that could not be read, and h set means length, capacity and characters are
    // known.
    std::optional<epoc::detail::des_header> h;

    guest_des(kernel::process *p, address at)
        : pr(p)
        , header(at) {
        if (at != 0) {
            h = epoc::detail::read_header(p, at);
        }
    }

    bool null() const { return header == 0; }
    // Null and unreadable descriptors both report 0 here and in capacity(), so a caller that must
    // tell them apart looks at null() or h first.
    u32 length() const { return h ? h->length : 0; }
    u32 capacity() const { return h ? h->max_length : 0; }
    bool has_data() const { return h && h->chars != 0; }

    // An empty descriptor succeeds without touching guest memory, so its character address may be
    // 0. The last argument of copy_guest gives the direction: false copies out of the guest, true
    // into it.
    bool read(std::vector<u8> &out) const {
        out.resize(length());
        return out.empty() || epoc::detail::copy_guest(pr, h->chars, out.data(), out.size(), false);
    }
    bool write(const void *bytes, u32 count) const {
        if (!h || count > capacity()) {
            return false;
        }
        // Characters first, length last: if the copy fails, the guest's length word still has its
        // old value. The const_cast is there because copy_guest takes one pointer type for both
        // directions.
        if (count != 0 && !epoc::detail::copy_guest(pr, h->chars, const_cast<void *>(bytes), count, true)) {
            return false;
        }
        return set_length(count);
    }
    bool set_length(u32 count) const { return epoc::des<char>(header).set_length(pr, count); }
    // Whether `count` characters and the length word can be written: asked
    // before anything leaves the session for good.
    bool writable(u64 count) const {
        return h && hle::guest_view<u32>(pr, header).mapped(1, hle::guest_access::write) &&
               (count == 0 || hle::guest_view<>(pr, static_cast<address>(h->chars)).mapped(count, hle::guest_access::write));
    }
};

// Commands 5 to 7: all of it or nothing.
s32 write_whole(const guest_des &out, const void *bytes, std::size_t count) {
    // The capacity test comes before the cast to u32, so the cast cannot cut the count. A text of
    // 7 bytes gives 7 with a capacity of 16, and overflow with a capacity of 4, where nothing is
    // written.
    if (out.null() || count > out.capacity() || !out.write(bytes, static_cast<u32>(count))) {
        return epoc::error::overflow;
    }
    return static_cast<s32>(count);
}

// Bounds the length to 1 up to longest from the header alone, before any characters are copied
// out.
bool valid_name_des(const guest_des &d, u32 longest) {
    return !d.null() && d.h && d.length() >= 1 && d.length() <= longest && d.has_data();
}

} // namespace

s32 etls_create_in(tls_controller &tls, kernel::process *pr, const config::state *conf, address host_des,
                   address address_des) {
    if (!pr) {
        return epoc::error::argument;
    }
    const guest_des host_d(pr, host_des);
    const guest_des address_d(pr, address_des);
    if (!valid_name_des(host_d, max_host_length) || !valid_name_des(address_d, max_address_length)) {
        return epoc::error::argument;
    }
    std::string host = epoc::desc<char>(host_des).to_std_string(pr);
    std::string addr = epoc::desc<char>(address_des).to_std_string(pr);
    // The copied texts must have the lengths checked above; a name that came out shorter or longer
    // is refused rather than used in part.
    if (host.size() != host_d.length() || addr.size() != address_d.length()) {
        return epoc::error::argument;
    }
    if (conf) {
        // Looked up by the name the guest asked for. A target that is neither an address nor a
        // valid name leaves both values as the guest gave them.
        if (const auto target = conf->host_override(host)) {
            // An address replaces the one to reach; a name replaces the one
            // sent and verified. The port is the socket's business.
            if (config::numeric_host_address(target->host)) {
                addr = target->host;
            } else if (config::valid_host_name(target->host)) {
                host = target->host;
            }
        }
    }
    return tls.create(pr->unique_id(), host, addr);
}

s32 etls_destroy_in(tls_controller &tls, kernel::process *pr, u32 handle) {
    return pr && tls.erase(pr->unique_id(), handle) ? epoc::error::none : epoc::error::bad_handle;
}

// Runs one command on a session of the calling process. The s32 result carries either a count or a
// code, depending on the command. No socket is touched here: encrypted bytes from the peer come in
// by feed, and those to be sent go out by drain.
s32 etls_command_in(tls_controller &tls, kernel::process *pr, u32 handle, u32 command, address input_des,
                    address output_des) {
    drivers::tls_session *session = pr ? tls.get(pr->unique_id(), handle) : nullptr;
    if (!session) {
        return epoc::error::bad_handle;
    }
    const guest_des in(pr, input_des);
    const guest_des out(pr, output_des);
    // Null descriptors pass, as some commands need none and others take a null output as a
    // question for the size. Only a descriptor that is given but unreadable is refused.
    if ((!in.null() && !in.h) || (!out.null() && !out.h)) {
        return epoc::error::argument;
    }
    // Both sizes are capped before any command runs, which bounds the buffers that feed, drain,
    // read and write allocate below.
    if (in.length() > max_tls_transfer || out.capacity() > max_tls_transfer ||
        (in.length() != 0 && !in.has_data()) || (out.capacity() != 0 && !out.has_data())) {
        return epoc::error::argument;
    }

    switch (static_cast<tls_command>(command)) {
    case tls_command::handshake: {
        // The session's code goes back unchanged; only a bad certificate or a fatal failure is
        // logged.
        const int result = session->handshake();
        if (result == drivers::tls_code::bad_certificate || result == drivers::tls_code::fatal) {
            LOG_ERROR(hle_dispatcher, "TLS handshake failed: {}", session->error());
        }
        return result;
    }
    case tls_command::feed: {
        std::vector<u8> bytes;
        if (!in.read(bytes)) {
            return epoc::error::argument;
        }
        return session->feed(bytes.data(), bytes.size()) ? epoc::error::none : epoc::error::overflow;
    }
    case tls_command::drain: {
        // Without an output descriptor the guest learns how many bytes wait. The count is held to
        // the largest s32, so it cannot turn negative.
        if (out.null()) {
            return static_cast<s32>(std::min<std::size_t>(session->pending_output(), 0x7FFFFFFF));
        }
        // Nothing leaves the queue unless the guest buffer can take it.
        std::vector<u8> bytes(std::min<std::size_t>(out.capacity(), session->pending_output()));
        if (!out.writable(bytes.size())) {
            return epoc::error::argument;
        }
        // Takes at most what fits. With 50 bytes queued and a capacity of 20, this call moves 20
        // and 30 stay for later calls.
        const std::size_t moved = session->drain(bytes.data(), bytes.size());
        if (moved != 0 && !epoc::detail::copy_guest(pr, out.h->chars, bytes.data(), moved, true)) {
            return epoc::error::argument;
        }
        out.set_length(static_cast<u32>(moved));
        return static_cast<s32>(moved);
    }
    case tls_command::read: {
        if (out.null() || !out.h) {
            return epoc::error::argument;
        }
        // Decrypted records leave the session for good: the guest buffer must
        // be able to take them, checked for writing, before any is read, as
        // for a drain.
        if (!out.writable(out.capacity())) {
            return epoc::error::argument;
        }
        // How much a read will give is not known beforehand, which is why the whole capacity was
        // checked and not just the bytes that arrive.
        std::vector<u8> bytes(out.capacity());
        const int result = session->read(bytes.data(), bytes.size());
        if (result > 0 && !epoc::detail::copy_guest(pr, out.h->chars, bytes.data(), static_cast<u64>(result), true)) {
            // The plaintext is gone either way; the guest's buffer broke under it.
            out.set_length(0);
            return epoc::error::argument;
        }
        // On zero or an error the length becomes 0, so the guest cannot take old characters in its
        // buffer for new plaintext. The code itself is still returned.
        out.set_length(result > 0 ? static_cast<u32>(result) : 0);
        return result;
    }
    case tls_command::write: {
        std::vector<u8> bytes;
        if (!in.read(bytes)) {
            return epoc::error::argument;
        }
        return session->write(bytes.data(), bytes.size());
    }
    case tls_command::protocol: {
        const std::string text = session->protocol();
        return write_whole(out, text.data(), text.size());
    }
    case tls_command::cipher_suite: {
        const u16 suite = session->cipher_suite();
        // High byte first, whatever the host's byte order: 0x1301 is written as 0x13, 0x01.
        const u8 bytes[2] = {static_cast<u8>(suite >> 8), static_cast<u8>(suite)};
        return write_whole(out, bytes, sizeof(bytes));
    }
    case tls_command::peer_certificate: {
        const std::vector<u8> der = session->peer_certificate();
        // A null output asks for the size, so the guest can make a buffer that fits; the
        // certificate itself is then given whole or not at all.
        if (out.null()) {
            return static_cast<s32>(der.size());
        }
        return write_whole(out, der.data(), der.size());
    }
    case tls_command::close_notify:
        return session->close_notify();
    case tls_command::transport_closed:
        session->transport_closed();
        return epoc::error::none;
    }
    // Reached only by a command number that has no case above.
    return epoc::error::not_supported;
}

s32 etls_create(system *sys, u32, hle::guest_view<> host_des, hle::guest_view<> address_des) {
    host_dispatcher *disp = get_host_dispatcher(sys);
    if (!disp) {
        // Creation reports a missing dispatcher as not ready; the two calls below answer bad
        // handle, since without a controller no handle can name a session.
        return epoc::error::not_ready;
    }
    // Passes plain addresses on, because etls_create_in reads the descriptor headers itself.
    return etls_create_in(disp->tls, sys->get_kernel_system()->crr_process(), sys->get_config(),
                          host_des.guest_address(), address_des.guest_address());
}

s32 etls_destroy(system *sys, u32, u32 handle) {
    host_dispatcher *disp = get_host_dispatcher(sys);
    return disp ? etls_destroy_in(disp->tls, sys->get_kernel_system()->crr_process(), handle)
                : epoc::error::bad_handle;
}

s32 etls_command(system *sys, u32, u32 handle, u32 command, hle::guest_view<> input_des,
                 hle::guest_view<> output_des) {
    host_dispatcher *disp = get_host_dispatcher(sys);
    return disp ? etls_command_in(disp->tls, sys->get_kernel_system()->crr_process(), handle, command,
                                  input_des.guest_address(), output_des.guest_address())
                : epoc::error::bad_handle;
}

void register_tls_functions(table_builder &rows) {
    rows.add(0x00C0, &etls_create);
    rows.add(0x00C1, &etls_destroy);
    rows.add(0x00C2, &etls_command);
}

} // namespace tavrin::dispatch
