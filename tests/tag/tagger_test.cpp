#include "tag/tagger.h"
#include "base/misc.h"
#include "support/scripted_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace ostrevo::tag {
namespace {

using testing::PostCall;
using testing::reply;
using testing::ScriptedClient;

const std::string href = "/api/clouds/1/instances/ABC";
constexpr const char* listPath = "/api/tags/by_resource";
constexpr const char* addPath = "/api/tags/multi_add";
constexpr const char* delPath = "/api/tags/multi_delete";

// The platform's listing for one resource.
std::string listing(const std::vector<std::string>& tags, const std::string& forHref = href) {
    // Starts as an explicit array, so that an empty tag list is written as [] and not as null.
    nlohmann::json names = nlohmann::json::array();
    for (auto& t : tags) names.push_back({{"name", t}});
    return nlohmann::json::array(
               {{{"tags", names}, {"links", {{{"rel", "resource"}, {"href", forHref}}}}}})
        .dump();
}

// The tagger is built once per test and knows only its href. It finds the client through QXclient
// at each call, so a test can change the client under it.
class TaggerTest : public ::testing::Test {
  protected:
    // Some tests call this again in mid-test to get a client with no recorded posts. Both updates
    // answer 204 unless a test scripts something else.
    void SetUp() override {
        client = std::make_shared<ScriptedClient>();
        QXclient = client;
        client->script(addPath, {reply(204)});
        client->script(delPath, {reply(204)});
    }
    void TearDown() override { QXclient = nullptr; }

    // Path and body of every request, for comparing whole sequences.
    std::vector<std::pair<std::string, std::string>> requests() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& p : client->posts()) {
            EXPECT_EQ(p.contentType, "application/x-www-form-urlencoded");
            out.emplace_back(p.path, p.body);
        }
        return out;
    }

    std::shared_ptr<ScriptedClient> client;
    tagger tags{href};
};

// One Replace call: the tags the listing reports, the arguments, and the posts that must follow
// the listing, in order.
struct ReplaceCase {
    const char* name;
    std::vector<std::string> current;
    std::string prefix;
    std::vector<std::string> wanted;
    std::vector<std::pair<std::string, std::string>> expected;  // after the listing
};

