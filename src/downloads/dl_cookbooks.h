// Cookbook downloads, unpacking and recipe lookup.
#pragma once

#include "base/error.h"
#include "downloads/dl_items.h"
#include "qxclient/proxy.h"

#include <string>
#include <string_view>
#include <vector>

namespace ostrevo {

// Creates the cookbook spool directory (falling back to a fresh temporary one).
Error initCookbookSpoolDir();

// True for the name of a cookbook directory still being unpacked:
// "<cookbook>.unpack-" + six letters or digits.
bool isUnpackingDirName(std::string_view name);

// The local directory of unpacked cookbooks that takes precedence over the
// bundles' (empty when unset); memory only, guarded by its own lock.
std::string getDebugCookbookPath();
void setDebugCookbookPath(std::string path);

// Where a cookbook is unpacked: the spool joined with its archive name, or for a
// local cookbook the debug directory joined with its name. Empty when the name
// would lead outside that directory.
std::string cookbookDir(const Cookbook& cookbook);

// Fetches every cookbook archive of the sequences from the storage hosts and
// unpacks those not yet unpacked.
Error downloadCookbooks(const std::vector<CookbookSequence>& sequences,
                        const std::vector<std::string>& hosts);

// Unpacks directory + ".tar" into directory; returns the number of files written.
// Only regular files are written, never outside the directory.
Result<int> untar(const std::string& directory);

// The debug cookbook sequence when a debug path is set, else an empty list.
std::vector<CookbookSequence> genDebugCookbookSequence();

// Resolves "cookbook::script" to a file, debug cookbooks first.
Result<std::string> findCookbookRecipe(const std::string& name,
                                       const std::vector<CookbookSequence>& sequences);

// The local routes of the debug directory ("/orv/debug/cookbook").
void handleGetDebugCookbook(net::LocalRequest& req, net::ResponseWriter& w);
void handlePutDebugCookbook(net::LocalRequest& req, net::ResponseWriter& w);
void handleDeleteDebugCookbook(net::LocalRequest& req, net::ResponseWriter& w);
void addDebugCookbookRoutes(qxclient::Router& router);

}  // namespace ostrevo
