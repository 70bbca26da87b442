#include "downloads/dl_attachments.h"

#include "agent/defaults.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/os.h"
#include "base/verbs.h"
#include "downloads/dl_manager.h"
#include "net/url.h"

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

Error downloadAttachments(const std::vector<QuilletAttachment>& attachments) {
    std::vector<downloadItem> items;
    for (const auto& a : attachments) {
        auto [u, err] = net::parseURL(a.Url);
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
        if (osPathPresent(target) && osRemoveFile(target) != 0)
            return errorf("remove {}: {}", target, std::strerror(errno));
        if (Error err = osHardLink(source, target)) return err;
    }
    return {};
}

}  // namespace ostrevo
