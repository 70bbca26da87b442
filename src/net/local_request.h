// The requests and answers of the local HTTP server, as its handlers see them.
// Kept apart from the server so that interfaces can name them without it.
#pragma once

#include "base/error.h"
#include "net/message.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ostrevo::net {

// One request as the local server read it.
struct LocalRequest {
    std::string Method;
    std::string Target;    // as it came: path and query, still escaped
    std::string Path;      // the path, unescaped
    std::string RawQuery;  // the query without "?", still escaped
    Headers Header;
    std::string Body;
    std::string RemoteAddr;  // "ip:port" of the caller
    // Values of ":name" segments and named groups of the matched route.
    std::map<std::string, std::string> Params;

    // The query's values by name, in order (form decoding: "+" is a blank).
    std::multimap<std::string, std::string> Query() const;
    // The first value of name from the query, or from a form-encoded body.
    std::string FormValue(const std::string& name) const;
};

// Where a handler answers. The status and headers go out with the first body
// bytes that leave (or at the end); Flush sends what is written so far at once,
// so streamed answers reach the caller while they are produced. Safe to use from
// several threads.
class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;
    // Headers of the answer; changes after the head went out have no effect.
    virtual Headers& Header() = 0;
    // Sets the status; only the first call counts, and only before the head went out.
    virtual void WriteHeader(int status) = 0;
    // Adds body bytes (status 200 unless set); an error once the caller is gone.
    virtual Error Write(std::string_view data) = 0;
    virtual Error Flush() = 0;
    // Whether the status line went out already.
    virtual bool HeadSent() = 0;
    // Announces a trailer field (in a "Trailer" header), which makes the answer chunked:
    // HTTP/1.1 has trailers only there. Only before the head went out.
    virtual void DeclareTrailer(std::string_view name) = 0;
    // Sets a declared trailer field's value; it goes out after the last chunk.
    virtual void SetTrailer(std::string_view name, std::string_view value) = 0;
    // The answer cannot be completed (its source failed midway): the connection is
    // closed without ending it, so the caller sees it cut.
    virtual void Abort() = 0;
};

using HTTPHandler = std::function<void(LocalRequest&, ResponseWriter&)>;

// Answers with a status and a plain body.
void writeText(ResponseWriter& w, int status, std::string_view body);
// Answers with a status and a JSON body.
void writeJSON(ResponseWriter& w, int status, std::string_view body);
// Unescapes a path; an error for a bad "%XX" or a NUL.
Result<std::string> unescapePath(std::string_view escaped);

}  // namespace ostrevo::net
