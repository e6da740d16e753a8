// A second launch's cost: `murmora --toggle` handed over to a running instance, against a
// bare GApplication handing over to its own first instance, alternately in the same run on
// the same private bus. Wall time from the launch to the exit, and the CPU time it used.
//
//   handover_bench [launches]     (default 40 of each; needs Xvfb)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/desktop_program.hpp"
#include "support/session.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Launch {
    double wall_ms;
    double cpu_ms;
};

Launch launch(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return {std::chrono::duration<double, std::milli>(end - begin).count(), ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int launches = argc > 1 ? std::atoi(argv[1]) : 40;
    support::DesktopProgram program;
    program.start();
    program.tray();  // the setup hook has run: the instance is up
    // Both first instances share the bench's bus, which PrivateBus exported to this process.
    support::Daemon bare({BARE_GAPPLICATION});
    std::this_thread::sleep_for(1s);

    std::vector<double> ours_wall, ours_cpu, bare_wall, bare_cpu;
    for (int i = 0; i < launches; ++i) {
        const Launch ours = launch({MURMORA_BINARY, "--toggle"});
        ours_wall.push_back(ours.wall_ms);
        ours_cpu.push_back(ours.cpu_ms);
        const Launch floor = launch({BARE_GAPPLICATION, "--toggle"});
        bare_wall.push_back(floor.wall_ms);
        bare_cpu.push_back(floor.cpu_ms);
        std::this_thread::sleep_for(300ms);  // lets the instance settle after its toggle
    }
    const double ow = median(ours_wall), bw = median(bare_wall), oc = median(ours_cpu), bc = median(bare_cpu);
    std::printf("second launch to exit, median of %d each:\n", launches);
    std::printf("  murmora --toggle     %6.1f ms wall  %6.1f ms CPU\n", ow, oc);
    std::printf("  bare GApplication    %6.1f ms wall  %6.1f ms CPU\n", bw, bc);
    std::printf("  ratio                %6.2f wall     %6.2f CPU\n", ow / bw, oc / bc);
    return 0;
}
