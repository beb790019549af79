// A first-generation guest program (8.0 table) asks the kernel for the
// user-library services: character classes, matching and finding with
// regular-expression characters taken literally, a day name and the locale
// record from the two locale properties (fixtures here). It ends itself with
// a USER 184 panic when every answer was right, USER 69 otherwise; every
// backend must make the same calls in the same order.
#include "libmanager_world.h"

#include <kernel/codeseg.h>
#include <kernel/property.h>
#include <kernel/scheduler.h>
#include <kernel/svc/user_library_calls.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::lm_world;

namespace {

constexpr int epoc80 = 5;
const std::string program = "euser_v80";

std::vector<u8> read_guest_program(const std::string &name) {
    std::ifstream in(std::string(TAVRIN_GUEST_DIR) + "/" + name + ".e32", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct euser_program_world : lm_world {
    euser_program_world(arm_emulator_type backend, mem::mem_model_type model)
        : lm_world(epoc80, backend, model) {
        settings.log_svc = true;
        timing.clock()->stop();
        timing.clock()->set_frozen_microseconds(0);
    }

    service::property *define(u32 key, const void *value, u32 size) {
        auto *prop = kern->create<service::property>();
        prop->first = static_cast<s32>(epoc::locale_property_category);
        prop->second = static_cast<s32>(key);
        prop->define(service::property_type::bin_data, size);
        prop->set(static_cast<const u8 *>(value), size);
        return prop;
    }

    // The texts live in the kernel's static data, which every process sees.
    address put_table(const std::vector<std::u16string> &texts) {
        std::vector<u32> entries;
        for (const auto &t : texts) {
            entries.push_back(kern->put_global_kernel_binary(reinterpret_cast<const u8 *>(t.c_str()),
                                                              (t.size() + 1) * 2));
        }
        return kern->put_static_array(entries.data(), entries.size());
    }

    void define_locale_fixtures() {
        epoc::locale_language lang;
        lang.language = 2;
        lang.day_table = put_table({u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday",
                                    u"Sunday"});
        lang.am_pm_table = put_table({u"am", u"pm"});
        define(epoc::locale_language_property_key, &lang, sizeof(lang));
        epoc::locale rec;
        rec.words[1] = static_cast<u32>(-14400);
        rec.words[epoc::locale::thousands_separator] = ',';
        rec.words[epoc::locale::decimal_separator] = '.';
        define(epoc::locale_property_key, &rec, sizeof(rec));
        kern->set_current_language(2);
    }

    void run(int max_steps = 400) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        for (int step = 0; step < max_steps && kern->crr_thread(); ++step) {
            thread *t = kern->crr_thread();
            kern->kern_lock.unlock();
            cpu->run(20000);
            kern->kern_lock.lock();
            t->add_ticks(static_cast<int>(cpu->get_num_instruction_executed()));
            kern->get_thread_scheduler()->reschedule();
        }
    }
};

struct outcome {
    bool ran = false;
    entity_exit_type type = entity_exit_type::pending;
    s32 reason = 0;
    std::u16string category;
    std::vector<std::string> calls;
};

outcome run_program(arm_emulator_type backend, mem::mem_model_type model) {
    outcome out;
    const auto image = read_guest_program(program);
    tavrin::test::log_capture log;
    euser_program_world w(backend, model);
    if (!w.has_cpu()) {
        return out;
    }
    w.put_c("sys/bin/" + program + ".exe", image);
    w.restart();
    w.define_locale_fixtures();
    process *pr = w.kern->spawn_new_process(guest_path::from_utf8("C:\\sys\\bin\\" + program + ".exe"), u"", 0, 0);
    if (!pr) {
        return out;
    }
    pr->increase_access_count();
    // Straight to the image's entry: the user library's thread start-up,
    // which the kernel builds from euser.dll, is not what is under test.
    thread *main_thread = pr->primary_thread;
    main_thread->ctx.cpu_registers[15] = pr->get_codeseg()->get_entry_point(pr);
    main_thread->ctx.cpsr = 0x10;
    pr->run();
    w.run();
    out.ran = true;
    out.type = pr->exit_type;
    out.reason = pr->exit_reason;
    out.category = pr->exit_category;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("Calling SVC ");
        if (at != std::string::npos) {
            out.calls.push_back(line.substr(at));
        }
    }
    return out;
}

const char *backend_name(arm_emulator_type t) {
    switch (t) {
    case arm_emulator_dynarmic:
        return "dynarmic";
    case arm_emulator_dyncom:
        return "dyncom";
    case arm_emulator_corvane:
        return "corvane";
    default:
        return "other";
    }
}

class svc_euser_guest : public ::testing::TestWithParam<mem::mem_model_type> {};

TEST_P(svc_euser_guest, user_library_services_answer_a_first_generation_program) {
    if (read_guest_program(program).empty()) {
        GTEST_SKIP() << "guest program " << program << " was not built";
    }
    std::map<arm_emulator_type, outcome> results;
    for (arm_emulator_type backend : {arm_emulator_dynarmic, arm_emulator_dyncom, arm_emulator_corvane}) {
        SCOPED_TRACE(backend_name(backend));
        outcome o = run_program(backend, GetParam());
        if (!o.ran) {
            continue;
        }
        EXPECT_EQ(o.type, entity_exit_type::panic);
        EXPECT_EQ(o.category, u"USER");
        EXPECT_EQ(o.reason, epoc::locale_panic_day_month) << "a step saw an unexpected answer";
        EXPECT_FALSE(o.calls.empty());
        results.emplace(backend, std::move(o));
    }
    if (!results.contains(arm_emulator_dynarmic)) {
        GTEST_SKIP() << "no Dynarmic backend";
    }
    const auto &reference = results.at(arm_emulator_dynarmic).calls;
    EXPECT_GE(results.size(), 2u) << "no interpreter to compare with";
    for (const auto &[backend, o] : results) {
        SCOPED_TRACE(backend_name(backend));
        EXPECT_EQ(o.calls, reference);
    }
}

INSTANTIATE_TEST_SUITE_P(models, svc_euser_guest,
                         ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible),
                         [](const ::testing::TestParamInfo<mem::mem_model_type> &info) {
                             return std::string(info.param == mem::mem_model_type_multiple ? "multiple"
                                                                                            : "flexible");
                         });

} // namespace
