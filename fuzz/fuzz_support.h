// What the fuzz targets share: a log that goes nowhere, and a check that
// reports a broken property the way a sanitizer would, so libFuzzer keeps the input.
#pragma once

#include "base/log.h"
#include "base/streams.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace ostrevo::fuzz {

// Diagnostics are part of what is exercised, but need not be kept.
class Discard : public Writer {
  public:
    Result<size_t> Write(std::string_view data) override { return {data.size(), {}}; }
};

inline void quietLog() {
    static const bool done = [] {
        setLogDestination(std::make_shared<Discard>());
        return true;
    }();
    (void)done;
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

}  // namespace ostrevo::fuzz

#define ORV_FUZZ_CHECK(cond)                     \
    do {                                         \
        if (!(cond)) ostrevo::fuzz::fail(#cond); \
    } while (0)
