// Download throughput: 8 attachments of 64 MiB from the sandbox storage host on
// loopback, fetched by the download manager, against the curl command-line tool
// fetching the same files 4 at a time. Prints the throughput ratio (target: at
// least 0.8) and the peak resident memory of the process running the manager.
//
// The manager runs in a child process of its own (this program started again with
// --client) so that the sandbox's copies of the files do not count as its memory.
#include "agent/defaults.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/streams.h"
#include "downloads/dl_attachments.h"
#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace ostrevo;
namespace fs = std::filesystem;

constexpr int fileCount = 8;
constexpr size_t fileSize = 64 * MiB;
constexpr int rounds = 3;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& outFile = "") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!outFile.empty())
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

bool waitOk(pid_t pid) {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::string freshDir(const std::string& base, const std::string& name) {
    std::string d = base + "/" + name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// VmHWM of this process image (getrusage would also count the image before exec).
long peakResidentKiB() {
    long kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
        std::fclose(f);
    }
    return kib;
}

// The child: one batch through the download manager, then "seconds peak-KiB".
int runClient(const std::string& host, const std::string& spool) {
    initPackageDefaults();
    attachmentSpoolDir = spool;
    setLogDestination(std::make_shared<StringWriter>());
    std::vector<QuilletAttachment> list;
    for (int i = 0; i < fileCount; ++i) {
        std::string n = std::to_string(i);
        list.push_back({"https://" + host + "/bench/f" + n, "f" + n, "etag" + n, "", ""});
    }
    double start = now();
    Error err = downloadAttachments(list);
    double elapsed = now() - start;
    if (err) {
        std::fprintf(stderr, "download failed: %s\n", err.message().c_str());
        return 1;
    }
    std::printf("%.6f %ld\n", elapsed, peakResidentKiB());
    return 0;
}

// The reference: the curl tool, 4 transfers at a time, one process per file.
double runCurl(const std::string& host, const std::string& ca, const std::string& dir) {
    double start = now();
    for (int i = 0; i < fileCount; i += 4) {
        std::vector<pid_t> pids;
        for (int j = i; j < i + 4 && j < fileCount; ++j) {
            std::string n = std::to_string(j);
            pids.push_back(spawn({"curl", "-sS", "--fail", "--cacert", ca, "-o", dir + "/f" + n,
                                  "https://" + host + "/bench/f" + n}));
        }
        for (pid_t p : pids)
            if (!waitOk(p)) return -1;
    }
    return now() - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--client") return runClient(argv[2], argv[3]);

    sandbox::Sandbox sb;
    ::setenv("SSL_CERT_FILE", sb.caFile().c_str(), 1);
    std::string payload(fileSize, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
    for (int i = 0; i < fileCount; ++i) sb.addFile("/bench/f" + std::to_string(i), payload);
    payload.clear();
    payload.shrink_to_fit();

    std::string base = (fs::temp_directory_path() / "orv-bench-XXXXXX").string();
    if (!::mkdtemp(base.data())) return 1;
    std::string self = fs::read_symlink("/proc/self/exe").string();
    double bestAgent = 1e9, bestCurl = 1e9;
    long peakKiB = 0;
    for (int r = 0; r < rounds; ++r) {
        std::string spool = freshDir(base, "agent");
        std::string out = base + "/client.out";
        if (!waitOk(spawn({self, "--client", sb.storageHost(), spool}, out))) {
            std::fprintf(stderr, "agent round failed\n");
            return 1;
        }
        double secs = 0;
        long kib = 0;
        if (FILE* f = std::fopen(out.c_str(), "r")) {
            if (std::fscanf(f, "%lf %ld", &secs, &kib) != 2) secs = 0;
            std::fclose(f);
        }
        if (secs <= 0) return 1;
        bestAgent = std::min(bestAgent, secs);
        peakKiB = std::max(peakKiB, kib);

        double c = runCurl(sb.storageHost(), sb.caFile(), freshDir(base, "curl"));
        if (c < 0) {
            std::fprintf(stderr, "curl round failed\n");
            return 1;
        }
        bestCurl = std::min(bestCurl, c);
    }
    fs::remove_all(base);

    double mib = static_cast<double>(fileCount * fileSize) / static_cast<double>(MiB);
    double ratio = bestCurl / bestAgent;  // throughput ratio = inverse time ratio
    std::printf("download manager: %.0f MiB in %.3fs -> %.1f MiB/s (best of %d)\n", mib, bestAgent,
                mib / bestAgent, rounds);
    std::printf("curl, 4 at a time: %.0f MiB in %.3fs -> %.1f MiB/s (best of %d)\n", mib, bestCurl,
                mib / bestCurl, rounds);
    std::printf("throughput ratio: %.2f (target >= 0.80) %s\n", ratio,
                ratio >= 0.8 ? "ok" : "BELOW TARGET");
    std::printf("peak resident memory of the agent process: %.1f MiB\n",
                static_cast<double>(peakKiB) / 1024.0);
    return 0;
}
