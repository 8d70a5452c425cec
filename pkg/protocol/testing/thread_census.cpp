#include "pkg/protocol/testing/thread_census.h"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace tessavox::protocol::testing {
namespace {

std::string firstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// -1 when the thread is gone or the kernel does not say.
std::int64_t voluntarySwitches(const std::filesystem::path& status) {
  constexpr std::string_view kKey = "voluntary_ctxt_switches:";
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kKey)) return std::stoll(line.substr(kKey.size()));
  }
  return -1;
}

}  // namespace

std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ThreadInfo info{.Tid = static_cast<pid_t>(std::stol(entry.path().filename().string())),
                    .Name = firstLine(entry.path() / "comm"),
                    .VoluntarySwitches = voluntarySwitches(entry.path() / "status")};
    if (info.VoluntarySwitches >= 0) out.push_back(std::move(info));
  }
  return out;
}

std::set<pid_t> ThreadIds() {
  std::set<pid_t> out;
  for (const ThreadInfo& t : Threads()) out.insert(t.Tid);
  return out;
}

std::string ProcessName() { return firstLine("/proc/self/comm"); }

}  // namespace tessavox::protocol::testing
