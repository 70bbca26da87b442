// Shared by the fault tests: the agent against a sandbox that fails on purpose, and the
// checks every such test ends with (the audit text whole and not doubled, no secret shown).
#pragma once

#include "agent/state.h"
#include "sandbox/sandbox.h"
#include "support/sandbox_env.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ostrevo::testing {

inline constexpr const char* kFaultSecret = "secret7";

class FaultE2E : public ::testing::Test {
  protected:
    std::unique_ptr<Child> start(std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv = {agentBinary(),
                                         "--boot=" + stateFile(),
                                         "--client_id=cid",
                                         std::string("--client_secret=") + kFaultSecret,
                                         "--api_hostname=" + sb.apiHost(),
                                         "--account=42"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto e = sandboxAgentEnv(dir, sb);
        for (const auto& [k, v] : extraEnv) e[k] = v;
        return std::make_unique<Child>(argv, e);
    }
    std::string stateFile() const { return statePath.empty() ? dir.file("state") : statePath; }
    int savedState() const {
        auto [s, err] = decodeState(readFile(stateFile()));
        EXPECT_FALSE(err) << fmt::format("{}", err);
        return s.State;
    }
    // The boot runlist: one script.
    void bootBundle(const std::string& script) {
        sb.setBundle("boot",
                     sandbox::quilletBundle("boot", "default", {{.name = "boot", .text = script}}));
    }
    // The entry whose text contains marker; id 0 when none does.
    sandbox::AuditEntryRecord entryWith(const std::string& marker) const {
        for (auto& e : sb.auditEntries())
            if (e.detail.find(marker) != std::string::npos) return e;
        return {};
    }
    bool waitForAuditText(const std::string& text, std::chrono::milliseconds timeout) const {
        return waitFor([&] { return entryWith(text).id != 0; }, timeout);
    }
    // Stops the agent the way the service manager does; its exit flushes the audit entries.
    void stop(Child& agent) const {
        agent.signal(SIGTERM);
        auto code = agent.wait(std::chrono::seconds(60));
        ASSERT_TRUE(code.has_value()) << agent.out();
    }

    // No entry was refused for a wrong offset: nothing lost or doubled in transit.
    void expectEveryAppendInOrder() const {
        for (const auto& e : sb.auditEntries())
            EXPECT_EQ(e.rejectedAppends, 0) << "entry " << e.id << ": " << e.summary;
    }
    // Every line of the agent's log entries was written by the agents that often at least:
    // a retried request did not add its text twice. A restarted agent sends what its
    // predecessor left behind, with a line saying so.
    void expectLogNotDoubled(const Child& agent, const Child* earlier = nullptr) const {
        std::string out = agent.out() + (earlier ? earlier->out() : "");
        out += "*QX> Ostrevo restarted; the text above was written before the restart\n";
        std::string plain;
        for (char c : out)
            if (c != '\r') plain += c;
        std::map<std::string, int> written, held;
        auto count = [](const std::string& text, std::map<std::string, int>& into) {
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) ++into[line];
        };
        count(plain, written);
        for (const auto& e : sb.auditEntries()) {
            if (e.summary.find(" log pid ") == std::string::npos) continue;
            held.clear();
            count(e.detail, held);
            for (const auto& [line, n] : held) EXPECT_LE(n, written[line]) << line;
        }
    }
    // Neither the client secret nor an access token reached the output or the audit text.
    void expectNoSecret(const Child& agent) const {
        std::vector<std::string> texts = {agent.out(), agent.err()};
        for (const auto& e : sb.auditEntries()) texts.push_back(e.detail);
        for (const auto& t : texts) {
            EXPECT_EQ(t.find(kFaultSecret), std::string::npos);
            EXPECT_EQ(t.find("tok-"), std::string::npos);
        }
    }

    TempDir dir;
    sandbox::Sandbox sb;
    std::map<std::string, std::string> extraEnv;
    std::string statePath;  // the state file elsewhere than in dir
};

// The lines "<prefix> 1" ... "<prefix> n", each ending in eol.
inline std::string numberedLines(const std::string& prefix, int n, const std::string& eol = "\n") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += prefix + " " + std::to_string(i) + eol;
    return out;
}

// Occurrences of needle in hay.
inline size_t occurrences(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace ostrevo::testing
