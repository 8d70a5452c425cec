// tessavox-player: finds or takes a server, plays its stream in sync, and
// stops in order on a signal or the dashboard's quit request.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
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
  // Main writes the log lines out while it waits, in place of the logger's
  // own thread; null once handed back.
  std::unique_ptr<base::LogWriting> logWriting;
  int logFd = -1;
  bool linesToFileOnly = false;
  std::unique_ptr<term::Program> dashboard;
  task::Task dashboardLoop;

  // Main takes the log lines over, as the first step of the run. Without
  // (it cannot fail but for want of a descriptor) the logger's own thread
  // goes on writing them: nothing is lost but the thread saved.
  void takeLogWriting() {
    if (base::Result<std::unique_ptr<base::LogWriting>> taken = base::LogWriting::Take()) {
      logWriting = std::move(*taken);
    }
  }
  // Before work that may keep main from its waits (closing the player):
  // the logger's own thread writes the lines that come meanwhile.
  void handLogWritingBack() { logWriting.reset(); }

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
  // log file is left to the process's end). A line that went to the log
  // file alone goes to standard error too, once the screen is the shell's
  // again, so that the user sees why the program ended.
  [[noreturn]] void fatal(const std::string& line) {
    const std::string shown =
        base::LogPrefix(std::chrono::system_clock::now()) + base::EscapeControls(line) + "\n";
    base::LogLine(line);
    stopDashboard();
    if (linesToFileOnly) std::cerr << shown << std::flush;
    (void)base::FlushLog(std::chrono::steady_clock::now() + kFatalLinePatience);
    std::_Exit(1);
  }
};

// What ended a wait of main: a signal, the dashboard's quit request, (in
// the search) a server, or (while the player starts) the start's end.
struct WaitResult {
  std::optional<int> signal;
  bool quit = false;
  std::shared_ptr<discovery::ServerInfo> server;
  bool finished = false;
};

WaitResult waitForStop(Running& running, SignalQueue& signals, ui::VolumeControl* controls,
                       task::Chan<std::shared_ptr<discovery::ServerInfo>>* servers,
                       const task::Signal* finished = nullptr) {
  std::optional<ui::QuitMsg> quit;
  std::optional<std::shared_ptr<discovery::ServerInfo>> server;
  task::Select select;
  // Cases not added stay default: never taken.
  task::Select::Case onSignal;
  try {
    onSignal = select.Readable(signals.Fd());
  } catch (const std::system_error& err) {
    running.fatal(fmt::format("signals: {}", err.what()));
  }
  task::Select::Case onQuit;
  task::Select::Case onServer;
  task::Select::Case onFinished;
  if (controls != nullptr) onQuit = select.Recv(controls->Quit, quit);
  if (servers != nullptr) onServer = select.Recv(*servers, server);
  if (finished != nullptr) onFinished = select.On(*finished);
  if (base::LogWriting* log = running.logWriting.get()) {
    try {
      select.Readable(log->Fd(), [log] { log->WriteDue(); });
    } catch (const std::system_error& err) {
      running.fatal(fmt::format("log: {}", err.what()));
    }
  }
  for (;;) {
    WaitResult result;
    const task::Select::Case got = select.Wait();
    if (got == onSignal) {
      result.signal = signals.Take();
      if (result.signal) return result;
    }
    if (got == onQuit) {
      if (!quit) {
        onQuit.Enable(false);  // closed: nothing more will come
        continue;
      }
      handBackQuit(*controls);
      result.quit = true;
      return result;
    }
    if (got == onServer) {
      if (!server) onServer.Enable(false);
      if (server && *server) {
        result.server = *server;
        return result;
      }
    }
    if (got == onFinished) {
      result.finished = true;
      return result;
    }
  }
}

// The line of a stop request that came after the search.
void logStopRequest(const WaitResult& request) {
  base::LogLine(request.quit ? "Received quit signal from TUI" : "Shutdown signal received");
}

void reportClosed(const base::Status& closed) {
  if (!closed) base::Logf("Error closing player: {}", closed.error());
  base::LogLine("Player stopped");
}

// One run of the program, step by step; each step either goes on or ends
// the process.
class Program {
 public:
  // The options, or the device listing: a status when the run ends there.
  std::optional<int> parseOptions(std::span<char* const> argv);
  void loadConfiguration();
  void startLogging();
  void startSignals();
  void startDashboard();
  // False when a signal or the quit request ended the search.
  bool findServer();
  // Null when a signal or the quit request came first.
  std::unique_ptr<player::Player> startPlayer();
  int runUntilStopped(player::Player& player);
  void takeLogWriting() { running_.takeLogWriting(); }
  int end() { return running_.end(); }
  [[noreturn]] void fatal(const std::string& line) { running_.fatal(line); }

