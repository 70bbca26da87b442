// Feeds arbitrary bytes, read as JSON, to the login-policy decoder, the merge and
// the policy file builder. Beyond crashes and sanitizer reports, a record line
// that is not exactly one line of seven or more fields, or a name that could
// step out of the key directory, is a bug.
#include "fuzz_support.h"
#include "login/login_policy.h"
#include "qxclient/cr_object.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

void checkFile(const ostrevo::PolicyFileContent& f) {
    size_t lines = static_cast<size_t>(std::count(f.text.begin(), f.text.end(), '\n'));
    ORV_FUZZ_CHECK(!f.text.empty() && f.text.back() == '\n');
    ORV_FUZZ_CHECK(lines == 3 + f.records.size());
    for (const auto& r : f.records) {
        ORV_FUZZ_CHECK(r.line.size() > 1 && r.line.back() == '\n');
        ORV_FUZZ_CHECK(std::count(r.line.begin(), r.line.end(), '\n') == 1);
        ORV_FUZZ_CHECK(std::count(r.line.begin(), r.line.end(), ':') >= 6);
        ORV_FUZZ_CHECK(r.preferred.empty() || ostrevo::loginNameUsable(r.preferred));
        ORV_FUZZ_CHECK(ostrevo::loginNameUsable(r.unique));
        ORV_FUZZ_CHECK(r.uid >= ostrevo::loginUidOffset);
        ORV_FUZZ_CHECK(!r.keys.empty());
        for (const auto& k : r.keys) ORV_FUZZ_CHECK(k.find_first_of(":\n\r") == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool setUp = [] {
        ostrevo::fuzz::quietLog();
        // No system user database: one account that is not ours, the rest unknown.
        ostrevo::lookupAccountById = [](std::uint32_t uid) {
            if (uid == 10001)
                return ostrevo::AccountLookup{true, {"taken", uid, "/home/t", "T"}, {}};
            return ostrevo::AccountLookup{};
        };
        ostrevo::lookupAccountByName = [](const std::string& name) {
            if (name == "root")
                return ostrevo::AccountLookup{true, {"root", 0, "/root", "root"}, {}};
            return ostrevo::AccountLookup{};
        };
        return true;
    }();
    (void)setUp;
    auto json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (json.is_discarded()) return 0;
    ostrevo::LoginPolicy policy;
    if (ostrevo::qxclient::ParseObject(json, policy)) return 0;

    // The fingerprint is the key text, so the input chooses the keys too; "!" fails.
    ostrevo::PublicKeyFetcher fetch = [](const std::string& fp) -> ostrevo::Result<std::string> {
        if (fp == "!") return {{}, ostrevo::Error("key server down")};
        return {fp, {}};
    };
    ostrevo::LoginUserMap users;
    ostrevo::mergeLoginUsers(users, policy.Users);
    auto first = ostrevo::buildPolicyFile(users, fetch);
    if (!first.err) checkFile(first.value);
    // A second policy with the users in reverse order takes the update paths.
    std::reverse(policy.Users.begin(), policy.Users.end());
    if (!policy.Users.empty()) policy.Users.pop_back();
    ostrevo::mergeLoginUsers(users, policy.Users);
    auto second = ostrevo::buildPolicyFile(users, fetch);
    if (!second.err) checkFile(second.value);
    return 0;
}
