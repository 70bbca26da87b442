// qx-sandbox: the sandbox platform as a program. Prints where its services listen, then a
// running account of what the agent does against them, until interrupted.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <boost/program_options.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "sandbox/sandbox.h"

namespace po = boost::program_options;
using nlohmann::json;
using ostrevo::sandbox::loginPolicyObject;
using ostrevo::sandbox::LoginUserSpec;
using ostrevo::sandbox::Sandbox;

namespace {

// Local time of day with leading zeros, such as 09:05:03. localtime_r fills a struct owned by the
// caller, so threads that print at the same moment do not share a result buffer.
std::string clock() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Single quotes for a POSIX shell: nothing inside is expanded.
std::string shellQuote(const std::string& s) {
    // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and opens a new string: it's becomes 'it'\''s'. An empty value yields '',
    // which is still one shell word.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Fills in the addresses of this run, which the config cannot know in advance.
void substitute(json& j, const std::map<std::string, std::string>& vars) {
    // Walks the tree and rewrites string values in place; object keys, numbers, booleans and null
    // stay as they are. A placeholder whose name is not in vars is left in the text.
    if (j.is_string()) {
        std::string s = j.get<std::string>();
        for (const auto& [k, v] : vars) {
            std::string key = "${" + k + "}";
            // The search resumes behind the inserted value, so a value that contains its own
            // placeholder cannot loop. With API_HOST set to h:1, "${API_HOST}/a" becomes "h:1/a"
            // and the next search starts at index 3.
            for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + v.size())) {
                s.replace(p, key.size(), v);
            }
        }
        j = s;
    } else if (j.is_array() || j.is_object()) {
        for (auto& e : j) substitute(e, vars);
    }
}

// By reference: iterating items() of a temporary would dangle.
const json& section(const json& config, const char* name) {
    static const json empty = json::object();
    // contains() comes first because operator[] on a const json must not be given a missing key.
    // The result refers into config or to the static empty object, so config has to outlive it.
    return config.contains(name) ? config[name] : empty;
}

// A storage file is given as its text, or as {"path": ...} naming a file on disk (relative
// to the config's directory) so that binary content such as a cookbook archive needs no
// escaping.
std::string fileBytes(const json& entry, const std::filesystem::path& configDir) {
    if (entry.is_string()) return entry.get<std::string>();
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) {
        throw std::runtime_error("a file is a text or an object with a \"path\": " + entry.dump());
    }
    std::filesystem::path p = entry["path"].get<std::string>();
    if (p.is_relative()) p = configDir / p;
    std::ifstream in(p, std::ios::binary);
    // A directory can be opened as a stream on POSIX systems without an error, so the file type is
    // checked as well.
    if (!in || !std::filesystem::is_regular_file(p)) {
        throw std::runtime_error("cannot read " + p.string());
    }
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("cannot read " + p.string());
    return bytes;
}

json bundleFrom(const std::string& kind, const json& entry) {
    // An entry with json_class counts as a finished bundle and is passed on unchanged. Anything
    // else is shorthand, expanded below with a default for each missing field.
    if (entry.contains("json_class")) return entry;
    std::vector<ostrevo::sandbox::BundleScript> scripts;
    for (const auto& s : entry.value("scripts", json::array())) {
        ostrevo::sandbox::BundleScript b;
        b.name = s.value("name", "script");
        b.text = s.value("text", "");
        b.packages = s.value("packages", "");
        // Held in a named variable because items() only refers to its object; called on the
        // temporary that value() returns, it would dangle during the loop.
        json params = s.value("parameters", json::object());
        for (const auto& [k, v] : params.items()) {
            // Parameters are stored as text: a string goes in without its JSON quotes, other
            // values as their JSON form, so 5 becomes "5" and true becomes "true".
            b.parameters[k] = v.is_string() ? v.get<std::string>() : v.dump();
        }
        for (const auto& a : s.value("attachments", json::array())) {
            b.attachments.push_back(
                {a.value("url", ""), a.value("file_name", ""), a.value("etag", "")});
        }
        scripts.push_back(std::move(b));
    }
    // The kind doubles as the runlist when the entry names none. value() takes its result type
    // from the default, so the zero is typed as uint64_t to keep large audit ids whole.
    return ostrevo::sandbox::quilletBundle(entry.value("runlist", kind),
                                           entry.value("thread", "default"), scripts,
                                           entry.value("audit_id", uint64_t(0)));
}

