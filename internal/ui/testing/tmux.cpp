/*
 * Drives a private tmux server for UI tests. Each Tmux has a socket name unique to its process and
 * instance. run spawns tmux on that socket with no config file, collects its combined stdout and
 * stderr, and turns any failed exit into an error holding that text. Start creates a detached
 * session "s" of the given size running the command, the other methods act on that session, and
 * the destructor kills the server.
 */
#include "internal/ui/testing/tmux.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tessavox::ui::testing {

base::Result<std::string> Tmux::run(std::vector<std::string> args) const {
  // -u makes tmux assume UTF-8, -L selects the socket by name, and -f /dev/null keeps any user
  // configuration out.
  std::vector<std::string> full = {"tmux", "-u", "-L", socket_, "-f", "/dev/null"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Both ends close on exec, so the child keeps only the copies placed on descriptors 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "tmux", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // posix_spawnp returns its error number rather than setting errno.
    return base::Fail(fmt::format("cannot run tmux: {}", std::strerror(rc)));
  }
  std::string text;
  char buf[4096];
  // Reads until end-of-file and retries on EINTR. Any other error stops reading and keeps the text
  // gathered so far.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal death counts as failure, as does a non-zero exit. The message names the tmux
  // subcommand.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(fmt::format("tmux {} failed: {}", args.empty() ? "" : args[0], text));
  }
  return text;
}

base::Result<std::unique_ptr<Tmux>> Tmux::Start(int cols, int rows, const std::string& command) {
  // The pid keeps names apart across processes, and the counter keeps them apart within one
  // process.
  static std::atomic<int> counter{0};
  auto t = std::unique_ptr<Tmux>(
      new Tmux(fmt::format("tessavox-ui-{}-{}", ::getpid(), counter.fetch_add(1))));
  auto started = t->run({"new-session", "-d", "-s", "s", "-x", std::to_string(cols), "-y",
                         std::to_string(rows), command});
  if (!started) return base::Fail(started.error());
  return t;
}

// Errors are ignored because a destructor cannot report them.
Tmux::~Tmux() { (void)run({"kill-server"}); }

base::Result<std::string> Tmux::Capture(bool escapes) const {
  // -e keeps the escape sequences for colours and attributes in the captured text.
  if (escapes) return run({"capture-pane", "-p", "-e", "-t", "s"});
  return run({"capture-pane", "-p", "-t", "s"});
}

base::Status Tmux::SendKeys(const std::vector<std::string>& keys) const {
  std::vector<std::string> args = {"send-keys", "-t", "s"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = run(args);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status Tmux::Resize(int cols, int rows) const {
  auto r =
      run({"resize-window", "-t", "s", "-x", std::to_string(cols), "-y", std::to_string(rows)});
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::string> Tmux::Display(const std::string& format) const {
  auto r = run({"display-message", "-p", "-t", "s", format});
  // display-message ends its output with a newline, which is removed here.
  if (r && !r->empty() && r->back() == '\n') r->pop_back();
  return r;
}

std::string Tmux::WaitFor(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds patience, bool escapes) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string last;
  for (;;) {
    if (auto text = Capture(escapes)) last = *text;
    // If a capture fails, the previous text is checked again (empty at first). After the deadline,
    // the last text is returned whether or not `done` holds.
    if (done(last) || std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Strips trailing spaces from each line and drops trailing empty lines, then ends every kept line
// with "\n". For example, "ab  \n\n" splits into "ab", "" and "", and comes out as "ab\n". An
// empty text gives an empty result.
std::string TrimScreen(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace tessavox::ui::testing
