// The soak: the real agent against the sandbox (in this process) for a long time, busy on
// every channel at once: websocket pings and scheduled bundles, monitoring at its full level
// with two exec plugins, local-interface GETs through to the platform, and an optional hook
// command run every minute (e.g. something that makes Docker events when an engine is
// present). Every 10 s it samples the agent's resident memory, threads, open descriptors and
// CPU; at the end it fits a least-squares line to the second half of each series and fails
// when the growth it projects over that half exceeds the tolerance:
//   resident memory  2 MiB + 5 % of its mean
//   threads          2
//   descriptors      4
//   CPU per sample   half a percentage point of one core + 50 % of its mean
// A slope under those is allocator and scheduling noise; a leak of one object per request
// shows far above them within ten minutes.
//
// Usage: bench_soak [SECONDS]   (default 600; ORV_SOAK_SECONDS does the same)
//        ORV_SOAK_HOOK='shell command'   run every 60 s, its output discarded
//        ORV_SOAK_CSV=path               every sample as a CSV line
//        ORV_SOAK_DOCKER_HOST=unix://path  watch that engine at the full level (pair it
//                                          with a hook that starts and removes containers)
#include "agent/state.h"
#include "agent_process.h"
#include "proc_sample.h"
#include "sandbox/sandbox.h"

#include <curl/curl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using nlohmann::json;

using benchagent::readFile;

