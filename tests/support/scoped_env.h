// Sets or removes environment variables while in scope and puts back what was
// there, in reverse order, when the scope ends.
#pragma once

#include "base/os.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrevo::testing {

class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const char* name, const std::string& value) { set(name, value); }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                osSetEnv(it->first, *it->second);
            else
                osUnsetEnv(it->first);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const char* name, const std::string& value) {
        remember(name);
        osSetEnv(name, value);
    }
    void unset(const char* name) {
        remember(name);
        osUnsetEnv(name);
    }

  private:
    // Only the value from before the first change is put back.
    void remember(const char* name) {
        for (auto& [n, v] : saved_)
            if (n == name) return;
        saved_.emplace_back(name, osGetEnv(name));
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ostrevo::testing
