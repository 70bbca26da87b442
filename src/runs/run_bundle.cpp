#include "runs/run_bundle.h"

#include "runs/bundle_queue.h"

#include "agent/defaults.h"
#include "agent/identity.h"
#include "agent/options.h"
#include "agent/state.h"
#include "audit/audit.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/os.h"
#include "base/verbs.h"
#include "downloads/dl_attachments.h"
#include "downloads/dl_cookbooks.h"
#include "runs/exec_bundle.h"
#include "runs/exec_env.h"
#include "runs/exec_os.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

namespace ostrevo {

bool isScriptRunDirName(std::string_view name) {
    constexpr std::string_view prefix = "orv-";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 10) return false;
    if (name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

Error initScriptSpoolDir() {
    if (auto err = initSpoolDir(scriptSpoolDir, "orv-scripts", "Script spool dir")) return err;
    // Run directories are removed when their run returns; these belong to a killed run.
    removeSpoolLeftovers(scriptSpoolDir, [](std::string_view name, bool isDir) {
        return isDir && isScriptRunDirName(name);
    });
    return {};
}

namespace {

const std::string marker = "*QX> ";
const std::string separator(80, '*');

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out;
}

// The environment as the debug log shows it: sensitive inputs and proxy
// passwords never appear there.
std::vector<std::string> loggableEnv(const std::vector<std::string>& env,
                                     const InputFlagMap& flags) {
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& entry : env) {
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (eq != std::string::npos && sensitiveInput(flags, name)) {
            out.push_back(name + "=<hidden>");
        } else if (lower.ends_with("proxy")) {
            out.push_back(replacePassword(entry));
        } else {
            out.push_back(entry);
        }
    }
    return out;
}

// Writes a file without a byte-order mark (the norr environment dump).
Error writePlainScript(const std::string& path, std::string_view text) {
    int fd = osCreateFile(path, 0700);
    if (fd < 0) return errorf("open {}: {}", path, std::strerror(errno));
    FdWriter file(fd, true);
    auto [n, err] = file.Write(text);
    Error cerr = file.Close();
    return err ? err : cerr;
}

// Removes every Quillet directory of a run when the run returns, whatever the outcome.
struct RunDirectories {
    std::vector<std::string> dirs;
    ~RunDirectories() {
        for (const auto& d : dirs) {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    }
};

// What every item of a run shares.
struct RunInputs {
    std::string selfHref;
    std::string packageList;  // the OS packages, space-separated
};

// One item's script with the directory and environment it runs in.
struct ItemScript {
    std::string path;
    std::string dir;
    std::vector<std::string> env;
};

void writeRunlistBanner(const audit::AuditEntryPtr& entry, const std::string& runlistName,
                        size_t count, const std::string& thread) {
    std::string header = fmt::format("Starting runlist '{}' with {} executables on thread '{}'",
                                     runlistName, count, thread);
    logf("*** {}", header);
    entry->WriteString(separator + "\n" + marker + header + " ***\n");
}

// Downloads what the items need before the first starts.
Result<RunInputs> prepareRunInputs(const ExecutableBundle& bundle) {
    auto [packages, attachments] = bundle.getPackagesAttachments();
    logf("    OS packages to install: {}", vList(packages));
    RunInputs inputs;
    for (const auto& p : packages)
        inputs.packageList += (inputs.packageList.empty() ? "" : " ") + p;

    if (auto err = downloadAttachments(attachments)) {
        logf("    Failed downloading attachments");
        return {{}, err};
    }
    if (auto err = downloadCookbooks(bundle.Cookbooks, bundle.VaultraServers)) {
        logf("    Failed downloading cookbooks");
        return {{}, err};
    }
    inputs.selfHref = SelfHref();
    if (inputs.selfHref.empty()) {
        logf("    Internal failure due to missing self-href");
        return {{}, Error("Internal failure due to missing self-href")};
    }
    return {std::move(inputs), {}};
}

// A stop signal ends the runlist before its next item, except on the decommission thread.
bool haltRequested(const RunlistPolicy& policy, const std::string& runlistName) {
    if (!sigtermReceived.load() || policy.Thread == "decommission") return false;
    logf(
        "    Skipping execution of rest of runlist '{}' because we got a signal to "
        "halt.\n",
        runlistName);
    return true;
}

void writeItemTitle(const audit::AuditEntryPtr& entry, const ExecutableInstantiation& item,
                    Time start) {
    std::string title = (item.Quillet ? "Quillet: '" : "Recipe: '") + item.Name() + "'";
    logf("+++ {}", title);
    entry->UpdateSummary(title);
    entry->WriteString(separator + "\n" + marker + title + " ***\n" + marker + "Starting at " +
                       formatTimeZone(Clock::to_time_t(start)) + "\n");
}

// The item's directory and environment: a Quillet gets a directory of its own
// (removed with cleanup) holding its attachments, a recipe the system's temp directory.
Result<ItemScript> itemWorkspace(const ExecutableInstantiation& item, const RunInputs& inputs,
                                 RunDirectories& cleanup) {
    ItemScript s;
    const InputFlagMap* flags = nullptr;
    if (item.Quillet) {
        auto [made, err] = osMkdirTemp(scriptSpoolDir, "orv-");
        if (err) {
            logf("    Failed creating temp dir: {}", err);
            return {{}, err};
        }
        s.dir = made;
        cleanup.dirs.push_back(s.dir);
        EnvMap runner = {{"QX_ATTACH_DIR", s.dir},
                         {"QX_SELF_HREF", inputs.selfHref},
                         {"QX_PACKAGES", inputs.packageList}};
        flags = &item.Quillet->InputFlags;
        s.env = createScriptEnv(&item.Quillet->Parameters, nullptr, &runner, flags);
    } else {
        EnvMap runner = {{"QX_SELF_HREF", inputs.selfHref}};
        flags = &item.Recipe->InputFlags;
        s.env = createScriptEnv(nullptr, &item.Recipe->Attributes, &runner, flags);
        s.dir = osSystemTempDir();
    }
    if (debugEnabled()) logf("    Environment: {}", vList(loggableEnv(s.env, *flags)));

    if (item.Quillet) {
        if (auto err = linkAttachments(item.Quillet->Attachments, s.dir)) {
            logf("    Failed linking attachments: {}", err);
            return {{}, err};
        }
    }
    return {std::move(s), {}};
}

// Writes the Quillet's script into its directory, or points s at the recipe's
// script in its cookbook.
Error placeScript(const ExecutableInstantiation& item, size_t index,
                  const std::vector<CookbookSequence>& cookbooks, ItemScript& s) {
    s.path = pathJoin(s.dir, fmt::format("__script-{}{}", index, osExecExt));
    if (opts.norr) return writePlainScript(s.path, "#! /bin/bash\nprintenv\n");
    if (item.Quillet) {
        std::string text = item.Quillet->Text;
        if (text.size() > 2 && text.starts_with("#!") && text[2] != ' ') text.insert(2, " ");
        return osWriteScript(s.path, text);
    }
    auto [found, err] = findCookbookRecipe(item.Name(), cookbooks);
    if (err) return err;
    std::error_code ignored;
    std::filesystem::permissions(found, std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace, ignored);
    s.path = found;
    s.dir = std::filesystem::path(found).parent_path().string();
    return {};
}

Result<ItemScript> prepareItemScript(const ExecutableInstantiation& item, size_t index,
                                     const RunInputs& inputs,
                                     const std::vector<CookbookSequence>& cookbooks,
                                     RunDirectories& cleanup) {
    auto [s, err] = itemWorkspace(item, inputs, cleanup);
    if (err) return {{}, err};
    if (Error perr = placeScript(item, index, cookbooks, s)) {
        logf("    Failed creating/locating script: {}", perr);
        return {{}, perr};
    }
    return {std::move(s), {}};
}

// A failed item ends the runlist: the boot runlist strands the server.
void recordItemFailure(const audit::AuditEntryPtr& entry, const std::string& script,
                       const Error& err, bool boot, const std::vector<std::string>& names) {
    logf("    Quillet: {}", script);
    logf("    Quillet execution error: {}", err);
    entry->Printf("{}Status: FAILED with {}\n", marker, err);
    if (boot) {
        entry->UpdateSummary("Stranded: " + joinNames(names));
        entry->Printf("{}Server entered stranded state", marker);
    } else {
        entry->UpdateSummary("Aborted: " + joinNames(names));
    }
    (void)entry->Close();
}

void recordItemSuccess(const audit::AuditEntryPtr& entry, Time start) {
    logf("    Quillet execution successful");
    double seconds = std::chrono::duration<double>(timeNow() - start).count();
    entry->Printf("{}Status: OK\n", marker);
    entry->Printf("{}Duration: {:.2f} seconds\n", marker, seconds);
}

}  // namespace

Error ExecutableBundle::Run(bool boot) {
    const ostrevo::RunlistPolicy policy = RunlistPolicy.value_or(ostrevo::RunlistPolicy{});
    auto entry = ad->NewAuditEntryWithId(AuditId, "Starting runlist " + policy.Name);
    const std::string runlistName = boot && policy.Name.empty() ? "boot" : policy.Name;
    writeRunlistBanner(entry, runlistName, Executables.size(), policy.Thread);
    auto [inputs, err] = prepareRunInputs(*this);
    if (err) return err;

    RunDirectories cleanup;
    std::vector<std::string> names(Executables.size());
    for (size_t i = 0; i < Executables.size(); ++i) {
        const auto& item = Executables[i];
        if (haltRequested(policy, runlistName)) break;
        Time start = timeNow();
        writeItemTitle(entry, item, start);
        names[i] = item.Name();
        auto [script, serr] = prepareItemScript(item, i, inputs, Cookbooks, cleanup);
        if (serr) return serr;
        if (auto xerr = osExecQuillet(script.path, script.env, script.dir, entry)) {
            recordItemFailure(entry, script.path, xerr, boot, names);
            return execBundleScriptError;
        }
        recordItemSuccess(entry, start);
        // The pause lets the last output of this item settle before the next
        // starts; after the last item nothing follows.
        if (i + 1 < Executables.size()) timeSleep(std::chrono::milliseconds(10));
    }
    entry->UpdateSummary("Completed: " + joinNames(names));
    (void)entry->Close();
    return {};
}

}  // namespace ostrevo
