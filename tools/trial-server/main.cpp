/*
 * Parses the command line, runs the trial server with every line it reports printed to standard
 * output, and stops it on SIGINT or SIGTERM. A bad command line exits with 2 and a server that
 * fails to start exits with 1.
 */
#include <fmt/format.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/trial-server/options.h"
#include "tools/trial-server/trial_server.h"

using namespace tessavox;

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = trial::ParseOptions(args);
  if (!parsed) {
    fmt::print(stderr, "tessavox-trial-server: {}\n{}", parsed.error(), trial::Usage());
    return 2;
  }
  if (parsed->help) {
    fmt::print("{}", trial::Usage());
    return 0;
  }
  // Tests read the output as it comes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  parsed->config.onLine = [](std::string_view line) { fmt::print("{}\n", line); };

  // Blocked before the server's thread starts, so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = trial::NewTrialServer(std::move(parsed->config));
  if (!server) {
    fmt::print(stderr, "tessavox-trial-server: {}\n", server.error());
    return 1;
  }
  int signalNumber = 0;
  // Blocks the main thread until SIGINT or SIGTERM arrives, then stops the server and exits with
  // 0.
  sigwait(&signals, &signalNumber);
  (*server)->Stop();
  return 0;
}
