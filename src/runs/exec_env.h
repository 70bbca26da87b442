// The environment every script gets: the agent's filtered environment, the
// extra variables kept in the state file, the item's inputs and the runner's
// variables, in rising precedence. Also the payload reader of the local routes.
#pragma once

#include "base/error.h"
#include "base/streams.h"
#include "qxclient/proxy.h"
#include "runs/exec_bundle.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrevo {

using EnvMap = std::map<std::string, std::string>;

// The base environment, computed from the process environment on the first call.
const EnvMap& osGetBaseEnv();

// Builds a base environment from "name=value" entries, logging each one.
// osGetBaseEnv applies it once to the process environment.
EnvMap buildBaseEnv(const std::vector<std::string>& entries);

// True when name's flag list holds "sensitive".
bool sensitiveInput(const InputFlagMap& flags, const std::string& name);

// The environment list of one script. parameters (a Quillet's inputs) or
// attributes (a recipe's) may be given, not both; runnerVars and flags may be
// absent (the start-up test script has none of the four). Values of inputs
// flagged "sensitive" are never logged.
std::vector<std::string> createScriptEnv(const EnvMap* parameters,
                                         const std::map<std::string, nlohmann::json>* attributes,
                                         const EnvMap* runnerVars, const InputFlagMap* flags);

// The payload of a local request: the body (at most 1 MiB); with the content
// type exactly "application/json" the string under "payload" of the JSON object.
Result<std::string> readPayload(Reader& body, std::string_view contentType);

// The longest variable name accepted, in bytes: Windows bounds a variable at
// 32,767 characters, and a byte count never undercounts its UTF-16 length.
inline constexpr std::size_t maxEnvNameLength = 32767;

// Whether name can be an environment variable's name: not empty, no "=" or NUL,
// at most maxEnvNameLength bytes. Windows takes any other character ("-", ".").
bool validEnvName(std::string_view name);

// The local routes of the extra variables ("/orv/env", "/orv/env/:name"); each
// change is saved in the state file.
void handleIndexEnv(net::LocalRequest& req, net::ResponseWriter& w);
void handleGetEnv(net::LocalRequest& req, net::ResponseWriter& w);
void handlePutEnv(net::LocalRequest& req, net::ResponseWriter& w);
void handleDeleteEnv(net::LocalRequest& req, net::ResponseWriter& w);
void addEnvRoutes(qxclient::Router& router);

}  // namespace ostrevo
