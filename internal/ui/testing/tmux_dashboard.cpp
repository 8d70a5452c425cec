// The dashboard program as the tmux test runs it in a pane:
//   ui_tmux_dashboard CONFIG DEVICE CONTROL_FIFO EVENTS_FIFO
// Lines on the control FIFO: "status NAME" (sent into the loop, then
// "sent NAME" is reported), "abort", "exit". Lines on the events FIFO: what reached
// the control queues ("volume V MUTED", "transport CMD", "quit"), and
// "ended ok" or "ended ERROR" when the loop has returned.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/ui/model.h"
#include "internal/ui/testing/scenario.h"
#include "pkg/task/select.h"
#include "pkg/task/task.h"

namespace {

using namespace tessavox;

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CONFIG DEVICE CONTROL_FIFO EVENTS_FIFO\n", argv[0]);
    return 2;
  }
  const int control = ::open(argv[3], O_RDWR | O_CLOEXEC);  // O_RDWR: never blocks the open
  const int events = ::open(argv[4], O_WRONLY | O_CLOEXEC);
  if (control < 0 || events < 0) return 2;

  auto volume = ui::NewVolumeControl();
  auto transport = ui::NewTransportControl();
  auto program = ui::Run(volume, transport, argv[1], argv[2]);
  if (!program) return 1;
  term::Program& p = **program;

  task::Signal stop;
  task::Task queues([&] {
    for (;;) {
      task::Select sel;
      std::optional<ui::VolumeChangeMsg> change;
      std::optional<ui::TransportMsg> command;
      std::optional<ui::QuitMsg> quit;
      const auto c = sel.Recv(volume->Changes, change);
      const auto t = sel.Recv(transport->Commands, command);
      const auto q = sel.Recv(volume->Quit, quit);
      const auto s = sel.On(stop);
      const auto got = sel.Wait();
      if (got == s) return;
      if (got == c && change) {
        report(events, fmt::format("volume {} {}", change->Volume, change->Muted));
      }
      if (got == t && command) report(events, "transport " + command->Command);
      if (got == q && quit) report(events, "quit");
    }
  });
  task::Task reader([&] {
    std::string buf;
    char chunk[256];
    for (;;) {
      const ssize_t n = ::read(control, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line == "end") return;
        if (line == "abort") std::abort();
        if (line == "exit") std::exit(0);  // the process ends under the running loop
        if (line.rfind("status ", 0) == 0) {
          if (auto msg = ui::testing::ScenarioStatus(line.substr(7))) {
            p.Send(term::Msg(*msg));
            report(events, "sent " + line.substr(7));
          }
        }
      }
    }
  });

  const auto result = p.Run();
  report(events, result ? std::string("ended ok") : "ended " + result.error().Message());
  stop.Fire();
  report(control, "end");
  reader.Join();
  queues.Join();
  return result ? 0 : 1;
}
