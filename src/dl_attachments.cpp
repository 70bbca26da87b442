#include "dl_attachments.h"

#include "defaults.h"
#include "dl_manager.h"
#include "log.h"
#include "misc.h"
#include "os.h"
#include "verbs.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ostrevo {

Error initAttachmentSpoolDir() {
    if (auto err = initSpoolDir(attachmentSpoolDir, "orv-attachments", "Attachment spool dir"))
        return err;
    // Downloads a killed run left half-written.
    removeSpoolLeftovers(attachmentSpoolDir, [](std::string_view name, bool isDir) {
        return !isDir && isPartialDownloadName(name);
    });
    return {};
}

namespace {

struct UrlParts {
    std::string host;  // with the port when the URL names one
    std::string path;
    std::string query;
};

Result<UrlParts> parseUrl(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return {{}, Error("out of memory")};
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return {{}, Error(curl_url_strerror(rc))};
    auto part = [&](CURLUPart which) {
        char* v = nullptr;
        std::string s;
        if (curl_url_get(u.get(), which, &v, 0) == CURLUE_OK && v) s = v;
        curl_free(v);
        return s;
    };
    UrlParts p;
    p.host = part(CURLUPART_HOST);
    std::string port = part(CURLUPART_PORT);
    if (!port.empty()) p.host += ":" + port;
    p.path = part(CURLUPART_PATH);
    p.query = part(CURLUPART_QUERY);
    return {p, {}};
}

Error createLink(const std::string& oldPath, const std::string& newPath) {
    if (osHardLink(oldPath, newPath) != 0)
        return errorf("link {} {}: {}", oldPath, newPath, std::strerror(errno));
    return {};
}

}  // namespace

Error downloadAttachments(const std::vector<QuilletAttachment>& attachments) {
    std::vector<downloadItem> items;
    for (const auto& a : attachments) {
        auto [u, err] = parseUrl(a.Url);
        if (err) return errorf("Cannot parse download URL {} : {}", a.Url, err);
        // The Etag names the spool file: it must not reach outside the spool.
        if (!isPlainFileName(a.Etag))
            return errorf("Cannot store attachment {} under the name {}", a.FileName,
                          quote(a.Etag));
        items.push_back({fmt::format("{}/{}", a.Etag, a.FileName),
                         "https",
                         {u.host},
                         u.path,
                         u.query,
                         pathJoin(attachmentSpoolDir, a.Etag)});
    }
    if (items.empty()) {
        logf("    No attachments to download");
        return {};
    }
    logf("    Downloading {} attachments into {}", items.size(), attachmentSpoolDir);
    return downloadManager("attachment", items);
}

Error linkAttachments(const std::vector<QuilletAttachment>& attachments,
                      const std::string& directory) {
    for (const auto& a : attachments) {
        std::string source = pathJoin(attachmentSpoolDir, a.Etag);
        std::string target = pathJoin(directory, a.FileName);
        logf("    Linking attachment {} -> {}\n", target, source);
        if (!isPlainFileName(a.Etag) || !isPlainFileName(a.FileName))
            return errorf("link {} {}: name leads outside its directory", source, target);
        if (osPathPresent(target) && ::unlink(target.c_str()) != 0)
            return errorf("remove {}: {}", target, std::strerror(errno));
        if (Error err = createLink(source, target)) return err;
    }
    return {};
}

}  // namespace ostrevo
