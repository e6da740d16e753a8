// Start-up and idle cost of the program against the floor of any program built like it: the
// bare two-web-view GTK process, built with this benchmark, in the same run, each on a fresh
// private display and bus. For each: time from the launch to both pages loaded (taken the
// same way in both, by a preloaded probe), PSS of the whole process tree, and CPU time and
// context switches of every thread of the tree while idle.
//
//   startup_bench [runs] [idle seconds]     (default 3 runs, 30 s; needs Xvfb)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/desktop_program.hpp"
#include "support/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Figures {
    double ready_ms = 0, pss_mb = 0, cpu_ms_per_min = 0, switches_per_min = 0;
};

long long realtime_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fields of /proc/<pid>/stat, field n at n - 1; the command (field 2), which may hold
// blanks, is left empty. None when the process has gone.
std::vector<std::string> stat_fields(const fs::path& path) {
    const std::string text = slurp(path);
    const size_t command_end = text.rfind(')');
    if (command_end == std::string::npos) return {};
    std::istringstream rest(text.substr(command_end + 1));
    std::vector<std::string> fields{"", ""};
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

std::vector<int> process_tree(int root) {
    std::multimap<int, int> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto fields = stat_fields(entry.path() / "stat");
        if (fields.size() > 3) children.emplace(std::stoi(fields[3]), std::stoi(name));
    }
    std::vector<int> tree{root};
    for (size_t i = 0; i < tree.size(); ++i)
        for (auto [it, end] = children.equal_range(tree[i]); it != end; ++it) tree.push_back(it->second);
    return tree;
}

// The tree's PSS in MB; each process's goes to standard error, after `what`.
double pss_mb(const char* what, const std::vector<int>& tree) {
    long kb = 0;
    std::fprintf(stderr, "  %s PSS (MB) by process:", what);
    for (int pid : tree) {
        const fs::path dir = fs::path("/proc") / std::to_string(pid);
        std::istringstream rollup(slurp(dir / "smaps_rollup"));
        for (std::string line; std::getline(rollup, line);)
            if (line.starts_with("Pss:")) {
                const long process_kb = std::stol(line.substr(4));
                kb += process_kb;
                std::string name = slurp(dir / "comm");
                if (!name.empty()) name.pop_back();
                std::fprintf(stderr, " %s[%d] %.1f", name.c_str(), pid, process_kb / 1024.0);
            }
    }
    std::fprintf(stderr, "\n");
    return kb / 1024.0;
}

// CPU time of each process (its dead threads included), by process name, and context
// switches of each thread, by thread id.
struct Usage {
    std::map<std::string, double> cpu_ms;
    std::map<std::string, long> switches;
};

