#include "local/proc.h"

#include <windows.h>

#include <vector>

namespace ostrevo {

Result<std::string> osExecutablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {"", errorf("GetModuleFileName: error {}", ::GetLastError())};
        if (n < buf.size()) {
            int len = ::WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(n), nullptr, 0,
                                            nullptr, nullptr);
            std::string out(static_cast<size_t>(len), '\0');
            ::WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(n), out.data(), len,
                                  nullptr, nullptr);
            return {out, {}};
        }
        if (buf.size() >= 32768) return {"", Error("GetModuleFileName: path too long")};
        buf.resize(buf.size() * 2);
    }
}

}  // namespace ostrevo
