#include <common/log.h>
#include <common/upnp.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tavrin::UPnP {

namespace {

class miniupnpc_backend : public backend {
    UPNPUrls urls_{};
    IGDdatas data_{};
    bool have_urls_ = false;

public:
    ~miniupnpc_backend() override {
        if (have_urls_) {
            FreeUPNPUrls(&urls_);
        }
    }

    std::vector<device> discover(int timeout_ms, int &error) override {
        if (have_urls_) {
            FreeUPNPUrls(&urls_);
            have_urls_ = false;
        }
        std::memset(&urls_, 0, sizeof(urls_));
        std::memset(&data_, 0, sizeof(data_));

        error = 0;
        UPNPDev *list = upnpDiscover(timeout_ms, nullptr, nullptr, 0, 0, 2, &error);
        std::vector<device> found;
        for (UPNPDev *dev = list; dev; dev = dev->pNext) {
            found.push_back({dev->descURL ? dev->descURL : "", dev->st ? dev->st : ""});
        }
        freeUPNPDevlist(list);
        return found;
    }

    bool fetch_description(const std::string &url, std::string &body, std::string &lan_address,
        int &status) override {
        char lan[20] = {};
        int size = 0;
        status = 0;
        void *xml = miniwget_getaddr(url.c_str(), &size, lan, sizeof(lan), 0, &status);
        lan[sizeof(lan) - 1] = '\0';
        lan_address = lan;
        if (!xml) {
            return false;
        }
        body.assign(static_cast<const char *>(xml), size > 0 ? static_cast<std::size_t>(size) : 0);
        std::free(xml);
        return true;
    }

    void use_gateway(const std::string &body, const std::string &desc_url) override {
        parserootdesc(body.data(), static_cast<int>(body.size()), &data_);
        GetUPNPUrls(&urls_, &data_, desc_url.c_str(), 0);
        have_urls_ = true;
    }

    int add_port_mapping(const std::string &external_port, const std::string &internal_port,
        const std::string &internal_client, const std::string &description, const char *protocol,
        const char *lease_seconds) override {
        return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, external_port.c_str(),
            internal_port.c_str(), internal_client.c_str(), description.c_str(), protocol, nullptr, lease_seconds);
    }

    int delete_port_mapping(const std::string &external_port, const char *protocol) override {
        return UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, external_port.c_str(), protocol,
            nullptr);
    }

    std::string error_text(int code) override {
        const char *text = strupnperror(code);
        return text ? text : "";
    }
};

const char *protocol_text(bool udp) {
    return udp ? "UDP" : "TCP";
}

struct job {
    std::uint16_t port;
    bool udp;
    bool map;
    std::uint64_t id;
};

using clock = std::chrono::steady_clock;

// Process-wide state; the records below the lock line are touched only by
// the worker thread.
struct worker_state {
    std::mutex lock;
    std::condition_variable wake;  // the worker waits here
    std::condition_variable idle;  // requesters wait here
    std::thread thread;
    std::optional<job> pending;
    bool running = false;
    bool stopping = false;
    std::uint64_t submitted = 0;
    std::uint64_t completed = 0;
    std::chrono::milliseconds renewal{std::chrono::seconds(detail::lease_seconds / 2)};
    bool exit_hook = false;

    std::unique_ptr<backend> calls;
    bool discovery_done = false;
    bool discovery_failed = false;
    bool have_gateway = false;
    std::string lan_address;
    std::map<std::pair<std::uint16_t, bool>, clock::time_point> held; // next renewal of each
};

worker_state &state() {
    static worker_state *s = new worker_state(); // outlives every exit-time user
    return *s;
}

backend &calls(worker_state &s) {
    if (!s.calls) {
        s.calls = detail::make_miniupnpc_backend();
    }
    return *s.calls;
}

bool discover(worker_state &s) {
    if (s.discovery_done) {
        return s.have_gateway;
    }
    if (s.discovery_failed) {
        return false;
    }
    backend &b = calls(s);
    int error = 0;
    const std::vector<backend::device> devices = b.discover(2000, error);
    if (devices.empty()) {
        if (error != 0) {
            LOG_WARN(common, "An error occurred trying to discover UPnP devices: {}", b.error_text(error));
        } else {
            LOG_WARN(common, "No UPnP devices could be found.");
        }
        s.discovery_failed = true;
        return false;
    }
    for (const auto &dev : devices) {
        if (dev.st.find("InternetGatewayDevice") == std::string::npos) {
            continue;
        }
        std::string body;
        std::string lan;
        int status = 0;
        if (b.fetch_description(dev.desc_url, body, lan, status) && status == 200) {
            b.use_gateway(body, dev.desc_url);
            s.lan_address = lan;
            s.have_gateway = true;
            break;
        }
        LOG_WARN(common, "Error getting info from IGD at {}.", dev.desc_url);
    }
    if (!s.have_gateway) {
        LOG_WARN(common, "Could not find a valid IGD in the discovered UPnP devices.");
        s.discovery_failed = true;
    }
    s.discovery_done = true;
    return s.have_gateway;
}

