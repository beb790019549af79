/*
 * Gives the device-call tests a kernel with one process and one thread, a captured log and fixed
 * guest addresses for arguments. call() loads the registers, runs a handler from the table and
 * returns R0. The kernel gets a maker by name from device_provider, and the maker builds a
 * recording_factory whose channels write into device_record through the global current_devices.
 * That pointer must therefore be set before a device is made and last as long as the kernel;
 * device_world sets it on construction and clears it after dropping the kernel.
 */
#pragma once

// Logical devices for the device calls: a factory provider whose devices give
// themselves mixed-case names, and channels that record what reaches them.

#include "support/harness.h"

#include <common/algorithm.h>
#include <common/log.h>
#include <kernel/ldd.h>
#include <kernel/svc/device_calls.h>
#include <kernel/svc/executor.h>
#include <kernel/svc/handlers.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::kernel::test {

struct device_call {
    bool request = false;
    kernel::thread *requester = nullptr;
    address status = 0;
    u32 number = 0;
    u32 a1 = 0;
    u32 a2 = 0;
    bool supervisor = true;
};

// What the devices saw; one per test, reached from the makers, which are
// plain functions.
struct device_record {
    kernel_system *kern = nullptr;
    int installs = 0;
    int channels = 0;
    std::vector<epoc::version> versions;
    std::vector<device_call> calls;
};

// inline makes this one pointer for the whole test program, so one device_world can be live at a
// time.
inline device_record *current_devices = nullptr;

class recording_channel : public ldd::channel {
public:
    recording_channel(kernel_system *kern, epoc::version ver)
        : ldd::channel(kern, nullptr, ver) {
        obj_name = "RecordingChannel";
    }
    int do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) override {
        current_devices->calls.push_back({false, requester, 0, number, a1.ptr_address, a2.ptr_address, false});
        return static_cast<int>(100u + number);
    }
    int do_request(kernel::notify_info request, u32 number, ptr<void> a1, ptr<void> a2, bool supervisor) override {
        current_devices->calls.push_back(
            {true, request.requester.resolve(), request.sts, number, a1.ptr_address, a2.ptr_address, supervisor});
        return 7;
    }
};

// Refuses versions with a major number above 9.
class recording_factory : public ldd::factory {
    // Kept apart from obj_name, which is set by install(), so the device has its listed name only
    // once it has been installed.
    std::string given_;

public:
    recording_factory(kernel_system *kern, std::string name)
        : ldd::factory(kern, nullptr), given_(std::move(name)) {}
    void install() override {
        obj_name = given_;
        ++current_devices->installs;
    }
    std::unique_ptr<ldd::channel> make_channel(epoc::version ver) override {
        // Recorded before the check, so a refused version shows in the list as well. Major 9 still
        // gets a channel; 10 does not.
        current_devices->versions.push_back(ver);
        if (ver.major > 9) {
            return nullptr;
        }
        ++current_devices->channels;
        return std::make_unique<recording_channel>(kern, ver);
    }
};

inline std::unique_ptr<ldd::factory> make_ecomm(system *) {
    return std::make_unique<recording_factory>(current_devices->kern, "EComm");
}
inline std::unique_ptr<ldd::factory> make_usbc(system *) {
    return std::make_unique<recording_factory>(current_devices->kern, "usbc");
}
// A known name without a device, which logical_channel_create reports as -4, not as the -1 of an
// unknown name.
inline std::unique_ptr<ldd::factory> make_nothing(system *) { return nullptr; }

// The provider knows its devices by name in any case, as the guest may spell
// them either way.
inline ldd_factory_function device_provider(const char *name) {
    if (common::compare_ignore_case(name, "EComm") == 0) {
        return &make_ecomm;
    }
    if (common::compare_ignore_case(name, "USBC") == 0) {
        return &make_usbc;
    }
    if (common::compare_ignore_case(name, "NullDev") == 0) {
        return &make_nothing;
    }
    return nullptr;
}

struct device_world : ::testing::Test {
    kernel_harness h;
    device_record devices;
    epoc::svc::handler_map calls;
    std::ostringstream log_out;
    process *pr = nullptr;
    thread *main_thr = nullptr;

