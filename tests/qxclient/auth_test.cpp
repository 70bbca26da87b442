#include "qxclient/auth.h"
#include "base/log.h"
#include "base/os.h"
#include "base/task.h"
#include "qxclient/client_impl.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace ostrevo::qxclient {
namespace {

using namespace std::chrono_literals;

using testing::LogCapture;

// Whole seconds matter here: an HTTP date carries no fraction, so an instant from this helper
// survives being formatted and parsed back in the clock tests.
Time at(int64_t seconds) {
    return Time(std::chrono::seconds(1'800'000'000 + seconds));
}

TEST(RequestTimer, BackoffDoublesToTheCapAndSuccessResets) {
    requestTimer t;
    std::vector<int64_t> waits;
    for (int i = 0; i < 14; ++i) {
        // The time passed in stays at(0), so t.next - at(0) is exactly the wait chosen by this
        // failure. The eleventh gives 2048 s; doubling again would give 4096 s, which the cap
        // turns into 3600 s.
        t.failure(at(0));
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(t.next - at(0)).count());
    }
    std::vector<int64_t> want = {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600, 3600};
    EXPECT_EQ(waits, want);
    // Success leaves a 2 s back-off and permits the next request 2 s later. A failure doubles
    // before it waits, so the one at 200 lands on 204, while the first failure of a fresh timer
    // waits just 2 s.
    t.success(at(100));
    EXPECT_EQ(t.backoff, 2s);
    EXPECT_EQ(t.next, at(102));
    t.failure(at(200));  // back-off restarts from the floor: doubled 2 s
    EXPECT_EQ(t.next, at(204));
}

TEST(RequestTimer, RenewalWaitsForHalfTheValidityAbove600s) {
    requestTimer t;
    t.success(at(0));
    auto hold = t.holdForRenewal(at(0), 7200s);
    ASSERT_TRUE(hold);
    EXPECT_EQ(*hold, at(3600));
    EXPECT_EQ(t.next, at(3600));

    requestTimer shortToken;
    shortToken.success(at(0));
    // 600 s is the boundary and still gives no hold, so next keeps the 2 s spacing set by success.
    EXPECT_FALSE(shortToken.holdForRenewal(at(0), 600s));
    EXPECT_EQ(shortToken.next, at(2));

    // After a failure, a still-good token keeps the later of the two.
    requestTimer failed;
    // Twelve failures are needed to reach the 3600 s cap. Half of the 1000 s validity would be
    // at(500), which must not pull next forward from at(3600).
    for (int i = 0; i < 12; ++i) failed.failure(at(0));
    ASSERT_TRUE(failed.holdForRenewal(at(0), 1000s));
    EXPECT_EQ(failed.next, at(3600));
}

TEST(MaskDump, HidesAuthorizationLinesAndTheClientSecret) {
    std::string dump =
        "POST /api/oauth2 HTTP/1.1\r\nHost: h\r\nauthorization: Bearer tok-1\r\n"
        "AUTHORIZATION:basic xyz\r\nX-Authorization: keep\r\n\r\n"
        "grant_type=client_credentials&client_id=c1&client_secret=s3cr3t&q_x_version=24";
    // A header line is matched at its start and in any letter case, and its carriage return goes
    // with the replaced value, so these lines end in a bare newline. X-Authorization is kept
    // because the name is not at the line's start. The form value ends at the next ampersand or at
    // the end of the text.
    std::string masked = maskDump(dump);
    EXPECT_EQ(masked,
              "POST /api/oauth2 HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer <hidden>\n"
              "Authorization: Bearer <hidden>\nX-Authorization: keep\r\n\r\n"
              "grant_type=client_credentials&client_id=c1&client_secret=<hidden>&q_x_version=24");
    EXPECT_EQ(maskDump("client_secret=last"), "client_secret=<hidden>");
    EXPECT_EQ(maskDump("Authorization: x"), "Authorization: Bearer <hidden>");
}

TEST(AuthForm, EscapesEveryValueAndTheDumpHidesTheWholeSecret) {
    struct Case {
        std::string id, secret, version, wantFields;
    };
    const std::string head = "grant_type=client_credentials&client_id=";
    const std::vector<Case> cases = {
        {"cid", "plain", "10.2.3",
         "cid&client_secret=plain&q_x_version=24&ostre_vo_version=10.2.3"},
        {"c&d=1", "Ab+cD&eF=gH iJ%kL", "1.0 beta",
         "c%26d%3D1&client_secret=Ab%2BcD%26eF%3DgH+iJ%25kL&q_x_version=24&ostre_vo_version=1.0+"
         "beta"},
        {"cid", "\xc3\xa9/~._-\r\n", "1",
         "cid&client_secret=%C3%A9%2F~._-%0D%0A&q_x_version=24&ostre_vo_version=1"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.secret);
        std::string form = authForm(tc.id, tc.secret, tc.version);
        EXPECT_EQ(form, head + tc.wantFields);
        std::string masked = maskDump("POST /api/oauth2 HTTP/1.1\r\nHost: h\r\n\r\n" + form);
        EXPECT_EQ(masked.substr(masked.find("\r\n\r\n") + 4),
                  head + tc.wantFields.substr(0, tc.wantFields.find("&client_secret=")) +
                      "&client_secret=<hidden>&q_x_version=24&ostre_vo_version=" +
                      formEscape(tc.version));
    }
}

TEST(LogExcerpt, CutsLongTextOnACharacterBoundary) {
    EXPECT_EQ(logExcerpt("short", 5), "short");
    EXPECT_EQ(logExcerpt("abcdefgh", 4), "abcd... (8 bytes)");
    // "é" is two bytes: a cut inside it backs off to the character before.
    EXPECT_EQ(logExcerpt("abc\xc3\xa9xyz", 4), "abc... (8 bytes)");
    EXPECT_EQ(logExcerpt(std::string(3 * MiB, 'p')),
              std::string(logExcerptLimit, 'p') + "... (3145728 bytes)");
}

TEST(MaskTokens, HidesEveryAccessTokenValue) {
    EXPECT_EQ(maskTokens(R"({"access_token":"abc","x":1})"),
              R"({"access_token":"<hidden>","x":1})");
    // The escaped quote belongs to the value: stopping at it would leave b in the output.
    // Whitespace around the colon is preserved.
    EXPECT_EQ(maskTokens(R"({"access_token" : "a\"b", "access_token":"z"})"),
              R"({"access_token" : "<hidden>", "access_token":"<hidden>"})");
    EXPECT_EQ(maskTokens(R"({"access_token":17})"), R"({"access_token":17})");
    // A string cut off before its closing quote is masked to the end, since a truncated body can
    // still hold most of a token.
    EXPECT_EQ(maskTokens(R"({"access_token":"cut)"), R"({"access_token":"<hidden>)");
    EXPECT_EQ(maskTokens("no token here"), "no token here");
}

TEST(ClockSkew, ThresholdsOnBothSides) {
    struct Case {
        int serverOffset;  // server date relative to the request's start, seconds
        int duration;      // how long the request took
        bool large;
    };
    const Case cases[] = {
        {-299, 0, false}, {-301, 0, true},   {299, 0, false},
        {301, 0, true},   {-290, 20, false},  // slow request: its duration is no skew
        {305, 10, false},                     // server ahead, but not of the later time
    };
    // The reported skew is the request's end minus the server date, but the verdict takes both
    // ends into account. With offset -290 and duration 20 the log says 310.0, yet the server is
    // within 300 s of the start, so there is no error. With 305 and 10 the log says -295.0, which
    // is within the limit at the end.
    for (const auto& c : cases) {
        LogCapture log;
        Time start = at(0);
        Time server = at(c.serverOffset);
        std::time_t tt = Clock::to_time_t(server);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&tt));
        Error err = checkClockSkew(start, start + std::chrono::seconds(c.duration), buf);
        SCOPED_TRACE(buf);
        EXPECT_EQ(static_cast<bool>(err), c.large) << c.serverOffset;
        EXPECT_NE(log.text().find(fmt::format("Time skew: local time - Quorvex time = {:.1f} secs",
                                              double(c.duration - c.serverOffset))),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(
            log.text().find("*** Large time skew may cause problems! ***") != std::string::npos,
            c.large);
        if (c.large) {
            EXPECT_EQ(err.message(), fmt::format("Large time skew of {:.1f} secs",
                                                 double(c.duration - c.serverOffset)));
        }
    }
}

TEST(ClockSkew, DateFormsAndUnreadableDates) {
    Time want = Clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
    // The three layouts name the same instant; the two-digit year 94 must be read as 1994. Text
    // left over after a complete date makes the parse fail.
    EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
    EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
    EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"), want);
    EXPECT_FALSE(parseHTTPDate("yesterday"));
    EXPECT_FALSE(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
    LogCapture log;
    EXPECT_FALSE(checkClockSkew(at(0), at(0), ""));
    EXPECT_FALSE(checkClockSkew(at(0), at(0), "not a date"));
    EXPECT_EQ(log.text(), "");  // skipped silently
}

TEST(ClientAgentId, HashesTheSecretAndAppendsTheClientId) {
    EXPECT_EQ(clientAgentId("c1", ""), "qx-instance-da39a3ee5e6b4b0d3255bfef95601890afd80709-c1");
    // The middle part is the 40-digit hexadecimal SHA-1 of the second argument; this one is the
    // published test digest for "abc". The first argument is appended unhashed.
    EXPECT_EQ(clientAgentId("x", "abc"), "qx-instance-a9993e364706816aba3e25717850c26c9cd0d89d-x");
}

TEST(Recording, EntryFormsAndQuoting) {
    // The raw literals show the quoted output as it stands, with backslashes as real characters. A
    // GET entry keeps the same four slots as a POST and leaves the third one empty.
    EXPECT_EQ(recordGetEntry("api/x", "GET /api/x HTTP/1.1\r\n\r\n"),
              R"({ "GET", "api/x", "", "GET /api/x HTTP/1.1\r\n\r\n" })");
    EXPECT_EQ(recordPostEntry("https://h/p", "a\"b\\c\td", ""),
              R"({ "POST", "https://h/p", "a\"b\\c\td", "" })");
    // Control characters, bytes that are not UTF-8, non-printable and printable runes.
    std::string body = std::string("\a\b\f\v\x01\x7f") + "\xff" + "\xc2\x85" + "é€";
    // A lone 0xFF is invalid UTF-8 and is escaped as a byte, whereas C2 85 decodes to the
    // unprintable U+0085 and is escaped as a code point.
    EXPECT_EQ(recordPostEntry("u", "", body),
              R"({ "POST", "u", "", "\a\b\f\v\x01\x7f\xff\u0085é€" })");
}

std::string gzipOf(const std::string& data) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The single deflate call with Z_FINISH needs room for the complete result. The extra 64 bytes
    // leave space for the gzip wrapper, and total_out later trims the buffer to what was written.
    std::string out(compressBound(data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(ReadBody, LimitsGunzipsAndReportsBadStreams) {
    Response plain;
    plain.Body = std::string(MiB + 10, 'a');
    EXPECT_EQ(client::readBody(plain).size(), MiB);
    EXPECT_EQ(plain.Body.size(), MiB + 10);  // the caller keeps what it asked for
    EXPECT_EQ(client::loggedBody(plain), std::string(logExcerptLimit, 'a') + "... (1048576 bytes)");

    Response zipped;
    zipped.Header.Set("Content-Encoding", "gzip");
    std::string text = "hello compressed world";
    zipped.Body = gzipOf(text);
    std::string raw = zipped.Body;
    EXPECT_EQ(client::readBody(zipped), text);
    EXPECT_EQ(zipped.Body, raw);

    Response big;
    big.Header.Set("Content-Encoding", "gzip");
    big.Body = gzipOf(std::string(3 * MiB, 'z'));
    EXPECT_EQ(client::readBody(big), std::string(MiB, 'z'));

    Response broken;
    broken.Header.Set("Content-Encoding", "gzip");
    broken.Body = "this is not gzip";
    EXPECT_EQ(client::readBody(broken), "Error reading body: gzip: invalid header");

    Response cut;
    cut.Header.Set("Content-Encoding", "gzip");
    cut.Body = gzipOf(std::string(5000, 'q')).substr(0, 15);
    EXPECT_EQ(client::readBody(cut), "Error reading body: unexpected EOF");
}

TEST(SetProxy, Forms) {
    LogCapture log;
    auto c = NewClient("127.0.0.1:1", "", "1.0.0");
    EXPECT_FALSE(c->SetProxy("proxy.example:3128"));
    EXPECT_EQ(c->Proxy(), "http://proxy.example:3128");
    EXPECT_STREQ(std::getenv("http_proxy"), "proxy.example:3128");
    EXPECT_NE(log.text().find("Using external proxy at proxy.example:3128\n"), std::string::npos);

    EXPECT_FALSE(c->SetProxy("https://u:pw@secure.example:8443"));
    EXPECT_EQ(c->Proxy(), "https://u:pw@secure.example:8443");
    EXPECT_EQ(log.text().find("pw"), std::string::npos);

    Error err = c->SetProxy("bad host:99");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("Unable to parse proxy url bad host:99: "))
        << err.message();
    EXPECT_EQ(c->Proxy(), "https://u:pw@secure.example:8443");  // unchanged

    EXPECT_FALSE(c->SetProxy(""));
    EXPECT_FALSE(c->Proxy());
#ifdef _WIN32
    // Windows knows no empty variable: the empty value removes it, and with it
    // HTTP_PROXY, the same name there.
    EXPECT_EQ(osGetEnv("http_proxy"), std::nullopt);
    EXPECT_EQ(osGetEnv("HTTP_PROXY"), std::nullopt);
#else
    // Set but empty, so HTTP_PROXY cannot stand in for it.
    ASSERT_NE(std::getenv("http_proxy"), nullptr);
    EXPECT_STREQ(std::getenv("http_proxy"), "");
#endif
}

TEST(NewClient, LogsAndSendsNothing) {
    LogCapture log;
    // The count is compared before and after, so connections opened by earlier tests do not
    // matter.
    uint64_t opened = connectionsOpened();
    auto c = NewClient("api.example:443", "acct", "10.1.2");
    EXPECT_NE(log.text().find("qxclient.NewClient(api.example:443, acct, 10.1.2)"),
              std::string::npos);
    EXPECT_FALSE(c->AuthOK());
    EXPECT_EQ(connectionsOpened(), opened);
}

// The loop against a port that refuses: every attempt fails at once, and the
// injected sleep sees the whole back-off schedule.
TEST(AuthLoop, FailuresBackOffThroughTheInjectedSleep) {
    LogCapture log;
    Time now = at(0);
    std::mutex mu;
    std::vector<int64_t> sleeps;
    std::shared_ptr<Client> c;
    auto clock = [&] {
        std::lock_guard lock(mu);
        return now;
    };
    auto sleep = [&](Duration d) {
        std::lock_guard lock(mu);
        sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        now += d;
        if (sleeps.size() == 13) c->Stop();
    };
    c = NewClient("127.0.0.1:1", "", "1.0.0", clock, sleep);
    c->StartAuth("id", "secret");
    auto* impl = dynamic_cast<client*>(c.get());
    ASSERT_TRUE(impl->waitAuthLoopEnded(30s));
    // The loop's task ends after it reports: joined here, not left to the exit.
    ASSERT_TRUE(agentTasks().waitLive(0, 30s));
    std::vector<int64_t> want = {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600};
    EXPECT_EQ(sleeps, want);
    EXPECT_NE(log.text().find("Oauth failure: Post \"https://127.0.0.1:1/api/oauth2\": "),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("HTTP POST error '/api/oauth2': "), std::string::npos);
    EXPECT_EQ(log.text().find("=secret"), std::string::npos);
    EXPECT_FALSE(c->AuthOK());
}

}  // namespace
}  // namespace ostrevo::qxclient
