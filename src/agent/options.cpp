#include "agent/options.h"

#include "agent/defaults.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/os.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace ostrevo {

namespace po = boost::program_options;

Options opts;

namespace {

struct OptionDef {
    const char* name;
    const char* help;
    bool boolean;
    bool Options::*flag;
    std::string Options::*text;
};

const std::vector<OptionDef>& optionDefs() {
    static const std::vector<OptionDef> defs = {
        {"version", "print version and exit", true, &Options::version, nullptr},
        {"selfcheck", "check QX connectivity and exit with success/error code", true,
         &Options::selfcheck, nullptr},
        {"pidfile", "path for pidfile", false, nullptr, &Options::pidfile},
        {"logfile", "path for log file", false, nullptr, &Options::logfile},
        {"debug", "enable debug output", true, &Options::debug, nullptr},
        {"norr", "do not run Quillets (for debugging)", true, &Options::norr, nullptr},
        {"record", "file into which HTTP requests get recorded for test fixture creation", false,
         nullptr, &Options::record},
        {"rootfs",
         "Mount location of root filesystem portions to enable monitoring when running Ostrevo "
         "in a container",
         false, nullptr, &Options::rootfs},
        {"listen",
         "local ip:port for Ostrevo HTTP interface/proxy, default is to choose a random port on "
         "127.0.0.1",
         false, nullptr, &Options::listen},
        {"client_id", "Quorvex OAuth Client ID for this instance", false, nullptr,
         &Options::client_id},
        {"client_secret", "Quorvex OAuth Client secret for this instance", false, nullptr,
         &Options::client_secret},
        {"api_hostname", "Quorvex API server FQDN", false, nullptr, &Options::api_hostname},
        {"account", "Quorvex account id", false, nullptr, &Options::account},
        {"http_proxy", "HTTP proxy hostname.", false, nullptr, &Options::http_proxy},
        {"no_proxy", "List of hosts to not proxy. Env var is inherited by scripts/recipes.", false,
         nullptr, &Options::no_proxy},
        {"boot", "Ostrevo10 state file, set to empty to disable state guards", false, nullptr,
         &Options::boot},
    };
    return defs;
}

struct EnvOption {
    const char* name;
    std::string Options::*field;
    bool required;
};

const EnvOption envOptions[] = {
    {"client_id", &Options::client_id, true},
    {"client_secret", &Options::client_secret, true},
    {"api_hostname", &Options::api_hostname, true},
    {"account", &Options::account, true},
    {"no_proxy", &Options::no_proxy, false},
    {"http_proxy", &Options::http_proxy, false},
};

}  // namespace

std::string usageText(const std::string& program) {
    Options defaults;
    defaults.boot = bootFile;
    std::vector<const OptionDef*> sorted;
    for (auto& d : optionDefs()) sorted.push_back(&d);
    std::sort(sorted.begin(), sorted.end(),
              [](auto* a, auto* b) { return std::string(a->name) < b->name; });
    std::ostringstream out;
    out << "Usage of " << program << ":\n";
    for (auto* d : sorted) {
        out << "  -" << d->name << (d->boolean ? "" : " string") << "\n    \t" << d->help;
        if (!d->boolean && !(defaults.*(d->text)).empty())
            out << " (default \"" << defaults.*(d->text) << "\")";
        out << "\n";
    }
    return out.str();
}

std::optional<int> parseOptions(int argc, const char* const* argv, Options& out,
                                std::ostream& err) {
    std::string program = argc > 0 ? argv[0] : "ostrevo";
    po::options_description desc;
    desc.add_options()("help,h", "show this help");
    Options parsed;
    parsed.boot = bootFile;
    for (auto& d : optionDefs()) {
        if (d.boolean) {
            desc.add_options()(
                d.name,
                po::value<bool>(&(parsed.*(d.flag)))->implicit_value(true)->default_value(false),
                d.help);
        } else {
            desc.add_options()(
                d.name,
                po::value<std::string>(&(parsed.*(d.text)))->default_value(parsed.*(d.text)),
                d.help);
        }
    }
    po::options_description hidden;
    hidden.add_options()("args", po::value<std::vector<std::string>>());
    po::options_description all;
    all.add(desc).add(hidden);
    po::positional_options_description positional;
    positional.add("args", -1);
    auto style = (po::command_line_style::default_style & ~po::command_line_style::allow_guessing) |
                 po::command_line_style::allow_long_disguise;
    // "-boot=" clears a text option; the parser wants that value as a token of its own.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto eq = a.find('=');
        if (a.size() > 1 && a[0] == '-' && eq == a.size() - 1) {
            std::string name = a.substr(a[1] == '-' ? 2 : 1, eq - (a[1] == '-' ? 2 : 1));
            auto def = std::find_if(optionDefs().begin(), optionDefs().end(),
                                    [&](auto& d) { return name == d.name && !d.boolean; });
            if (def != optionDefs().end()) {
                args.push_back("--" + name);
                args.emplace_back();
                continue;
            }
        }
        args.push_back(std::move(a));
    }
    po::variables_map vm;
    try {
        po::store(
            po::command_line_parser(args).options(all).positional(positional).style(style).run(),
            vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        err << e.what() << "\n" << usageText(program);
        return 2;
    }
    if (vm.count("help")) {
        err << usageText(program);
        return 2;
    }
    out = parsed;
    return std::nullopt;
}

std::string maskSecret(const std::string& secret) {
    return secret.size() > 6 ? secret.substr(0, 6) + "..." : "...";
}

Error applyOptionEnvironment(Options& o) {
    for (const auto& e : envOptions) {
        std::string& value = o.*(e.field);
        const char* source = "flag";
        if (!value.empty()) {
            osSetEnv(e.name, value);
        } else {
            auto env = osGetEnv(e.name);
            if (env && !env->empty()) {
                value = *env;
                source = "environment";
            } else if (e.required) {
                return errorf("{} option is missing", e.name);
            } else {
                continue;
            }
        }
        std::string shown = value;
        if (std::string_view(e.name) == "client_secret") shown = maskSecret(value);
        if (std::string_view(e.name) == "http_proxy") shown = replacePassword(value);
        logf("Option {} from {}: {}", e.name, source, shown);
    }
    return {};
}

Result<ListenEndpoint> listenEndpoint(const std::string& listen, const std::string& stateAddress,
                                      int statePort) {
    ListenEndpoint ep{stateAddress, statePort};
    if (!listen.empty()) {
        auto colon = listen.find(':');
        if (colon == std::string::npos || listen.find(':', colon + 1) != std::string::npos)
            return {{}, Error("--listen requires <interface-ip>:<port> argument")};
        ep.address = listen.substr(0, colon);
        std::string portText = listen.substr(colon + 1);
        int v = 0;
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
        if (ec == std::errc() && end == portText.data() + portText.size() && v != 0) ep.port = v;
    }
    // No address, from the option or from a state file without one, means the loopback
    // one: the interface is never opened to every network unless an address says so.
    if (ep.address.empty()) ep.address = "127.0.0.1";
    return {ep, {}};
}

Error writeSecretFile(const std::string& path, int port, const std::string& secret) {
    if (port <= 0 || secret.empty()) {
        // An old file would send scripts to a port that is no longer ours.
        osRemoveFile(path);
        return errorf("the local interface has no {}, so there is nothing for scripts in {}",
                      port <= 0 ? "port" : "secret", path);
    }
    // Owner-only, whatever was there before; scripts never read half a secret.
    return replaceFile(path, fmt::format("QX_ORV_PORT={}\nQX_ORV_SECRET={}\n", port, secret), 0600)
        .err;
}

}  // namespace ostrevo
