// View runs after every update of the dashboard; it should take microseconds.
#include <benchmark/benchmark.h>

#include "internal/ui/model.h"

namespace {

using namespace tessavox;

// Builds a model that looks like a connected player in the middle of a FLAC stream on a 100 by 30
// screen, so each benchmark renders the same full dashboard.
ui::Model playing() {
  ui::Model m = ui::NewModel();
  m.width = 100;
  m.height = 30;
  m.connected = true;
  m.serverName = "192.0.2.7:8927";
  m.playbackState = "playing";
  m.syncRTT = 2150;
  m.codec = "flac";
  m.sampleRate = 48000;
  m.bitDepth = 24;
  m.title = "Blue in Green";
  m.artist = "Quartet";
  m.album = "Sessions";
  m.received = 120000;
  m.played = 119800;
  m.bufferDepth = 480;
  m.taskCount = 23;
  return m;
}

void BM_ViewDashboard(benchmark::State& state) {
  const ui::Model m = playing();
  // The model is built once, outside the loop, so only View is timed; DoNotOptimize keeps the
  // rendered string from being thrown away.
  for (auto _ : state) benchmark::DoNotOptimize(m.View());
}
BENCHMARK(BM_ViewDashboard);

void BM_ViewDashboardWithDebug(benchmark::State& state) {
  ui::Model m = playing();
  m.showDebug = true;
  // The transient message, with its embedded quotes, is set together with the debug view so both
  // extra parts are rendered in each pass.
  m.transientMsg = "Saved audio_device=\"x\". Restart to apply.";
  for (auto _ : state) benchmark::DoNotOptimize(m.View());
}
BENCHMARK(BM_ViewDashboardWithDebug);

void BM_ViewPicker(benchmark::State& state) {
  ui::Model m = playing();
  m.mode = ui::modeDevicePicker;
  // Eight devices fill the picker, the first one marked default; saveEnabled makes the footer show
  // the save hint instead of the unavailable text.
  for (int i = 0; i < 8; ++i) {
    m.picker.devices.push_back(
        {.Name = "device " + std::to_string(i) + ", Description", .IsDefault = i == 0, .ID = {}});
  }
  m.picker.saveEnabled = true;
  for (auto _ : state) benchmark::DoNotOptimize(m.View());
}
BENCHMARK(BM_ViewPicker);

// Update and View together, as the loop runs them for a statistics message.
void BM_UpdateAndView(benchmark::State& state) {
  ui::Model m = playing();
  const term::Msg stats = ui::StatusMsg{.SyncRTT = 2000, .Received = 5, .BufferDepth = 400};
  for (auto _ : state) {
    // Each pass feeds the updated model back in, as the running loop does, so the state builds up
    // over iterations; only the model half of Update's result is kept.
    m = m.Update(stats).first;
    benchmark::DoNotOptimize(m.View());
  }
}
BENCHMARK(BM_UpdateAndView);

}  // namespace

BENCHMARK_MAIN();
