#pragma once

// "!HWRMServer": the phone's hardware resource manager. It publishes the
// light, vibration and power states as properties, turns vibration on in
// its central repository setting, takes light commands without effect and
// hands vibration commands to the host vibrator. A session opens one
// resource (vibration or light) and sends it commands.
//
// Threads: the OS thread, under the kernel lock.

#include <services/framework.h>

#include <memory>

namespace tavrin::epoc::hwrm {
namespace light {
class resource_data;
}
namespace vibration {
class resource_data;
}
namespace power {
class resource_data;
}
} // namespace tavrin::epoc::hwrm

namespace tavrin::epoc {

class resource_interface {
public:
    virtual ~resource_interface() = default;
    virtual void execute_command(service::ipc_context &ctx) = 0;
};

} // namespace tavrin::epoc

namespace tavrin::service {

class hwrm_server : public typical_server {
    std::unique_ptr<epoc::hwrm::light::resource_data> light_data_;
    std::unique_ptr<epoc::hwrm::vibration::resource_data> vibration_data_;
    std::unique_ptr<epoc::hwrm::power::resource_data> power_data_;

    void init();

public:
    hwrm_server(kernel_system *kern, system *sys);
    ~hwrm_server() override;

    void connect(ipc_context &ctx) override;

    epoc::hwrm::light::resource_data *light_data() const { return light_data_.get(); }
    epoc::hwrm::vibration::resource_data *vibration_data() const { return vibration_data_.get(); }
    epoc::hwrm::power::resource_data *power_data() const { return power_data_.get(); }
};

class hwrm_session : public typical_session {
    std::unique_ptr<epoc::resource_interface> resource_;

public:
    hwrm_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    ~hwrm_session() override;
    void fetch(ipc_context *ctx) override;

    epoc::resource_interface *resource() const { return resource_.get(); }
};

} // namespace tavrin::service
