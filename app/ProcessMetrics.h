// Public: what the process itself looks like to a scrape, read from
// /proc/self: its threads, open descriptors, resident memory and start
// time, as the conventional process_* families.
#pragma once

#include <string>
#include <vector>

#include "tvqMetrics.h"

// The process_* families; a value that cannot be read is left out.
std::vector<TtvqMetricFamily> tvqProcessMetricFamilies();

// The Unix time the process started: its start in clock ticks after boot
// (the 22nd field of aStat, /proc/self/stat) plus the boot time (the btime
// line of aSystemStat, /proc/stat); negative when either cannot be read.
double tvqProcessStartTime(const std::string& aStat, const std::string& aSystemStat, long aTicksPerSecond);
