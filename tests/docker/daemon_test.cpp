/*
 * Checks how an engine's images, containers and host details become tags, from the formatting of a
 * single tag up to the running watcher loop. The watcher tests share a fixture in which a fake
 * engine serves JSON listings and a fake tag collection records the outcome. They either call
 * resync and handleEvent directly or start the loop and send event lines through the engine. A
 * started loop works beside the test, so its first resync has to be over before tags are preset or
 * calls are counted. The remaining tests feed the line reader, the reply decoders and the host
 * parser by hand.
 */
#include "docker/daemon.h"
#include "docker/fakes.h"
#include "support/log_capture.h"
#include "support/overrides.h"
#include "support/standin_os_engine.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <thread>

namespace ostrevo::docker {
namespace {

using testing::FakeEngine;
using testing::FakeTags;
using testing::LogCapture;

const std::string imgA = "sha256:aaaa";
const std::string imgB = "sha256:bbbb";

// Builds an inspection reply; the doubled braces are fmt's escape for literal ones. Memory and
// reservation are in bytes, so 536870912 later shows as 512 in the tag. The strings go in
// unescaped and must not need JSON escaping.
std::string inspectBody(const std::string& id, const std::string& name, const std::string& image,
                        int64_t mem, int64_t res, int64_t quota) {
    return fmt::format(
        R"({{"Id":"{}","Name":"{}","Image":"{}","HostConfig":{{"Memory":{},"MemoryReservation":{},"CpuQuota":{}}}}})",
        id, name, image, mem, res, quota);
}

TEST(DockerTagForms, Table) {
    struct Case {
        std::string got, want;
    };
    // The variants below change one field each to show which memory figure wins. The reservation
    // is used when it is set and below the limit (256); with no reservation, or one above the
    // limit, the limit is used (512). A limit of 0 gives 0 even though a reservation of 256 MiB is
    // set.
    ContainerDetails c{"sha256:c1", "/web", "sha256:img9", 536870912, 268435456, 50000};
    ContainerDetails noRes = c;
    noRes.MemoryReservation = 0;
    ContainerDetails noLimit = c;
    noLimit.Memory = 0;
    ContainerDetails resOverLimit = c;
    resOverLimit.MemoryReservation = 1073741824;
    // Both divisions round down: 2097151 bytes is one short of 2 MiB and gives 1, and a quota of
    // 999 divided by 1000 gives 0.
    ContainerDetails oddMem{"c2", "/odd", "img", 1048575 + 1048576, 0, 999};
    const Case cases[] = {
        {idKey("sha256:abc"), "abc"},
        {idKey("abc"), "abc"},
        {idKey("a:b:c"), "b:c"},
        {imageTag("sha256:abc", {"web:1", "web:latest"}),
         R"(qx_docker:i-abc=["web:1","web:latest"])"},
        {imageTag("sha256:abc", {}), "qx_docker:i-abc=[]"},
        {imageTag("sha256:abc", {"<none>:<none>", "x:1"}), "qx_docker:i-abc=[]"},
        {imageTag("abc", {"a<b>&c:1"}), R"(qx_docker:i-abc=["a\u003cb\u003e\u0026c:1"])"},
        {imageTag("abc", {"q\"uote:1"}), R"(qx_docker:i-abc=["q\"uote:1"])"},
        {containerTag(c), R"(qx_docker:c-c1=["/web","img9",256,50])"},
        {containerTag(noRes), R"(qx_docker:c-c1=["/web","img9",512,50])"},
        {containerTag(noLimit), R"(qx_docker:c-c1=["/web","img9",0,50])"},
        {containerTag(resOverLimit), R"(qx_docker:c-c1=["/web","img9",512,50])"},
        {containerTag(oddMem), R"(qx_docker:c-c2=["/odd","img",1,0])"},
        {hostTag({"ENG:1", 2147483648 + 1048575, 8}), R"(qx_docker:host=["ENG:1",2048,8])"},
        {imagePrefix("sha256:x"), "qx_docker:i-x="},
        {containerPrefix("y"), "qx_docker:c-y="},
    };
    for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
}

// A watcher on fakes, at level 1, not started unless a test starts it.
struct Watcher {
    // The loop's one-second pause, shortened.
    testing::ScopedOverride<std::function<void(Duration)>> pause{
        timeSleep, [](Duration) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }};
    // The test keeps its own pointers to both fakes, so it can change replies and read tags while
    // the daemon uses the same objects.
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeTags> tags = std::make_shared<FakeTags>();
    std::shared_ptr<Daemon> d;
    Watcher() {
        // Of these four images only two end up with a tag, as cccc is unnamed and dddd has no
        // RepoTags. With c1 and the host that makes four tags after a full resync, the number the
        // loop test waits for.
        engine->images = R"([
          {"Id":"sha256:aaaa","RepoTags":["web:1","web:latest"]},
          {"Id":"sha256:bbbb","RepoTags":["db:2"]},
          {"Id":"sha256:cccc","RepoTags":["<none>:<none>"]},
          {"Id":"sha256:dddd"}])";
        engine->containers = R"([{"Id":"c1","Names":["/web1"]}])";
        engine->inspect["c1"] = inspectBody("c1", "/web1", imgA, 536870912, 0, 0);
        d = std::make_shared<Daemon>("unix:///x.sock", engine, tags);
        d->SetFeatures(1);
    }
    // Starts the watcher and waits for its first resync.
    void start() {
        // Without this wait the first resync could replace tags that a test has set in the
        // meantime. A failed ASSERT leaves only this function; the calling test goes on.
        d->Start();
        ASSERT_TRUE(testing::waitFor([&] { return tags->replaces >= 1; }));
    }
};

