#include "downloads/dl_cookbooks.h"

#include "agent/defaults.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/os.h"
#include "base/verbs.h"
#include "downloads/dl_manager.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace ostrevo {

bool isUnpackingDirName(std::string_view name) {
    return hasTemplateSuffix(name, ".unpack-");
}

Error initCookbookSpoolDir() {
    if (auto err = initSpoolDir(cookbookSpoolDir, "orv-cookbooks", "Cookbook spool dir"))
        return err;
    // Archives and unpacking directories a killed run left half-done.
    removeSpoolLeftovers(cookbookSpoolDir, [](std::string_view name, bool isDir) {
        return isDir ? isUnpackingDirName(name) : isPartialDownloadName(name);
    });
    return {};
}

namespace {

std::mutex debugCookbookMu;
std::string debugCookbookPath;

// The archive name of a token: the part before the first "?".
std::string blobName(const std::string& token) {
    return token.substr(0, token.find('?'));
}

// A relative name that stays inside its directory; the cleaned form, or empty when
// it leaves, is absolute, names no file or could alias another (osSafeRelativePath).
std::string insideName(const std::string& name) {
    auto [rel, err] = osSafeRelativePath(name);
    return err ? "" : rel;
}

std::string sysError(const char* op, const std::string& path, int err) {
    return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Writes one archive entry's data into fd; the library's error text on failure,
// with fromArchive telling a broken archive from a failed write.
Error copyEntry(archive* a, int fd, const std::string& path, bool& fromArchive) {
    char buf[64 * 1024];
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n == 0) return {};
        if (n < 0) {
            fromArchive = true;
            return Error(archive_error_string(a) ? archive_error_string(a) : "read error");
        }
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            long w = osWriteFd(fd, buf + done, static_cast<size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return Error(sysError("write", path, errno));
            }
            done += static_cast<size_t>(w);
        }
    }
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

std::string getDebugCookbookPath() {
    std::lock_guard lock(debugCookbookMu);
    return debugCookbookPath;
}

void setDebugCookbookPath(std::string path) {
    std::lock_guard lock(debugCookbookMu);
    debugCookbookPath = std::move(path);
}

std::string cookbookDir(const Cookbook& cookbook) {
    if (!cookbook.AuthToken.empty()) {
        std::string blob = blobName(cookbook.AuthToken);
        return isPlainFileName(blob) ? pathJoin(cookbookSpoolDir, blob) : "";
    }
    std::string base = getDebugCookbookPath();
    if (base.empty() || !isPlainFileName(cookbook.Name)) return "";
    return pathJoin(base, cookbook.Name);
}

Error downloadCookbooks(const std::vector<CookbookSequence>& sequences,
                        const std::vector<std::string>& hosts) {
    std::vector<downloadItem> items;
    std::vector<std::string> dirs;
    for (const auto& seq : sequences) {
        for (const auto& pos : seq.Positions) {
            // A cookbook without a token is a local one: there is nothing to fetch.
            if (!pos.Cookbook || pos.Cookbook->AuthToken.empty()) continue;
            const Cookbook& cb = *pos.Cookbook;
            auto q = cb.AuthToken.find('?');
            std::string blob = cb.AuthToken.substr(0, q);
            std::string query = q == std::string::npos ? "" : cb.AuthToken.substr(q + 1);
            std::string dir = cookbookDir(cb);
            if (dir.empty())
                return errorf("Cannot store cookbook {} under the name {}", cb.Name, quote(blob));
            items.push_back({cb.Name, "https", hosts, "/cookbooks/" + blob, query, dir + ".tar"});
            dirs.push_back(dir);
        }
    }
    if (items.empty()) {
        logf("    No cookbooks to download");
        return {};
    }
    logf("    Downloading {} cookbooks into {}", items.size(), cookbookSpoolDir);
    if (Error err = downloadManager("cookbook", items)) return err;
    for (const auto& dir : dirs) {
        if (osFileExists(dir)) {
            logf("    Skipping already expanded cookbook {}\n", dir);
            continue;
        }
        logf("    Unarchiving cookbook {}", dir);
        auto [count, err] = untar(dir);
        if (err) {
            logf("      {}", err);
            return err;
        }
        logf("      Extracted {} files", count);
    }
    return {};
}