int add_mapping(worker_state &s, std::uint16_t port, bool udp) {
    const std::string port_text = std::to_string(port);
    const std::string lease = std::to_string(detail::lease_seconds);
    return calls(s).add_port_mapping(port_text, port_text, s.lan_address, "tavrin-emu pf on " + s.lan_address,
        protocol_text(udp), lease.c_str());
}

void map_port(worker_state &s, std::uint16_t port, bool udp) {
    if (discover(s) && add_mapping(s, port, udp) == 0) {
        LOG_INFO(common, "Successfully mapped port {} to {}.", port, s.lan_address);
        s.held[{port, udp}] = clock::now() + s.renewal;
        return;
    }
    LOG_WARN(common, "Failed to map port {} to {}.", port, s.lan_address);
}

void unmap_port(worker_state &s, std::uint16_t port, bool udp) {
    s.held.erase({port, udp});
    if (s.have_gateway) {
        calls(s).delete_port_mapping(std::to_string(port), protocol_text(udp));
    }
}

void renew_due(worker_state &s) {
    const auto now = clock::now();
    for (auto &[key, due] : s.held) {
        if (due > now) {
            continue;
        }
        if (add_mapping(s, key.first, key.second) != 0) {
            LOG_WARN(common, "Failed to map port {} to {}.", key.first, s.lan_address);
        }
        due = now + s.renewal;
    }
}

void worker_loop() {
    worker_state &s = state();
    std::unique_lock<std::mutex> lk(s.lock);
    while (true) {
        if (s.pending) {
            const job j = *s.pending;
            s.pending.reset();
            s.running = true;
            lk.unlock();
            if (j.map) {
                map_port(s, j.port, j.udp);
            } else {
                unmap_port(s, j.port, j.udp);
            }
            lk.lock();
            s.running = false;
            s.completed = j.id;
            s.idle.notify_all();
            continue;
        }
        if (s.stopping) {
            break;
        }
        if (s.held.empty()) {
            s.wake.wait(lk, [&] { return s.pending || s.stopping; });
            continue;
        }
        auto next = clock::time_point::max();
        for (const auto &entry : s.held) {
            next = std::min(next, entry.second);
        }
        if (s.wake.wait_until(lk, next, [&] { return s.pending || s.stopping; })) {
            continue;
        }
        s.running = true;
        lk.unlock();
        renew_due(s);
        lk.lock();
        s.running = false;
        s.idle.notify_all();
    }
    lk.unlock();

    // Mappings still held are given back before the process goes.
    if (s.have_gateway) {
        for (const auto &entry : s.held) {
            calls(s).delete_port_mapping(std::to_string(entry.first.first), protocol_text(entry.first.second));
        }
    }
    s.held.clear();
}

void at_exit() {
    detail::shut_down();
}

// Waits until the previous job is over, then hands the worker a new one.
std::uint64_t submit(std::uint16_t port, bool udp, bool map) {
    worker_state &s = state();
    std::unique_lock<std::mutex> lk(s.lock);
    s.idle.wait(lk, [&] { return !s.pending && !s.running && !s.stopping; });
    if (!s.thread.joinable()) {
        if (!s.exit_hook) {
            s.exit_hook = true;
            std::atexit(at_exit);
        }
        s.thread = std::thread(worker_loop);
    }
    const std::uint64_t id = ++s.submitted;
    s.pending = job{port, udp, map, id};
    s.wake.notify_all();
    return id;
}

} // namespace

void TryPortmapping(std::uint16_t port, bool udp) {
    submit(port, udp, true);
}

void StopPortmapping(std::uint16_t port, bool udp) {
    const std::uint64_t id = submit(port, udp, false);
    worker_state &s = state();
    std::unique_lock<std::mutex> lk(s.lock);
    s.idle.wait(lk, [&] { return s.completed >= id; });
}

namespace detail {

std::unique_ptr<backend> make_miniupnpc_backend() {
    return std::make_unique<miniupnpc_backend>();
}

void shut_down() {
    worker_state &s = state();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        if (!s.thread.joinable()) {
            return;
        }
        s.stopping = true;
        thread = std::move(s.thread);
    }
    s.wake.notify_all();
    if (thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    } else {
        thread.detach();
    }
    std::lock_guard<std::mutex> lk(s.lock);
    s.stopping = false;
    s.idle.notify_all();
}

void set_backend(std::unique_ptr<backend> replacement) {
    shut_down();
    worker_state &s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    s.calls = std::move(replacement);
}

void reset_discovery() {
    shut_down();
    worker_state &s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    s.discovery_done = false;
    s.discovery_failed = false;
    s.have_gateway = false;
    s.lan_address.clear();
    s.held.clear();
}

void set_renewal_interval(std::chrono::milliseconds interval) {
    worker_state &s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    s.renewal = interval;
}

} // namespace detail

} // namespace tavrin::UPnP
