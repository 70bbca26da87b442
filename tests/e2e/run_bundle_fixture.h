// The fixture of the runlist tests: a sandbox platform, a client signed in to
// it and a fresh audit daemon, the stand-ins first on the search path.
#pragma once

#include "agent/defaults.h"
#include "agent/options.h"
#include "agent/state.h"
#include "audit/audit.h"
#include "lifecycle/lifecycle.h"
#include "qxclient/client.h"
#include "runs/exec_bundle.h"
#include "sandbox/sandbox.h"
#include "support/log_capture.h"
#include "support/platform_script.h"
#include "support/scoped_env.h"
#include "support/testutil.h"
#include "support/testutil_os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ostrevo::testing {

using namespace std::chrono_literals;
using sandbox::BundleScript;
using ::testing::HasSubstr;
using ::testing::Not;

class RunBundle : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("SSL_CERT_FILE", sb.caFile());
        env.set("PATH", standinsDir() + pathListSeparator + std::getenv("PATH"));
        scriptSpoolDir = dir.file("scripts");
        attachmentSpoolDir = dir.file("attachments");
        cookbookSpoolDir = dir.file("cookbooks");
        for (auto* d : {&scriptSpoolDir, &attachmentSpoolDir, &cookbookSpoolDir})
            (void)mkdirAll(*d, 0700);
        State = freshBootState("cid");
        sigtermReceived = false;
        opts = Options{};

        sb.setCredentials("cid", "secret");
        quorvex = qxclient::NewClient(sb.apiHost(), "42", "10.0.0");
        quorvex->StartAuth("cid", "secret");
        for (int i = 0; i < 200 && !quorvex->AuthOK(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(quorvex->AuthOK());
        ASSERT_FALSE(findSelf());
        freshAuditDaemon();
    }
    // A flush runs once per daemon: each further run that is flushed needs its own.
    void freshAuditDaemon() {
        ad = audit::NewDaemon();
        ad->SetAuditEntryRate(1ms);
        ad->SetClient(quorvex);
        ad->SetSelfHref(SelfHref());
    }
    void TearDown() override {
        ad = nullptr;
        quorvex->Stop();
        quorvex = nullptr;
        sigtermReceived = false;
        opts = Options{};
    }

    Error run(const nlohmann::json& serialized, bool boot) {
        auto [bundle, err] = parseExecutableBundle(serialized);
        if (err) return err;
        Error result = bundle->Run(boot);
        ad->FlushAuditEntries();
        return result;
    }
    // The one audit entry the run wrote.
    sandbox::AuditEntryRecord entry() {
        auto entries = sb.auditEntries();
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? sandbox::AuditEntryRecord{} : entries.back();
    }

    sandbox::Sandbox sb;
    TempDir dir;
    LogCapture log;
    testing::ScopedEnv env;
};

const std::string stars(80, '*');
// A script that does nothing and succeeds.
inline const std::string& succeeds() {
    static const std::string text = platformScript("true", "exit 0");
    return text;
}

inline nlohmann::json obj(const std::string& cls, nlohmann::json data) {
    return {{"json_class", "Quorvex::" + cls}, {"data", std::move(data)}};
}

}  // namespace ostrevo::testing
