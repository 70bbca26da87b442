// Audit entries through the real platform client against the sandbox: an
// outage of the append endpoint loses and doubles nothing.
#include "audit/audit.h"
#include "base/log.h"
#include "qxclient/client.h"
#include "sandbox/sandbox.h"
#include "support/scoped_env.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace ostrevo::audit {
namespace {

using namespace std::chrono_literals;

using testing::waitFor;

TEST(AuditE2E, AppendOutageLosesAndDoublesNothing) {
    sandbox::Sandbox sb;
    testing::ScopedEnv env;
    // Has to be set before the client makes its first request: it must accept the sandbox's
    // certificate and reach it without a proxy.
    env.set("SSL_CERT_FILE", sb.caFile());
    env.set("no_proxy", "127.0.0.1,localhost");
    auto log = std::make_shared<StringWriter>();
    setLogDestination(log);

    auto client = qxclient::NewClient(sb.apiHost(), "1", "10.0.0");
    client->StartAuth("id", "secret");
    ASSERT_TRUE(waitFor([&] { return client->AuthOK(); }, 10s));

    // The print callback may run on a thread of the daemon, hence the lock.
    std::string printed;
    std::mutex printMu;
    auto d = NewDaemon(nullptr, nullptr, [&](std::string_view t) {
        std::lock_guard lock(printMu);
        printed.append(t);
    });
    d->SetAuditEntryRate(20ms);  // real time; keeps the test short
    d->SetClient(client);
    d->SetSelfHref("/api/clouds/1/instances/ABC");

    auto e = d->NewAuditEntry("outage run");
    std::string written;
    // Writes lines ending in CRLF but records them with a bare LF, because that is how the text is
    // expected to arrive in the entry.
    auto write = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            e->WriteString(fmt::format("line {}\r\n", i));
            written += fmt::format("line {}\n", i);
        }
    };
    write(0, 50);
    // The id stays 0 until the platform has created the entry, and the append path cannot be built
    // without it.
    ASSERT_TRUE(waitFor([&] { return e->Id() != 0; }, 10s));
    uint64_t id = e->Id();
    std::string appendPath = fmt::format("/api/audit_entries/{}/append", id);

    sandbox::Reply refuse;
    refuse.status = 503;
    sb.always("api", "POST", "/api/audit_entries/*", refuse);
    // Counted once the refusal is in place, so appends from this index on belong to the outage or
    // to the time after it.
    size_t before = sb.requests("api", appendPath).size();
    write(50, 400);
    ASSERT_TRUE(sb.waitForRequests("api", appendPath, before + 5, 10s));
    write(400, 600);
    sb.clear("api", "POST", "/api/audit_entries/*");
    write(600, 1000);

    ASSERT_TRUE(waitFor([&] { return sb.auditEntry(id).detail == written; }, 15s))
        << sb.auditEntry(id).detail.size() << " of " << written.size();
    auto record = sb.auditEntry(id);
    EXPECT_EQ(record.summary, "outage run");
    EXPECT_EQ(record.rejectedAppends, 0);
    // Offsets must grow strictly; a repeated one would mean that text was accepted twice at the
    // same place.
    for (size_t i = 1; i < record.offsets.size(); ++i) {
        EXPECT_LT(record.offsets[i - 1], record.offsets[i]);
    }
    // Every refused attempt was retried at the same offset: one offset for all
    // of them, the one the first accepted append after the outage carried.
    std::set<std::string> refusedOffsets;
    auto appends = sb.requests("api", appendPath);
    for (size_t i = before; i < appends.size(); ++i) {
        auto f = appends[i].form();
        if (std::find(record.offsets.begin(), record.offsets.end(), std::stoll(f["offset"])) ==
            record.offsets.end()) {
            ADD_FAILURE() << "offset " << f["offset"] << " never accepted";
        }
        // Only the first five are certain to have been refused, because the refusal was lifted
        // after these had arrived. With before at 3 these are indexes 3 to 7.
        if (i < before + 5) refusedOffsets.insert(f["offset"]);
    }
    EXPECT_EQ(refusedOffsets.size(), 1u);
    EXPECT_NE(log->str().find("Error appending to audit entry: expected 204 got 503"),
              std::string::npos);

    // The daemon goes before the client it appends through, and the log destination is reset last
    // so that messages from both shutdowns still land in log.
    d.reset();
    client->Stop();
    setLogDestination(nullptr);
}

}  // namespace
}  // namespace ostrevo::audit
