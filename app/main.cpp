// tessavox-player: finds or takes a server, plays its stream in sync, and
// stops in order on a signal or the dashboard's quit request.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "app/control.h"
#include "app/options.h"
#include "app/signals.h"
#include "app/startup.h"
#include "internal/ui/model.h"
#include "pkg/audio/output/aplay.h"
#include "pkg/base/flags.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/discovery/mdns.h"
#include "pkg/task/select.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"
#include "pkg/tessavox/config/config_common.h"
#include "pkg/tessavox/config/config_player.h"
#include "pkg/tessavox/player/player.h"

namespace tessavox::app {
namespace {

enum class Mode { kDashboard, kHeadless, kDaemon };

// How long a fatal line may wait for a destination that takes nothing.
constexpr std::chrono::milliseconds kFatalLinePatience{500};

// What main has started that must give back the terminal or end in order.
struct Running {
  int logFd = -1;
  std::unique_ptr<term::Program> dashboard;
  task::Task dashboardLoop;

  // The dashboard's loop ends and restores the terminal.
  void stopDashboard() {
    if (!dashboard) return;
    dashboard->Quit();
    dashboardLoop.Join();
  }
  // The normal end: the log file is closed (by the logger, which owns it).
  int end() {
    stopDashboard();
    base::SetLogDestination(base::LogDestination::kStderr);
    logFd = -1;
    return 0;
  }
  // A fatal start-up error: the line goes where the mode sends lines, the
  // terminal is given back, and the process ends at once with status 1 (the
  // log file is left to the process's end).
  [[noreturn]] void fatal(const std::string& line) {
    base::LogLine(line);
    stopDashboard();
    (void)base::FlushLog(std::chrono::steady_clock::now() + kFatalLinePatience);
    std::_Exit(1);
  }
};

// What ended a wait of main: a signal, the dashboard's quit request, or (in
// the search) a server.
struct WaitResult {
  std::optional<int> signal;
  bool quit = false;
  std::shared_ptr<discovery::ServerInfo> server;
};

WaitResult waitForStop(Running& running, SignalQueue& signals, ui::VolumeControl* controls,
                       task::Chan<std::shared_ptr<discovery::ServerInfo>>* servers) {
  std::optional<ui::QuitMsg> quit;
  std::optional<std::shared_ptr<discovery::ServerInfo>> server;
  task::Select select;
  std::size_t onSignal = SIZE_MAX;
  try {
    onSignal = select.Readable(signals.Fd());
  } catch (const std::system_error& err) {
    running.fatal(fmt::format("signals: {}", err.what()));
  }
  std::size_t onQuit = SIZE_MAX;
  std::size_t onServer = SIZE_MAX;
  if (controls != nullptr) onQuit = select.Recv(controls->Quit, quit);
  if (servers != nullptr) onServer = select.Recv(*servers, server);
  for (;;) {
    WaitResult result;
    const std::size_t got = select.Wait();
    if (got == onSignal) {
      result.signal = signals.Take();
      if (result.signal) return result;
    }
    if (got == onQuit) {
      if (!quit) {
        select.Enable(onQuit, false);  // closed: nothing more will come
        continue;
      }
      handBackQuit(*controls);
      result.quit = true;
      return result;
    }
    if (got == onServer) {
      if (!server) select.Enable(onServer, false);
      if (server && *server) {
        result.server = *server;
        return result;
      }
    }
  }
}

int run(std::span<char* const> argv) {
  // 1-2: options, or the device listing.
  PlayerOptions opts;
  Running running;
  if (const std::optional<int> status = base::ParseCommandLine(opts.set, argv, std::cerr)) {
    return *status;
  }
  if (opts.listAudioDevices) return runDeviceListing(std::cout, std::cerr, listOutputDevices);

  // 3-4: configuration file and overlay.
  const std::set<std::string> skip = OverlaySkipSet(opts.set);
  base::Result<LoadedPlayerConfig> loaded = LoadPlayerConfig(opts.config);
  if (!loaded) running.fatal(fmt::format("config: {}", loaded.error()));
  if (const base::Status overlay =
          ApplyEnvAndFile(opts.set, skip, "TESSAVOX_PLAYER_", AsStringMap(loaded->file));
      !overlay) {
    running.fatal(fmt::format("config overlay: {}", overlay.error()));
  }

  // 5: logging for the mode.
  const Mode mode = opts.daemon                       ? Mode::kDaemon
                    : (opts.noTui || opts.streamLogs) ? Mode::kHeadless
                                                      : Mode::kDashboard;
  if (mode == Mode::kDaemon) {
    base::SetLogDestination(base::LogDestination::kStdout);
  } else {
    base::Result<int> fd = base::OpenLogFile(opts.logFile);
    if (!fd) running.fatal(fmt::format("error opening log file: {}", fd.error()));
    running.logFd = *fd;
    base::SetLogDestination(mode == Mode::kHeadless ? base::LogDestination::kStdoutAndFile
                                                    : base::LogDestination::kFile,
                            running.logFd, opts.logFile);
  }

  // 6-8: name, signals, the start line.
  const std::string name = playerName(opts.name);
  base::Result<std::unique_ptr<SignalQueue>> signals = SignalQueue::Start();
  if (!signals) running.fatal(fmt::format("signals: {}", signals.error()));
  if (mode != Mode::kDashboard) {
    base::Logf("Starting Tessavox Player: {} (version {})", name, kSoftwareVersion);
    if (mode == Mode::kDaemon) base::LogLine("Daemon mode: logging to stdout only");
  }

  // 9: the dashboard shows the disconnected state while the server is found.
  std::shared_ptr<ui::VolumeControl> volumeCtrl;
  std::shared_ptr<ui::TransportControl> transportCtrl;
  if (mode == Mode::kDashboard) {
    volumeCtrl = ui::NewVolumeControl();
    transportCtrl = ui::NewTransportControl();
    std::string configPath = loaded->path;
    if (configPath.empty()) {
      if (base::Result<std::string> path = DefaultPlayerConfigPath()) configPath = *path;
    }
    base::Result<std::unique_ptr<term::Program>> program =
        ui::Run(volumeCtrl, transportCtrl, configPath, opts.audio_device);
    if (!program) running.fatal(fmt::format("Failed to start TUI: {}", program.error()));
    running.dashboard = std::move(*program);
    // Its result is not looked at: the terminal layer restores the screen.
    running.dashboardLoop =
        task::Task("tv-dashboard", [program = running.dashboard.get()] { (void)program->Run(); });
  }
  const StatusSender sendStatus = statusSenderFor(running.dashboard.get());

  // 10: the server address.
  std::string serverAddr = opts.server;
  std::unique_ptr<discovery::Manager> manager;
  if (serverAddr.empty()) {
    base::LogLine("Searching for servers via mDNS (press Ctrl+C to quit)...");
    discovery::Config discoveryConfig;
    discoveryConfig.ServiceName = name;
    discoveryConfig.Port = opts.port;
    manager = discovery::NewManager(std::move(discoveryConfig));
    (void)manager->Advertise();  // the search goes on without the announcement
    (void)manager->Browse();
    const WaitResult found = waitForStop(running, **signals, volumeCtrl.get(), &manager->Servers());
    if (found.signal) {
      base::Logf("Received {} during discovery, shutting down", base::SignalName(*found.signal));
      return running.end();
    }
    if (found.quit) {
      base::LogLine("Received quit signal from TUI");
      return running.end();
    }
    serverAddr = fmt::format("{}:{}", found.server->Host, found.server->Port);
    base::Logf("Discovered server at {}", serverAddr);
  }

  // 11-14: identity, client ID, static delay, output backend.
  const DeviceInfo deviceInfo{
      .ProductName = opts.productName.empty() ? kProductName : opts.productName,
      .Manufacturer = opts.manufacturer.empty() ? kManufacturer : opts.manufacturer,
      .SoftwareVersion = kSoftwareVersion};
  base::Result<std::string> clientID = resolveClientID(opts.client_id, loaded->file, loaded->path);
  if (!clientID) running.fatal(fmt::format("client_id: {}", clientID.error()));
  if (skip.contains("static-delay-ms")) {
    persistStaticDelay(opts.staticDelayMs, loaded->file, loaded->path);
  }
  std::shared_ptr<output::Output> output;
  if (opts.outputBackend == "aplay") {
    output = output::NewAplay(opts.audio_device);
  } else if (!opts.outputBackend.empty() && opts.outputBackend != "miniaudio") {
    running.fatal(fmt::format("Invalid --output-backend {}: must be \"miniaudio\" or \"aplay\"",
                              base::Quote(opts.outputBackend)));
  }

  // 15: the player and its first connection.
  PlayerConfig config;
  config.ServerAddr = serverAddr;
  config.PlayerName = name;
  config.Volume = 100;
  config.BufferMs = opts.buffer_ms;
  config.StaticDelayMs = opts.staticDelayMs;
  config.PreferredCodec = opts.preferredCodec;
  config.BufferCapacity = opts.buffer_capacity;
  config.ClientID = *clientID;
  config.AudioDevice = opts.audio_device;
  config.MaxSampleRate = opts.maxSampleRate;
  config.MaxBitDepth = opts.maxBitDepth;
  config.DeviceInfo = deviceInfo;
  config.OnMetadata = metadataCallback(sendStatus);
  config.OnStateChange = stateChangeCallback(sendStatus, serverAddr);
  config.OnError = errorCallback();
  config.Output = std::move(output);
  config.Reconnect.Enabled = !opts.noReconnect;
  if (config.Reconnect.Enabled && manager)
    config.Reconnect.Rediscover = rediscoverCallback(*manager);
  std::unique_ptr<Player> player = NewPlayer(std::move(config));
  if (const base::Status connected = player->Connect(); !connected) {
    running.fatal(fmt::format("Connection failed: {}", connected.error()));
  }
  base::Logf("Connected to server: {}", serverAddr);

  // 16: the dashboard's control tasks.
  const std::unique_ptr<PlayerControls> controls = controlsOf(*player);
  task::Signal stopControls;
  task::Group controlTasks;
  if (mode == Mode::kDashboard) {
    controlTasks.Go("tv-volume",
                    [&] { handleVolumeControl(*controls, *volumeCtrl, stopControls); });
    controlTasks.Go("tv-transport",
                    [&] { handleTransportControl(*controls, *transportCtrl, stopControls); });
    controlTasks.Go("tv-stats", [&] { statsUpdateLoop(*controls, sendStatus, stopControls); });
  }

  // 17: the final wait.
  const WaitResult ended = waitForStop(running, **signals, volumeCtrl.get(), nullptr);
  base::LogLine(ended.quit ? "Received quit signal from TUI" : "Shutdown signal received");

  // 18: an orderly stop.
  if (const base::Status closed = player->Close(); !closed) {
    base::Logf("Error closing player: {}", closed.error());
  }
  base::LogLine("Player stopped");
  stopControls.Fire();
  controlTasks.Wait();
  return running.end();
}

}  // namespace
}  // namespace tessavox::app

int main(int argc, char** argv) {
  return tessavox::app::run(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
