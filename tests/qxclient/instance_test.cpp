/*
 * Feeds JSON texts to newInstance and compares the accessors of the resulting instance with values
 * listed beside each text. A row carries its own input and expectations, and the test body parses
 * the text anew, so rows share no state and can run in any order. Apart from the one full object,
 * the rows hold input with missing, mistyped or odd parts, for which the accessors must give zero,
 * empty text or empty containers instead of failing.
 */
#include "qxclient/instance.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace ostrevo::qxclient {
namespace {

using nlohmann::json;

// Rows are filled by position, so a field added or moved here shifts the values of the whole
// table.
struct InstanceCase {
    const char* name;
    const char* object;
    // Comes from the end of the "cloud" link: "/api/clouds/7" gives 7 and a bare "12" gives 12,
    // while "/api/clouds/7/" and "/api/clouds/seven" give 0.
    int cloudId;
    const char* href;
    // Keyed by rel. An element counts if both rel and href are strings, and a repeated rel keeps
    // the later href: self links "/a" and then "/b" leave "/b".
    std::map<std::string, std::string> links;
    const char* monitoringId;
    const char* monitoringServer;
    const char* state;
    const char* attributes;
};

class InstanceView : public ::testing::TestWithParam<InstanceCase> {};

TEST_P(InstanceView, Accessors) {
    const auto& c = GetParam();
    auto inst = newInstance(json::parse(c.object));
    EXPECT_EQ(inst->CloudID(), c.cloudId);
    EXPECT_EQ(inst->Href(), c.href);
    EXPECT_EQ(inst->Links(), c.links);
    EXPECT_EQ(inst->MonitoringID(), c.monitoringId);
    EXPECT_EQ(inst->MonitoringServer(), c.monitoringServer);
    EXPECT_EQ(inst->State(), c.state);
    // Compared as parsed JSON, so spacing and key order do not matter, but "{}" demands an empty
    // object and would not equal null.
    EXPECT_EQ(inst->CloudSpecificAttributes(), json::parse(c.attributes));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstanceView,
    ::testing::Values(
        InstanceCase{"full",
                     R"({"links":[{"rel":"self","href":"/api/clouds/7/instances/X"},
                                  {"rel":"cloud","href":"/api/clouds/7"}],
                         "monitoring_id":"m1","monitoring_collector_http":"tss.example",
                         "state":"operational","cloud_specific_attributes":{"k":1}})",
                     7,
                     "/api/clouds/7/instances/X",
                     {{"self", "/api/clouds/7/instances/X"}, {"cloud", "/api/clouds/7"}},
                     "m1",
                     "tss.example",
                     "operational",
                     R"({"k":1})"},
        InstanceCase{"empty", "{}", 0, "", {}, "", "", "", "{}"},
        InstanceCase{"links not an array",
                     R"({"links":{"rel":"self","href":"/x"}})",
                     0,
                     "",
                     {},
                     "",
                     "",
                     "",
                     "{}"},
        InstanceCase{"mistyped values count as absent",
                     R"({"monitoring_id":17,"monitoring_collector_http":null,"state":true,
                         "cloud_specific_attributes":null})",
                     0,
                     "",
                     {},
                     "",
                     "",
                     "",
                     "{}"},
        InstanceCase{"attributes not an object",
                     R"({"cloud_specific_attributes":[1,2]})",
                     0,
                     "",
                     {},
                     "",
                     "",
                     "",
                     "{}"},
        InstanceCase{"later self link wins, odd elements skipped",
                     R"({"links":[{"rel":"self","href":"/a"},3,{"rel":"x"},{"rel":1,"href":"/n"},
                                  {"rel":"up","href":null},{"rel":"self","href":"/b"}]})",
                     0,
                     "/b",
                     {{"self", "/b"}},
                     "",
                     "",
                     "",
                     "{}"},
        InstanceCase{"cloud href ending in a slash",
                     R"({"links":[{"rel":"cloud","href":"/api/clouds/7/"}]})",
                     0,
                     "",
                     {{"cloud", "/api/clouds/7/"}},
                     "",
                     "",
                     "",
                     "{}"},
        InstanceCase{"cloud href not numeric",
                     R"({"links":[{"rel":"cloud","href":"/api/clouds/seven"}]})",
                     0,
                     "",
                     {{"cloud", "/api/clouds/seven"}},
                     "",
                     "",
                     "",
                     "{}"},
        InstanceCase{"cloud href bare number",
                     R"({"links":[{"rel":"cloud","href":"12"}]})",
                     12,
                     "",
                     {{"cloud", "12"}},
                     "",
                     "",
                     "",
                     "{}"},
        InstanceCase{"not an object at all", "[1,2,3]", 0, "", {}, "", "", "", "{}"}),
    [](const ::testing::TestParamInfo<InstanceCase>& p) {
        // gtest takes letters, digits and underscores in test names, so "links not an array"
        // becomes "links_not_an_array". Row names must still differ after this replacement.
        std::string n = p.param.name;
        // The cast below is needed because isalnum is undefined for negative char values.
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

}  // namespace
}  // namespace ostrevo::qxclient
