// A private container engine for the Docker tests: podman serving its
// Docker-compatible API on a socket in a scratch directory, with its own
// storage, run directory and configuration, and busybox images imported from a
// local root file system (no registry needed).
#pragma once

#include "support/testutil.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrevo::testing {

class Podman {
  public:
    // Why podman cannot run here; empty when it can.
    static std::string unavailable() {
        if (::geteuid() != 0) return "the engine tests need root";
        for (const char* p : {"/usr/bin/podman", "/usr/sbin/runc", "/bin/busybox"})
            if (!fileExists(p))
                return std::string(p) + " is missing (install podman, runc, busybox-static)";
        return "";
    }

    Podman() {
        writeFile(dir.file("containers.conf"),
                  "[containers]\nnetns = \"none\"\n"
                  "default_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n"
                  "[engine]\nruntime = \"runc\"\nevents_logger = \"file\"\n"
                  "cgroup_manager = \"cgroupfs\"\n");
        ::mkdir(dir.file("tmp").c_str(), 0700);
        env = currentEnv();
        env["CONTAINERS_CONF"] = dir.file("containers.conf");
        env["TMPDIR"] = dir.file("tmp");
    }

    ~Podman() {
        if (service) {
            run({"rm", "-f", "-t", "0", "-a"});
            service->signal(SIGTERM);
            if (!service->wait(std::chrono::seconds(10))) service->kill();
            service.reset();
        }
        // Containers' run-time state lives under runroot; nothing is left under /run.
    }

    std::string socketPath() const { return dir.file("docker.sock"); }
    std::string host() const { return "unix://" + socketPath(); }

    std::vector<std::string> base() const {
        return {"/usr/bin/podman",  "--root", dir.file("root"), "--runroot",    dir.file("run"),
                "--storage-driver", "vfs",    "--tmpdir",       dir.file("tmp")};
    }

    // Runs one podman command; the result's exitCode tells success.
    RunResult run(const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto argv = base();
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, env, timeout);
    }

    // Starts the API service and waits until its socket accepts.
    bool serve() {
        auto argv = base();
        for (const char* a : {"system", "service", "--time=0"}) argv.push_back(a);
        argv.push_back(host());
        service = std::make_unique<Child>(argv, env);
        return waitFor([&] { return accepts(); }, std::chrono::seconds(30));
    }

    // Imports a busybox root file system as image name; the image id, empty on failure.
    std::string importBusybox(const std::string& name) {
        std::string rootfs = dir.file("rootfs");
        if (!fileExists(rootfs + "/bin/busybox")) {
            ::mkdir(rootfs.c_str(), 0755);
            ::mkdir((rootfs + "/bin").c_str(), 0755);
            auto cp = runProgram({"/bin/cp", "/bin/busybox", rootfs + "/bin/busybox"}, env);
            if (cp.exitCode != 0) return "";
            for (const char* c : {"sh", "sleep", "true"})
                if (::symlink("busybox", (rootfs + "/bin/" + c).c_str()) != 0) return "";
            auto tar =
                runProgram({"/bin/tar", "-C", rootfs, "-cf", dir.file("rootfs.tar"), "."}, env);
            if (tar.exitCode != 0) return "";
        }
        auto r = run({"import", "-q", dir.file("rootfs.tar"), name});
        if (r.exitCode != 0) return "";
        std::string id = r.out;
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        auto nl = id.rfind('\n');
        return nl == std::string::npos ? id : id.substr(nl + 1);
    }

    // Starts a container that sleeps; its id, empty on failure.
    std::string runSleeper(const std::string& name, const std::string& image,
                           const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"run", "-d", "--network", "none", "--name", name};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(image);
        args.push_back("sleep");
        args.push_back("600");
        auto r = run(args);
        if (r.exitCode != 0) {
            lastError = r.err;
            return "";
        }
        std::string id = r.out;
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        return id;
    }

    bool accepts() const {
        sockaddr_un addr{};
        std::string path = socketPath();
        if (path.size() >= sizeof(addr.sun_path)) return false;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        return ok;
    }

    // Ends the API service (the engine going away); serve() brings it back.
    void stopService() {
        if (!service) return;
        service->signal(SIGTERM);
        if (!service->wait(std::chrono::seconds(10))) service->kill();
        service.reset();
    }

    TempDir dir;
    std::map<std::string, std::string> env;
    std::unique_ptr<Child> service;
    std::string lastError;
};

}  // namespace ostrevo::testing
