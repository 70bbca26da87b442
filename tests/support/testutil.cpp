#include "support/testutil.h"

#include <boost/asio.hpp>
#include <boost/process/v2.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ostrevo::testing {

namespace bp = boost::process::v2;
namespace asio = boost::asio;

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvtest-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

std::map<std::string, std::string> currentEnv() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
}

RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout) {
    asio::io_context ctx;
    asio::readable_pipe outPipe(ctx), errPipe(ctx);
    std::vector<std::string> envLines;
    for (auto& [k, v] : env) envLines.push_back(k + "=" + v);
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    bp::process proc(ctx, argv[0], args, bp::process_stdio{nullptr, outPipe, errPipe},
                     bp::process_environment(envLines));
    RunResult r;
    std::string outBuf, errBuf;
    auto readAll = [](asio::readable_pipe& p, std::string& into) {
        auto buf = std::make_shared<std::array<char, 8192>>();
        auto step = std::make_shared<std::function<void()>>();
        *step = [&p, &into, buf, step] {
            p.async_read_some(asio::buffer(*buf), [&into, buf, step](auto ec, size_t n) {
                into.append(buf->data(), n);
                if (!ec)
                    (*step)();
                else
                    *step = nullptr;  // breaks the step's cycle through its own capture
            });
        };
        (*step)();
    };
    readAll(outPipe, outBuf);
    readAll(errPipe, errBuf);
    asio::steady_timer timer(ctx, timeout);
    timer.async_wait([&](auto ec) {
        if (!ec) {
            r.timedOut = true;
            boost::system::error_code kec;
            proc.terminate(kec);
        }
    });
    std::thread waiter([&] {
        boost::system::error_code wec;
        r.exitCode = proc.wait(wec);
        asio::post(ctx, [&] { timer.cancel(); });
    });
    ctx.run();
    waiter.join();
    r.out = outBuf;
    r.err = errBuf;
    return r;
}

std::string agentBinary() { return ORV_AGENT_BINARY; }

std::map<std::string, std::string> agentEnv(const TempDir& dir) {
    std::map<std::string, std::string> env;
    const char* path = std::getenv("PATH");
    env["PATH"] = std::string(ORV_STANDINS_DIR) + ":" + (path ? path : "/usr/bin:/bin");
    env["TEMP"] = dir.path() + "/temp";
    env["ProgramData"] = dir.path() + "/programdata";
    env["HOME"] = dir.path();
    if (const char* tz = std::getenv("TZ")) env["TZ"] = tz;
    return env;
}

}  // namespace ostrevo::testing