 private:
  // On the start's task; errors are the lines that end the program.
  base::Result<std::unique_ptr<player::Player>> buildPlayer() const;

  PlayerOptions opts_;
  Running running_;
  std::set<std::string> skip_;
  config::LoadedPlayerConfig loaded_;
  Mode mode_ = Mode::kDashboard;
  std::string name_;
  std::unique_ptr<SignalQueue> signals_;
  std::shared_ptr<ui::VolumeControl> volumeCtrl_;
  std::shared_ptr<ui::TransportControl> transportCtrl_;
  StatusSender sendStatus_;
  std::string serverAddr_;
  std::unique_ptr<discovery::Manager> manager_;
};

std::optional<int> Program::parseOptions(std::span<char* const> argv) {
  if (const std::optional<int> status = base::ParseCommandLine(opts_.set, argv, std::cerr)) {
    return *status;
  }
  if (opts_.listAudioDevices) return runDeviceListing(std::cout, std::cerr, listOutputDevices);
  return std::nullopt;
}

void Program::loadConfiguration() {
  skip_ = OverlaySkipSet(opts_.set);
  base::Result<config::LoadedPlayerConfig> loaded = config::LoadPlayerConfig(opts_.config);
  if (!loaded) running_.fatal(fmt::format("config: {}", loaded.error()));
  loaded_ = std::move(*loaded);
  if (const base::Status overlay = config::ApplyEnvAndFile(opts_.set, skip_, "TESSAVOX_PLAYER_",
                                                           config::AsStringMap(loaded_.file));
      !overlay) {
    running_.fatal(fmt::format("config overlay: {}", overlay.error()));
  }
}

void Program::startLogging() {
  mode_ = opts_.daemon                        ? Mode::kDaemon
          : (opts_.noTui || opts_.streamLogs) ? Mode::kHeadless
                                              : Mode::kDashboard;
  if (mode_ == Mode::kDaemon) {
    base::SetLogDestination(base::LogDestination::kStdout);
    return;
  }
  base::Result<int> fd = base::OpenLogFile(opts_.logFile);
  if (!fd) running_.fatal(fmt::format("error opening log file: {}", fd.error()));
  running_.logFd = *fd;
  running_.linesToFileOnly = mode_ == Mode::kDashboard;
  base::SetLogDestination(
      mode_ == Mode::kHeadless ? base::LogDestination::kStdoutAndFile : base::LogDestination::kFile,
      running_.logFd, opts_.logFile);
}

// The player name, the signal queue and the start line.
void Program::startSignals() {
  name_ = playerName(opts_.name);
  base::Result<std::unique_ptr<SignalQueue>> signals = SignalQueue::Start();
  if (!signals) running_.fatal(fmt::format("signals: {}", signals.error()));
  signals_ = std::move(*signals);
  if (mode_ != Mode::kDashboard) {
    base::Logf("Starting Tessavox Player: {} (version {})", name_, kSoftwareVersion);
    if (mode_ == Mode::kDaemon) base::LogLine("Daemon mode: logging to stdout only");
  }
}

// In dashboard mode the disconnected state shows while the server is found.
void Program::startDashboard() {
  if (mode_ == Mode::kDashboard) {
    volumeCtrl_ = ui::NewVolumeControl();
    transportCtrl_ = ui::NewTransportControl();
    std::string configPath = loaded_.path;
    if (configPath.empty()) {
      if (base::Result<std::string> path = config::DefaultPlayerConfigPath()) configPath = *path;
    }
    base::Result<std::unique_ptr<term::Program>> program =
        ui::Run(volumeCtrl_, transportCtrl_, configPath, opts_.audioDevice);
    if (!program) running_.fatal(fmt::format("Failed to start TUI: {}", program.error()));
    running_.dashboard = std::move(*program);
    // Its result is not looked at: the terminal layer restores the screen.
    running_.dashboardLoop =
        task::Task("tv-dashboard", [program = running_.dashboard.get()] { (void)program->Run(); });
  }
  sendStatus_ = statusSenderFor(running_.dashboard.get());
}

bool Program::findServer() {
  serverAddr_ = opts_.server;
  if (!serverAddr_.empty()) return true;
  base::LogLine("Searching for servers via mDNS (press Ctrl+C to quit)...");
  discovery::Config discoveryConfig;
  discoveryConfig.ServiceName = name_;
  discoveryConfig.Port = opts_.port;
  manager_ = discovery::NewManager(std::move(discoveryConfig));
  (void)manager_->Advertise();  // the search goes on without the announcement
  (void)manager_->Browse();
  const WaitResult found =
      waitForStop(running_, *signals_, volumeCtrl_.get(), &manager_->Servers());
  if (found.signal) {
    base::Logf("Received {} during discovery, shutting down", base::SignalName(*found.signal));
    return false;
  }
  if (found.quit) {
    base::LogLine("Received quit signal from TUI");
    return false;
  }
  serverAddr_ = fmt::format("{}:{}", found.server->Host, found.server->Port);
  base::Logf("Discovered server at {}", serverAddr_);
  return true;
}

