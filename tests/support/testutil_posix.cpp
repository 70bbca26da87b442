#include "support/testutil.h"
#include "support/testutil_os.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

namespace ostrevo::testing {

void signalProcess(int pid, int sig) {
    ::kill(pid, sig);
}

void killProcess(int pid) {
    ::kill(pid, SIGKILL);
}

void killProcessTree(int pid) {
    // Parents from /proc, then the tree below pid, stopped first so that none of
    // it starts another process meanwhile.
    std::multimap<int, int> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = readFile("/proc/" + name + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        int ppid = std::atoi(stat.c_str() + close + 4);
        children.emplace(ppid, std::atoi(name.c_str()));
    }
    std::vector<int> tree{pid};
    for (size_t i = 0; i < tree.size(); ++i) {
        auto [first, last] = children.equal_range(tree[i]);
        for (auto c = first; c != last; ++c) tree.push_back(c->second);
    }
    for (int p : tree) ::kill(p, SIGSTOP);
    for (int p : tree) ::kill(p, SIGKILL);
}

bool underWine() {
    return false;
}

bool processEnded(int pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace ostrevo::testing