TEST(DockerResync, MirrorsImagesAndContainersAndDropsStaleTags) {
    Watcher w;
    // The first and last entries carry the watcher's own prefix but match nothing the engine
    // lists, so they must go. The middle one belongs to someone else and must survive.
    w.tags->tags = {"qx_docker:i-gone=[\"old:1\"]", "other:keep=1", "qx_docker:c-old=[]"};
    LogCapture log;
    // Called directly on a watcher that was never started, so the result is there on return and
    // nothing needs waiting for.
    w.d->resync();
    EXPECT_EQ(w.tags->sorted(),
              (std::vector<std::string>{"other:keep=1", R"(qx_docker:c-c1=["/web1","aaaa",512,0])",
                                        R"(qx_docker:host=["ENG1",2048,4])",
                                        R"(qx_docker:i-aaaa=["web:1","web:latest"])",
                                        R"(qx_docker:i-bbbb=["db:2"])"}));
    EXPECT_EQ(w.tags->replaces, 1);  // one request for the whole set
    // Two, not four: listed images without a usable name are not counted.
    EXPECT_TRUE(log.has("docker: resynced 2 images"));
    EXPECT_TRUE(log.has("docker: resynced 1 containers"));
}

TEST(DockerResync, ListingFailures) {
    {
        Watcher w;  // containers unavailable: nothing changes
        w.engine->containers = "";
        w.tags->tags = {"qx_docker:i-old=[]"};
        LogCapture log;
        w.d->resync();
        // When the containers cannot be listed the replacement is not sent at all, so even the
        // stale image tag stays.
        EXPECT_EQ(w.tags->replaces, 0);
        EXPECT_EQ(w.tags->docker(), std::vector<std::string>{"qx_docker:i-old=[]"});
        EXPECT_TRUE(log.has("docker: cannot resync containers: containers unavailable"));
    }
    {
        Watcher w;  // images unavailable, host info down: only containers remain
        w.engine->images = "";
        w.engine->info = "";
        // The container "gone" is listed, but the engine has no inspection for it. It is logged
        // and left out, while c1 is still tagged.
        w.engine->containers = R"([{"Id":"c1","Names":["/web1"]},{"Id":"gone","Names":["/x"]}])";
        w.tags->tags = {"qx_docker:i-old=[]"};
        LogCapture log;
        w.d->resync();
        // Unlike a failed container listing, failures of the image listing and the host info do
        // not stop the replacement. The set is sent without those parts, which also drops the old
        // image tag.
        EXPECT_EQ(w.tags->docker(),
                  std::vector<std::string>{R"(qx_docker:c-c1=["/web1","aaaa",512,0])"});
        EXPECT_TRUE(log.has("docker: cannot resync images: images unavailable"));
        EXPECT_TRUE(log.has("docker: cannot get host info: engine down"));
        EXPECT_TRUE(
            log.has("docker: cannot resync container image ID; InspectContainer failed: no such "
                    "container: gone"));
    }
    {
        Watcher w;  // a failing tag collection is logged with the operation
        w.tags->fail = true;
        LogCapture log;
        w.d->resync();
        EXPECT_TRUE(log.has("docker: tagReplace failed during resync: platform unavailable"));
    }
}

