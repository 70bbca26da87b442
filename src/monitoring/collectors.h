// The built-in collectors: processor time, memory, disk space and network
// traffic, read through the WMI query and named as collectd's plugins are.
#pragma once

#include "monitoring/mon.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrevo::monitoring {

using StatMap = std::map<std::string, double>;

struct CpuStat {
    StatMap CPUStatAll;             // the "_Total" row
    std::vector<StatMap> CPUStats;  // by processor number
};

struct DfDiskStat {
    std::string Disk;
    StatMap Stats;
};

struct InterfaceIfStat {
    std::string Name;
    std::map<std::string, std::pair<double, double>> Stats;  // received, sent
};

// Each key of next, never lower than the same key of prev (0 when prev lacks it).
StatMap clampStat(const StatMap& next, const StatMap& prev);
// Every run of characters other than ASCII letters and digits becomes one "_".
std::string cleanInterfaceName(const std::string& name);

// One query each; prev (when given) clamps the CPU counters.
Result<CpuStat> cpuStats(const std::optional<CpuStat>& prev);
Result<StatMap> memoryStats();
Result<std::vector<DfDiskStat>> dfStats();
Result<std::vector<InterfaceIfStat>> interfaceStats();

class cpuUtilCollector : public Collector {
  public:
    std::vector<Measurement> Collect(int features) override;

  private:
    std::optional<CpuStat> prevCpuStat;
    std::optional<Time> prevCpuStatTs;
};

class memoryCollector : public Collector {
  public:
    std::vector<Measurement> Collect(int features) override;
};

class dfCollector : public Collector {
  public:
    std::vector<Measurement> Collect(int features) override;
};

class interfaceCollector : public Collector {
  public:
    std::vector<Measurement> Collect(int features) override;
};

// The four in the order the daemon asks them: CPU, memory, disk, interface.
std::vector<CollectorPtr> builtinCollectors();

}  // namespace ostrevo::monitoring
