// Monitoring driven through the agent's local interface with curl, as scripts
// on the server do: the control route and the tags, custom plugins across a
// restart, and a real collectd posting through the passthrough.
#include "agent/state.h"
#include "base/misc.h"
#include "sandbox/sandbox.h"
#include "support/local_curl.h"
#include "support/proc_status.h"
#include "support/raw_conn.h"
#include "support/sandbox_env.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace ostrevo {
namespace {

using namespace std::chrono_literals;
using sandbox::Sandbox;
using testing::CurlAnswer;
using testing::TempDir;

// The agent runs as a child process and is reached only through its local port. State kept in dir
// carries over when a test stops and starts it.
class MonitoringLocalE2E : public ::testing::Test {
  protected:
    // Runs before any agent starts, because the monitoring id and host come from the instance
    // record that the agent reads.
    void SetUp() override {
        auto inst = sb.instance();
        inst["monitoring_id"] = "AB-12345678";
        inst["monitoring_collector_http"] = sb.tssHost();
        sb.setInstance(inst);
        // The self link identifies the instance whose tags waitForTags() looks up in the sandbox.
        for (const auto& l : inst["links"])
            if (l.value("rel", "") == "self") href = l.value("href", "");
    }
    void startAgent() {
        agent = std::make_unique<testing::Child>(
            std::vector<std::string>{testing::agentBinary(), "--boot=" + dir.file("state"),
                                     "--client_id=cid", "--client_secret=secret7",
                                     "--api_hostname=" + sb.apiHost(), "--account=42"},
            testing::sandboxAgentEnv(dir, sb));
        ASSERT_TRUE(agent->waitForOutput("Entering main loop", 30s)) << agent->out();
        // Port and secret belong to one run of the agent, so they are read again after each start.
        local = testing::readSecretFile(dir.file("programdata/Quorvex/Ostrevo/secret"));
        ASSERT_NE(local.port, 0);
    }
    void stopAgent() {
        agent->signal(SIGTERM);
        ASSERT_TRUE(agent->wait(30s).has_value());
        agent.reset();
    }
    // Without the secret an empty string is passed on, which lets a test see how the route answers
    // an unauthorised call.
    CurlAnswer curl(const std::vector<std::string>& args, bool withSecret = true) {
        return testing::runCurl(args, withSecret ? local.secret : "");
    }
    // Tags are set some time after the route has answered, so this polls 1000 times at 10 ms,
    // about 10 s. The lists must be equal in order and length, and an empty list waits until the
    // tags are gone.
    bool waitForTags(const std::vector<std::string>& want) {
        for (int i = 0; i < 1000 && sb.tags(href) != want; ++i) std::this_thread::sleep_for(10ms);
        return sb.tags(href) == want;
    }

    // The agent is declared after the sandbox and the directory and so is destroyed before them.
    TempDir dir;
    Sandbox sb;
    std::string href;
    std::unique_ptr<testing::Child> agent;
    testing::LocalEndpoint local;
};

TEST_F(MonitoringLocalE2E, TheControlRouteSwitchesMonitoringAndItsTags) {
    startAgent();
    const std::string path = "/push/acct/42/collectdv5";
    EXPECT_EQ(curl({local.url("/orv/tss/control")}).body,
              "{\"enable_monitoring\":\"none\", \"tss_id\":\"AB-12345678\"}");
    EXPECT_EQ(curl({"-X", "PUT", local.url("/orv/tss/control?enable_monitoring=on")}, false).status,
              401);
    auto refused = curl({"-X", "PUT", local.url("/orv/tss/control?enable_monitoring=yes")});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "enable_monitoring parameter is not in all|extra|false|none|true|util");
    EXPECT_TRUE(sb.requests("tss", path).empty());

    auto on = curl({"-X", "PUT", local.url("/orv/tss/control?enable_monitoring=ALL")});
    EXPECT_EQ(on.status, 200);
    EXPECT_EQ(on.body, "");
    ASSERT_TRUE(sb.waitForRequests("tss", path, 1, 30s)) << agent->out();
    // The built-in collectors' figures; Wine's WMI has no rows of processor times.
    const std::string first = sb.requests("tss", path)[0].body;
    EXPECT_NE(first.find("PUTVAL AB-12345678/memory/memory-free "), std::string::npos) << first;
    if (!testing::wineAgentMode()) {
        EXPECT_NE(first.find("PUTVAL AB-12345678/cpu-0/cpu-idle "), std::string::npos) << first;
    }
    EXPECT_TRUE(waitForTags({"qx_monitoring:state=auth", "qx_monitoring:util=v2"}));
    EXPECT_EQ(curl({local.url("/orv/tss/control")}).body,
              "{\"enable_monitoring\":\"all\", \"tss_id\":\"AB-12345678\"}");

