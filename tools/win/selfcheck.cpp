// Stand-in for a new agent executable in the Windows build's self-check tests,
// as the shell scripts are on Linux. Started as X.exe, it runs the steps in X.txt
// beside it, one a line, writing its standard streams in binary mode:
//   out TEXT / err TEXT      TEXT and a line feed to standard output / error
//   put TEXT                 TEXT alone to standard output
//   args                     "args: " and its arguments, blank-separated, and a line feed
//   fill out|err N CHAR      N bytes of CHAR to standard output / error
//   child FILE               starts a copy of itself that sleeps for 1000 s and
//                            writes its process id and a line feed into FILE
//   pid FILE                 writes its own process id and a line feed into FILE
//   wait                     waits for the children it started
//   exit N                   ends with exit status N (the default is 0)
// Started with "-sleep" it only sleeps for 1000 s.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::wstring selfPath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n < buf.size()) return buf.substr(0, n);
        buf.resize(buf.size() * 2);
    }
}

void writeAll(FILE* f, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

HANDLE startSleeper() {
    std::wstring self = selfPath();
    std::wstring cmd = L"\"" + self + L"\" -sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "-sleep") {
        Sleep(1000 * 1000);
        return 0;
    }
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::wstring steps = selfPath();
    if (steps.size() > 4) steps.replace(steps.size() - 4, 4, L".txt");
    std::ifstream in(steps.c_str(), std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "selfcheck stand-in: no steps file\n");
        return 64;
    }
    std::vector<HANDLE> children;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string cmd = line.substr(0, line.find(' '));
        std::string rest = cmd.size() < line.size() ? line.substr(cmd.size() + 1) : "";
        if (cmd == "out" || cmd == "err") {
            writeAll(cmd == "out" ? stdout : stderr, rest + "\n");
        } else if (cmd == "put") {
            writeAll(stdout, rest);
        } else if (cmd == "args") {
            std::string text = "args:";
            for (int i = 1; i < argc; ++i) text += std::string(" ") + argv[i];
            writeAll(stdout, text + "\n");
        } else if (cmd == "fill") {
            char stream[8] = {};
            unsigned long long n = 0;
            char c = 0;
            if (std::sscanf(rest.c_str(), "%7s %llu %c", stream, &n, &c) != 3) return 64;
            FILE* f = std::string(stream) == "err" ? stderr : stdout;
            std::string chunk(64 * 1024, c);
            for (; n > 0; n -= std::min<unsigned long long>(n, chunk.size()))
                std::fwrite(chunk.data(), 1, size_t(std::min<unsigned long long>(n, chunk.size())),
                            f);
            std::fflush(f);
        } else if (cmd == "child") {
            HANDLE h = startSleeper();
            if (!h) return 65;
            children.push_back(h);
            std::ofstream(rest, std::ios::binary) << GetProcessId(h) << "\n";
        } else if (cmd == "pid") {
            std::ofstream(rest, std::ios::binary) << GetCurrentProcessId() << "\n";
        } else if (cmd == "wait") {
            for (HANDLE h : children) WaitForSingleObject(h, INFINITE);
        } else if (cmd == "exit") {
            return std::atoi(rest.c_str());
        } else if (!cmd.empty()) {
            std::fprintf(stderr, "selfcheck stand-in: unknown step: %s\n", line.c_str());
            return 64;
        }
    }
    return 0;
}
