// What a bundle has downloaded for its run: Quillet attachments and cookbooks.
#pragma once

#include "qxclient/cr_object.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrevo {

struct QuilletAttachment {
    std::string Url;
    std::string FileName;
    std::string Etag;  // also the attachment's name in the spool
    std::string Token;
    std::string Digest;
};

struct Cookbook {
    std::string AuthToken;  // "<archive name>?<authorising query>", empty for a local cookbook
    std::string SHA;
    std::string Name;
};

struct CookbookPosition {
    std::string Position;
    std::optional<ostrevo::Cookbook> Cookbook;
};

struct CookbookSequence {
    std::vector<std::string> Paths;
    std::vector<CookbookPosition> Positions;
    std::string Hash;
};

const qxclient::RecordTable& serializedTable(const QuilletAttachment*);
const qxclient::RecordTable& serializedTable(const CookbookSequence*);
const qxclient::RecordTable& serializedTable(const CookbookPosition*);
const qxclient::RecordTable& serializedTable(const Cookbook*);

}  // namespace ostrevo
