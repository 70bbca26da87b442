// Stand-in for the Windows shutdown command in the Windows build's runs under
// Wine, as tools/standins/shutdown is on Linux: it records its arguments and
// never shuts anything down. ORV_SHUTDOWN_LOG names the file that receives one
// line per call (arguments separated by blanks); without it the line goes to
// standard error. ORV_SHUTDOWN_FAIL set to a number makes it exit with that status.
// Its output is binary, line feeds alone, the same bytes as the Linux stand-in's.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::string line = "shutdown";
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    const char* log = std::getenv("ORV_SHUTDOWN_LOG");
    if (log && *log) {
        std::ofstream(log, std::ios::binary | std::ios::app) << line << "\n";
    } else {
        std::cerr << line << "\n";
    }
    if (const char* fail = std::getenv("ORV_SHUTDOWN_FAIL"); fail && *fail) {
        std::cerr << "shutdown stand-in: failing as asked\n";
        return std::atoi(fail);
    }
    return 0;
}
