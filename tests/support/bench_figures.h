#pragma once

// The figures the benchmark programs share: the median of a run's
// measurements, and a process's memory as /proc tells it.

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::testing {

// The median of the measurements that are numbers (a failed run's NaN is
// left out): the middle one, or the mean of the two in the middle; NaN when
// none is a number.
inline double median(std::vector<double> values) {
  std::erase_if(values, [](double v) { return std::isnan(v); });
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS"), of this process
// when no pid is given; 0 when the field is missing.
inline std::uint64_t status_kib(std::string_view field, pid_t pid = 0) {
  std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1));
  return 0;
}

}  // namespace launcher::testing
