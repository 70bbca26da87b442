// The "/orv/tss/" routes of the local interface, carrying the handlers of tss.cpp.
#include "local/tss_routes.h"

#include "tss/tss.h"

#include <boost/algorithm/string/predicate.hpp>

namespace ostrevo {

namespace {

// Takes the request's body: bodies may be large, and one copy of each is enough.
TSSRequest toTSSRequest(net::LocalRequest& req) {
    TSSRequest r;
    r.uri = req.Target;
    r.contentType = req.Header.Get("Content-Type");
    if (auto it = req.Params.find("name"); it != req.Params.end()) r.name = it->second;
    r.query = req.Query();
    std::string type = r.contentType.substr(0, r.contentType.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    if ((req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") &&
        boost::algorithm::iequals(type, "application/x-www-form-urlencoded")) {
        // The body decodes as a query does.
        net::LocalRequest form;
        form.RawQuery = req.Body;
        r.postForm = form.Query();
    }
    r.body = std::move(req.Body);
    return r;
}

// json: a 200 answer's body is JSON; other answers are plain text.
net::HTTPHandler carry(TSSReply (*handler)(const TSSRequest&), bool json = false) {
    return [handler, json](net::LocalRequest& req, net::ResponseWriter& w) {
        TSSReply rep = handler(toTSSRequest(req));
        if (json && rep.status == 200) {
            net::writeJSON(w, rep.status, rep.body);
        } else {
            net::writeText(w, rep.status, rep.body);
        }
    };
}

}  // namespace

void addTSSRoutes(qxclient::Router& router) {
    router.Handle("GET", "/orv/tss/hostname", carry(handleGetTSSHostname));
    router.Handle("PUT", "/orv/tss/hostname", carry(handlePutTSSHostname));
    router.Handle("GET", "/orv/tss/control", carry(handleGetTSSControl, true));
    router.Handle("PUT", "/orv/tss/control", carry(handlePutTSSControl));
    router.Handle("POST", "/orv/tss/collectdv5", carry(handlePostTSSCollectd));
    router.Handle("POST", "/orv/tss/collectdv4", carry(handlePostTSSCollectd));
    router.Handle("GET", "/orv/tss/exec", carry(handleGetTSSPlugins, true));
    router.Handle("GET", "/orv/tss/exec/:name", carry(handleGetTSSPlugin, true));
    router.Handle("PUT", "/orv/tss/exec/:name", carry(handlePutTSSPlugin));
    router.Handle("DELETE", "/orv/tss/exec/:name", carry(handleDeleteTSSPlugin));
}

}  // namespace ostrevo