struct Sample : benchagent::ProcSample {
    double t = 0;  // seconds since the first sample
};

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
    double n = double(x.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

size_t discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

void writeExecutable(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ostrevo;
    int seconds = 600;
    if (const char* s = std::getenv("ORV_SOAK_SECONDS")) seconds = std::atoi(s);
    if (argc > 1) seconds = std::atoi(argv[1]);
    if (seconds < 60) {
        std::fprintf(stderr, "bench_soak: at least 60 seconds\n");
        return 2;
    }
    const std::string hook = std::getenv("ORV_SOAK_HOOK") ? std::getenv("ORV_SOAK_HOOK") : "";
    std::FILE* csv = nullptr;
    if (const char* p = std::getenv("ORV_SOAK_CSV")) csv = std::fopen(p, "w");
    ::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::string dir = "/tmp/orv-soak." + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);

    sandbox::Sandbox sb;
    auto inst = sb.instance();
    inst["monitoring_id"] = "AB-12345678";
    inst["monitoring_collector_http"] = sb.tssHost();
    sb.setInstance(inst);
    sb.setCredentials("cid", "secret7");
    sb.always("api", "GET", "/api/soak", {200, {}, "soaked"});

    // Two plugins of the exec protocol, one fast and one with two values.
    writeExecutable(dir + "/plugin-a.sh",
                    "#!/bin/sh\nwhile :; do\n"
                    "  echo \"PUTVAL $COLLECTD_HOSTNAME/exec-$1/gauge-a "
                    "interval=$COLLECTD_INTERVAL N:1\"\n  sleep 1\ndone\n");
    writeExecutable(dir + "/plugin-b.sh",
                    "#!/bin/sh\ni=0\nwhile :; do\n  i=$((i+1))\n"
                    "  echo \"PUTVAL $COLLECTD_HOSTNAME/exec-$1/counter-b "
                    "interval=$COLLECTD_INTERVAL N:$i\"\n"
                    "  echo \"PUTVAL $COLLECTD_HOSTNAME/exec-$1/gauge-c N:7\"\n"
                    "  sleep 3\ndone\n");
    orvState st = freshBootState("cid");
    st.MonFeatures = "all";
    st.TSSPlugins["exec1"] = {dir + "/plugin-a.sh", {"alpha"}};
    st.TSSPlugins["exec2"] = {dir + "/plugin-b.sh", {"beta"}};
    if (const char* host = std::getenv("ORV_SOAK_DOCKER_HOST")) {
        st.DockerHost = host;
        st.DockerFeatures = 2;  // tags and container samples
    }
    std::ofstream(dir + "/state") << encodeState(st);

    benchagent::Agent agent(sb, dir, sb.caFile(), {"cid", "secret7", "42"});
    const pid_t pid = agent.pid();
    if (pid <= 0) {
        std::fprintf(stderr, "bench_soak: cannot start the agent\n");
        return 1;
    }
    auto stopAgent = [&] { agent.stop(); };
    if (!sb.waitForWsConnections(1, 60s) ||
        !sb.waitForRequests("tss", "/push/acct/42/collectdv5", 1, 60s)) {
        std::fprintf(stderr, "bench_soak: the agent did not come up within 60 s\n");
        stopAgent();
        return 1;
    }
    std::string secretText;
    for (int i = 0; i < 600 && secretText.empty(); ++i) {
        secretText = readFile(dir + "/programdata/Quorvex/Ostrevo/secret");
        if (secretText.empty()) std::this_thread::sleep_for(100ms);
    }
    std::smatch m;
    if (!std::regex_search(secretText, m,
                           std::regex("QX_ORV_PORT=([0-9]+)\nQX_ORV_SECRET=([0-9a-f]+)"))) {
        std::fprintf(stderr, "bench_soak: no local-interface secret file\n");
        stopAgent();
        return 1;
    }
    const std::string localUrl = "http://127.0.0.1:" + m[1].str() + "/api/soak";
    const std::string secretHeader = "X-ORV-Secret: " + m[2].str();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pings{0}, pingFailures{0}, bundles{0}, bundleFailures{0};
    std::atomic<uint64_t> locals{0}, localFailures{0}, hooks{0};

    // The websocket: two pings a second, a scheduled bundle every 30 s. Each bundle names one
    // of eight platform audit entries in turn: entry workers are bounded only by the
    // registry's threshold of 100, which a new entry per bundle would take most of an hour
    // to reach at the agent's audit rate, so reusing entries reaches the steady state
    // within minutes. The load stays within that rate (one request per 10 s for all
    // entries), since above it the log's writers wait by design. The records are cleared
    // now and then so the sandbox's own search stays cheap.
    std::thread wsThread([&] {
        auto nextBundle = steady::now();
        uint64_t n = 0;
        while (!stop) {
            std::string uuid = sb.wsRequest("Request", "/agent_manager/ping", json::object());
            if (sb.waitForWsReply(uuid, 20s).is_object()) {
                ++pings;
            } else {
                ++pingFailures;
            }
            if (steady::now() >= nextBundle) {
                nextBundle = steady::now() + 30s;
                json bundle = sandbox::quilletBundle(
                    "scheduled", "default",
                    {{.name = "soak", .text = "echo soak bundle " + std::to_string(n)}},
                    9001 + bundles % 8);
                std::string b =
                    sb.wsRequest("Request", "/instance_scheduler/schedule_bundle", bundle);
                if (sb.waitForWsReply(b, 20s).is_object()) {
                    ++bundles;
                } else {
                    ++bundleFailures;
                }
            }
            if (++n % 200 == 0) sb.clearRecords();
            std::this_thread::sleep_for(500ms);
        }
    });
    // The local interface: a GET proxied to the platform twice a second.
    std::thread localThread([&] {
        CURL* h = curl_easy_init();
        curl_slist* hs = curl_slist_append(nullptr, secretHeader.c_str());
        curl_easy_setopt(h, CURLOPT_URL, localUrl.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
        while (!stop) {
            long code = 0;
            if (curl_easy_perform(h) == CURLE_OK &&
                curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200) {
                ++locals;
            } else {
                ++localFailures;
            }
            std::this_thread::sleep_for(500ms);
        }
        curl_slist_free_all(hs);
        curl_easy_cleanup(h);
    });
    std::thread hookThread([&] {
        if (hook.empty()) return;
        auto next = steady::now();
        while (!stop) {
            if (steady::now() >= next) {
                next = steady::now() + 60s;
                std::string cmd = "(" + hook + ") >/dev/null 2>&1";
                if (std::system(cmd.c_str()) == 0) ++hooks;
            }
            std::this_thread::sleep_for(500ms);
        }
    });

    std::vector<Sample> samples;
    auto t0 = steady::now();
    auto end = t0 + std::chrono::seconds(seconds);
    bool died = false;
    for (auto next = t0; next <= end; next += 10s) {
        std::this_thread::sleep_until(next);
        Sample s;
        if (!benchagent::sampleProc(pid, s)) {
            died = true;
            break;
        }
        s.t = std::chrono::duration<double>(steady::now() - t0).count();
        samples.push_back(s);
        if (csv) {
            std::fprintf(csv, "%.0f,%.0f,%.0f,%.0f,%.3f\n", s.t, s.rssKiB, s.threads, s.fds,
                         s.cpuSeconds);
            std::fflush(csv);
        }
    }
    stop = true;
    wsThread.join();
    localThread.join();
    hookThread.join();
    if (agent.ended()) {
        died = true;
    } else {
        stopAgent();
    }
    if (csv) std::fclose(csv);
    if (died || samples.size() < 6) {
        std::fprintf(stderr, "bench_soak: the agent ended during the soak\n");
        return 1;
    }

    // Per-sample CPU share of one core, in percent.
    std::vector<double> cpuShare;
    for (size_t i = 1; i < samples.size(); ++i) {
        double dt = samples[i].t - samples[i - 1].t;
        cpuShare.push_back(dt > 0 ? (samples[i].cpuSeconds - samples[i - 1].cpuSeconds) * 100 / dt
                                  : 0);
    }
    struct Series {
        const char* name;
        const char* unit;
        std::vector<double> y;
        std::vector<double> x;
        double absTolerance;
        double relTolerance;
    };
    std::vector<Series> series = {{"resident memory", "KiB", {}, {}, 2048, 0.05},
                                  {"threads", "", {}, {}, 2, 0},
                                  {"descriptors", "", {}, {}, 4, 0},
                                  {"CPU", "% of one core", {}, {}, 0.5, 0.5}};
    for (const auto& s : samples) {
        series[0].x.push_back(s.t);
        series[0].y.push_back(s.rssKiB);
        series[1].x.push_back(s.t);
        series[1].y.push_back(s.threads);
        series[2].x.push_back(s.t);
        series[2].y.push_back(s.fds);
    }
    for (size_t i = 0; i < cpuShare.size(); ++i) {
        series[3].x.push_back(samples[i + 1].t);
        series[3].y.push_back(cpuShare[i]);
    }

    double wall = samples.back().t;
    std::printf(
        "soak of %.0f s, %zu samples: %llu pings (%llu failed), %llu scheduled bundles "
        "(%llu failed), %llu local GETs (%llu failed), %zu monitoring posts left in "
        "the last record window, %llu hook runs\n",
        wall, samples.size(), (unsigned long long)pings.load(),
        (unsigned long long)pingFailures.load(), (unsigned long long)bundles.load(),
        (unsigned long long)bundleFailures.load(), (unsigned long long)locals.load(),
        (unsigned long long)localFailures.load(),
        sb.requests("tss", "/push/acct/42/collectdv5").size(), (unsigned long long)hooks.load());
    if (std::getenv("ORV_SOAK_DOCKER_HOST")) {
        size_t dockerTags = 0;
        for (const auto& l : inst["links"])
            if (l.value("rel", "") == "self")
                for (const auto& t : sb.tags(l.value("href", "")))
                    if (t.rfind("qx_docker:", 0) == 0) ++dockerTags;
        std::printf("engine: %zu Docker tags on the instance at the end\n", dockerTags);
    }
    std::printf("CPU over the run: %.1f s, %.3f %% of one core\n",
                samples.back().cpuSeconds - samples.front().cpuSeconds,
                (samples.back().cpuSeconds - samples.front().cpuSeconds) * 100 / wall);
    bool ok = true;
    for (auto& s : series) {
        size_t half = s.y.size() / 2;
        std::vector<double> x(s.x.begin() + long(half), s.x.end());
        std::vector<double> y(s.y.begin() + long(half), s.y.end());
        double mean = 0, peak = 0;
        for (double v : y) mean += v / double(y.size());
        for (double v : s.y) peak = std::max(peak, v);
        double k = slope(x, y);
        double growth = k * (x.back() - x.front());
        double tolerance = s.absTolerance + s.relTolerance * mean;
        bool pass = growth <= tolerance;
        ok = ok && pass;
        std::printf(
            "%-16s start %.1f, end %.1f, peak %.1f %s; second half: slope %+.4g per "
            "hour, growth %+.2f against a tolerance of %.2f: %s\n",
            s.name, s.y.front(), s.y.back(), peak, s.unit, k * 3600, growth, tolerance,
            pass ? "flat" : "GROWING");
    }
    bool trafficOk = pings > 0 && bundles > 0 && locals > 0 &&
                     pingFailures * 100 <= pings + pingFailures &&
                     localFailures * 100 <= locals + localFailures;
    if (!trafficOk) std::printf("traffic failures above 1 %% or a channel idle\n");
    std::string rm = "rm -rf '" + dir + "'";
    if (ok && trafficOk) {
        int ignored = std::system(rm.c_str());
        (void)ignored;
    } else {
        std::printf("agent's files kept in %s\n", dir.c_str());
    }
    curl_global_cleanup();
    return ok && trafficOk ? 0 : 1;
}
