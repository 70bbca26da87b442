// A program that records how it was started, for the tests of the script
// launcher on Windows (copied in as powershell.exe): its arguments, its
// environment and its working directory go to the files args, env and cwd in
// the parent of its own directory (arguments and variables each followed by a
// NUL byte, the directory by a line feed), as the POSIX fixture's script does;
// what Wine adds to every process is left out. It then writes a line to each
// output stream (binary, the POSIX fixture's bytes) and exits with FAKE_EXIT (0).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n == MAX_PATH) return 70;
    auto dir = std::filesystem::path(std::wstring(self, n)).parent_path().parent_path();
    {
        std::ofstream args(dir / "args", std::ios::binary);
        for (int i = 1; i < argc; ++i) args << argv[i] << '\0';
    }
    {
        std::ofstream env(dir / "env", std::ios::binary);
        // Wine's loader gives every process its WINE... variables and the
        // system directories; they are no variables the launcher passed.
        bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
        auto added = [wine](const std::string& var) {
            if (!wine) return false;
            return var.rfind("WINE", 0) == 0 || var.rfind("SystemRoot=", 0) == 0 ||
                   var.rfind("SystemDrive=", 0) == 0;
        };
        char* block = GetEnvironmentStringsA();
        for (const char* v = block; v && *v; v += std::strlen(v) + 1) {
            std::string var = v;
            // The per-drive directories the system keeps ("=C:=C:\\x") are no
            // variables either.
            if (var[0] == '=' || added(var)) continue;
            env << var << '\0';
        }
        if (block) FreeEnvironmentStringsA(block);
    }
    std::ofstream(dir / "cwd", std::ios::binary)
        << std::filesystem::current_path().string() << "\n";
    std::cout << "out-line\n" << std::flush;
    std::cerr << "err-line\n";
    const char* code = std::getenv("FAKE_EXIT");
    return code ? std::atoi(code) : 0;
}