Usage usage(const std::vector<int>& tree) {
    static const double ms_per_tick = 1000.0 / sysconf(_SC_CLK_TCK);
    Usage total;
    for (int pid : tree) {
        const fs::path dir = fs::path("/proc") / std::to_string(pid);
        const auto fields = stat_fields(dir / "stat");
        if (fields.size() < 15) continue;
        std::string name = slurp(dir / "comm");
        if (!name.empty()) name.pop_back();
        // Both web processes have the same name: the pid tells them apart (their PSS, by pid too,
        // tells which page is which).
        total.cpu_ms[name + "[" + std::to_string(pid) + "]"] += (std::stod(fields[13]) + std::stod(fields[14])) * ms_per_tick;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
            std::istringstream status(slurp(task.path() / "status"));
            long& switches = total.switches[task.path().filename()];
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                    switches += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// Growth from `before` to `after`, key by key; a key new in `after` counts whole.
template <class T>
std::map<std::string, T> growth(const std::map<std::string, T>& before, const std::map<std::string, T>& after) {
    std::map<std::string, T> grown;
    for (const auto& [key, value] : after) {
        const auto was = before.find(key);
        grown[key] = value - (was == before.end() ? T{} : was->second);
    }
    return grown;
}

template <class T>
T sum(const std::map<std::string, T>& values) {
    T total{};
    for (const auto& [key, value] : values) total += value;
    return total;
}

// Both pages loaded, as the probe saw them: the second line of its file.
double wait_ready_ms(const fs::path& probe_file, long long launched_ns) {
    std::vector<long long> loads;
    const bool ready = support::wait_until(
        [&] {
            std::istringstream lines(slurp(probe_file));
            loads.clear();
            for (long long ns; lines >> ns;) loads.push_back(ns);
            return loads.size() >= 2;
        },
        60s);
    if (!ready) throw std::runtime_error("the pages never loaded");
    return (loads[1] - launched_ns) / 1e6;
}

Figures measure(const char* what, int pid, double ready_ms, std::chrono::seconds idle) {
    std::this_thread::sleep_for(10s);  // start-up work that outlasts the page loads
    Figures figures{.ready_ms = ready_ms};
    const auto tree = process_tree(pid);
    figures.pss_mb = pss_mb(what, tree);
    const Usage before = usage(tree);
    std::this_thread::sleep_for(idle);
    const Usage after = usage(process_tree(pid));
    const double per_minute = 60.0 / idle.count();
    const auto cpu = growth(before.cpu_ms, after.cpu_ms);
    figures.cpu_ms_per_min = sum(cpu) * per_minute;
    figures.switches_per_min = sum(growth(before.switches, after.switches)) * per_minute;
    std::fprintf(stderr, "  %s idle CPU (ms/min) by process:", what);
    for (const auto& [name, ms] : cpu) std::fprintf(stderr, " %s %.0f", name.c_str(), ms * per_minute);
    std::fprintf(stderr, "\n");
    return figures;
}

double median(std::vector<Figures>& all, double Figures::*field) {
    std::vector<double> values;
    for (const auto& f : all) values.push_back(f.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::chrono::seconds idle(argc > 2 ? std::atoi(argv[2]) : 30);
    support::TempDir dir("murmora-startup-bench");
    std::vector<Figures> ours, bare;

    for (int run = 0; run < runs; ++run) {
        // Each on a display and bus of its own, fresh like the other's.
        {
            support::DesktopProgram desktop;
            const fs::path probe_file = dir / ("bare-" + std::to_string(run));
            const long long launched = realtime_ns();
            support::Daemon floor({BARE_WEBVIEWS}, {.env = {{"DISPLAY", desktop.display()},
                                                            {"LD_PRELOAD", PAGE_LOAD_PROBE},
                                                            {"PAGE_LOAD_PROBE_FILE", probe_file.string()}},
                                                    .pipe_stdout = true});
            bare.push_back(measure("bare", floor.pid(), wait_ready_ms(probe_file, launched), idle));
        }
        support::DesktopProgram program;
        const fs::path probe_file = dir / ("murmora-" + std::to_string(run));
        const long long launched = realtime_ns();
        {
            support::ScopedEnv preload("LD_PRELOAD", PAGE_LOAD_PROBE);
            support::ScopedEnv file("PAGE_LOAD_PROBE_FILE", probe_file.string());
            program.start();
        }
        ours.push_back(measure("murmora", program.pid(), wait_ready_ms(probe_file, launched), idle));
        std::fprintf(stderr, "run %d: ready %.0f / %.0f ms, PSS %.1f / %.1f MB, idle CPU %.1f / %.1f ms/min\n", run + 1,
                     ours.back().ready_ms, bare.back().ready_ms, ours.back().pss_mb, bare.back().pss_mb,
                     ours.back().cpu_ms_per_min, bare.back().cpu_ms_per_min);
    }

    std::printf("medians of %d runs, idle over %lld s        murmora     bare    ratio\n", runs,
                static_cast<long long>(idle.count()));
    const auto row = [&](const char* what, double Figures::*field) {
        const double o = median(ours, field), b = median(bare, field);
        std::printf("  %-38s %8.1f %8.1f %8.2f\n", what, o, b, o / b);
    };
    row("launch to both pages loaded (ms)", &Figures::ready_ms);
    row("PSS of the process tree (MB)", &Figures::pss_mb);
    row("idle CPU time (ms/min)", &Figures::cpu_ms_per_min);
    row("idle context switches (/min)", &Figures::switches_per_min);
    return 0;
}
