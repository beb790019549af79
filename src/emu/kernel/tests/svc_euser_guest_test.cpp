// A first-generation guest program (8.0 table) asks the kernel for the
// user-library services: character classes, matching and finding with
// regular-expression characters taken literally, a day name and the locale
// record from the two locale properties (fixtures here). It ends itself with
// a USER 184 panic when every answer was right, USER 69 otherwise; every
// backend must make the same calls in the same order.
#include "support/guest_program.h"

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
using tavrin::kernel::test::expect_same_run_everywhere;
using tavrin::kernel::test::program_world;

namespace {

constexpr int epoc80 = 5;
const std::string program = "euser_v80";

// The two locale properties the service framework defines at start-up.
struct locale_fixtures {
    program_world &w;

    service::property *define(u32 key, const void *value, u32 size) {
        auto *prop = w.kern->create<service::property>();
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
            entries.push_back(w.kern->put_global_kernel_binary(reinterpret_cast<const u8 *>(t.c_str()),
                                                                (t.size() + 1) * 2));
        }
        return w.kern->put_static_array(entries.data(), entries.size());
    }

    void define_all() {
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
        w.kern->set_current_language(2);
    }
};

class svc_euser_guest : public ::testing::TestWithParam<mem::mem_model_type> {};

TEST_P(svc_euser_guest, user_library_services_answer_a_first_generation_program) {
    // USER 184 when every answer was right; USER 69 when a step saw another.
    expect_same_run_everywhere(
        program, epoc80, GetParam(), u"USER", epoc::locale_panic_day_month,
        [](program_world &w) { locale_fixtures{w}.define_all(); },
        [](process *pr) {
            // Straight to the image's entry: the user library's thread
            // start-up, which the kernel builds from euser.dll, is not what
            // is under test.
            thread *main_thread = pr->primary_thread;
            main_thread->ctx.cpu_registers[15] = pr->get_codeseg()->get_entry_point(pr);
            main_thread->ctx.cpsr = 0x10;
        });
}

INSTANTIATE_TEST_SUITE_P(models, svc_euser_guest,
                         ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible),
                         [](const ::testing::TestParamInfo<mem::mem_model_type> &info) {
                             return std::string(info.param == mem::mem_model_type_multiple ? "multiple"
                                                                                            : "flexible");
                         });

} // namespace