// The live view: one line per event, audit text indented under its entry.
class View {
  public:
    void show(const ostrevo::sandbox::Event& e) {
        // Events are shown from the observer and from the websocket sender thread. One lock covers
        // both partial_ and the printing, so the lines of one append stay together.
        std::lock_guard lk(mu_);
        if (e.kind == "audit-append") {
            // An append may end in the middle of a line, so the rest waits here for the next one.
            // "ab\ncd" prints "ab" and keeps "cd"; a following "e\n" then prints "cde".
            std::string& pending = partial_[e.auditId];
            pending += e.text;
            // One erase per append: erasing each printed line recopied the rest, which
            // made a large append quadratic.
            std::string now = clock();
            size_t start = 0, nl;
            while ((nl = pending.find('\n', start)) != std::string::npos) {
                std::printf("%s   audit %llu | %.*s\n", now.c_str(),
                            static_cast<unsigned long long>(e.auditId),
                            static_cast<int>(nl - start), pending.data() + start);
                start = nl + 1;
            }
            pending.erase(0, start);
        } else if (e.kind == "audit-create") {
            std::printf("%s [audit] entry %llu opened: %s\n", clock().c_str(),
                        static_cast<unsigned long long>(e.auditId), e.text.c_str());
        } else if (e.kind == "audit-summary") {
            std::printf("%s [audit] entry %llu summary: %s\n", clock().c_str(),
                        static_cast<unsigned long long>(e.auditId), e.text.c_str());
        } else {
            std::printf("%s [%s] %s\n", clock().c_str(), e.kind.c_str(), e.text.c_str());
        }
        // Output to a pipe or file is block buffered, so without this flush a reader would see
        // events late and in bursts.
        std::fflush(stdout);
    }

    // Text without a final line break is shown at the end rather than lost.
    void flush() {
        std::lock_guard lk(mu_);
        for (auto& [id, text] : partial_) {
            if (!text.empty()) {
                std::printf("%s   audit %llu | %s\n", clock().c_str(),
                            static_cast<unsigned long long>(id), text.c_str());
            }
        }
        partial_.clear();
        std::fflush(stdout);
    }

  private:
    std::mutex mu_;
    // The unfinished last line of each audit entry, by audit id. After an append that ends in a
    // line break the string is empty but the key stays, which is why flush() skips empty texts.
    std::map<uint64_t, std::string> partial_;
};

