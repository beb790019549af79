// The generated executive-call stubs: each issues its table's number from
// the CSV, second-generation stubs return with BX LR, first-generation ones
// end at the SVC, and a handler the table lacks does not link.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using tavrin::guestkit::shell::output_of;
using tavrin::guestkit::shell::run;

// handler -> first number of the table, in CSV order.
std::map<std::string, unsigned long> csv_table(const std::string &table) {
    std::map<std::string, unsigned long> out;
    std::ifstream in(TAVRIN_SVC_CSV);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream s(line);
        std::string t, number, handler;
        std::getline(s, t, ',');
        std::getline(s, number, ',');
        std::getline(s, handler, ',');
        // A handler can have several numbers, such as after in v10 with 0x3F and 0x87. Just the
        // first is kept, here 0x3F, and that is the one its stub must issue.
        if (t == table && !out.count(handler)) {
            out[handler] = std::stoul(number, nullptr, 16);
        }
    }
    return out;
}

// Gives each test an empty scratch directory and a way to generate the stubs of one table into it.
// The process id in the name keeps parallel runs apart, and the tests are skipped where the ARM
// compiler is absent.
class svc_stubs : public ::testing::Test {
protected:
    fs::path tmp;
    void SetUp() override {
        if (std::system("arm-none-eabi-gcc --version >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "arm-none-eabi-gcc missing";
        }
        tmp = fs::temp_directory_path() / ("guestkit_stubs_" + std::to_string(::getpid()));
        fs::create_directories(tmp);
    }
    // This runs even when SetUp skipped the test and tmp is still empty, and the error_code
    // overload reports a failure without throwing.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    // Returns the path of the assembly file. The header has the same name for each table, so it
    // goes into a directory named after the table, and the include path then selects the table.
    std::string generate(const std::string &table) {
        const std::string s = (tmp / (table + ".S")).string();
        const std::string h = (tmp / table / "tk_svc.h").string();
        // The -D definitions must come before -P, or CMake does not pass them to the script.
        output_of(std::string("'") + TAVRIN_CMAKE + "' -DCSV=" + std::string(TAVRIN_SVC_CSV) + " -DTABLE=" + table +
            " -DOUT_S=" + s + " -DOUT_H=" + h + " -P '" + TAVRIN_SOURCE_ROOT + "tests/guest/kit/gen_stubs.cmake'");
        return s;
    }
};

TEST_F(svc_stubs, every_stub_issues_the_csv_number) {
    for (const std::string table : {"v6", "v80", "v81a", "v93", "v94", "v10", "v10_belle_fp2"}) {
        SCOPED_TRACE(table);
        const bool first = table == "v6" || table == "v80" || table == "v81a";
        const std::string s = generate(table);
        const std::string o = (tmp / (table + ".o")).string();
        output_of("arm-none-eabi-gcc -march=armv5te -c '" + s + "' -o '" + o + "'");
        std::stringstream dis(output_of("arm-none-eabi-objdump -d '" + o + "'"));
        std::map<std::string, std::vector<std::string>> bodies;
        std::string current;
        for (std::string line; std::getline(dis, line);) {
            const auto lt = line.find(" <");
            if (lt != std::string::npos && line.back() == ':') {
                // Takes the name from a label line. In "00000000 <svc_after>:" the " <" is at 8
                // and the length is 21, so 21 - 8 - 4 = 9 characters remain: svc_after.
                current = line.substr(lt + 2, line.size() - lt - 4);
                continue;
            }
            std::stringstream l(line);
            std::string addr, word, mnemonic, operand;
            // Requiring a current label skips objdump's opening line, whose file name also ends in
            // a colon and would otherwise pass for an instruction address.
            if (!current.empty() && l >> addr >> word >> mnemonic && addr.back() == ':') {
                l >> operand;
                bodies[current].push_back(mnemonic + " " + operand);
            }
        }
        const auto want = csv_table(table);
        std::size_t stubs = 0;
        for (const auto &[handler, number] : want) {
            const auto it = bodies.find("svc_" + handler);
            ASSERT_NE(it, bodies.end()) << handler;
            char svc[32];
            // Matches objdump's eight-digit form, so 0x3F is expected as "svc 0x0000003f".
            std::snprintf(svc, sizeof svc, "svc 0x%08lx", number);
            std::vector<std::string> expect{svc};
            if (!first) {
                expect.push_back("bx lr");
            }
            // The whole body is compared, so an additional instruction fails as much as a wrong
            // number does.
            EXPECT_EQ(it->second, expect) << handler;
            ++stubs;
        }
        if (first) {
            ASSERT_TRUE(bodies.count("tk_execute"));
            EXPECT_EQ(bodies["tk_execute"], std::vector<std::string>{"svc 0x00c00076"});
        }
        // Every handler was found above, so an equal count means there are no further labels with
        // code, apart from tk_execute in the first-generation tables.
        EXPECT_EQ(bodies.size(), stubs + (first ? 1 : 0));
    }
}

TEST_F(svc_stubs, a_handler_the_table_lacks_does_not_link) {
    const std::string s = generate("v94");
    const std::string kit = std::string(TAVRIN_SOURCE_ROOT) + "tests/guest/kit";
    // Compiles and links a program whose main makes the given call, and returns the compiler's
    // exit code. Each call overwrites p.c, which is closed before the compiler reads it. Error
    // output is dropped because two of the links are meant to fail.
    auto link = [&](const std::string &call) {
        const std::string c = (tmp / "p.c").string();
        std::ofstream(c) << "#include \"tk_svc.h\"\nint main(void) { return (int)" << call << "; }\n";
        const std::string cmd =
            "arm-none-eabi-gcc -march=armv5te -mfloat-abi=soft -ffreestanding -nostdlib -I'" + (tmp / "v94").string() +
            "' -T '" + kit + "/guest.ld' -Wl,--defsym=TK_CODE_BASE=0x8000 -Wl,--defsym=TK_DATA_BASE=0x400000 '" + kit +
            "/crt0.S' '" + kit + "/exit_second.c' '" + c + "' '" + s + "' -lgcc -o '" + (tmp / "p.elf").string() +
            "' 2>/dev/null";
        return run(cmd).code;
    };
    // This is also the control: it shows that the command line, linker script and startup code
    // work, so the failures below come from the calls themselves.
    EXPECT_EQ(link("svc_mutex_wait()"), 0);               // 9.4 has it
    EXPECT_NE(link("svc_mutex_wait_ver2()"), 0);          // 9.5/10 only
    EXPECT_NE(link("svc_the_executor_zuv1(0, 0, 0)"), 0); // first generation only
}

TEST_F(svc_stubs, unknown_table_is_refused) {
    const std::string cmd = std::string("'") + TAVRIN_CMAKE + "' -DCSV=" + std::string(TAVRIN_SVC_CSV) +
        " -DTABLE=v99 -DOUT_S=" + (tmp / "x.S").string() + " -DOUT_H=" + (tmp / "x.h").string() + " -P '" +
        TAVRIN_SOURCE_ROOT + "tests/guest/kit/gen_stubs.cmake' >/dev/null 2>&1";
    // Uses run instead of output_of because the exit code is what matters here. The script must
    // also stop before it has written the assembly file.
    EXPECT_NE(run(cmd).code, 0);
    EXPECT_FALSE(fs::exists(tmp / "x.S"));
}

} // namespace
