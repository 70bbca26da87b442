// Free and used space per drive letter.
#include "monitoring/collectors.h"
#include "monitoring/wmi.h"

#include "base/log.h"

#include <re2/re2.h>

namespace ostrevo::monitoring {

namespace {

// The anchors and single \w accept "C:" and capture "C" without the colon; a longer id such as
// "C:\x" does not match.
const RE2& drivePattern() {
    static const RE2 re("^(\\w):$");
    return re;
}

}  // namespace

Result<std::vector<DfDiskStat>> dfStats() {
    auto [rows, err] = wmiQuery(
        "SELECT DeviceID, FreeSpace, Size FROM Win32_LogicalDisk "
        "WHERE FreeSpace IS NOT NULL AND Size IS NOT NULL");
    if (err) return {{}, err};
    std::vector<DfDiskStat> out;
    // A failed column read on one row discards the whole result, while an id that is not a drive
    // letter only skips its row.
    for (const auto& row : rows) {
        auto [id, ierr] = wmiString(row, "DeviceID");
        if (ierr) return {{}, ierr};
        std::string drive;
        if (!RE2::FullMatch(id, drivePattern(), &drive)) continue;
        auto [freeSpace, ferr] = wmiUint(row, "FreeSpace");
        if (ferr) return {{}, ferr};
        auto [size, serr] = wmiUint(row, "Size");
        if (serr) return {{}, serr};
        // Used space is derived: a size of 100 with 30 free gives 70. Subtracting as doubles
        // cannot wrap around.
        double f = static_cast<double>(freeSpace);
        out.push_back({drive, {{"free", f}, {"used", static_cast<double>(size) - f}}});
    }
    return {out, {}};
}

std::vector<Measurement> dfCollector::Collect(int features) {
    if (features < 3) return {};
    auto [disks, err] = dfStats();
    if (err) {
        logf("df stats query failed with: {}", err);
        return {};
    }
    Time now = timeNow();
    std::vector<Measurement> out;
    for (const auto& d : disks) {
        // Both keys must be ones dfStats fills, since at() throws on a missing key.
        for (const char* key : {"free", "used"})
            out.push_back(
                {fmt::format("df-{}/df_complex-{}", d.Disk, key), now, {d.Stats.at(key)}});
    }
    return out;
}

}  // namespace ostrevo::monitoring
