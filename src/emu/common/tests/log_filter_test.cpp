/*
 * Tests log filtering in three layers: the name lookups for classes and levels, the minimum level
 * that log_filterings keeps per class, and the parser that turns a rule string into such minimums.
 * The parser reports bad rules through the global logger, so the filter_parse fixture installs one
 * that writes to a string stream. Tests then compare that text, and read the levels back through
 * is_passed.
 */
#include <common/log.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using spdlog::level::level_enum;

namespace {
// Loops from 0 to class_count - 1 cast the index to log_class, so they rely on the classes being
// numbered without gaps from 0.
constexpr auto class_count = static_cast<int>(log_class::count);

// Captures the messages the filter parser reports.
class filter_parse : public ::testing::Test {
protected:
    std::ostringstream out;

    void SetUp() override {
        // The sink keeps a reference to out, not a copy. TearDown drops the logger while out is
        // still alive.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        // The level name goes before a bar so that reports() can split the line there.
        sink->set_pattern("%l|%v");
        log::spd_logger = std::make_shared<spdlog::logger>("filter_test", sink);
        log::filterings = std::make_unique<log_filterings>();
    }

    void TearDown() override {
        log::spd_logger.reset();
        log::filterings.reset();
    }

    // Reduces each captured line to level and message: "error|<site> [Common]: Rule x" becomes
    // "error|Rule x". With nothing captured the vector is empty, which is how tests show that a
    // string parsed without complaint.
    std::vector<std::string> reports() {
        std::vector<std::string> lines;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) {
            // Keep the level and the message, not the site prefix.
            const auto bar = line.find('|');
            const auto msg = line.find("]: ");
            // The 3 skips the characters of "]: ", so each captured line has to carry that mark.
            lines.push_back(line.substr(0, bar) + "|" + line.substr(msg + 3));
        }
        return lines;
    }

    // Finds the stored minimum by probing: levels are tried upward from trace and the first one
    // that passes is the answer. A class at warn refuses trace, debug and info, so warn is
    // returned.
    static level_enum level_of(const log_filterings &f, log_class c) {
        for (int l = spdlog::level::trace; l <= spdlog::level::off; ++l) {
            if (f.is_passed(c, static_cast<level_enum>(l))) {
                return static_cast<level_enum>(l);
            }
        }
        // A class set to off yields off either way, whether is_passed accepts the level off itself
        // or the loop runs out.
        return spdlog::level::off;
    }
};
} // namespace

TEST(log_class_names, ends_and_lookup) {
    EXPECT_STREQ(log_class_to_string(log_class::frontend_ui), "Frontend.UI");
    EXPECT_STREQ(log_class_to_string(log_class::j2me), "J2ME");
    // One past the last class and one before the first both give null.
    EXPECT_EQ(log_class_to_string(log_class::count), nullptr);
    EXPECT_EQ(log_class_to_string(static_cast<log_class>(-1)), nullptr);

    struct row {
        const char *name;
        bool found;
        log_class expected;
    };
    // Case is ignored but the whole name must match: "Kernel2" is one letter too long and "Kerne"
    // one too short. Failing rows expect config because out starts with that value. The "*" of
    // filter rules is not a class name here.
    const row rows[] = {
        {"Service.EFsrv", true, log_class::service_efsrv},
        {"service.cenrep", true, log_class::service_cenrep},
        {"EMULATED.STDOUT", true, log_class::emulated_stdout},
        {"j2me", true, log_class::j2me},
        {"Frontend.UI", true, log_class::frontend_ui},
        {"Kernel2", false, log_class::config},
        {"Kerne", false, log_class::config},
        {"", false, log_class::config},
        {"*", false, log_class::config},
    };
    for (const auto &r : rows) {
        log_class out = log_class::config;
        EXPECT_EQ(string_to_log_class(r.name, out), r.found) << r.name;
        EXPECT_EQ(out, r.expected) << r.name; // untouched on failure
    }

    // Every name maps back to its own class.
    for (int i = 0; i < class_count; ++i) {
        // Starts at count, which is no real class, so a lookup that reported success without
        // setting out would fail the comparison below.
        log_class out = log_class::count;
        ASSERT_TRUE(string_to_log_class(log_class_to_string(static_cast<log_class>(i)), out)) << i;
        EXPECT_EQ(static_cast<int>(out), i);
    }
}

TEST(log_level_names, match_in_any_case) {
    struct row {
        const char *text;
        bool found;
        level_enum expected;
    };
    // "warn" and "warning" name the same level, as do "err" and "error", while a level given as a
    // number is refused. Failing rows expect info, the value out starts with, so for "INFO" only
    // the returned bool tells success from failure.
    const row rows[] = {
        {"Trace", true, spdlog::level::trace},   {"debug", true, spdlog::level::debug},
        {"INFO", true, spdlog::level::info},     {"warn", true, spdlog::level::warn},
        {"WARNING", true, spdlog::level::warn},  {"Err", true, spdlog::level::err},
        {"error", true, spdlog::level::err},     {"Critical", true, spdlog::level::critical},
        {"off", true, spdlog::level::off},       {"Fatal", false, spdlog::level::info},
        {"warnings", false, spdlog::level::info}, {"", false, spdlog::level::info},
        {"4", false, spdlog::level::info},
    };
    for (const auto &r : rows) {
        level_enum out = spdlog::level::info;
        EXPECT_EQ(string_to_log_level(r.text, out), r.found) << r.text;
        EXPECT_EQ(out, r.expected) << r.text;
    }
}