TEST_F(TaggerTest, ReplaceSendsTheFewestRequests) {
    const std::string hrefs = "resource_hrefs[]=" + formEscape(href);
    std::vector<ReplaceCase> cases = {
        {"no change",
         {"qx_monitoring:state=active", "other:x=1"},
         "qx_monitoring:",
         {"qx_monitoring:state=active"},
         {}},
        {"empty list removes the prefix's tags in one request",
         {"qx_docker:image=a b", "keep:me=1", "qx_docker:container=c"},
         "qx_docker:",
         {},
         {{delPath, hrefs + "&tags[]=qx_docker%3Aimage%3Da+b&tags[]=qx_docker%3Acontainer%3Dc"}}},
        {"changed value is one add and no removal",
         {"qx_docker:k=1"},
         "qx_docker:",
         {"qx_docker:k=2"},
         {{addPath, hrefs + "&tags[]=qx_docker%3Ak%3D2"}}},
        {"the later of two tags with one key wins",
         {},
         "p:",
         {"p:k=1", "p:k=2"},
         {{addPath, hrefs + "&tags[]=p%3Ak%3D2"}}},
        {"removal before addition, new tags outside the prefix too",
         {"p:old=1", "p:same=1", "q:x=1"},
         "p:",
         {"p:same=1", "r:new"},
         {{delPath, hrefs + "&tags[]=p%3Aold%3D1"}, {addPath, hrefs + "&tags[]=r%3Anew"}}},
        {"a tag listed twice is kept", {"p:k=1", "p:k=1"}, "p:", {"p:k=1"}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        client->script(listPath, {reply(200, listing(c.current))});
        EXPECT_FALSE(tags.Replace(c.prefix, c.wanted));
        auto expected = c.expected;
        expected.insert(expected.begin(), {listPath, hrefs});
        EXPECT_EQ(requests(), expected);
    }
}

// A failed listing must prevent both updates, and a failed removal must prevent the addition.
TEST_F(TaggerTest, ReplaceStopsAtTheFirstFailure) {
    client->script(listPath, {reply(500)});
    Error err = tags.Replace("p:", {"p:new"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Fetching instance tags failed: 500 Internal Server Error");
    EXPECT_EQ(client->posts().size(), 1u);

    SetUp();
    client->script(listPath, {reply(200, listing({"p:old"}))});
    // Takes the place of the 204 from SetUp. The listing holds p:old, which is not wanted, so the
    // removal is tried first and meets this answer.
    client->script(delPath, {reply(403)});
    err = tags.Replace("p:", {"p:new"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Updating instance tags failed: 403 Forbidden");
    EXPECT_TRUE(client->posts(addPath).empty());
}

// An element counts only if its single link has rel "resource" and exactly this href. Two links,
// no link, another rel or a longer href each rule it out.
TEST_F(TaggerTest, GetKeepsOnlyElementsNamingExactlyThisResource) {
    using nlohmann::json;
    auto elem = [](std::vector<std::string> names, json links) {
        json t = json::array();
        for (auto& n : names) t.push_back({{"name", n}});
        // The extra field shows that unknown members of an element are ignored.
        return json{{"tags", t}, {"links", links}, {"extra", 1}};
    };
    json self = {{{"rel", "resource"}, {"href", href}}};
    json body = json::array({
        elem({"a:1", "b:2"}, self),
        elem({"two:links"}, {{{"rel", "resource"}, {"href", href}}, {{"rel", "x"}, {"href", "y"}}}),
        elem({"no:links"}, json::array()),
        elem({"other:rel"}, {{{"rel", "self"}, {"href", href}}}),
        elem({"other:href"}, {{{"rel", "resource"}, {"href", href + "X"}}}),
        elem({"c:3"}, self),
    });
    client->script(listPath, {reply(200, body.dump())});
    auto [got, err] = tags.Get();
    ASSERT_FALSE(err);
    // Tags from several matching elements are joined in the listing's order.
    EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
}

TEST_F(TaggerTest, GetFailures) {
    struct {
        net::HTTPResult answer;
        std::string prefix;
    } cases[] = {
        {reply(404), "Fetching instance tags failed: 404 Not Found"},
        {{nullptr, Error("connection refused")},
         "Fetching instance tags failed: connection refused"},
        {reply(200, "not json"), "cannot decode by_resource response: "},
        {reply(200, R"({"tags":[]})"), "cannot decode by_resource response: "},
        {reply(200, R"([{"tags":[{"name":5}]}])"), "cannot decode by_resource response: "},
        {reply(200, R"([{"tags":[],"links":"x"}])"), "cannot decode by_resource response: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        client->script(listPath, {c.answer});
        auto [got, err] = tags.Get();
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.message().starts_with(c.prefix)) << err.message();
        EXPECT_TRUE(got.empty());
    }
}

TEST_F(TaggerTest, SetAndUnsetEscapeEveryTag) {
    EXPECT_FALSE(tags.Set({"ns:pred=a b", "x/y&z~-_.", "\xc3\xa9"}));
    EXPECT_FALSE(tags.Unset({"ns:pred=1"}));
    const std::string hrefs = "resource_hrefs[]=" + formEscape(href);
    std::vector<std::pair<std::string, std::string>> expected = {
        {addPath, hrefs + "&tags[]=ns%3Apred%3Da+b&tags[]=x%2Fy%26z~-_.&tags[]=%C3%A9"},
        {delPath, hrefs + "&tags[]=ns%3Apred%3D1"},
    };
    EXPECT_EQ(requests(), expected);
}

// Even another success status such as 200 counts as a failed update. A transport error has no
// status, so its own text ends the message.
TEST_F(TaggerTest, SetNeeds204) {
    client->script(addPath, {reply(200)});
    Error err = tags.Set({"a:b"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Updating instance tags failed: 200 OK");
    client->script(delPath, {{nullptr, Error("timeout")}});
    err = tags.Unset({"a:b"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Updating instance tags failed: timeout");
}

// What the collection knows follows its listings and its own changes; a change
// that failed leaves the platform's side unknown.
TEST_F(TaggerTest, KnownTagsFollowListingAndChanges) {
    EXPECT_FALSE(tags.Known());  // nothing listed yet
    EXPECT_FALSE(tags.Set({"p:a=1"}));
    EXPECT_FALSE(tags.Known());
    client->script(listPath, {reply(200, listing({"p:a=1", "p:b=2", "q:c=3"}))});
    ASSERT_FALSE(tags.Get().err);
    EXPECT_EQ(tags.Known(), (std::vector<std::string>{"p:a=1", "p:b=2", "q:c=3"}));
    EXPECT_FALSE(tags.Set({"p:a=9", "p:d=4"}));  // a new value supersedes its key's old one
    EXPECT_FALSE(tags.Unset({"q:c=3", "p:b=other"}));
    EXPECT_EQ(tags.Known(), (std::vector<std::string>{"p:b=2", "p:a=9", "p:d=4"}));
    ASSERT_FALSE(tags.Replace("p:", {"p:b=2", "p:e=5"}));  // lists afresh, then changes
    EXPECT_EQ(tags.Known(), (std::vector<std::string>{"p:b=2", "q:c=3", "p:e=5"}));
    client->script(addPath, {reply(500)});
    EXPECT_TRUE(tags.Set({"p:f=6"}));
    EXPECT_FALSE(tags.Known());
}

TEST_F(TaggerTest, NoClientIsAnErrorNotACrash) {
    QXclient = nullptr;
    EXPECT_TRUE(tags.Get().err);
    EXPECT_TRUE(tags.Set({"a"}));
    // With nothing to add or remove, Replace still needs the client for its listing.
    EXPECT_TRUE(tags.Replace("", {}));
}

// A change made while a replace is between its listing and its update waits
// for the replace to finish.
TEST_F(TaggerTest, ChangesDoNotInterleaveWithAReplace) {
    std::mutex mu;
    std::condition_variable cv;
    bool listing_entered = false, release = false;
    // Runs on the replacer's thread and keeps the Replace inside its listing until release is set.
    // The time limit keeps a failing test from hanging here for good.
    client->handle(listPath, [&](const PostCall&) {
        std::unique_lock lock(mu);
        listing_entered = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
        return reply(200, listing({"p:old"}));
    });

    std::thread replacer([&] { EXPECT_FALSE(tags.Replace("p:", {"p:new"})); });
    {
        std::unique_lock lock(mu);
        // Only when the listing has begun is it certain that the Replace came before the Set.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return listing_entered; }));
    }
    std::thread setter([&] { EXPECT_FALSE(tags.Set({"z:late"})); });
    // Gives the setter time to send its post, if nothing were holding it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client->posts().size(), 1u);  // the Set is held back
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    replacer.join();
    setter.join();

    auto posts = client->posts();
    // The listing, the removal of p:old and the addition of p:new belong to the Replace; the Set
    // comes fourth.
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(posts[1].path, delPath);
    EXPECT_EQ(posts[2].path, addPath);
    EXPECT_NE(posts[2].body.find("p%3Anew"), std::string::npos);
    EXPECT_NE(posts[3].body.find("z%3Alate"), std::string::npos);
}

// The key of "a:b=c=d" is "a:b". Without "=" the whole tag is the key, and a leading "=" gives an
// empty one.
TEST(TagKey, IsThePartBeforeTheFirstEquals) {
    EXPECT_EQ(tagKey("a:b=c=d"), "a:b");
    EXPECT_EQ(tagKey("a:b"), "a:b");
    EXPECT_EQ(tagKey("=x"), "");
}

TEST(FormEscape, KeepsUnreservedAndEscapesTheRest) {
    EXPECT_EQ(formEscape("AZaz09-_.~"), "AZaz09-_.~");
    EXPECT_EQ(formEscape("a b=c:d&e+f%/"), "a+b%3Dc%3Ad%26e%2Bf%25%2F");
    // The length is given because a plain literal would end at the zero byte.
    EXPECT_EQ(formEscape(std::string("\x00\xff", 2)), "%00%FF");
}

}  // namespace
}  // namespace ostrevo::tag
