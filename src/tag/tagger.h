// Instance tags: reading, adding, removing and replacing the tags of one resource.
#pragma once

#include "base/error.h"
#include "qxclient/client.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo::tag {

// The tag set of one resource.
class Collection {
  public:
    virtual ~Collection() = default;
    // The tags the platform holds for the resource, in the order of its reply.
    virtual Result<std::vector<std::string>> Get() = 0;
    // Afterwards the resource carries tags, and every other tag beginning with
    // prefix is gone unless its key (the part before "=") is among the new tags.
    virtual Error Replace(const std::string& prefix, const std::vector<std::string>& tags) = 0;
    virtual Error Set(const std::vector<std::string>& tags) = 0;
    virtual Error Unset(const std::vector<std::string>& tags) = 0;
    // The tags as last seen: the last listing with this collection's own changes since.
    // None before the first listing or after a change whose outcome is unknown.
    virtual std::optional<std::vector<std::string>> Known() { return std::nullopt; }
};

using CollectionPtr = std::shared_ptr<Collection>;

// The platform client the tag requests go through.
extern qxclient::ClientPtr QXclient;
// The tag collection of this instance; set once the instance is known.
extern CollectionPtr selfCollection;

// A collection on one href. Get runs beside other Gets; Set, Unset, Replace and
// Rebase exclude every other operation on the same collection.
class tagger : public Collection {
  public:
    explicit tagger(std::string href) : href_(std::move(href)) {}
    Result<std::vector<std::string>> Get() override;
    Error Replace(const std::string& prefix, const std::vector<std::string>& tags) override;
    Error Set(const std::vector<std::string>& tags) override;
    Error Unset(const std::vector<std::string>& tags) override;
    std::optional<std::vector<std::string>> Known() override;

    std::string Href();
    // Moves the collection to another href (the instance found anew after a
    // resurrection); whoever holds the collection follows without a new pointer.
    void Rebase(std::string href);

  private:
    Result<std::vector<std::string>> list();
    Error change(std::string_view path, const std::vector<std::string>& tags);

    std::shared_mutex mu;
    std::string href_;  // read under mu, either side
    // Guards known alone: Get updates it under the shared side of mu.
    std::mutex knownMu;
    std::optional<std::vector<std::string>> known;
};

// The key of a tag: the part before its first "=", the whole tag without one.
std::string tagKey(const std::string& tag);

}  // namespace ostrevo::tag