TEST(log_filterings, minimum_kept_per_class) {
    log_filterings f;
    // A new object lets even trace through for each class.
    for (int i = 0; i < class_count; ++i) {
        EXPECT_TRUE(f.is_passed(static_cast<log_class>(i), spdlog::level::trace)) << i;
    }

    ASSERT_TRUE(f.set_minimum_level(log_class::kernel, spdlog::level::warn));
    EXPECT_TRUE(f.is_passed(log_class::kernel, spdlog::level::warn));
    EXPECT_TRUE(f.is_passed(log_class::kernel, spdlog::level::err));
    EXPECT_FALSE(f.is_passed(log_class::kernel, spdlog::level::info));
    EXPECT_TRUE(f.is_passed(log_class::loader, spdlog::level::trace)); // neighbours untouched
    EXPECT_TRUE(f.is_passed(log_class::gdbstub, spdlog::level::trace));

    // A second call replaces the first minimum: warn passed before and is now refused.
    f.set_minimum_level(log_class::kernel, spdlog::level::err);
    EXPECT_FALSE(f.is_passed(log_class::kernel, spdlog::level::warn));

    f.set_minimum_level(log_class::vfs, spdlog::level::off);
    EXPECT_FALSE(f.is_passed(log_class::vfs, spdlog::level::critical));

    // A value outside the classes cannot be set, and nothing passes for it, not even critical.
    EXPECT_FALSE(f.set_minimum_level(log_class::count, spdlog::level::trace));
    EXPECT_FALSE(f.is_passed(log_class::count, spdlog::level::critical));
    EXPECT_FALSE(f.is_passed(static_cast<log_class>(-1), spdlog::level::critical));

    // Overwrites the single settings in both directions: j2me goes up from trace to info, kernel
    // comes down from err to info.
    f.reset_all(spdlog::level::info);
    EXPECT_FALSE(f.is_passed(log_class::j2me, spdlog::level::debug));
    EXPECT_TRUE(f.is_passed(log_class::kernel, spdlog::level::info));
}

TEST_F(filter_parse, example_string_sets_each_class) {
    log_filterings f;
    // Rules apply from left to right, so the wildcard has to come first. VFS has no rule of its
    // own and keeps the trace it got from "*".
    f.parse_filter_string(
        "*:trace Emulated.Stdout:off Service.EFsrv:warn Service.Cenrep:off Kernel:Warn Service.Track:error");
    EXPECT_EQ(level_of(f, log_class::emulated_stdout), spdlog::level::off);
    EXPECT_EQ(level_of(f, log_class::service_cenrep), spdlog::level::off);
    EXPECT_EQ(level_of(f, log_class::service_efsrv), spdlog::level::warn);
    EXPECT_EQ(level_of(f, log_class::kernel), spdlog::level::warn);
    EXPECT_EQ(level_of(f, log_class::service_track), spdlog::level::err);
    EXPECT_EQ(level_of(f, log_class::vfs), spdlog::level::trace);
    EXPECT_TRUE(reports().empty());
}

TEST_F(filter_parse, blanks_anywhere_and_later_rules_override) {
    log_filterings f;
    f.parse_filter_string("   *:off     Loader:info  ");
    for (int i = 0; i < class_count; ++i) {
        const auto c = static_cast<log_class>(i);
        EXPECT_EQ(level_of(f, c), c == log_class::loader ? spdlog::level::info : spdlog::level::off) << i;
    }
    EXPECT_TRUE(reports().empty());

    // Parsing changes only the classes that a rule names and does not reset the others. Of two
    // rules for one class the last holds, so Loader ends at debug, not err.
    f.parse_filter_string("Loader:err Loader:debug");
    EXPECT_EQ(level_of(f, log_class::loader), spdlog::level::debug);

    // An empty string holds no rules: the debug set by the previous call stays and nothing is
    // reported.
    f.parse_filter_string("");
    EXPECT_EQ(level_of(f, log_class::loader), spdlog::level::debug);
    EXPECT_TRUE(reports().empty());
}

TEST_F(filter_parse, bad_rules_are_reported_and_skipped) {
    log_filterings f;
    // Nine rules of which only Loader:info is valid, so eight reports are expected.
    f.parse_filter_string("Kernel VFS:loud Kernl:warn Loader:info :warn Config: a:b:c Nope:Nah *:");

    // Good rules still apply.
    EXPECT_EQ(level_of(f, log_class::loader), spdlog::level::info);
    // A rule that fails leaves its class as it was, here at the initial trace.
    EXPECT_EQ(level_of(f, log_class::vfs), spdlog::level::trace);
    EXPECT_EQ(level_of(f, log_class::kernel), spdlog::level::trace);

    // Reports follow the order of the rules, one for each bad rule. A missing colon, an empty half
    // and a second colon all count as format errors.
    const std::vector<std::string> expected = {
        "error|Rule Kernel is invalid (valid format: <class>:<level>)!",
        "error|Unrecognised level loud in rule VFS:loud",
        "error|Unrecognized class Kernl in rule Kernl:warn",
        "error|Rule :warn is invalid (valid format: <class>:<level>)!",
        "error|Rule Config: is invalid (valid format: <class>:<level>)!",
        "error|Rule a:b:c is invalid (valid format: <class>:<level>)!",
        "error|Unrecognised level Nah in rule Nope:Nah", // the level is checked first
        "error|Rule *: is invalid (valid format: <class>:<level>)!",
    };
    EXPECT_EQ(reports(), expected);
    // The reports speak for the common library.
    EXPECT_NE(out.str().find("[Common]: Rule Kernel is invalid"), std::string::npos) << out.str();
}