Result<int> untar(const std::string& directory) {
    const std::string archivePath = directory + ".tar";
    int fd = osOpenForReading(archivePath);
    if (fd < 0) return {0, Error(sysError("open", archivePath, errno))};

    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_all(a.get());
    auto readError = [&]() {
        const char* text = archive_error_string(a.get());
        return errorf("{} reading {}", text ? text : "unreadable archive", directory);
    };
    if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
        Error err = readError();
        osCloseFd(fd);
        osRemoveFile(archivePath);  // not an archive: fetch it again next time
        return {0, err};
    }

    // Everything lands in a fresh directory beside the target that is renamed into
    // place only once complete: an existing cookbook directory is always whole, and
    // runs unpacking the same cookbook at once cannot mix their files.
    std::string tmp = directory + ".unpack-XXXXXX";
    if (!osCreateTempDir(tmp)) {
        Error err = errorf("{} creating {}", sysError("mkdir", tmp, errno), directory);
        osCloseFd(fd);
        return {0, err};
    }
    int count = 0;
    bool corrupt = false;
    Error err;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc == ARCHIVE_RETRY) continue;
        if (rc < ARCHIVE_WARN) {
            err = readError();
            corrupt = true;
            break;
        }
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
        const char* raw = archive_entry_pathname(entry);
        std::string rel = insideName(raw ? raw : "");
        if (rel.empty()) continue;

        std::string target = pathJoin(directory, rel);  // as errors name it
        std::string real = pathJoin(tmp, rel);
        fs::path parent = fs::path(real).parent_path();
        if (Error e = mkdirAll(parent.string(), 0700)) {
            err = errorf("{} creating {}", e, fs::path(target).parent_path().string());
            break;
        }
        int out = osCreateFileNoFollow(real, static_cast<int>(archive_entry_perm(entry) & 0777));
        if (out < 0) {
            err = errorf("{} creating {}", sysError("open", target, errno), target);
            break;
        }
        bool fromArchive = false;
        Error copyErr = copyEntry(a.get(), out, target, fromArchive);
        if (osCloseFd(out) != 0 && !copyErr) copyErr = Error(sysError("close", target, errno));
        if (copyErr) {
            osRemoveFile(real);
            err = errorf("{} writing {}", copyErr, target);
            corrupt = fromArchive;
            break;
        }
        ++count;
    }
    osCloseFd(fd);

    std::error_code ec;
    if (!err && osRename(tmp, directory) != 0) {
        int e = errno;
        // Another run finished the same cookbook first: theirs stands.
        if (!((e == EEXIST || e == ENOTEMPTY) && osIsDirectory(directory)))
            err = errorf("{} creating {}", sysError("rename", tmp, e), directory);
    }
    fs::remove_all(tmp, ec);
    // A broken archive would otherwise be reused from the spool by every later run.
    if (err && corrupt) osRemoveFile(archivePath);
    if (err) return {0, err};
    return {count, {}};
}

std::vector<CookbookSequence> genDebugCookbookSequence() {
    std::string base = getDebugCookbookPath();
    if (base.empty()) return {};
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        std::string path = it->path().string();
        if (osIsDirectory(path)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    CookbookSequence seq;
    seq.Paths = {"."};
    for (const auto& n : names) {
        Cookbook cb;
        cb.Name = n;
        seq.Positions.push_back({"", cb});
    }
    return {seq};
}

Result<std::string> findCookbookRecipe(const std::string& name,
                                       const std::vector<CookbookSequence>& sequences) {
    auto sep = name.find("::");
    std::string cookbook = sep == std::string::npos ? "" : name.substr(0, sep);
    std::string script = sep == std::string::npos ? "" : name.substr(sep + 2);
    // A script name must stay inside its cookbook: it becomes a path that is run.
    if (script.empty() || insideName(script).empty())
        return {"", errorf("Cannot parse {} into cookbook::recipe names", name)};
    logf("    Cookbook: {}, Script: {}", cookbook, script);

    std::vector<CookbookSequence> search = genDebugCookbookSequence();
    search.insert(search.end(), sequences.begin(), sequences.end());
    for (const auto& seq : search) {
        for (const auto& pos : seq.Positions) {
            if (!pos.Cookbook || pos.Cookbook->Name != cookbook) continue;
            std::string dir = cookbookDir(*pos.Cookbook);
            if (dir.empty()) continue;
            std::string file = pathJoin(dir, script);
            if (osFileExists(file) && !osIsDirectory(file)) return {file, {}};
            logf("      Searching {}", file + ".*");
            fs::path fp(file);
            std::string prefix = fp.filename().string() + ".";
            std::vector<std::string> matches;
            std::error_code ec;
            for (fs::directory_iterator it(fp.parent_path(), ec), end; !ec && it != end;
                 it.increment(ec)) {
                std::string leaf = it->path().filename().string();
                if (leaf.compare(0, prefix.size(), prefix) == 0 &&
                    !osIsDirectory(it->path().string()))
                    matches.push_back(it->path().string());
            }
            if (matches.empty()) continue;
            std::sort(matches.begin(), matches.end());
            if (matches.size() > 1)
                logf("        Oops, got {} matches, using first one", matches.size());
            return {matches.front(), {}};
        }
    }
    return {"", errorf("Cannot find {}", name)};
}

void handleGetDebugCookbook(net::LocalRequest&, net::ResponseWriter& w) {
    w.WriteHeader(200);
    (void)w.Write(getDebugCookbookPath());
}

void handlePutDebugCookbook(net::LocalRequest& req, net::ResponseWriter& w) {
    std::string path = req.FormValue("path");
    if (path.empty()) {
        logf("  Path parameter missing");
        net::writeText(w, 400, "path= missing");
        return;
    }
    if (!fs::path(path).is_absolute()) {
        logf("  Path parameter is not absolute");
        net::writeText(w, 400, "path must be absolute");
        return;
    }
    // Control characters would reach the log and the glob of every recipe lookup.
    if (std::any_of(path.begin(), path.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        net::writeText(w, 400, "path holds a control character");
        return;
    }
    std::string cleaned = fs::path(path).lexically_normal().string();
    // "/a/b/" cleans to "/a/b/"; the stored form has no trailing separator.
    while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
    setDebugCookbookPath(cleaned);
    w.WriteHeader(200);
}

void handleDeleteDebugCookbook(net::LocalRequest&, net::ResponseWriter& w) {
    setDebugCookbookPath("");
    w.WriteHeader(204);
}

void addDebugCookbookRoutes(qxclient::Router& router) {
    router.Handle("GET", "/orv/debug/cookbook", handleGetDebugCookbook);
    router.Handle("PUT", "/orv/debug/cookbook", handlePutDebugCookbook);
    router.Handle("DELETE", "/orv/debug/cookbook", handleDeleteDebugCookbook);
}

}  // namespace ostrevo
