// Managed login here: the policy file only where ORV_LOGIN_POLICY_FILE names it,
// accounts from the system's user database, key files by direct system calls
// (never through a shell or a command line built from platform data).
#include "base/os.h"
#include "login/login_policy.h"
#include "login/login_policy_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ostrevo {

std::string loginPolicyFile = osGetEnv("ORV_LOGIN_POLICY_FILE").value_or("");

std::string loginKeysDir = [] {
    if (loginPolicyFile.empty()) return std::string("/var/lib/ostrevo_keys");
    auto slash = loginPolicyFile.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : loginPolicyFile.substr(0, slash);
    return pathJoin(dir.empty() ? "/" : dir, "ostrevo_keys");
}();

namespace {

AccountLookup fromPasswd(int rc, passwd* found, const passwd& pw, const std::string& what) {
    AccountLookup r;
    if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) {
        r.err = errorf("user: lookup {}: {}", what, std::strerror(rc));
        return r;
    }
    if (!found) return r;
    r.found = true;
    r.account.Name = pw.pw_name ? pw.pw_name : "";
    r.account.Uid = pw.pw_uid;
    r.account.Home = pw.pw_dir ? pw.pw_dir : "";
    std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
    r.account.FullName = gecos.substr(0, gecos.find(','));
    return r;
}

Error sysError(const char* op, const std::string& path) {
    return errorf("{} {}: {}", op, path, std::strerror(errno));
}

}  // namespace

std::function<AccountLookup(std::uint32_t)> lookupAccountById = [](std::uint32_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    return fromPasswd(rc, found, pw, std::to_string(uid));
};

std::function<AccountLookup(const std::string&)> lookupAccountByName = [](const std::string& name) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    return fromPasswd(rc, found, pw, name);
};

Error loginSetFileMode(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return sysError("chmod", path);
    return {};
}

Error loginStatError(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return sysError("stat", path);
    return {};
}

LoginFileOps defaultLoginFileOps() {
    LoginFileOps ops;
    ops.list = [](const std::string& dir) -> Result<std::vector<std::string>> {
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
        if (!d) return {{}, sysError("open", dir)};
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d.get())) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // Directories are not key files and are left alone.
            if (::fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode))
                continue;
            names.push_back(std::move(name));
        }
        return {std::move(names), {}};
    };
    ops.status = [](const std::string& path) -> Result<KeyFileStatus> {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return {{}, sysError("lstat", path)};
        if (!S_ISREG(st.st_mode)) return {{}, errorf("{} is not a regular file", path)};
        return {{static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid),
                 static_cast<unsigned>(st.st_mode & 07777)},
                {}};
    };
    ops.read = [](const std::string& path) -> Result<std::string> {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return {{}, sysError("open", path)};
        auto r = osReadRegularFile(fd, path, MiB);
        ::close(fd);
        return r;
    };
    ops.write = [](const std::string& path, const std::string& content) -> Error {
        // A fresh file renamed into place: whatever sat at the path (a link, say)
        // is replaced, never written through.
        auto slash = path.find_last_of('/');
        std::string tmp =
            pathJoin(slash == std::string::npos ? "." : path.substr(0, slash), ".key-XXXXXX");
        int fd = osCreateTempFile(tmp);
        if (fd < 0) return sysError("open", tmp);
        Error err;
        {
            FdWriter file(fd, true);
            auto [n, werr] = file.Write(content);
            Error cerr = file.Close();
            err = werr ? werr : cerr;
        }
        if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
            err = errorf("rename {} {}: {}", tmp, path, std::strerror(errno));
        if (err) ::unlink(tmp.c_str());
        return err;
    };
    ops.chown = [](const std::string& path, std::uint32_t uid) -> Error {
        if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0)
            return sysError("chown", path);
        return {};
    };
    ops.chmod = [](const std::string& path, unsigned mode) -> Error {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return sysError("chmod", path);
        int rc = ::fchmod(fd, static_cast<mode_t>(mode));
        int saved = errno;
        ::close(fd);
        errno = saved;
        if (rc != 0) return sysError("chmod", path);
        return {};
    };
    ops.remove = [](const std::string& path) -> Error {
        if (::unlink(path.c_str()) != 0) return sysError("rm", path);
        return {};
    };
    return ops;
}

}  // namespace ostrevo