    EXPECT_EQ(curl({"-X", "PUT", local.url("/orv/tss/control?enable_monitoring=false")}).status,
              200);
    EXPECT_TRUE(waitForTags({}));
    EXPECT_TRUE(agent->waitForOutput("TSS monitoring_enable set to 'none'", 10s));
    auto [saved, err] = decodeState(testing::readFile(dir.file("state")));
    EXPECT_FALSE(err);
    EXPECT_EQ(saved.MonFeatures, "none");
    stopAgent();
}

TEST_F(MonitoringLocalE2E, CustomPluginsSurviveARestart) {
    startAgent();
    std::string plugin = dir.file("p'1.sh");
    testing::writeFile(plugin, "#!/bin/sh\nsleep 300\n");
    ::chmod(plugin.c_str(), 0755);
    auto put = [&] {
        return curl({"-X", "PUT", "--data-urlencode", "executable=" + plugin, "--data-urlencode",
                     "arguments[]=a b", "--data-urlencode", "arguments[]=c",
                     local.url("/orv/tss/exec/p1")});
    };
    EXPECT_EQ(put().status, 204);
    EXPECT_EQ(put().status, 200);
    auto missing = curl({"-X", "PUT", local.url("/orv/tss/exec/p2?executable=/nowhere/x.ps1")});
    EXPECT_EQ(missing.status, 400);
    // The system's text for a missing file (Wine's, for the Windows agent).
    EXPECT_EQ(missing.body,
              "Provided executable path is not valid: /nowhere/x.ps1: stat /nowhere/x.ps1: " +
                  testing::byAgentOs("No such file or directory", "Path not found."));
    const std::string want =
        "{\"p1\":{\"arguments\":[\"a b\",\"c\"],\"executable\":\"" + plugin + "\"}}";
    EXPECT_EQ(curl({local.url("/orv/tss/exec")}).body, want);
    stopAgent();

    startAgent();
    EXPECT_EQ(curl({local.url("/orv/tss/exec/p1")}).body, want);
    auto nf = curl({local.url("/orv/tss/exec/p9")});
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, "Custom Monitoring Plugin not found: p9");
    EXPECT_EQ(curl({"-X", "DELETE", local.url("/orv/tss/exec/p1")}).status, 204);
    auto again = curl({"-X", "DELETE", local.url("/orv/tss/exec/p1")});
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, "Custom Monitoring Plugin not found.");
    EXPECT_EQ(curl({local.url("/orv/tss/exec")}).body, "{}");
    stopAgent();
}

TEST_F(MonitoringLocalE2E, APassthroughBodyOverAMiBIsCutNotRefused) {
    startAgent();
    std::string big(MiB + 4096, 'x');
    big.replace(0, 7, "PUTVAL ");
    std::string file = dir.file("batch.txt");
    testing::writeFile(file, big);
    auto a = curl({"-H", "Content-Type: text/plain", "--data-binary", "@" + file,
                   local.url("/orv/tss/collectdv5")},
                  false);
    EXPECT_EQ(a.status, 200) << a.body;
    auto got = sb.requests("tss", "/push/acct/42/collectdv5");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, big.substr(0, MiB));
    stopAgent();
}

