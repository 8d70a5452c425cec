/*
 * Turns the dashboard Model into the terminal text that View returns, one boxed section after
 * another. Every section lays out at layoutWidth, which is the model's width but never less than
 * 60. Each row is built from a left "│ ", text padded to w - 4 columns and a right " │", so it is
 * w columns wide. Text from the server or the sound system goes through printableText and is cut
 * by truncate to a fixed column budget, so neither control characters nor long names can move the
 * borders. Rows that carry reverse-video hotkeys go through renderLineWithANSI, which pads by
 * visible columns rather than by bytes.
 */
#include "internal/ui/tui.h"

#include <algorithm>

#include "internal/ui/device_picker.h"
#include "internal/ui/hotkey.h"
#include "pkg/base/format.h"

namespace tessavox::ui {
namespace {

// A model 40 columns wide is still laid out at 60.
int layoutWidth(const Model& m) { return std::max(m.width, 60); }

// Two corners plus w - 2 dashes make a row of w columns.
std::string separator(int w) { return "├" + repeatString("─", w - 2) + "┤\n"; }

// syncRTT is divided by 1000 for the millisecond text, so 12345 shows as 12.3ms. Any quality other
// than good or degraded reads as lost, including a value outside the named ones.
std::string syncText(const Model& m) {
  switch (m.syncQuality) {
    case sync::QualityGood:
      return fmt::format("Sync: ✓ Good (RTT: {:.1f}ms)", static_cast<double>(m.syncRTT) / 1000);
    case sync::QualityDegraded:
      return "Sync: ⚠ Degraded";
    default:
      return "Sync: ✗ Lost";
  }
}

// Only ASCII letters change; UTF-8 bytes above 0x7F pass through untouched.
std::string asciiCase(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

// The borders add four columns to width, so callers pass w - 4 to get a row of w.
std::string boxLine(int width, std::string_view text) {
  return "│ " + padToColumns(text, width) + " │\n";
}

// A zero or negative count gives an empty string, which is how renderBar draws a bar with no
// filled part or no empty part.
std::string repeatString(std::string_view text, int count) {
  std::string out;
  if (count <= 0) return out;
  out.reserve(text.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// Text that fits is returned whole. Otherwise fitColumns keeps at most limit - 3 columns and "..."
// follows. A wide character that would cross that bound is left out, so "a漢字漢x" at 7 becomes
// "a漢..." of 6 columns, and callers pad the row afterwards.
std::string truncate(std::string_view text, int limit) {
  if (displayLen(text) <= limit) return std::string(text);
  std::string out(fitColumns(text, limit - 3));
  out += "...";
  return out;
}

// The padding is based on displayLen, which does not count escape sequences, so hotkey highlights
// do not shorten the row. Text wider than width is not cut: the padding drops to zero and the row
// overflows.
std::string renderLineWithANSI(int width, std::string_view text) {
  std::string out = "│ ";
  out += text;
  out.append(static_cast<std::size_t>(std::max(0, width - displayLen(text))), ' ');
  out += " │\n";
  return out;
}

std::string renderBar(int value, int maximum, int cells) {
  // The division truncates: 35 of 100 over 20 cells fills 7, and 4 of 100 fills 0. The 64-bit
  // product cannot overflow, and a maximum of zero leaves every cell empty.
  int filled = maximum != 0 ? static_cast<int>(static_cast<int64_t>(value) * cells / maximum) : 0;
  // Only a status update could bring a volume outside 0 to 100.
  filled = std::clamp(filled, 0, std::max(cells, 0));
  return repeatString("█", filled) + repeatString("░", cells - filled);
}

// Common rates have fixed texts. Other rates that are whole in kHz print without decimals, so 8000
// gives 8kHz. The rest print with one decimal, so 11025 gives 11.0kHz.
std::string formatSampleRate(int32_t rate) {
  switch (rate) {
    case 44100:
      return "44.1kHz";
    case 48000:
      return "48kHz";
    case 88200:
      return "88.2kHz";
    case 96000:
      return "96kHz";
    case 176400:
      return "176.4kHz";
    case 192000:
      return "192kHz";
    default:
      break;
  }
  if (rate % 1000 != 0) return fmt::format("{:.1f}kHz", static_cast<double>(rate) / 1000);
  return fmt::format("{}kHz", rate / 1000);
}

// Only pcm and flac count as lossless, matched case-insensitively. The codec is shown upper-cased,
// so flac at 44100 and 24 bits gives "FLAC 44.1kHz/24bit lossless".
std::string formatCodecDisplay(std::string_view codec, int32_t rate, int32_t bitDepth) {
  const std::string lower = asciiCase(codec, false);
  const bool lossless = lower == "pcm" || lower == "flac";
  return fmt::format("{} {}/{}bit{}", asciiCase(codec, true), formatSampleRate(rate), bitDepth,
                     lossless ? " lossless" : "");
}

// Matching is exact and case-sensitive. Anything else, such as "Playing" or an empty state, shows
// as idle.
std::string playbackStateDisplay(std::string_view state) {
  if (state == "playing") return "▶ Playing";
  if (state == "paused") return "⏸ Paused";
  if (state == "stopped") return "⏹ Stopped";
  if (state == "reconnecting") return "↻ Reconnecting...";
  return "● Idle";
}

std::string renderHeader(const Model& m) {
  const int w = layoutWidth(m);
  // The 19 columns of the title start, then w - 20 dashes and the corner, make w columns.
  std::string out = "┌─ Tessavox Player " + repeatString("─", w - 20) + "┐\n";
  const std::string status =
      m.connected ? "Connected to " + printableText(m.serverName) : "Disconnected";
  // A 10-column prefix, a status field of w - 12 and the 2-column end give w. A long server name
  // is cut inside that field.
  out += "│ Status: " + padToColumns(truncate(status, w - 12), w - 12) + " │\n";
  // The state is padded to 30 columns so that the sync text starts at the same column for every
  // state.
  out += boxLine(w - 4, padToColumns("State:  " + playbackStateDisplay(m.playbackState), 30) + " " +
                            syncText(m));
  out += separator(w);
  return out;
}

std::string renderStreamInfo(const Model& m) {
  const int w = layoutWidth(m);
  // A codec is what marks a stream, so a model that is disconnected shows no stream even when it
  // still has a codec.
  if (!m.connected || m.codec.empty()) return boxLine(w - 4, "No stream");
  std::string out = boxLine(w - 4, "Now Playing:");
  // Each field row is 4 columns of indent, an 8-column label, a value of w - 14 columns and the
  // 2-column end, which makes w.
  const auto field = [&](std::string_view label, const std::string& value) {
    return fmt::format("│   {}{} │\n", label,
                       padToColumns(truncate(printableText(value), w - 14), w - 14));
  };
  // Once a title is known, the artist and album rows appear even when they are empty; the art row
  // appears only when there is a path.
  if (!m.title.empty()) {
    out += field("Track:  ", m.title);
    out += field("Artist: ", m.artist);
    out += field("Album:  ", m.album);
    if (!m.artworkPath.empty()) out += field("Art:    ", m.artworkPath);
  } else {
    // 4 columns of indent, w - 6 columns of text and the 2-column end make w.
    out += "│   " + padToColumns("(No metadata)", w - 6) + " │\n";
  }
  out += boxLine(w - 4, "");
  out += boxLine(w - 4, formatCodecDisplay(printableText(m.codec), m.sampleRate, m.bitDepth));
  return out;
}

std::string renderControls(const Model& m) {
  const int w = layoutWidth(m);
  std::string out = boxLine(w - 4, "");
  // The bar always measures the volume against 100 over 20 cells, and the mute mark follows the
  // percentage.
  out += boxLine(w - 4, fmt::format("Volume: [{}] {}%{}", renderBar(m.volume, 100, 20), m.volume,
                                    m.muted ? " 🔇" : ""));
  out += boxLine(w - 4, fmt::format("Buffer: {}ms", m.bufferDepth));
  const std::string device =
      m.audioDevice.empty() ? "(miniaudio default)" : printableText(m.audioDevice);
  out += renderLineWithANSI(w - 4, hotkey(U'o', "Output: " + truncate(device, w - 14)));
  // Cut like the other rows: it can carry a device name of any length.
  if (!m.transientMsg.empty())
    out += renderLineWithANSI(w - 4, "  " + truncate(printableText(m.transientMsg), w - 6));
  return out;
}

std::string renderStats(const Model& m) {
  const int w = layoutWidth(m);
  std::string out = separator(w);
  out += boxLine(w - 4, fmt::format("Stats:  RX: {}  Played: {}  Dropped: {}", m.received, m.played,
                                    m.dropped));
  out += boxLine(w - 4, "");
  return out;
}

std::string renderDebug(const Model& m) {
  const int w = layoutWidth(m);
  std::string out = boxLine(w - 4, "DEBUG:");
  out += boxLine(w - 4, fmt::format("  Tasks: {}", m.taskCount));
  out += boxLine(w - 4, "  Playback: " + printableText(m.playbackState));
  out += boxLine(w - 4, "  Preferred codec: " + printableText(m.codec));
  return out;
}

std::string renderHelp(const Model& m) {
  const int w = layoutWidth(m);
  // The same every time, and View runs after every update.
  static const std::string hints = hotkey(hotkeySpace, "Play/Pause") + "  " + hotkey(U'n', "Next") +
                                   "  " + hotkey(U'p', "Prev") + "  " +
                                   hotkey(hotkeyUpDown, "Volume") + "  " + hotkey(U'm', "Mute") +
                                   "  " + hotkey(U'o', "Output") + "  " + hotkey(U'q', "Quit");
  // The bottom border belongs to this section, so it comes right after the hints.
  return renderLineWithANSI(w - 4, hints) + "└" + repeatString("─", w - 2) + "┘\n";
}

std::string View(const Model& m) {
  // A width of zero means no size has arrived yet, so nothing is laid out.
  if (m.width == 0) return "Loading...";
  std::string out = renderHeader(m);
  // In picker mode the picker replaces everything below the header. It is given m.width itself,
  // not the layout width.
  if (m.mode == modeDevicePicker) {
    out += renderPicker(m.picker.devices, m.picker.index, m.picker.current, m.picker.loadErr,
                        m.picker.saveEnabled, m.width);
    return out;
  }
  out += renderStreamInfo(m);
  out += renderControls(m);
  out += renderStats(m);
  if (m.showDebug) out += renderDebug(m);
  out += renderHelp(m);
  return out;
}

}  // namespace tessavox::ui