// The identity, the client ID, the static delay and the output backend
// settled, and the player made from them.
base::Result<std::unique_ptr<player::Player>> Program::buildPlayer() const {
  base::Result<std::string> clientID =
      resolveClientIDFromConfig(opts_.clientID, loaded_.file, loaded_.path);
  if (!clientID) return base::Fail("client_id", clientID.error());
  if (skip_.contains("static-delay-ms")) {
    persistStaticDelayToConfig(opts_.staticDelayMs, loaded_.file, loaded_.path);
  }
  player::PlayerConfig config;
  if (opts_.outputBackend == "aplay") {
    config.Output = output::NewAplay(opts_.audioDevice);
  } else if (!opts_.outputBackend.empty() && opts_.outputBackend != "miniaudio") {
    return base::Fail(fmt::format("Invalid --output-backend {}: must be \"miniaudio\" or \"aplay\"",
                                  base::Quote(opts_.outputBackend)));
  }
  config.ServerAddr = serverAddr_;
  config.PlayerName = name_;
  config.Volume = 100;
  config.BufferMs = opts_.bufferMs;
  config.StaticDelayMs = opts_.staticDelayMs;
  config.PreferredCodec = opts_.preferredCodec;
  config.BufferCapacity = opts_.bufferCapacity;
  config.ClientID = *clientID;
  config.AudioDevice = opts_.audioDevice;
  config.MaxSampleRate = opts_.maxSampleRate;
  config.MaxBitDepth = opts_.maxBitDepth;
  config.DeviceInfo = {
      .ProductName = opts_.productName.empty() ? kProductName : opts_.productName,
      .Manufacturer = opts_.manufacturer.empty() ? kManufacturer : opts_.manufacturer,
      .SoftwareVersion = kSoftwareVersion};
  config.OnMetadata = metadataCallback(sendStatus_);
  config.OnStateChange = stateChangeCallback(sendStatus_, serverAddr_);
  config.OnError = errorCallback();
  config.Reconnect.Enabled = !opts_.noReconnect;
  if (config.Reconnect.Enabled && manager_) {
    config.Reconnect.Rediscover = rediscoverCallback(*manager_);
  }
  return player::NewPlayer(std::move(config));
}

// The player built and connected while main answers signals and the quit
// key; a stop request meanwhile ends the connection under way.
std::unique_ptr<player::Player> Program::startPlayer() {
  PlayerStart start([this] { return buildPlayer(); });
  const task::Signal finished = start.Finished();
  const WaitResult got = waitForStop(running_, *signals_, volumeCtrl_.get(), nullptr, &finished);
  if (!got.finished) {
    logStopRequest(got);
    running_.handLogWritingBack();
    if (const std::optional<base::Status> closed = start.Stop()) reportClosed(*closed);
    return nullptr;
  }
  base::Result<std::unique_ptr<player::Player>> player = start.Take();
  if (!player) running_.fatal(player.error().Message());
  base::Logf("Connected to server: {}", serverAddr_);
  return std::move(*player);
}

// The dashboard's control tasks, the final wait and an orderly stop.
int Program::runUntilStopped(player::Player& player) {
  const std::unique_ptr<PlayerControls> controls = controlsOf(player);
  task::Signal stopControls;
  task::Group controlTasks;
  if (mode_ == Mode::kDashboard) {
    controlTasks.Go("tv-volume",
                    [&] { handleVolumeControl(*controls, *volumeCtrl_, stopControls); });
    controlTasks.Go("tv-transport",
                    [&] { handleTransportControl(*controls, *transportCtrl_, stopControls); });
    controlTasks.Go("tv-stats", [&] { statsUpdateLoop(*controls, sendStatus_, stopControls); });
  }
  logStopRequest(waitForStop(running_, *signals_, volumeCtrl_.get(), nullptr));
  running_.handLogWritingBack();
  reportClosed(player.Close());
  stopControls.Fire();
  controlTasks.Wait();
  return running_.end();
}

int runProgram(std::span<char* const> argv) {
  Program program;
  try {
    program.takeLogWriting();
    if (const std::optional<int> status = program.parseOptions(argv)) return *status;
    program.loadConfiguration();
    program.startLogging();
    program.startSignals();
    program.startDashboard();
    if (!program.findServer()) return program.end();
    const std::unique_ptr<player::Player> player = program.startPlayer();
    if (!player) return program.end();
    return program.runUntilStopped(*player);
  } catch (const task::StartError& e) {
    program.fatal(e.what());
  }
}

}  // namespace
}  // namespace tessavox::app

int main(int argc, char** argv) {
  return tessavox::app::runProgram(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