    // The slots are 0x100 apart. Text has a four-byte length in front, so a name may hold up to
    // 252 bytes before it runs into the next slot.
    static constexpr address name_at = 0x11000;
    static constexpr address info_at = 0x11100;
    static constexpr address pair_at = 0x11200;
    static constexpr address status_at = 0x11300;
    static constexpr address handle_des_at = 0x11400;
    static constexpr address name2_at = 0x11500;
    static constexpr address block_at = 0x11600;
    static constexpr address block_des_at = 0x11700;
    static constexpr address unmapped = 0x900000;

    explicit device_world(int epocver = 12)
        : h(epocver) {
        devices.kern = h.kern.get();
        current_devices = &devices;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_out);
        sink->set_pattern("%l|%v");
        log::spd_logger = std::make_shared<spdlog::logger>("capture", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
        h.kern->register_ldd_factory_request_callback(&device_provider);
        epoc::svc::add_device_handlers(calls);
        pr = h.keep(h.make_process("P"));
        main_thr = h.keep(h.make_thread(pr, "Main"));
        h.run_as(main_thr);
    }
    ~device_world() override {
        // The kernel goes first, while the record, the pointer to it and the logger still exist
        // for anything its teardown touches.
        h.kern.reset();
        current_devices = nullptr;
        // The sink writes into log_out, a member, so the global logger has to go before the
        // fixture does.
        log::spd_logger.reset();
        log::filterings.reset();
    }

    // Registers not given are set to 0, so no argument is left over from the last call.
    u32 call(const std::string &name, u32 r0 = 0, u32 r1 = 0, u32 r2 = 0, u32 r3 = 0) {
        h.core.set_reg(0, r0);
        h.core.set_reg(1, r1);
        h.core.set_reg(2, r2);
        h.core.set_reg(3, r3);
        calls.at(name).func(h.kern.get(), h.kern->crr_process(), &h.core);
        return h.core.get_reg(0);
    }

    std::string log_text() {
        log::spd_logger->flush();
        return log_out.str();
    }

    // Whether a line of that level carries exactly that message.
    bool logged(const std::string &level, const std::string &message) {
        std::istringstream lines(log_text());
        for (std::string line; std::getline(lines, line);) {
            // The text between the level and "]: " is skipped, while the message must run to the
            // end of the line.
            const std::string tail = "]: " + message;
            if (line.starts_with(level + "|") && line.ends_with(tail)) {
                return true;
            }
        }
        return false;
    }

    void put_name8(const std::string &text, address at = name_at) {
        h.mem.set_word(at, static_cast<u32>(text.size()));
        h.mem.write(at + 4, text.data(), text.size());
    }
    // The length counts 16-bit units while the write counts bytes: EUSBC stores 5 and copies 10. A
    // short length leaves the top four bits 0, the descriptor kind with its text straight after
    // the length.
    void put_name16(const std::u16string &text, address at = name_at) {
        h.mem.set_word(at, static_cast<u32>(text.size()));
        h.mem.write(at + 4, text.data(), text.size() * 2);
    }
    // Major is in bits 0 to 7, minor in 8 to 15 and build from 16 up: 2.1 build 7 gives
    // 0x00070102.
    static u32 version_word(u8 major, u8 minor, u16 build) {
        return u32{major} | (u32{minor} << 8) | (u32{build} << 16);
    }

    // The pointers are borrowed from the kernel. A free that takes the last count ends them, so
    // the list has to be fetched again afterwards.
    std::vector<ldd::factory *> factories() const {
        std::vector<ldd::factory *> out;
        for (const auto &obj : h.kern->list(object_type::logical_device)) {
            out.push_back(static_cast<ldd::factory *>(obj.get()));
        }
        return out;
    }
    std::size_t channel_count() const { return h.kern->list(object_type::logical_channel).size(); }

    kernel_obj *object(u32 handle) { return h.kern->get_kernel_obj_raw(handle, main_thr); }
};

} // namespace tavrin::kernel::test
