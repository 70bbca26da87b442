// What the benchmarks read about a process in /proc: resident memory, threads, open
// descriptors and CPU time (and this process's own CPU time, finer than /proc's).
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace benchagent {

struct ProcSample {
    double rssKiB = 0;  // VmRSS
    double threads = 0;
    double fds = 0;
    double cpuSeconds = 0;  // utime + stime, cumulative
};

namespace procdetail {

inline std::string procFile(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The number after "Key:" in a status text; -1 without that line.
inline long statusField(const std::string& status, const std::string& key) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

}  // namespace procdetail

// utime + stime of a process in seconds; -1 when it is gone.
inline double procCpuSeconds(pid_t pid) {
    std::string stat = procdetail::procFile(pid, "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream f(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// utime + stime of this process, every thread, to the microsecond: /proc counts in clock
// ticks, too coarse for runs of a few milliseconds.
inline double selfCpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Resident memory of a process in KiB; -1 when it is gone.
inline long procRssKiB(pid_t pid) {
    return procdetail::statusField(procdetail::procFile(pid, "status"), "VmRSS:");
}

// The machine's CPU time in clock ticks, all of it and the part a virtual
// machine's host took for others ("steal"), from the first line of /proc/stat.
struct MachineCpu {
    unsigned long long total = 0, steal = 0;
};
inline MachineCpu machineCpu() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    MachineCpu m;
    in >> cpu;
    unsigned long long v = 0;
    for (int i = 1; i <= 8 && in >> v; ++i) {
        m.total += v;
        if (i == 8) m.steal = v;
    }
    return m;
}
// Percent of the CPU stolen between two readings; on a virtual machine whose host
// is busy every figure in between is slower, direct and proxied alike.
inline double stolenPercent(const MachineCpu& a, const MachineCpu& b) {
    return b.total > a.total ? 100.0 * double(b.steal - a.steal) / double(b.total - a.total) : 0;
}

// All four figures at once; false when the process is gone.
inline bool sampleProc(pid_t pid, ProcSample& s) {
    std::string status = procdetail::procFile(pid, "status");
    if (status.empty()) return false;
    if (long rss = procdetail::statusField(status, "VmRSS:"); rss >= 0) s.rssKiB = double(rss);
    if (long n = procdetail::statusField(status, "Threads:"); n >= 0) s.threads = double(n);
    double cpu = procCpuSeconds(pid);
    if (cpu < 0) return false;
    s.cpuSeconds = cpu;
    s.fds = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++s.fds;
        ::closedir(d);
    }
    return true;
}

}  // namespace benchagent
