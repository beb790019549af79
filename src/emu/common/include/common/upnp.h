#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Port mapping on the Internet gateway through UPnP. Every request runs on
// one worker thread, one at a time; a new request first waits for the one
// before it.
namespace tavrin::UPnP {

// Starts mapping port to this host and returns without waiting for it.
void TryPortmapping(std::uint16_t port, bool udp);

// Removes the mapping of port and waits until that is done.
void StopPortmapping(std::uint16_t port, bool udp);

// The calls into the UPnP library, so that the worker can be driven without
// a network.
class backend {
public:
    struct device {
        std::string desc_url;
        std::string st;
    };

    virtual ~backend() = default;

    // Empty with error set (0 when simply nothing answered) on failure.
    virtual std::vector<device> discover(int timeout_ms, int &error) = 0;
    // False when no data came back; status is the HTTP status.
    virtual bool fetch_description(const std::string &url, std::string &body, std::string &lan_address,
        int &status) = 0;
    // Takes the described gateway for the calls below.
    virtual void use_gateway(const std::string &body, const std::string &desc_url) = 0;
    virtual int add_port_mapping(const std::string &external_port, const std::string &internal_port,
        const std::string &internal_client, const std::string &description, const char *protocol,
        const char *lease_seconds) = 0;
    virtual int delete_port_mapping(const std::string &external_port, const char *protocol) = 0;
    virtual std::string error_text(int code) = 0;
};

namespace detail {
// The lease asked of the gateway; held mappings are renewed at half of it.
constexpr int lease_seconds = 3600;

std::unique_ptr<backend> make_miniupnpc_backend();

// Replaces the backend; the worker is stopped first. For tests.
void set_backend(std::unique_ptr<backend> replacement);
// Stops the worker: the running job finishes, held mappings are deleted and
// the thread is joined. Also run at process exit.
void shut_down();
// Forgets discovery, as a fresh process would. For tests.
void reset_discovery();
void set_renewal_interval(std::chrono::milliseconds interval);
} // namespace detail

} // namespace tavrin::UPnP
