/*
 * Reads /proc text files into the process_* gauge families. Each reader returns a negative number
 * when its file or field cannot be read, and the add lambda in tvqProcessMetricFamilies drops any
 * negative value, so a missing field removes only its own family. The start time combines a field
 * of /proc/self/stat with the btime line of /proc/stat.
 */
#include "ProcessMetrics.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

std::string ReadWhole(const char* aPath) {
  std::ifstream in(aPath);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "aKey:" in /proc/self/status; negative when absent.
double StatusValue(const std::string& aStatus, const std::string& aKey) {
  // The key must start a line, so only a whole key matches; the parse starts past the newline, key
  // and colon, and >> skips the blanks ("\nThreads:\t4" gives 4).
  const std::size_t at = aStatus.find("\n" + aKey + ":");
  if (at == std::string::npos) return -1;
  std::istringstream in(aStatus.substr(at + aKey.size() + 2));
  double value = -1;
  in >> value;
  return value;
}

int OpenDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(folder);
  // The counted entries include the descriptor opendir holds for this listing.
  return count - 1;  // the listing's own descriptor
}

}  // namespace

double tvqProcessStartTime(const std::string& aStat, const std::string& aSystemStat, long aTicksPerSecond) {
  // The command name in parentheses may hold blanks: the fields are counted
  // after its closing parenthesis, where the third field begins.
  const std::size_t close = aStat.rfind(')');
  const std::size_t btimeAt = aSystemStat.find("btime ");
  if (close == std::string::npos || btimeAt == std::string::npos || aTicksPerSecond <= 0) return -1;
  std::istringstream fields(aStat.substr(close + 1));
  std::string field;
  // The first token after the parenthesis is field 3, and the loop reads on until field 22. For
  // example, 12345 ticks at 100 per second with btime 1000 gives 1123.45.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i < 22) continue;
    std::istringstream boot(aSystemStat.substr(btimeAt + 6));
    double bootTime = -1;
    boot >> bootTime;
    if (bootTime < 0) return -1;
    return bootTime + std::stod(field) / static_cast<double>(aTicksPerSecond);
  }
  // Reached when the text has fewer than 22 fields.
  return -1;
}

std::vector<TtvqMetricFamily> tvqProcessMetricFamilies() {
  std::vector<TtvqMetricFamily> out;
  const auto add = [&out](const char* aName, const char* aHelp, double aValue) {
    // One sample with no labels.
    if (aValue >= 0) out.push_back({aName, aHelp, mtGauge, {{{}, aValue}}, {}});
  };
  const std::string status = ReadWhole("/proc/self/status");
  add("process_threads", "Threads of the process.", StatusValue(status, "Threads"));
  add("process_open_fds", "Open file descriptors.", OpenDescriptors());
  const double residentKiB = StatusValue(status, "VmRSS");
  // VmRSS is given in kB, so it is multiplied by 1024 to get bytes.
  add("process_resident_memory_bytes", "Resident memory size in bytes.", residentKiB < 0 ? -1 : residentKiB * 1024);
  add("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
      tvqProcessStartTime(ReadWhole("/proc/self/stat"), ReadWhole("/proc/stat"), ::sysconf(_SC_CLK_TCK)));
  return out;
}
