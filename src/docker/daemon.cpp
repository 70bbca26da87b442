#include "docker/daemon.h"
#include "base/os.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/verbs.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace ostrevo::docker {

namespace {

using namespace std::chrono_literals;

constexpr int64_t MiBytes = 1048576;

// An error in its detailed form, for the event lines that show it.
std::string detailed(const Error& err) {
    if (!err) return "<nil>";
    return "Error{message:" + quote(err.message()) + "}";
}

}  // namespace

// "sha256:ab12" becomes "ab12"; an id without a colon is returned unchanged.
std::string idKey(const std::string& id) {
    auto colon = id.find(':');
    return colon == std::string::npos ? id : id.substr(colon + 1);
}

std::string htmlEscapedArray(const std::vector<std::string>& items) {
    // The replace handler swaps invalid UTF-8 for the replacement character, where the default
    // handler would throw.
    return escapeHTML(
        nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The closing "=" ends the id, so the prefix for "ab" does not also match a tag for "abc". The
// text must keep starting with tagNamespace, or clearing the namespace would miss these tags.
std::string imagePrefix(const std::string& id) {
    return fmt::format("{}{}=", "qx_docker:i-", idKey(id));
}

std::string containerPrefix(const std::string& id) {
    return fmt::format("{}{}=", "qx_docker:c-", idKey(id));
}

// Memory is in whole MiB: 8589934592 bytes and 4 CPUs end the tag with 8192,4.
std::string hostTag(const EngineInfo& info) {
    return fmt::format("{}=[\"{}\",{},{}]", "qx_docker:host", info.ID, info.MemTotal / MiBytes,
                       info.NCPU);
}

std::string imageTag(const std::string& id, const std::vector<std::string>& names) {
    if (names.empty() || names.front() == "<none>:<none>") return imagePrefix(id) + "[]";
    return imagePrefix(id) + htmlEscapedArray(names);
}

std::string containerTag(const ContainerDetails& c) {
    // The reservation counts only when it is set and below the limit: with a limit of 512 MiB and
    // a reservation of 256 MiB the tag says 256. A CpuQuota of 50000 is written as 50.
    int64_t mem =
        c.MemoryReservation > 0 && c.MemoryReservation < c.Memory ? c.MemoryReservation : c.Memory;
    return fmt::format("{}[\"{}\",\"{}\",{},{}]", containerPrefix(c.ID), c.Name, idKey(c.Image),
                       mem / MiBytes, c.CpuQuota / 1000);
}

Daemon::Daemon(std::string host, EnginePtr engine, tag::CollectionPtr tags)
    : Host(std::move(host)), engine(std::move(engine)), tags(std::move(tags)) {}

Daemon::~Daemon() {
    // The loop thread and the event callbacks use this object, and destroying a thread that is
    // still joinable would end the process.
    StopAndWait();
}

void Daemon::log(const std::string& text) const {
    logLine("docker: " + text);
}

void Daemon::debug(const std::string& text) const {
    if (Debug.load()) logLine("docker: " + text);
}

bool Daemon::knownSet(const std::string& tag) const {
    auto known = tags->Known();
    return known && std::find(known->begin(), known->end(), tag) != known->end();
}

bool Daemon::knownUnset(const std::string& prefix) const {
    auto known = tags->Known();
    return known && std::none_of(known->begin(), known->end(),
                                 [&](const std::string& t) { return t.starts_with(prefix); });
}

void Daemon::tagSet(const std::string& label, const std::string& tag) {
    if (!tags || knownSet(tag)) return;
    if (auto err = tags->Set({tag})) log(fmt::format("tagSet failed during {}: {}", label, err));
}

void Daemon::tagUnset(const std::string& label, const std::string& prefix) {
    if (!tags || knownUnset(prefix)) return;
    if (auto err = tags->Replace(prefix, {}))
        log(fmt::format("tagUnset failed during {}: {}", label, err));
}

void Daemon::tagReplace(const std::string& label, const std::string& prefix,
                        const std::vector<std::string>& list) {
    if (!tags) return;
    if (auto err = tags->Replace(prefix, list))
        log(fmt::format("tagReplace failed during {}: {}", label, err));
}

void Daemon::Start() {
    Task previous;
    {
        std::lock_guard lock(mu);
        if (enabled.load() == 1) return;
        previous = std::move(loopThread);
    }
    // A loop that is still ending takes the lock once more to remove the tags.
    previous.join();
    std::lock_guard lock(mu);
    if (enabled.load() == 1 || loopThread.joinable()) return;
    auto err = engine->StartMonitorEvents(
        [this](const Event& ev) {
            if (features.load() != 0) handleEvent(ev);
        },
        [this](const Error& why) { log(fmt::format("event stream ended: {}", why)); }, "",
        [this] {
            // Events were missed while the stream was down.
            if (features.load() != 0 && enabled.load() == 1) resync();
        });
    if (err) log(fmt::format("cannot follow events: {}", err));
    enabled.store(1);
    running.store(1);
    loopThread = Task("docker", [this](std::stop_token st) { loop(st); });
}

void Daemon::Stop() {
    {
        std::lock_guard lock(mu);
        // Cleared before the streams are stopped, so an event callback waiting for mu gives up
        // once it gets the lock.
        enabled.store(0);
    }
    // Outside the lock: an event callback may be waiting for it.
    engine->StopAllMonitorEvents();
}

void Daemon::StopAndWait() {
    Stop();
    Task t;
    {
        std::lock_guard lock(mu);
        t = std::move(loopThread);
    }
    t.join();
}

void Daemon::loop(const std::stop_token& st) {
    int last = features.load();
    log(fmt::format("watcher loop started with features level {}", last));
    if (last > 0) resync();
    running.store(1);
    while (enabled.load() == 1 && !st.stop_requested()) {
        int level = features.load();
        if (level != last) {
            log(fmt::format("features level changed to {}", level));
            if (last == 0 && level > 0) resync();
            if (last > 0 && level == 0) {
                std::lock_guard lock(mu);
                pending.clear();
                tagUnset("disable", tagNamespace);
            }
            last = level;
        }
        if (level > 0) handlePending();
        (void)sleepFor(1s, st);
    }
    {
        std::lock_guard lock(mu);
        pending.clear();
        handledSecond.clear();
        tagUnset("disable", tagNamespace);
    }
    log("watcher loop stopped");
    running.store(0);
}

std::optional<std::string> Daemon::hostTagNow() {
    auto info = engine->Info();
    if (info.err) {
        log(fmt::format("cannot get host info: {}", info.err));
        return std::nullopt;
    }
    return hostTag(info.value);
}

void Daemon::resync() {
    std::lock_guard lock(mu);
    resyncLocked();
}

// The caller holds mu. The full list is built first and swapped in with one replace, which also
// drops tags of images and containers that are gone.
void Daemon::resyncLocked() {
    std::vector<std::string> list;
    list.reserve(256);
    if (auto h = hostTagNow()) list.push_back(*h);
    auto images = engine->ListImages(true);
    if (images.err) {
        log(fmt::format("cannot resync images: {}", images.err));
    } else {
        int n = 0;
        for (const auto& img : images.value) {
            if (img.RepoTags.empty() || img.RepoTags.front() == "<none>:<none>") continue;
            list.push_back(imageTag(img.ID, img.RepoTags));
            ++n;
        }
        log(fmt::format("resynced {} images", n));
    }
    auto containers = engine->ListContainers(false, false, "");
    if (containers.err) {
        log(fmt::format("cannot resync containers: {}", containers.err));
        // Returning before the replace leaves the present tags as they are.
        return;
    }
    int n = 0;
    for (const auto& c : containers.value) {
        // The listing carries just ids and names, so the limits need an inspect each. A container
        // that fails it, perhaps because it has just ended, is left out and the others go on.
        auto details = engine->InspectContainer(c.ID);
        if (details.err) {
            log(fmt::format("cannot resync container image ID; InspectContainer failed: {}",
                            details.err));
            continue;
        }
        list.push_back(containerTag(details.value));
        ++n;
    }
    log(fmt::format("resynced {} containers", n));
    tagReplace("resync", tagNamespace, list);
}

namespace {

int64_t secondOf(Time t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool isImageStatus(const std::string& s) {
    return s == "pull" || s == "tag" || s == "untag" || s == "delete" || s == "import";
}

}  // namespace

void Daemon::handleEvent(const Event& ev) {
    if (features.load() == 0 || ev.empty()) return;
    std::lock_guard lock(mu);
    // A stop may have come while this event waited for the lock.
    if (enabled.load() != 1) return;
    // An image's update reads the current listing, so its last event stands for those
    // before it as a container's last start or death does.
    std::string key;
    if (ev.Status == "start" || ev.Status == "die")
        key = "c-" + idKey(ev.ID);
    else if (isImageStatus(ev.Status))
        key = "i-" + ev.ID;
    else
        return react(ev);
    int64_t now = secondOf(timeNow());
    auto [at, fresh] = handledSecond.try_emplace(key, now);
    if (!fresh && at->second == now) {
        pending[key] = ev;  // the last state of this second wins
        return;
    }
    at->second = now;
    pending.erase(key);
    react(ev);
}

void Daemon::handlePending() {
    std::lock_guard lock(mu);
    if (enabled.load() != 1) return;
    int64_t now = secondOf(timeNow());
    // What was handled before this second and waits for nothing needs no entry any more.
    std::erase_if(handledSecond,
                  [&](const auto& e) { return e.second < now && !pending.contains(e.first); });
    for (auto it = pending.begin(); it != pending.end();) {
        auto at = handledSecond.find(it->first);
        if (at != handledSecond.end() && at->second == now) {
            ++it;
            continue;
        }
        handledSecond[it->first] = now;
        Event ev = std::move(it->second);
        it = pending.erase(it);
        react(ev);
    }
}

void Daemon::react(const Event& ev) {
    std::string label = fmt::format("react({},{})", ev.Status, ev.ID);
    debug(label);
    const std::string& s = ev.Status;
    if (s == "start") {
        auto details = engine->InspectContainer(ev.ID);
        if (details.err) {
            log(fmt::format("{} - InspectContainer failed: {}", label, detailed(details.err)));
            return;
        }
        tagSet(label, containerTag(details.value));
    } else if (s == "die") {
        tagUnset(label, containerPrefix(ev.ID));
    } else if (isImageStatus(s)) {
        imageUpdate(label, ev);
    } else {
        debug(label + " ignored ");
    }
}

// An image event doesn't say which names remain, so the list is read again. For "tag" the event's
// ID is the image id and the new name is an attribute; for "pull" the ID is itself the name, and
// the image id must be found through it.
void Daemon::imageUpdate(const std::string& label, const Event& ev) {
    auto images = engine->ListImages(true);
    if (images.err) {
        log(fmt::format("{} - ListImages failed: {}", label, detailed(images.err)));
        return;
    }
    std::string imageID, tagName;
    if (ev.Status == "tag") {
        imageID = ev.ID;
        auto it = ev.Attributes.find("name");
        if (it != ev.Attributes.end() && it->second.find(':', 1) != std::string::npos)
            tagName = it->second;
    } else if (ev.Status == "pull") {
        tagName = ev.ID;
    } else {
        imageID = ev.ID;
    }
    const Image* subject = nullptr;
    for (const auto& img : images.value) {
        bool byTag = !tagName.empty() && std::find(img.RepoTags.begin(), img.RepoTags.end(),
                                                   ev.ID) != img.RepoTags.end();
        // Ids compare by their key: some engines leave the digest prefix out of events.
        if ((!imageID.empty() && idKey(img.ID) == idKey(imageID)) || byTag) {
            subject = &img;
            break;
        }
    }
    if (imageID.empty() && subject) imageID = subject->ID;
    std::vector<std::string> names;
    if (subject) names = subject->RepoTags;
    // A name the listing doesn't show yet is put first, so the tag includes it anyway.
    if (!tagName.empty() && std::find(names.begin(), names.end(), tagName) == names.end())
        names.insert(names.begin(), tagName);
    // After the last name is deleted no listed image matches, names is empty and the tag goes. If
    // one of two names is removed, the tag is set again with the other.
    if (names.empty())
        tagUnset(label, imagePrefix(imageID));
    else if (imageID.empty())
        log(fmt::format("{} - no listed image carries {}", label, tagName));
    else
        tagSet(label, imageTag(imageID, names));
}

DaemonPtr NewDaemon(const std::string& host, tag::CollectionPtr tags) {
    auto client = newEngineClient(host);
    if (client.err) {
        logf("docker: failed to create client: {}", client.err);
        return nullptr;
    }
    // Creating the client only parses the host, so this is the first contact with the engine.
    // Following events begins later, with Start().
    auto info = client.value->Info();
    if (info.err) {
        logf("docker: cannot communicate with server: {}", info.err);
        return nullptr;
    }
    logf("docker: connected to {} at {}", info.value.ID, host);
    return std::make_shared<Daemon>(host, client.value, std::move(tags));
}

}  // namespace ostrevo::docker
