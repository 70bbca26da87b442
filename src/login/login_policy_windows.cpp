// Managed login on Windows: no policy file path is defined, so the machinery is
// never reached; the operations it would use only report that they are not
// supported here.
#include "base/os.h"
#include "login/login_policy.h"
#include "login/login_policy_impl.h"
#include "runs/exec_os.h"

#include <filesystem>
#include <string>

namespace ostrevo {

std::string loginPolicyFile;
std::string loginKeysDir = "/var/lib/ostrevo_keys";

std::function<AccountLookup(std::uint32_t)> lookupAccountById = [](std::uint32_t) {
    return AccountLookup{false, {}, Error("user: lookup by id is not supported on Windows")};
};
std::function<AccountLookup(const std::string&)> lookupAccountByName = [](const std::string&) {
    return AccountLookup{false, {}, Error("user: lookup by name is not supported on Windows")};
};

Error loginSetFileMode(const std::string&, unsigned) {
    return {};
}

Error loginStatError(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(path), ec))
        return errorf("stat {}: {}", path,
                      ec ? ec.message() : "The system cannot find the path specified.");
    return {};
}

LoginFileOps defaultLoginFileOps() {
    LoginFileOps ops;
    ops.list = [](const std::string& dir) -> Result<std::vector<std::string>> {
        std::error_code ec;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir), ec))
            if (!e.is_directory()) names.push_back(e.path().filename().string());
        if (ec) return {{}, errorf("open {}: {}", dir, ec.message())};
        return {std::move(names), {}};
    };
    ops.status = [](const std::string& path) -> Result<KeyFileStatus> {
        auto [own, err] = osFileOwnership(path);
        return {{static_cast<std::uint32_t>(own.Uid), static_cast<std::uint32_t>(own.Gid), 0644},
                err};
    };
    ops.read = [](const std::string& path) -> Result<std::string> {
        int fd = osOpenForReadingNoWait(path);
        if (fd < 0) return {{}, errorf("open {}: cannot open", path)};
        auto r = osReadRegularFile(fd, path, MiB);
        osCloseFd(fd);
        return r;
    };
    ops.write = [](const std::string& path, const std::string& content) {
        return osSudoWrite(path, content);
    };
    ops.chown = [](const std::string& path, std::uint32_t uid) {
        return osSudo({"chown", std::to_string(uid) + ":" + std::to_string(uid), path}).err;
    };
    ops.chmod = [](const std::string& path, unsigned) {
        return osSudo({"chmod", "0644", path}).err;
    };
    ops.remove = [](const std::string& path) { return osSudo({"rm", path}).err; };
    return ops;
}

}  // namespace ostrevo
