// Start-up time and memory of the application window against an empty WebKitGTK window, both
// started by WebKitWebDriver under Xvfb in turn:
//   start-up: from the program's process start (/proc/PID/stat) to the page's load event;
//   memory:   the sum of PSS (/proc/PID/smaps_rollup) over the program and its descendants
//             (web, network and GPU processes) once the page is shown.
//   bench_window APP EMPTY_WINDOW [RUNS]
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/webdriver.hpp"

namespace {

namespace wd = kvib::webdriver;

std::string read(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Parent of every process, from /proc/PID/stat (the command name may hold blanks and brackets).
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::string stat = read(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  return out;
}

std::vector<pid_t> descendants(pid_t root) {
  auto p = parents();
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto [pid, ppid] : p)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

double pss_mib(pid_t root) {
  long kib = 0;
  for (pid_t pid : descendants(root)) {
    std::istringstream s(read("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(s, line);)
      if (line.starts_with("Pss:")) kib += std::atol(line.c_str() + 4);
  }
  return kib / 1024.0;
}

// Process start as milliseconds since the epoch: start time in clock ticks after boot.
double start_epoch_ms(pid_t pid) {
  std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;  // field 22: starttime
  double ticks = std::atof(field.c_str());
  std::istringstream boot(read("/proc/stat"));
  double btime = 0;
  for (std::string line; std::getline(boot, line);)
    if (line.starts_with("btime ")) btime = std::atof(line.c_str() + 6);
  return (btime + ticks / static_cast<double>(sysconf(_SC_CLK_TCK))) * 1000.0;
}

struct Sample {
  double startup_s, page_s, pss_mib;  // page_s: navigation start to load event
};

wd::Result<Sample> measure(const std::string& program) {
  auto h = wd::Harness::start(program);
  if (!h) return std::unexpected(h.error());
  auto& s = (*h)->session();
  if (auto ok = s.wait_for("document.readyState === 'complete' && performance.timing.loadEventEnd > 0"); !ok)
    return std::unexpected(ok.error());
  auto timing = s.execute_script("return [performance.timing.navigationStart, performance.timing.loadEventStart];");
  if (!timing) return std::unexpected(timing.error());
  const double navigation = (*timing)[0].get<double>(), load = (*timing)[1].get<double>();
  pid_t app = (*h)->app_pid();
  if (app <= 0) return std::unexpected("the launcher started no application");
  double startup = (load - start_epoch_ms(app)) / 1000.0;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the page settle before counting memory
  return Sample{startup, (load - navigation) / 1000.0, pss_mib(app)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_window APP EMPTY_WINDOW [RUNS]\n");
    return 2;
  }
  if (auto n = wd::enter_private_network(); !n) {
    std::fprintf(stderr, "bench_window: %s\n", n.error().c_str());
    return 1;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
  std::vector<double> app_start, app_page, app_pss, empty_start, empty_page, empty_pss;
  for (int i = 0; i < runs; ++i) {
    for (int which = 0; which < 2; ++which) {
      auto sample = measure(argv[1 + which]);
      if (!sample) {
        std::fprintf(stderr, "bench_window: %s\n", sample.error().c_str());
        return 1;
      }
      (which == 0 ? app_start : empty_start).push_back(sample->startup_s);
      (which == 0 ? app_pss : empty_pss).push_back(sample->pss_mib);
      (which == 0 ? app_page : empty_page).push_back(sample->page_s);
    }
  }
  std::printf("start to load event, median of %d: application %.3f s, empty window %.3f s, difference %+.3f s\n",
              runs, median(app_start), median(empty_start), median(app_start) - median(empty_start));
  std::printf("  of which navigation start to load event: application %.3f s, empty window %.3f s\n", median(app_page),
              median(empty_page));
  std::printf("PSS of the process tree, median of %d: application %.1f MiB, empty window %.1f MiB, difference %+.1f MiB\n",
              runs, median(app_pss), median(empty_pss), median(app_pss) - median(empty_pss));
}
