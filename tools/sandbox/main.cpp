// qx-sandbox: the sandbox platform as a program, for the demo.
#include <unistd.h>
#include <csignal>
#include <cstdio>

#include "sandbox/sandbox.h"

int main() {
    ostrevo::sandbox::Sandbox sb;
    std::printf("api %s\n", sb.apiHost().c_str());
    return 0;
}
