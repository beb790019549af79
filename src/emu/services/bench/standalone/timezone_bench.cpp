// The rules scan over 1900 to 2100 as a whole process beside Debian's zdump
// of the same span and zone: both start, read the zone and walk two
// centuries, so the ratio compares like with like.
//
// Run with --once ZONE to build the rules once and exit (what is timed).
#include <services/timezone/timezone.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Seconds per run of argv, averaged over runs; negative when it cannot start.
double time_runs(const std::vector<std::string> &args, int runs) {
    const auto start = std::chrono::steady_clock::now();
    // The child must not flush a copy of what the parent has buffered.
    std::fflush(stdout);
    for (int i = 0; i < runs; i++) {
        const pid_t child = fork();
        if (child < 0) {
            return -1;
        }
        if (child == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::vector<char *> argv;
            for (const auto &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return -1;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--once") {
        setenv("TZ", argv[2], 1);
        tzset();
        const auto rules = tavrin::epoc::tz::make_rules(1900, 2100);
        std::printf("%zu\n", rules.size());
        return rules.size() >= tavrin::epoc::tz::rules_header_size ? 0 : 1;
    }
    constexpr int runs = 20;
    for (const char *zone : {"Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe"}) {
        const double ours = time_runs({"/proc/self/exe", "--once", zone}, runs);
        const double zdump = time_runs({"zdump", "-v", "-c", "1900,2100", zone}, runs);
        if (ours < 0 || zdump < 0) {
            std::printf("make_rules 1900-2100 %s: skipped (zdump or tzdata absent)\n", zone);
            continue;
        }
        std::printf("make_rules 1900-2100 %s: %.2f ms per process, zdump -v -c 1900,2100 %.2f ms, ratio %.2f\n", zone,
            ours * 1e3, zdump * 1e3, ours / zdump);
    }
    return 0;
}