int run(const po::variables_map& vm) {
    // Block the stop signals in every thread; the main thread takes them with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    json config = json::object();
    std::filesystem::path configDir = std::filesystem::current_path();
    if (vm.count("config")) {
        configDir = std::filesystem::absolute(vm["config"].as<std::string>()).parent_path();
        std::ifstream in(vm["config"].as<std::string>());
        if (!in) {
            std::cerr << "qx-sandbox: cannot read " << vm["config"].as<std::string>() << "\n";
            return 1;
        }
        try {
            config = json::parse(in);
        } catch (const std::exception& e) {
            std::cerr << "qx-sandbox: bad config: " << e.what() << "\n";
            return 1;
        }
        if (!config.is_object()) {
            std::cerr << "qx-sandbox: bad config: not a JSON object\n";
            return 1;
        }
    }

    Sandbox sb;
    std::map<std::string, std::string> vars = {
        {"API_HOST", sb.apiHost()},           {"STORAGE_HOST", sb.storageHost()},
        {"TSS_HOST", sb.tssHost()},           {"METADATA_URL", sb.metadataUrl()},
        {"KEEPALIVE_URL", sb.keepaliveUrl()}, {"CA_FILE", sb.caFile()}};
    substitute(config, vars);

    std::string clientId = "sandbox-client";
    std::string clientSecret = "sandbox-secret";
    std::string account = "1";
    try {
        if (config.contains("credentials")) {
            const json& c = config["credentials"];
            clientId = c.value("client_id", clientId);
            clientSecret = c.value("client_secret", clientSecret);
            account = c.value("account", account);
        }
        sb.setCredentials(clientId, clientSecret);
        if (config.contains("instance")) sb.setInstance(config["instance"]);
        if (config.contains("token_lifetime")) sb.setTokenLifetime(config["token_lifetime"]);
        for (const auto& [kind, entry] : section(config, "bundles").items()) {
            sb.setBundle(kind, bundleFrom(kind, entry));
        }
        // Local runs ask the scheduler for these by kind ("quillet", "recipe").
        for (const auto& [kind, entry] : section(config, "run_bundles").items()) {
            sb.setRunBundle(kind, bundleFrom("run_" + kind, entry));
        }
        for (const auto& [href, tags] : section(config, "tags").items()) {
            sb.setTags(href, tags.get<std::vector<std::string>>());
        }
        for (const auto& [path, file] : section(config, "files").items()) {
            sb.addFile(path, fileBytes(file, configDir));
        }
        // The login policy served to the agent, and the key server's keys by fingerprint.
        if (config.contains("login_users")) {
            std::vector<LoginUserSpec> users;
            for (const auto& u : config["login_users"]) {
                users.push_back({u.value("uuid", ""), u.value("username", ""),
                                 u.value("common_name", ""), u.value("superuser", false),
                                 u.value("public_keys", std::vector<std::string>{}),
                                 u.value("fingerprints", std::vector<std::string>{})});
            }
            sb.setLoginPolicy(loginPolicyObject(1, users));
        }
        for (const auto& [fp, key] : section(config, "public_keys").items()) {
            sb.setPublicKey(fp, key.get<std::string>());
        }
        for (const auto& [path, text] : section(config, "metadata").items()) {
            sb.always("metadata", "GET", path, {200, {}, text.get<std::string>()});
        }
        // A UCA server: its instance names the keep-alive service and its id there.
        if (vm.count("uca")) {
            json inst = sb.instance();
            if (!inst.is_object()) inst = json::object();
            json& attrs = inst["cloud_specific_attributes"];
            if (!attrs.is_object()) attrs = json::object();
            attrs["keep_alive_url"] = sb.keepaliveUrl();
            attrs["keep_alive_id"] = vm["uca"].as<std::string>();
            sb.setInstance(inst);
        }
    } catch (const std::exception& e) {
        std::cerr << "qx-sandbox: bad config: " << e.what() << "\n";
        return 1;
    }

    if (vm.count("append-delay-ms"))
        sb.setAppendDelay(std::chrono::milliseconds(vm["append-delay-ms"].as<int>()));

    if (vm.count("env-file")) {
        std::string path = vm["env-file"].as<std::string>();
        std::ofstream out(path, std::ios::trunc);
        std::map<std::string, std::string> env = {{"SSL_CERT_FILE", sb.caFile()},
                                                  {"api_hostname", sb.apiHost()},
                                                  {"client_id", clientId},
                                                  {"client_secret", clientSecret},
                                                  {"account", account},
                                                  {"ORV_METADATA_URL", sb.metadataUrl()},
                                                  {"QX_SANDBOX_STORAGE_HOST", sb.storageHost()},
                                                  {"QX_SANDBOX_TSS_HOST", sb.tssHost()},
                                                  {"QX_SANDBOX_KEEPALIVE_URL", sb.keepaliveUrl()}};
        for (const auto& [k, v] : env) out << "export " << k << "=" << shellQuote(v) << "\n";
        out.close();
        if (!out) {
            std::cerr << "qx-sandbox: cannot write " << path << "\n";
            return 1;
        }
    }

    std::printf("ca_file %s\n", sb.caFile().c_str());
    std::printf("api_host %s\n", sb.apiHost().c_str());
    std::printf("storage_host %s\n", sb.storageHost().c_str());
    std::printf("tss_host %s\n", sb.tssHost().c_str());
    std::printf("metadata_url %s\n", sb.metadataUrl().c_str());
    std::printf("keepalive_url %s\n", sb.keepaliveUrl().c_str());
    std::printf("ready\n");
    std::fflush(stdout);

    View view;
    // The websocket step: once the server reports the named state, the platform sends
    // the configured requests over the router; a line tells when the audit text arrived.
    const json ws = section(config, "websocket");
    const std::string after = ws.value("after", "");
    const std::string doneWhen = ws.value("done_when", "");
    std::atomic<bool> triggered{false};
    std::atomic<bool> done{false};
    std::thread sender;
    std::mutex textMu;
    std::map<uint64_t, std::string> auditText;
    auto sendAll = [&sb, &view, ws] {
        if (!sb.waitForWsConnections(1, std::chrono::seconds(30))) {
            view.show({"demo", "the agent never connected to the router"});
            return;
        }
        for (const auto& m : ws.value("send", json::array())) {
            json data = m.contains("bundle") ? bundleFrom("scheduled", m["bundle"])
                                             : m.value("data", json::object());
            sb.wsRequest(m.value("type", "Request"), m.value("path", ""), data);
        }
    };
    sb.setObserver([&](const ostrevo::sandbox::Event& e) {
        view.show(e);
        if (!after.empty() && e.kind == "state" && e.text == "lifecycle state: " + after &&
            !triggered.exchange(true)) {
            view.show({"demo", "the platform now schedules work over the websocket"});
            sender = std::thread(sendAll);
        }
        if (!doneWhen.empty() && e.kind == "audit-append" && triggered && !done) {
            std::lock_guard lk(textMu);
            std::string& t = auditText[e.auditId];
            t += e.text;
            if (t.find(doneWhen) != std::string::npos && !done.exchange(true)) {
                view.show({"demo",
                           "websocket step done: the scheduled bundle's audit text "
                           "arrived"});
            }
        }
    });

    int sig = 0;
    sigwait(&stopSignals, &sig);
    sb.setObserver(nullptr);
    if (sender.joinable()) sender.join();
    view.flush();
    std::printf("%s stopping on %s\n", clock().c_str(), sig == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    po::options_description desc("qx-sandbox: local stand-in of the platform's services");
    desc.add_options()("help,h", "show this help")(
        "config", po::value<std::string>(),
        "demo config JSON: instance, credentials, bundles, run_bundles, tags, files, metadata, "
        "login_users, public_keys")(
        "env-file", po::value<std::string>(),
        "write a shell-sourceable file with SSL_CERT_FILE, api_hostname, ORV_METADATA_URL ...")(
        "uca", po::value<std::string>(),
        "make the instance a UCA server with this keep-alive id (alive and dead requests to "
        "the keep-alive service)")(
        "append-delay-ms", po::value<int>(),
        "answer audit appends this many milliseconds after taking them in (a slow platform)");
    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, desc), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        std::cerr << "qx-sandbox: " << e.what() << "\n" << desc;
        return 2;
    }
    if (vm.count("help")) {
        std::cout << desc;
        return 0;
    }
    try {
        return run(vm);
    } catch (const std::exception& e) {
        std::cerr << "qx-sandbox: " << e.what() << "\n";
        return 1;
    }
}