// The passthrough needs no secret, so any local process can post to it: eight
// callers sending 48 MiB each at once cost the agent no more than the MiB each
// of them gets through, and each still delivers that first MiB.
TEST_F(MonitoringLocalE2E, BigUnauthenticatedPostsAreCutWithoutBeingHeld) {
    startAgent();
    const int pid = agent->pid();
    const long idleKiB = testing::procStatusField(pid, "VmRSS");
    ASSERT_GT(idleKiB, 0);
    constexpr int callers = 8;
    constexpr size_t chunks = 48;
    std::string chunk(MiB, 'x');
    chunk.replace(0, 7, "PUTVAL ");
    std::atomic<long> peakKiB{idleKiB};
    std::atomic<int> running{callers};
    std::thread sampler([&] {
        while (running > 0) {
            long now = testing::procStatusField(pid, "VmRSS");
            if (now > peakKiB) peakKiB = now;
            std::this_thread::sleep_for(2ms);
        }
    });
    std::vector<std::string> answers(callers);
    std::vector<std::thread> posters;
    for (int i = 0; i < callers; ++i) {
        posters.emplace_back([&, i] {
            testing::Conn c(local.port);
            bool sent =
                c.send(fmt::format("POST /orv/tss/collectdv5 HTTP/1.1\r\nHost: x\r\n"
                                   "Content-Type: text/plain\r\n"
                                   "Content-Length: {}\r\n\r\n",
                                   chunks * MiB));
            for (size_t k = 0; sent && k < chunks; ++k) sent = c.send(chunk);
            answers[i] = sent ? c.readUntil("\r\n\r\n", 60s) : "send failed";
            --running;
        });
    }
    for (auto& t : posters) t.join();
    sampler.join();
    for (const auto& a : answers) EXPECT_THAT(a, ::testing::StartsWith("HTTP/1.1 200 "));
    auto got = sb.requests("tss", "/push/acct/42/collectdv5");
    ASSERT_EQ(got.size(), size_t(callers));
    for (const auto& r : got) EXPECT_EQ(r.body, chunk);
        // 384 MiB were sent; each of the eight handlers keeps its MiB and a copy of
        // it goes out to the service. The sanitizers' quarantine and shadow memory
        // take more: ThreadSanitizer's shadow grows with every page the reads touch,
        // so there the bound only tells holding the bodies from cutting them.
#if defined(__SANITIZE_THREAD__)
    constexpr long budgetKiB = 320 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
    constexpr long budgetKiB = 64 * 1024;
#else
    constexpr long budgetKiB = 18 * 1024;
#endif
    EXPECT_LT(peakKiB - idleKiB, budgetKiB) << "idle " << idleKiB << " KiB, peak " << peakKiB;
    stopAgent();
}

TEST_F(MonitoringLocalE2E, ARealCollectdPostsThroughThePassthrough) {
    const char* collectd = "/usr/sbin/collectd";
    // Both the daemon and its write_http plugin are needed, so the test is skipped where either is
    // absent.
    if (::access(collectd, X_OK) != 0 || ::access("/usr/lib/collectd/write_http.so", R_OK) != 0)
        GTEST_SKIP() << "collectd-core is not installed (scripts/bootstrap.sh installs it)";
    startAgent();
    // One load sample a second, written as collectd's plain-text commands.
    std::string conf = dir.file("collectd.conf");
    // Base directory and PID file lie in the test's own directory. write_http sends when its
    // buffer is full, so the small BufferSize and the extra lines of the cpu plugin bring a post
    // soon.
    testing::writeFile(
        conf,
        "Hostname \"peer-host\"\nFQDNLookup false\nInterval 1\n"
        "BaseDir \"" +
            dir.path() + "\"\nPIDFile \"" + dir.file("collectd.pid") +
            "\"\nPluginDir \"/usr/lib/collectd\"\n"
            "TypesDB \"/usr/share/collectd/types.db\"\n"
            "LoadPlugin load\nLoadPlugin cpu\nLoadPlugin write_http\n"
            "<Plugin write_http>\n  <Node \"agent\">\n"
            "    URL \"" +
            local.url("/orv/tss/collectdv5") +
            "\"\n    Format \"Command\"\n    BufferSize 1024\n  </Node>\n</Plugin>\n");
    // With -f collectd stays in the foreground, so the Child is the daemon itself and the SIGTERM
    // below reaches it.
    testing::Child peer({collectd, "-f", "-C", conf}, testing::currentEnv());
    const std::string path = "/push/acct/42/collectdv5";
    bool seen = false;
    // Looks through all posts so far every 10 ms, for about 30 s. The name peer-host occurs only
    // in collectd's configuration, and it is accepted with or without quotes around the
    // identifier.
    for (int i = 0; i < 3000 && !seen; ++i) {
        for (const auto& r : sb.requests("tss", path))
            if (r.body.find("PUTVAL \"peer-host/load/load\" interval=1.000 ") !=
                    std::string::npos ||
                r.body.find("PUTVAL peer-host/load/load interval=1.000 ") != std::string::npos)
                seen = true;
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen) << peer.out() << peer.err() << agent->out();
    // The local secret must not show up in the agent's output after all these requests.
    EXPECT_EQ(agent->out().find(local.secret), std::string::npos);
    // collectd goes first, so it does not keep posting to an agent that has already stopped.
    peer.signal(SIGTERM);
    peer.wait(10s);
    stopAgent();
}

}  // namespace
}  // namespace ostrevo
