// Arbitrary bytes as a collectd client's post to the local interface: the first
// line is the request URI, the second its content type, the rest the body,
// handed to the passthrough with debugging on (so the body is also logged).
// The time-series host is a closed loopback port, so every post fails at once.
#include "fuzz_support.h"
#include "qxclient/client_impl.h"
#include "tss/tss.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace ostrevo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        fuzz::quietLog();
        setDebugEnabled(true);
        auto c = std::make_shared<qxclient::client>("127.0.0.1:1", "acct", "1.0.0", nullptr,
                                                    [](Duration) {});
        c->SetTSSHostname("127.0.0.1:1");
        quorvex = c;
        return true;
    }();
    (void)ready;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto line = [&in] {
        size_t nl = in.find('\n');
        std::string out(in.substr(0, nl));
        in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
        return out;
    };
    TSSRequest r;
    r.uri = line();
    r.contentType = line();
    r.body = std::string(in);
    TSSReply reply = handlePostTSSCollectd(r);
    ORV_FUZZ_CHECK(reply.status >= 100 && reply.status <= 599);
    ORV_FUZZ_CHECK(reply.status != 200 && reply.status != 204);  // nothing was reachable
    return 0;
}
