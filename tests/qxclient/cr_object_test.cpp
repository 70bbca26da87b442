#include "qxclient/cr_object.h"

#include "base/log.h"
#include "base/streams.h"
#include "login/login_policy.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace ostrevo::qxclient {
namespace {

using nlohmann::json;
using ostrevo::testing::LogCapture;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A record with every field kind, and one nested record.
struct Inner {
    std::string Name;
};

struct Probe {
    std::string S;
    bool B = false;
    std::int64_t I = 0;
    std::uint64_t U = 0;
    double F = 0;
    Time T{};
    json A;
    // Empty after a JSON null, so a record that was absent can be told from one with an empty
    // Name.
    std::optional<Inner> R;
    // Unlike the optional record above, a list has no way to express an absent entry, and a null
    // element is an error.
    std::vector<Inner> RL;
    std::vector<std::string> LS;
    std::vector<std::int64_t> LI;
    std::map<std::string, std::string> MS;
    std::map<std::string, std::vector<std::string>> ML;
    std::map<std::string, json> MA;
};

// A record that holds itself, to reach the nesting limit through records.
struct Node {
    // A vector member may name the still incomplete Node, which is what lets the type contain
    // itself.
    std::vector<Node> Children;
};

// The pointer argument serves to select the overload for a type and is not read. Two elements are
// required although just position 0 has a member; position 1 must be present but its content is
// ignored. The static table is built on the first call and shared afterwards.
const RecordTable& serializedTable(const Inner*) {
    static const RecordTable t = makeTable("Inner", 2, {field(0, "Name", &Inner::Name)});
    return t;
}

// Fourteen members are bound to positions 0 to 13, yet the declared count is 15, so position 14
// has to exist and may hold anything. Adding a field means updating the count, the default data in
// probeWith and the tests that use 14 and 15 directly.
const RecordTable& serializedTable(const Probe*) {
    using P = Probe;
    static const RecordTable t = makeTable(
        "Probe", 15,
        {field(0, "S", &P::S), field(1, "B", &P::B), field(2, "I", &P::I), field(3, "U", &P::U),
         field(4, "F", &P::F), field(5, "T", &P::T), field(6, "A", &P::A), field(7, "R", &P::R),
         field(8, "RL", &P::RL), field(9, "LS", &P::LS), field(10, "LI", &P::LI),
         field(11, "MS", &P::MS), field(12, "ML", &P::ML), field(13, "MA", &P::MA)});
    return t;
}

// The table's one field leads back to this same table. Looking it up while the static is still
// being initialised would re-enter the initialisation, which is undefined in C++, so the lookup
// has to wait until parsing.
const RecordTable& serializedTable(const Node*) {
    static const RecordTable t = makeTable("Node", 1, {field(0, "Children", &Node::Children)});
    return t;
}

// Moving data in matters for the deep inputs below, because copying a value nested 100000 levels
// would recurse that far. The class name gets the Quorvex:: prefix that ParseObject compares
// against.
json obj(const std::string& cls, json data) {
    return json{{"json_class", "Quorvex::" + cls}, {"data", std::move(data)}};
}

// The second element fills the unbound position 1; without it the record would be one element
// short.
json inner(const std::string& name) {
    return obj("Inner", json::array({name, "ignored"}));
}

// A valid Probe with element `pos` replaced.
json probeWith(size_t pos, json value) {
    json data =
        json::array({"s", true, 1, 2, 3.5, 10, "any", inner("r"), json::array(), json::array({"a"}),
                     json::array({1}), json::object(), json::object(), json::object(), "ignored"});
    // pos has to be 0 to 14. With a larger index the JSON library extends the array instead of
    // replacing an element, and the case would test something else.
    data[pos] = std::move(value);
    return obj("Probe", std::move(data));
}

// The explicit cast lets the nanosecond argument convert even where the clock's tick is coarser,
// which would not compile implicitly.
Time epochPlus(std::chrono::nanoseconds d) {
    return Time{} + std::chrono::duration_cast<Time::duration>(d);
}

struct ConversionCase {
    std::string label;
    // Index into the data array, and also the number that appears in messages such as Probe[2=I].
    size_t pos;
    json element;
    std::string error;                        // expected error text, empty for success
    // Left empty in the error cases and never called there; calling an empty std::function throws.
    std::function<bool(const Probe&)> check;  // on success
};

TEST(ParseObject, ConversionRules) {
    // Numbers outside a field's range are clamped to these limits rather than rejected: 1e300 in a
    // signed field gives i64max, and -5.5 in an unsigned one gives 0. Integers must not pass
    // through double on the way: 9007199254740993 is 2^53 + 1, which a double cannot hold.
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
    using V = std::vector<std::string>;
    // A single signed field rounds to the nearest integer with halves going up, as floor(x + 0.5)
    // does: 12.5 gives 13, -2.5 gives -2 and -2.6 gives -3. An unsigned field truncates instead.
    // Times are seconds since the epoch: 1.25 keeps its fraction, but 0.5 and negative values give
    // Time{}. A mismatch at the field itself yields a message naming position and member, while a
    // bad item inside a list ends in the general panic message.
    const std::vector<ConversionCase> cases = {
        {"string", 0, "x", "", [](const Probe& p) { return p.S == "x"; }},
        {"null string", 0, nullptr, "", [](const Probe& p) { return p.S.empty(); }},
        {"null bool", 1, nullptr, "", [](const Probe& p) { return !p.B; }},
        {"bool from string", 1, "yes", "Probe[1=B] should be bool (bool) but is string", {}},
        {"string from number", 0, 5, "Probe[0=S] should be string (string) but is number", {}},
        {"signed 12.5 rounds up", 2, 12.5, "", [](const Probe& p) { return p.I == 13; }},
        {"signed 2.4", 2, 2.4, "", [](const Probe& p) { return p.I == 2; }},
        {"signed -2.5", 2, -2.5, "", [](const Probe& p) { return p.I == -2; }},
        {"signed -1.5", 2, -1.5, "", [](const Probe& p) { return p.I == -1; }},
        {"signed -3 stays whole", 2, -3.0, "", [](const Probe& p) { return p.I == -3; }},
        {"signed -2.6", 2, -2.6, "", [](const Probe& p) { return p.I == -3; }},
        {"signed beyond range", 2, 1e300, "", [](const Probe& p) { return p.I == i64max; }},
        {"signed below range", 2, -1e300, "", [](const Probe& p) { return p.I == i64min; }},
        {"signed exact integer", 2, json::parse("9007199254740993"), "",
         [](const Probe& p) { return p.I == 9007199254740993; }},
        {"signed from huge unsigned", 2, json::parse("18446744073709551615"), "",
         [](const Probe& p) { return p.I == i64max; }},
        {"signed from object",
         2,
         json::object(),
         "Probe[2=I] should be int64 (int) but is object",
         {}},
        {"unsigned 12.9 truncates", 3, 12.9, "", [](const Probe& p) { return p.U == 12; }},
        {"unsigned negative", 3, -5.5, "", [](const Probe& p) { return p.U == 0; }},
        {"unsigned beyond range", 3, 1e30, "", [](const Probe& p) { return p.U == u64max; }},
        {"unsigned max exact", 3, json::parse("18446744073709551615"), "",
         [](const Probe& p) { return p.U == u64max; }},
        {"float", 4, 1.5, "", [](const Probe& p) { return p.F == 1.5; }},
        {"time 0", 5, 0, "", [](const Probe& p) { return p.T == Time{}; }},
        {"time 0.5", 5, 0.5, "", [](const Probe& p) { return p.T == Time{}; }},
        {"time 1.25", 5, 1.25, "", [](const Probe& p) { return p.T == epochPlus(1250ms); }},
        {"time negative", 5, -30, "", [](const Probe& p) { return p.T == Time{}; }},
        {"time whole", 5, 1700000000, "",
         [](const Probe& p) { return p.T == epochPlus(1700000000s); }},
        {"time far future", 5, 1e300, "", [](const Probe& p) { return p.T == Time::max(); }},
        {"time from string", 5, "now", "Probe[5=T] should be time (time) but is string", {}},
        {"any keeps anything", 6, json{{"x", {1, 2}}}, "",
         [](const Probe& p) {
             // The JSON library reads a list of pairs that begin with a string as an object, so
             // this is an object whose x holds the array [1, 2].
             return p.A == json{{"x", {1, 2}}};
         }},
        {"null record", 7, nullptr, "", [](const Probe& p) { return !p.R.has_value(); }},
        {"record", 7, inner("n"), "", [](const Probe& p) { return p.R && p.R->Name == "n"; }},
        {"record of wrong class",
         7,
         obj("Other", json::array({1, 2})),
         "expected Quorvex::Inner not Quorvex::Other",
         {}},
        {"record from string", 7, "x", "Probe[7=R] should be Inner (record) but is string", {}},
        {"record list", 8, json::array({inner("a"), inner("b")}), "",
         [](const Probe& p) { return p.RL.size() == 2 && p.RL[1].Name == "b"; }},
        {"record list with null",
         8,
         json::array({inner("a"), nullptr}),
         "json for Inner is not a hash with string keys",
         {}},
        {"string list with null", 9, json::array({"a", nullptr}), "",
         [](const Probe& p) {
             // A null inside a string list becomes an empty string, whereas a number in the same
             // place aborts the parse.
             return p.LS == V{"a", ""};
         }},
        {"string list with number", 9, json::array({"a", 1}), "panic while parsing json", {}},
        {"integer list truncates", 10, json::array({1.9, -1.9}), "",
         [](const Probe& p) {
             // List items truncate towards zero. A single signed field would turn the same values
             // into 2 and -2.
             return p.LI == std::vector<std::int64_t>{1, -1};
         }},
        {"integer list with string", 10, json::array({"1"}), "panic while parsing json", {}},
        {"string map", 11, json{{"a", "b"}}, "",
         [](const Probe& p) { return p.MS.at("a") == "b"; }},
        {"string map with number",
         11,
         json{{"a", 1}},
         "Probe[11=MS] should be map of string but got map of number",
         {}},
        {"string map with array",
         11,
         json{{"a", {"x"}}},
         "Probe[11=MS] should be map of string but got map of array",
         {}},
        {"string map with null", 11, json{{"a", nullptr}}, "panic while parsing json", {}},
        {"list map", 12, json{{"a", {"x", "y"}}}, "",
         [](const Probe& p) {
             // Lists inside a map are stricter than a plain string list: a null item aborts here
             // instead of becoming an empty string.
             return p.ML.at("a") == V{"x", "y"};
         }},
        {"list map with string",
         12,
         json{{"a", "x"}},
         "Probe[12=ML] should be map of []string but got map of string",
         {}},
        {"list map with number element", 12, json{{"a", {1}}}, "panic while parsing json", {}},
        {"list map with null element", 12, json{{"a", {nullptr}}}, "panic while parsing json", {}},
        {"any map", 13, json{{"k", {{"deep", 1}}}}, "",
         [](const Probe& p) {
             // Values in a map of any are stored as they are, nested objects included; the outer
             // value still has to be an object, as the next case shows.
             return p.MA.at("k") == json{{"deep", 1}};
         }},
        {"any map from array",
         13,
         json::array(),
         "Probe[13=MA] should be map[string]json (map of any) but is array",
         {}},
        {"ignored holds anything", 14, json{{"no", {"rule", {{"fits", nullptr}}}}}, "",
         [](const Probe& p) { return p.S == "s"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Probe p;
        // The stale values give the null cases something to clear. With a fresh Probe, a parser
        // that skipped nulls would pass them as well.
        p.S = "old";
        p.B = true;
        p.R = Inner{"old"};
        LogCapture log;
        Error err = ParseObject(probeWith(c.pos, c.element), p);
        if (c.error.empty()) {
            ASSERT_FALSE(err) << err.message();
            EXPECT_TRUE(c.check(p));
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.message(), c.error);
            // Positions before the failing one stay filled.
            if (c.pos > 0) {
                // Finding "s" instead of "old" shows that position 0 was already written, so a
                // caller must not treat the record as untouched after an error.
                EXPECT_EQ(p.S, "s");
            }
        }
    }
}

TEST(ParseObject, FailedConversionLogsTwoLinesForEachKind) {
    {
        LogCapture log;
        Probe p;
        // A wrong type at the field itself takes the ordinary error path, which logs the value's
        // type and the field definition.
        ASSERT_TRUE(ParseObject(probeWith(1, "yes"), p));
        EXPECT_THAT(log.text(), HasSubstr("vType: \"string\"; vKind:"));
        EXPECT_THAT(log.text(),
                    HasSubstr("fType: FieldDef{position:1, name:\"B\", type:\"bool\"}"));
    }
    {
        LogCapture log;
        Probe p;
        // The number inside the string list takes the abort path instead. The text at position 14
        // plays no part in the failure, but it is in the document that the panic line renders.
        json doc = probeWith(9, json::array({"a", 1}));
        doc["data"][14] = "server secret text";
        Error err = ParseObject(doc, p);
        ASSERT_TRUE(err);
        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr("Panic while parsing Probe with 15 fields due to cannot "
                                    "convert number to string (json={"));
        // The class name is shown in full although it is a string, so the log still tells which
        // record failed.
        EXPECT_THAT(text, HasSubstr("\"json_class\":\"Quorvex::Probe\""));
#ifdef _WIN32
        // No backtrace is taken on Windows.
        EXPECT_THAT(text, ::testing::Not(HasSubstr("Panic backtrace")));
#else
        EXPECT_THAT(text, HasSubstr("Panic backtrace: "));
#endif
        // String values may be credentials: the rendering shows only their length.
        EXPECT_THAT(text, ::testing::Not(HasSubstr("server secret text")));
        // 18 is the length of the hidden text, "server secret text".
        EXPECT_THAT(text, HasSubstr("string(18)"));
    }
}

struct ShapeCase {
    std::string label;
    json input;
    std::string error;
};

TEST(ParseObject, ShapeAndUnwrapping) {
    json valid = probeWith(0, "v");
    json tooFew = valid;
    // Position 14 is bound to no member, but removing it leaves 14 elements where 15 are required,
    // so the parse fails. Surplus elements, as in extra, are accepted.
    tooFew["data"].erase(14);
    json extra = valid;
    extra["data"].push_back("beyond");
    // An outer bundle is opened first and then a policy, and either may be absent. If the key is
    // there but its value is not an object, the error says that the wrapper is missing. A numeric
    // json_class counts as present and fails later, at the class comparison.
    const std::vector<ShapeCase> cases = {
        {"array", json::array(), "json for Probe is not a hash with string keys"},
        {"string", "x", "json for Probe is not a hash with string keys"},
        {"bundle wrapper", json{{"bundle", valid}}, ""},
        {"policy inside bundle", json{{"bundle", {{"policy", valid}}}}, ""},
        {"bundle string", json{{"bundle", "x"}},
         "json for Probe is not a serialized object (bundle missing)"},
        {"policy number", json{{"policy", 5}},
         "json for Probe is not a serialized object (policy missing)"},
        {"no class", json{{"data", json::array()}},
         "json for Probe is not a serialized object (json_class missing)"},
        {"no data", json{{"json_class", "Quorvex::Probe"}},
         "json for Probe is not a serialized object (data missing)"},
        {"data object", json{{"json_class", "Quorvex::Probe"}, {"data", json::object()}},
         "data portion of serialized Probe is not an array"},
        {"wrong class", obj("Other", valid["data"]), "expected Quorvex::Probe not Quorvex::Other"},
        {"class number", json{{"json_class", 5}, {"data", valid["data"]}},
         "expected Quorvex::Probe not 5"},
        {"too few", tooFew, "too few elements for Probe: got 14 need 15"},
        {"extra ignored", extra, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Probe p;
        Error err = ParseObject(c.input, p);
        if (c.error.empty()) {
            ASSERT_FALSE(err) << err.message();
            // The value has to come from the innermost object, so this also confirms that the
            // wrappers were opened.
            EXPECT_EQ(p.S, "v");
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.message(), c.error);
        }
    }
}

// Wraps an empty array depth times, so deepArray(2) is [[[]]]. Moving v into its new parent keeps
// the work iterative; copying it would recurse through the levels built so far.
json deepArray(size_t depth) {
    json v = json::array();
    for (size_t k = 0; k < depth; ++k) v = json::array({std::move(v)});
    return v;
}

// The innermost Node has an empty child list, and each turn makes the previous Node the single
// child of a new one. The nesting therefore runs through records, where ParseObject calls for a
// table again, and not just through plain arrays.
json deepNode(size_t depth) {
    json v = obj("Node", json::array({json::array()}));
    for (size_t k = 0; k < depth; ++k) v = obj("Node", json::array({json::array({std::move(v)})}));
    return v;
}

struct HostileCase {
    std::string label;
    std::function<json()> input;  // built in place: copying deep values would recurse
    std::string error;
    // Chooses Node instead of Probe as the target type.
    bool node = false;
};

TEST(ParseObject, HostileInput) {
    // Depth matters where a value is kept or turned into a record. Position 14 is accepted at any
    // depth because nothing is read from it.
    const std::vector<HostileCase> cases = {
        {"deep value kept unchanged", [] { return probeWith(6, deepArray(100000)); },
         "Probe[6=A] is nested too deeply"},
        {"deep value in a map of any",
         [] {
             json m = json::object();
             m["k"] = deepArray(100000);
             return probeWith(13, std::move(m));
         },
         "Probe[13=MA] is nested too deeply"},
        {"deep value in an ignored position", [] { return probeWith(14, deepArray(100000)); }, ""},
        {"deep value in the abort rendering",
         [] {
             // The number at position 9 triggers the abort, whose log line then has to render the
             // document, including the deep value at position 14. The rendering must limit its own
             // depth.
             json doc = probeWith(9, json::array({1}));
             doc["data"][14] = deepArray(100000);
             return doc;
         },
         "panic while parsing json"},
        {"deep records", [] { return deepNode(100000); }, "json for Node is nested too deeply",
         true},
        {"a long list with one number",
         [] {
             json list = json::array();
             // The bad item comes last, at index 99999, so the list is converted almost to its end
             // before the abort.
             for (int k = 0; k < 100000; ++k) list.push_back(k == 99999 ? json(1) : json("x"));
             return probeWith(9, std::move(list));
         },
         "panic while parsing json"},
        {"a huge data array",
         [] {
             json doc = probeWith(0, "v");
             // The array grows to 1000015 elements, of which the first 15 are looked at and the
             // rest ignored.
             for (int k = 0; k < 1000000; ++k) doc["data"].push_back(k);
             return doc;
         },
         ""},
        {"nulls everywhere",
         [] {
             json doc = obj("Probe", json::array());
             // Null is accepted in all fifteen positions, lists, maps and times included.
             for (int k = 0; k < 15; ++k) doc["data"].push_back(nullptr);
             return doc;
         },
         ""},
        {"nulls in a list of records",
         [] {
             return probeWith(8, json::array({nullptr, nullptr}));
         },
         "json for Inner is not a hash with string keys"},
        {"a wrapper inside a wrapper",
         [] {
             // A bundle is opened once. What remains is another bundle, with neither policy nor
             // json_class at its top level, so the class is reported as missing.
             return json{{"bundle", {{"bundle", {{"policy", probeWith(0, "v")}}}}}};
         },
         "json for Probe is not a serialized object (json_class missing)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        // The returned value is constructed directly in input, so no deep copy takes place before
        // the parse.
        json input = c.input();
        Error err;
        if (c.node) {
            Node n;
            err = ParseObject(input, n);
        } else {
            Probe p;
            err = ParseObject(input, p);
        }
        if (c.error.empty()) {
            EXPECT_FALSE(err) << err.message();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.message(), c.error);
        }
        // Diagnostics stay bounded whatever the input holds.
        EXPECT_LT(log.text().size(), 20000u);
    }
}

TEST(ParseObject, WrongTypesEverywhereNeverCrash) {
    const std::vector<json> values = {nullptr,
                                      "s",
                                      1.5,
                                      -1e308,
                                      true,
                                      json::array({nullptr}),
                                      json{{"k", nullptr}},
                                      json{{"json_class", 1}, {"data", 2}}};
    LogCapture log;
    // Eight values in fifteen positions make 120 documents. Some of them are valid, such as a
    // null, so the test demands no particular outcome, just that the call returns and that an
    // error carries a message.
    for (size_t pos = 0; pos < 15; ++pos) {
        for (const auto& v : values) {
            Probe p;
            Error err = ParseObject(probeWith(pos, v), p);
            if (err) {
                EXPECT_FALSE(err.message().empty());
            }
        }
    }
}

TEST(ParseObject, LoginPolicy) {
    // Nine elements, the number LoginUser requires; the shortened copy further down depends on
    // this count.
    json user = obj("LoginUser", json::array({"42", "admin", "", "a@example.com", true, 1.25,
                                              json::array({"", "ssh-rsa AAAA c"}), "profile",
                                              json::array({"fp1", "fp2"})}));
    json doc = {
        {"policy", obj("LoginPolicy", json::array({12.9, 0.5, true, json::array({user})}))}};
    LoginPolicy policy;
    ASSERT_FALSE(ParseObject(doc, policy));
    // The conversion rules hold for real records too: the unsigned 12.9 truncates to 12, and the
    // time 0.5 becomes Time{}.
    EXPECT_EQ(policy.AuditId, 12u);
    EXPECT_EQ(policy.CreatedAt, Time{});
    EXPECT_TRUE(policy.Required);
    ASSERT_EQ(policy.Users.size(), 1u);
    const LoginUser& u = policy.Users[0];
    EXPECT_EQ(u.Uuid, "42");
    EXPECT_EQ(u.Username, "admin");
    EXPECT_EQ(u.CommonName, "a@example.com");
    EXPECT_TRUE(u.Superuser);
    EXPECT_EQ(u.ExpiresAt, epochPlus(1250ms));
    EXPECT_EQ(u.PublicKeys, (std::vector<std::string>{"", "ssh-rsa AAAA c"}));
    EXPECT_EQ(u.ProfileData, "profile");
    EXPECT_EQ(u.Fingerprints, (std::vector<std::string>{"fp1", "fp2"}));

    json shortUser = doc;
    // The path goes through the policy wrapper to element 3, the user list, and drops the last
    // element of its first user. The outer record is still complete, so the error names LoginUser
    // and its own counts.
    shortUser["policy"]["data"][3][0]["data"].erase(8);
    LoginPolicy p2;
    Error err = ParseObject(shortUser, p2);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "too few elements for LoginUser: got 8 need 9");
}

}  // namespace
}  // namespace ostrevo::qxclient
