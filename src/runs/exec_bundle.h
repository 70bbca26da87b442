// Executable bundles: the runlist records as the platform serializes them, the
// readiness and derived lists the runner needs, and fetching bundles.
#pragma once

#include "base/error.h"
#include "downloads/dl_items.h"
#include "qxclient/client.h"
#include "qxclient/cr_object.h"
#include "runs/bundle_queue.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrevo {

// Flags per input name; "sensitive" and "unready" have meaning.
using InputFlagMap = std::map<std::string, std::vector<std::string>>;

struct QuilletInstantiation {
    std::string Name;
    std::string Text;
    std::map<std::string, std::string> Parameters;
    std::vector<QuilletAttachment> Attachments;
    std::string Packages;  // package names separated by white space
    std::int64_t Id = 0;
    bool Ready = false;
    InputFlagMap InputFlags;
    std::string DisplayVersion;
};

struct RecipeInstantiation {
    std::string Name;  // cookbook and script joined by "::"
    std::map<std::string, nlohmann::json> Attributes;
    std::int64_t Id = 0;
    bool Ready = false;
    InputFlagMap InputFlags;
};

// One runlist item: exactly one of the two members is set.
struct ExecutableInstantiation {
    std::optional<QuilletInstantiation> Quillet;
    std::optional<RecipeInstantiation> Recipe;

    bool Ready() const;
    std::string Name() const;
    // Inputs flagged "unready", in no particular order.
    std::vector<std::string> MissingInputsNames() const;
};

struct RunlistPolicy {
    std::string Name;
    std::string Thread;  // the queue the bundle runs on
    std::int64_t AuditPeriod = 0;
};

// The outcome of a run whose script exited with a non-zero status.
extern const Error execBundleScriptError;

// A bundle is what the per-thread queues run.
struct ExecutableBundle : public QueueItem {
    std::vector<ExecutableInstantiation> Executables;
    std::uint64_t AuditId = 0;  // 0: the run opens a new audit entry
    std::vector<CookbookSequence> Cookbooks;
    std::vector<std::string> VaultraServers;
    std::optional<ostrevo::RunlistPolicy> RunlistPolicy;

    // True when some item is not Ready().
    bool hasMissingInputs() const;
    // The runlist policy's thread; empty when the bundle came without a policy.
    std::string Thread() const override;
    // Runs the runlist into the bundle's audit entry; boot marks the boot runlist.
    Error Run(bool boot) override;
    // The distinct package words of all Quillets, and all their attachments in runlist order.
    std::pair<std::vector<std::string>, std::vector<QuilletAttachment>> getPackagesAttachments()
        const;
};

using ExecutableBundlePtr = std::shared_ptr<ExecutableBundle>;

// Field tables of the serialized forms.
const qxclient::RecordTable& serializedTable(const ExecutableBundle*);
const qxclient::RecordTable& serializedTable(const ExecutableInstantiation*);
const qxclient::RecordTable& serializedTable(const QuilletInstantiation*);
const qxclient::RecordTable& serializedTable(const RecipeInstantiation*);
const qxclient::RecordTable& serializedTable(const RunlistPolicy*);

// Decodes a runlist item of class "Quorvex::QuilletInstantiation" or
// "Quorvex::RecipeInstantiation" into the matching member of target.
Error ParseExecutableInstantiationObject(const nlohmann::json& cls, const nlohmann::json& json,
                                         ExecutableInstantiation& target);

// Decodes a bundle (possibly wrapped in "bundle") and logs its audit id and storage hosts.
Result<ExecutableBundlePtr> parseExecutableBundle(const nlohmann::json& value);

// Asks the booter for the "boot" or "decommission" bundle.
Result<ExecutableBundlePtr> fetchSpecialBundle(qxclient::Client& client, const std::string& agentId,
                                               const std::string& kind);

// A literal-syntax dump of a JSON value for the log; the values of the top-level
// "arguments" (possibly secret inputs) and everything under hideValues show only their type.
std::string debugDump(const nlohmann::json& v, int depth = 0, bool hideValues = false);

// Asks the scheduler to schedule the Quillet or recipe named by an execute push's data.
Error fetchExecutableBundle(qxclient::Client& client, const std::string& agentId,
                            const nlohmann::json& data);

}  // namespace ostrevo
