#pragma once

// The sensor server "!SensorServer": guest sensor clients list the host's
// sensor channels, open them, read and write their properties, wait for
// property changes and receive blocks of samples. Everything about sensors
// comes from the system's host sensor driver, which may be absent.
//
// Threads: requests run on the OS thread under the kernel lock. A sensor's
// data callback may come from the driver's own thread: it takes the kernel
// lock (unless it comes from inside receive_data on the OS thread, which
// holds it already), checks the kernel's teardown and the session, and only
// then touches the session. The property-change callback takes no lock: the
// sensor calls it from set_property, inside a request.

#include <services/framework.h>

#include <drivers/sensor/sensor.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tavrin {

namespace epoc {

// A modifiable 8-bit descriptor buffer inside a record.
template <u32 N>
struct sensor_text_buffer {
    u32 length_word = 0x30000000;
    u32 max_length = N;
    u8 data[N] = {};
};

struct sensor_channel_info {
    u32 channel_id = 0;
    s32 context_type = 0;
    u32 quantity = 0;
    u32 channel_type = 0;
    sensor_text_buffer<16> first_text;
    sensor_text_buffer<16> second_text;
    u32 item_size = 0;
    u32 reserved0 = 0;
    u32 data_type = 0;
    u32 reserved1[2] = {};
};
static_assert(sizeof(sensor_channel_info) == 84);

struct sensor_property {
    u32 property_id = 0;
    s32 item_index = 0;
    s32 array_index = 0;
    u32 reserved0 = 0;
    u8 value[8] = {};
    sensor_text_buffer<20> text;
    u32 reserved1 = 0;
    u8 maximum[8] = {};
    u8 minimum[8] = {};
    s32 type = 0;
    u8 reserved2[20] = {};
};
static_assert(sizeof(sensor_property) == 96);

constexpr s32 sensor_property_int = 1;
constexpr s32 sensor_property_real = 2;
constexpr s32 sensor_property_text = 3;

} // namespace epoc

// Fills a guest property record from a host one.
void copy_driver_sensor_property_to_client(const drivers::sensor_property_data &data, epoc::sensor_property &record);

class sensor_client_session;

// What a sensor's callbacks reach: cleared by the session's destructor,
// under the kernel lock.
struct sensor_client_session_callback_state {
    kernel_system *kern = nullptr;
    sensor_client_session *session = nullptr;
};

class sensor_client_session : public service::typical_session {
public:
    struct property_listener {
        std::unique_ptr<service::ipc_context> request;
        std::deque<drivers::sensor_property_data> changes;
    };

private:
    std::shared_ptr<sensor_client_session_callback_state> callback_state_;
    std::map<u32, std::unique_ptr<drivers::sensor>> channels_;
    std::map<u32, std::unique_ptr<service::ipc_context>> data_requests_;
    std::map<u32, std::chrono::steady_clock::time_point> request_times_;
    std::map<u32, property_listener> listeners_;

    drivers::sensor_driver *driver() const;

    void query_channels(service::ipc_context *ctx);
    void open_channel(service::ipc_context *ctx, u32 channel);
    void close_channel(service::ipc_context *ctx, u32 channel);
    void start_data_listening(service::ipc_context *ctx, u32 channel);
    void stop_data_listening(service::ipc_context *ctx, u32 channel);
    void request_channel_data(service::ipc_context *ctx, u32 channel);
    void get_property(service::ipc_context *ctx, u32 channel);
    void request_property_change(service::ipc_context *ctx, u32 channel);
    void stop_property_change_requests(service::ipc_context *ctx, u32 channel);
    void get_all_properties(service::ipc_context *ctx, u32 channel);
    void set_property(service::ipc_context *ctx, u32 channel);

    void drop_data_request(u32 channel, std::optional<int> code);
    void drop_property_listener(u32 channel, std::optional<int> code);
    // Asks the sensor for the samples of the channel's kept data request.
    void receive_data_for(u32 channel, drivers::sensor &sensor);

    // What a load leaves for on_state_loaded.
    std::vector<std::unique_ptr<service::ipc_context>> answer_after_load_;
    std::vector<u32> rearm_after_load_;

public:
    sensor_client_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    ~sensor_client_session() override;

    void fetch(service::ipc_context *ctx) override;
    // A state load brings back the requests the state kept and forgets,
    // unanswered, those made since: the restored guest owns their messages
    // again. Open channels stay. Once the state is whole (on_state_loaded),
    // a data request whose samples were delivered since asks its channel
    // again, a property request takes a queued change, and a request of a
    // channel closed since is answered -3, as the close does.
    void snapshot_state(kernel::state_archive &archive) override;
    void on_state_loaded();

    // Kernel lock held.
    void complete_channel_data_request_locked(u32 channel, const u8 *samples, std::size_t count);
    void store_changed_property(u32 channel, const drivers::sensor_property_data &data);
    void notify_next_property(u32 channel);

    // The open channel's sensor, or null.
    drivers::sensor *get_sensor_channel(u32 channel);
};

class sensor_server : public service::typical_server {
public:
    // As the kernel makes it: kern->create<sensor_server>(sys).
    sensor_server(kernel_system *kern, system *sys);
    void connect(service::ipc_context &ctx) override;
    // After a whole state is back: the sessions' restored requests go on.
    void on_snapshot_restored() override;
};

} // namespace tavrin