// Writes the id both at the top level and under Actor, and adds a name attribute only when one is
// given. For a pull the id argument is the image's name; for a tag event it is the image id and
// the new name goes into the attribute.
std::string event(const std::string& status, const std::string& id, const std::string& name = "") {
    std::string attrs = name.empty() ? "{}" : fmt::format(R"({{"name":"{}"}})", name);
    return fmt::format(R"({{"status":"{}","id":"{}","Actor":{{"ID":"{}","Attributes":{}}}}})",
                       status, id, id, attrs);
}

// Each case gets a new watcher, starts from the tags in before, receives one event line and is
// compared with the tags in after. An empty logged means that the log is not checked.
TEST(DockerEvents, Table) {
    struct Case {
        std::string name;
        std::vector<std::string> before;
        std::string images;  // the listing after the event; empty keeps the default
        std::string line;
        std::vector<std::string> after;
        std::string logged;
    };
    // These are the tags that the fixture's default listings and inspection lead to.
    const std::string c1 = R"(qx_docker:c-c1=["/web1","aaaa",512,0])";
    const std::string tA = R"(qx_docker:i-aaaa=["web:1","web:latest"])";
    // A tag event's new name is put first only if it has a colon after at least one character;
    // "web" and ":web" fall back to the names in the listing. The delete case leaves bbbb at []
    // although the listing gives it db:2, which shows that an event touches its own image and no
    // other.
    const Case cases[] = {
        {"start sets the container tag", {}, "", event("start", "c1"), {c1}, ""},
        {"start of a container that is gone",
         {},
         "",
         event("start", "zz"),
         {},
         "docker: react(start,zz) - InspectContainer failed: Error{message:\"no such container: "
         "zz\"}"},
        {"die removes exactly that container",
         {c1, "qx_docker:c-c2=[]"},
         "",
         event("die", "c1"),
         {"qx_docker:c-c2=[]"},
         ""},
        {"pull of a listed name sets all its tags", {}, "", event("pull", "web:latest"), {tA}, ""},
        {"pull of an unlisted name changes nothing",
         {},
         "",
         event("pull", "nope:1"),
         {},
         "no listed image carries nope:1"},
        {"tag puts the new name first",
         {},
         R"([{"Id":"sha256:aaaa","RepoTags":["web:1"]}])",
         event("tag", "sha256:aaaa", "web:new"),
         {R"(qx_docker:i-aaaa=["web:new","web:1"])"},
         ""},
        {"tag without a colon updates the current tags",
         {},
         "",
         event("tag", "sha256:aaaa", "web"),
         {tA},
         ""},
        {"tag with a leading colon updates the current tags",
         {},
         "",
         event("tag", "sha256:aaaa", ":web"),
         {tA},
         ""},
        {"delete of an image no longer listed",
         {tA, "qx_docker:i-bbbb=[]"},
         R"([{"Id":"sha256:bbbb","RepoTags":["db:2"]}])",
         event("delete", "sha256:aaaa"),
         {R"(qx_docker:i-bbbb=[])"},
         ""},
        {"untag leaving no tags removes the tag",
         {tA},
         R"([{"Id":"sha256:aaaa","RepoTags":[]}])",
         event("untag", "sha256:aaaa"),
         {},
         ""},
        {"import of a tagged image",
         {},
         "",
         event("import", "sha256:bbbb"),
         {R"(qx_docker:i-bbbb=["db:2"])"},
         ""},
        {"a listing failure changes nothing",
         {tA},
         "-",
         event("delete", "sha256:aaaa"),
         {tA},
         "react(delete,sha256:aaaa) - ListImages failed: Error{message:\"images unavailable\"}"},
        {"other statuses are only logged",
         {tA},
         "",
         event("exec_start: sh", "c1"),
         {tA},
         "docker: react(exec_start: sh,c1) ignored "},
        {"podman's extra died status is ignored", {c1}, "", event("died", "c1"), {c1}, "ignored"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Watcher w;
        w.d->Debug = true;
        w.start();
        // The presets go in after the first resync, which would otherwise drop or rewrite them.
        w.tags->reset(k.before);
        // A dash stands for a failing listing, because an empty field already means the default
        // one. The change comes after the start, so the first resync still sees the default
        // images.
        if (k.images == "-")
            w.engine->set(&FakeEngine::images, "");
        else if (!k.images.empty())
            w.engine->set(&FakeEngine::images, k.images);
        // Capturing from here on keeps the lines of the first resync out of the log checks.
        LogCapture log;
        // The tags are compared right after this call with no wait, so the test relies on a lone
        // event being handled before send returns.
        w.engine->send(k.line);
        std::vector<std::string> want = k.after;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(w.tags->docker(), want);
        if (!k.logged.empty()) {
            EXPECT_TRUE(log.has(k.logged)) << log.text();
        }
        // Stopping removes the watcher's tags, so it has to come after the comparison.
        w.d->StopAndWait();
    }
}

// The engine knows c1, so its start event would set a tag at level 1; that none appears shows that
// level 0 blocks it. The empty event is then handed over at level 1, so the level cannot be what
// stops it.
TEST(DockerEvents, NothingHappensAtLevelZeroOrForEmptyEvents) {
    Watcher w;
    w.start();
    w.tags->reset({});
    w.d->SetFeatures(0);
    w.d->handleEvent({"start", "c1", {}});
    w.d->SetFeatures(1);
    w.d->handleEvent({});
    EXPECT_TRUE(w.tags->docker().empty());
    w.d->StopAndWait();
}

// A flood of starts and deaths for a few containers over three seconds of the
// injected clock: each container costs at most one inspection and one tag request
// per second, the last state of each second wins, and once the flood is over the
// tags are those of the engine's final state.
TEST(DockerEvents, FloodIsMergedPerContainerAndSecond) {
    // Atomic because the watcher's loop may read the clock while the test moves it. Time stands
    // still between the steps, so a whole round of events falls into one second however slow the
    // machine is.
    std::atomic<int64_t> second{1800000000};
    // Declared ahead of the watcher, so the injected clock is still in place while the watcher is
    // destroyed.
    testing::ScopedOverride<std::function<Time()>> clock{
        timeNow, [&] { return Time(std::chrono::seconds(second.load())); }};
    Watcher w;
    const std::vector<std::string> ids = {"c1", "c2", "c3", "c4"};
    for (const auto& id : ids) w.engine->inspect[id] = inspectBody(id, "/" + id, imgB, 0, 0, 0);
    w.start();
    // The first resync lists and inspects as well, so the counts start after it.
    const int inspectsBefore = w.engine->inspectCalls;
    const int listingsBefore = w.engine->listImageCalls;
    const int requestsBefore = w.tags->sets + w.tags->replaces;
    const int seconds = 3, perSecond = 500;
    for (int s = 0; s < seconds; ++s) {
        // One round sends 500 events to each of the four containers, 2000 in all, and ends on a
        // die since 499 is odd. The closing events further down therefore change the state of c1
        // and c3 once more.
        for (int i = 0; i < perSecond; ++i)
            for (size_t c = 0; c < ids.size(); ++c)
                w.engine->send(event(i % 2 ? "die" : "start", ids[c]));
        // Fifty different names for one image, which together may cost at most one image listing
        // per second.
        for (int i = 0; i < perSecond / 10; ++i)
            w.engine->send(event("tag", imgA, fmt::format("web:v{}-{}", s, i)));
        // The last event of the second: c1 and c3 start, c2 and c4 die.
        for (size_t c = 0; c < ids.size(); ++c)
            w.engine->send(event(c % 2 ? "die" : "start", ids[c]));
        // The clock is not moved after the last round, so that round's merged events are still
        // waiting when c2 and c4 vanish from the engine.
        if (s + 1 < seconds) second += 1;
    }
    // The engine's final state: the dead containers are gone.
    w.engine->dropInspect("c2");
    w.engine->dropInspect("c4");
    second += 1;  // the loop's next turn hands on what waited
    std::vector<std::string> want = {R"(qx_docker:c-c1=["/c1","bbbb",0,0])",
                                     R"(qx_docker:c-c3=["/c3","bbbb",0,0])"};
    // Looks at container tags only, since the flood also leaves an image tag and the host tag is
    // present too.
    auto containerTags = [&] {
        std::vector<std::string> out;
        for (const auto& t : w.tags->docker())
            if (t.starts_with("qx_docker:c-")) out.push_back(t);
        return out;
    };
    ASSERT_TRUE(testing::waitFor([&] { return containerTags() == want; }))
        << containerTags().size();
    // Four containers times four seconds gives 16: the three seconds of the flood and the one in
    // which the waiting events are handed on.
    const int bound = int(ids.size()) * (seconds + 1);
    {
        // The loop is still running and may count further calls, so the engine's counters are read
        // under its mutex.
        std::lock_guard lock(w.engine->mu);
        EXPECT_LE(w.engine->inspectCalls - inspectsBefore, bound);
        EXPECT_LE(w.engine->listImageCalls - listingsBefore, seconds + 1);
    }
    // At most 20 tag requests: 16 for containers and 4 for the one image, one per second.
    EXPECT_LE(w.tags->sets + w.tags->replaces - requestsBefore, bound + seconds + 1);
    // A start of a container whose tag is already set inspects it but sends nothing.
    const int requests = w.tags->sets + w.tags->replaces;
    // A new second lets both events through at once instead of leaving them to wait. The die of c2
    // sends no request either, because its tag is already gone.
    second += 1;
    w.engine->send(event("start", "c1"));
    w.engine->send(event("die", "c2"));
    EXPECT_EQ(w.tags->sets + w.tags->replaces, requests);
    w.d->StopAndWait();
}

TEST(DockerLoop, LevelChangesAndStop) {
    Watcher w;
    w.d->SetFeatures(0);
    LogCapture log;
    w.d->Start();
    ASSERT_TRUE(testing::waitFor([&] { return w.d->IsRunning(); }));
    EXPECT_EQ(w.tags->replaces, 0);  // no resync while the level is 0
    w.d->SetFeatures(2);
    // The host, c1 and the two named images make four. Level 2 gives as many tags as level 1 does
    // further down.
    ASSERT_TRUE(testing::waitFor([&] { return w.tags->docker().size() == 4; }));
    w.d->SetFeatures(0);
    // Going down to level 0 removes the tags but leaves the loop running, so raising the level
    // again brings them back without a new start.
    ASSERT_TRUE(testing::waitFor([&] { return w.tags->docker().empty(); }));
    w.d->SetFeatures(1);
    ASSERT_TRUE(testing::waitFor([&] { return w.tags->docker().size() == 4; }));
    // A tag outside the watcher's prefix, to show that the cleanup on stopping leaves it alone.
    w.tags->add("other:x=1");
    // Stop only asks the loop to end, hence the wait for IsRunning. StopAndWait at the end of the
    // test returns after the cleanup, so the tags can be checked there directly.
    w.d->Stop();
    ASSERT_TRUE(testing::waitFor([&] { return !w.d->IsRunning(); }));
    EXPECT_EQ(w.tags->sorted(), std::vector<std::string>{"other:x=1"});
    EXPECT_TRUE(log.has("docker: watcher loop stopped"));
    // Events after the stop are not handled, and a new start resyncs again.
    w.engine->send(event("start", "c1"));
    EXPECT_TRUE(w.tags->docker().empty());
    // The same object can be started again after a stop.
    w.d->Start();
    ASSERT_TRUE(testing::waitFor([&] { return w.tags->docker().size() == 4; }));
    w.d->StopAndWait();
    EXPECT_TRUE(w.tags->docker().empty());
}

TEST(DockerEventLines, SplitsChunksAndDropsBadLines) {
    std::vector<Event> got;
    EventLineReader r([&](const Event& e) { got.push_back(e); });
    LogCapture log;
    std::string a = event("start", "c1");
    // Ten characters without a newline: nothing can be delivered until the rest of the line
    // arrives with the next chunk.
    r.feed(a.substr(0, 10));
    r.feed(a.substr(10) + "\n{\"status\":\"die\",\"id\":");  // truncated line, then completed
    // Completes the second event, whose line ends in \r\n. Text that is not JSON and an array are
    // each dropped with a log line, the blank line is passed over, and the reader carries on after
    // them.
    r.feed("\"c2\"}\r\nnot json\n[1,2]\n\n");
    r.feed(R"({"Action":"tag","Actor":{"ID":"sha256:x","Attributes":{"name":"a:1","n":3}}})"
           "\n");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Status, "start");
    EXPECT_EQ(got[0].ID, "c1");
    EXPECT_EQ(got[1].ID, "c2");
    EXPECT_EQ(got[2].Status, "tag");  // newer engines: Action and the actor's ID
    EXPECT_EQ(got[2].ID, "sha256:x");
    EXPECT_EQ(got[2].Attributes.at("name"), "a:1");
    // Attribute values that are not strings are left out, so the number under "n" does not appear.
    EXPECT_EQ(got[2].Attributes.count("n"), 0u);
    EXPECT_TRUE(
        log.has("docker: bad event line dropped: invalid JSON in the engine's reply: not json"));
    EXPECT_TRUE(log.has("engine reply is not an object: [1,2]"));
    // A line over the limit is dropped whole; the next one still counts.
    got.clear();
    // Neither chunk reaches 1048576 bytes alone, but the line they form has 1400000, so the limit
    // must count what is held over between calls. Reading resumes after the newline, and the valid
    // event behind it is delivered.
    r.feed(std::string(700000, 'x'));
    r.feed(std::string(700000, 'x') + "\n" + a + "\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(log.has("docker: event line over 1048576 bytes dropped"));
}

TEST(DockerReplies, MissingFieldsStayEmpty) {
    auto info = decodeInfo("{}");
    EXPECT_FALSE(info.err);
    EXPECT_EQ(info.value.MemTotal, 0);
    // The null list becomes an empty one, the number among the names is skipped, and the bare 3 is
    // no object and yields no image, which leaves two.
    auto imgs = decodeImages(R"([{"Id":"x","RepoTags":null},{"RepoTags":[1,"a:1"]},3])");
    ASSERT_FALSE(imgs.err);
    ASSERT_EQ(imgs.value.size(), 2u);
    EXPECT_TRUE(imgs.value[0].RepoTags.empty());
    EXPECT_EQ(imgs.value[1].RepoTags, std::vector<std::string>{"a:1"});
    // A value of the wrong type counts as missing and gives 0, while a whole number written as a
    // float is accepted: 1.5e5 becomes 150000.
    auto c = decodeContainer(R"({"Id":"c","HostConfig":{"Memory":"big","CpuQuota":1.5e5}})");
    ASSERT_FALSE(c.err);
    EXPECT_EQ(c.value.Memory, 0);
    EXPECT_EQ(c.value.CpuQuota, 150000);
    // Found by fuzzing: a number past the range, written as a float.
    auto big = decodeInfo(R"({"MemTotal":25027000000003036800.0,"NCPU":-1e300})");
    ASSERT_FALSE(big.err);
    // Values outside the range are clamped to its ends. Converting such a double straight to
    // int64_t would be undefined behaviour in C++.
    EXPECT_EQ(big.value.MemTotal, INT64_MAX);
    EXPECT_EQ(big.value.NCPU, INT64_MIN);
    // Broken JSON or the wrong outermost type is an error, unlike a missing or odd field inside a
    // valid reply.
    EXPECT_TRUE(decodeContainers("{").err);
    EXPECT_TRUE(decodeImages(R"({"a":1})").err);
}

// The local transports name a path; the one the platform lacks is refused as such.
TEST(DockerHost, Parsing) {
    // The scheme this platform supports. On any one system one of the two cases below is parsed
    // and the other is refused, so both branches of the loop run.
    const std::string local = testing::localEngineScheme();
    struct Case {
        std::string host, scheme, socketPath, pipeName;
    } cases[] = {
        {"unix:///var/run/docker.sock", "unix", "/var/run/docker.sock", ""},
        {"npipe:////./pipe/docker_engine", "npipe", "", "\\\\.\\pipe\\docker_engine"},
    };
    for (const auto& c : cases) {
        auto e = parseEngineHost(c.host);
        if (c.scheme != local) {
            ASSERT_TRUE(e.err) << c.host;
            EXPECT_THAT(e.err.message(),
                        ::testing::AllOf(::testing::StartsWith("protocol not supported for the "
                                                               "engine on "),
                                         ::testing::EndsWith(": " + c.scheme)));
            continue;
        }
        ASSERT_FALSE(e.err) << c.host << ": " << e.err.message();
        // The base URL is the same for both local transports; what tells them apart is the path.
        // For the pipe the slashes turn into backslashes, so //./pipe/docker_engine becomes
        // \\.\pipe\docker_engine.
        EXPECT_EQ(e.value.baseURL, "http://localhost") << c.host;
        EXPECT_EQ(e.value.socketPath, c.socketPath) << c.host;
        EXPECT_EQ(e.value.pipeName, c.pipeName) << c.host;
    }
    // A tcp address becomes a plain http URL and leaves both local paths empty.
    auto t = parseEngineHost("tcp://127.0.0.1:2375");
    ASSERT_FALSE(t.err);
    EXPECT_EQ(t.value.baseURL, "http://127.0.0.1:2375");
    EXPECT_TRUE(t.value.socketPath.empty());
    EXPECT_TRUE(t.value.pipeName.empty());
    for (const char* bad : {"not a url", "unix://", "unix://rel/path", "unix:///a b", "npipe://",
                            "npipe://./pipe/x", "npipe:////./pipe/a b", "ftp://h/x"})
        EXPECT_TRUE(parseEngineHost(bad).err) << bad;
}

TEST(DockerNewDaemon, EngineAbsentOrBroken) {
    LogCapture log;
    // NewDaemon returns null both for a host it cannot parse and for an engine that does not
    // answer; the log line tells the two apart. Neither call yields a watcher, so no tag
    // collection is passed.
    EXPECT_EQ(NewDaemon("bogus host", nullptr), nullptr);
    EXPECT_TRUE(log.has("docker: failed to create client: "));
    testing::TempDir dir;
    auto absent = testing::absentEngine(dir);
    EXPECT_EQ(NewDaemon(absent.host, nullptr), nullptr);
    // The system's wording differs by transport, so the expected start of the error comes from the
    // helper that made up the absent engine.
    EXPECT_TRUE(log.has("docker: cannot communicate with server: " + absent.errorStart))
        << log.text();
}

}  // namespace
}  // namespace ostrevo::docker
