/*
 * Checks View and its helpers against whole expected screens and against traced column counts.
 * Expected screens are compared byte for byte after screen turns their markers into the real
 * escape sequences and line ends. Other tests split the output into rows and measure each row with
 * displayLen. Together they cover the 60-column floor, cutting of server and device text by
 * columns, removal of control characters, and the picker boxes.
 */
#include "internal/ui/tui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/ui/device_picker.h"
#include "internal/ui/hotkey.h"

namespace tessavox::ui {
namespace {

// Expected screens are written with « and » for reverse video on and off,
// and a "|" at the end of every line so that trailing blanks stay visible.
std::string screen(std::string text) {
  // « and » are two bytes each in UTF-8, hence the two-byte compares and steps. A "|" counts as a
  // line end only before a newline or at the very end, where it becomes the final newline; a "|"
  // anywhere else in a row stays.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "«") == 0) {
      out += kReverseOn;
      i += 2;
    } else if (text.compare(i, 2, "»") == 0) {
      out += kReverseOff;
      i += 2;
    } else if (text[i] == '|' && (i + 1 == text.size() || text[i + 1] == '\n')) {
      out += '\n';
      i += (i + 1 == text.size()) ? 1 : 2;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Disconnected at 60 columns with the debug panel. Each marker pair makes a row look two columns
// wider in the source, because the escapes take no columns on screen. The help row really is wider
// than the box at this width.
const std::string kB = screen(R"(┌─ Tessavox Player ────────────────────────────────────────┐|
│ Status: Disconnected                                     │|
│ State:  ● Idle                 Sync: ✗ Lost              │|
├──────────────────────────────────────────────────────────┤|
│ No stream                                                │|
│                                                          │|
│ Volume: [████████████████████] 100%                      │|
│ Buffer: 0ms                                              │|
│ «O»utput: hw:0,0                                           │|
├──────────────────────────────────────────────────────────┤|
│ Stats:  RX: 0  Played: 0  Dropped: 0                     │|
│                                                          │|
│ DEBUG:                                                   │|
│   Tasks: 17                                              │|
│   Playback: weird                                        │|
│   Preferred codec: opus                                  │|
│ [«Space»] Play/Pause  «N»ext  «P»rev  [«↑↓»] Volume  «M»ute  «O»utput  «Q»uit │|
└──────────────────────────────────────────────────────────┘|)");
// The picker at 60 columns. The header stays, the selected row is in reverse video across its
// width, and the long x name is cut with an ellipsis by the picker.
const std::string kC = screen(R"(┌─ Tessavox Player ────────────────────────────────────────┐|
│ Status: Disconnected                                     │|
│ State:  ● Idle                 Sync: ✓ Good (RTT: 0.8ms) │|
├──────────────────────────────────────────────────────────┤|
┌─ Select playback device ─────────────────────────────────┐|
│   alpha, One                                             │|
│ «> beta, Two (default, current)                          » │|
│   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx, L… │|
│                                                          │|
│   [«↑↓»] move   [«Enter»] save   [«Esc»] cancel                │|
└──────────────────────────────────────────────────────────┘|)");
// At 100 columns with saving off, the footer says why in place of the Enter hint. With no current
// device, no entry is tagged current.
const std::string kD = screen(
    R"(┌─ Tessavox Player ────────────────────────────────────────────────────────────────────────────────┐|
│ Status: Disconnected                                                                             │|
│ State:  ● Idle                 Sync: ⚠ Degraded                                                  │|
├──────────────────────────────────────────────────────────────────────────────────────────────────┤|
┌─ Select playback device ─────────────────────────────────────────────────────────────────────────┐|
│ «> alpha, One                                                                                    » │|
│   beta, Two (default)                                                                            │|
│                                                                                                  │|
│   [«↑↓»] move   save unavailable (no writable config path)   [«Esc»] cancel                          │|
└──────────────────────────────────────────────────────────────────────────────────────────────────┘|)");
// renderPicker called with 40 still draws a 60-column box. The footer without saving is wider than
// that and pushes its border out.
const std::string kE = screen(R"(┌─ Select playback device ─────────────────────────────────┐|
│   (no playback devices found)                            │|
│                                                          │|
│   [«↑↓»] move   save unavailable (no writable config path)   [«Esc»] cancel │|
└──────────────────────────────────────────────────────────┘|)");
// A load error replaces the device list and is cut like a long name.
const std::string kF = screen(R"(┌─ Select playback device ─────────────────────────────────┐|
│   eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee… │|
│                                                          │|
│   [«↑↓»] move   [«Enter»] save   [«Esc»] cancel                │|
└──────────────────────────────────────────────────────────┘|)");
// playing at 60 columns. The artist row shows even though it is empty, 35 percent fills 7 of 20
// bar cells, and the transient message sits below the output row.
const std::string kA60 = screen(R"(┌─ Tessavox Player ────────────────────────────────────────┐|
│ Status: Connected to 10.0.0.5:8927                       │|
│ State:  ▶ Playing              Sync: ✓ Good (RTT: 12.3ms) │|
├──────────────────────────────────────────────────────────┤|
│ Now Playing:                                             │|
│   Track:  Song                                           │|
│   Artist:                                                │|
│   Album:  Album                                          │|
│                                                          │|
│ FLAC 44.1kHz/24bit lossless                              │|
│                                                          │|
│ Volume: [███████░░░░░░░░░░░░░] 35% 🔇                    │|
│ Buffer: 150ms                                            │|
│ «O»utput: (miniaudio default)                              │|
│   Saved x                                                │|
├──────────────────────────────────────────────────────────┤|
│ Stats:  RX: 1  Played: 2  Dropped: 3                     │|
│                                                          │|
│ [«Space»] Play/Pause  «N»ext  «P»rev  [«↑↓»] Volume  «M»ute  «O»utput  «Q»uit │|
└──────────────────────────────────────────────────────────┘|)");
// At 67 columns the help row exactly fills the box, so its border lines up with the others.
const std::string kA67 =
    screen(R"(┌─ Tessavox Player ───────────────────────────────────────────────┐|
│ Status: Connected to 10.0.0.5:8927                              │|
│ State:  ▶ Playing              Sync: ✓ Good (RTT: 12.3ms)       │|
├─────────────────────────────────────────────────────────────────┤|
│ Now Playing:                                                    │|
│   Track:  Song                                                  │|
│   Artist:                                                       │|
│   Album:  Album                                                 │|
│                                                                 │|
│ FLAC 44.1kHz/24bit lossless                                     │|
│                                                                 │|
│ Volume: [███████░░░░░░░░░░░░░] 35% 🔇                           │|
│ Buffer: 150ms                                                   │|
│ «O»utput: (miniaudio default)                                     │|
│   Saved x                                                       │|
├─────────────────────────────────────────────────────────────────┤|
│ Stats:  RX: 1  Played: 2  Dropped: 3                            │|
│                                                                 │|
│ [«Space»] Play/Pause  «N»ext  «P»rev  [«↑↓»] Volume  «M»ute  «O»utput  «Q»uit │|
└─────────────────────────────────────────────────────────────────┘|)");
// At 100 columns only the padding grows. The help row now falls short of the border and is padded.
const std::string kA100 = screen(
    R"(┌─ Tessavox Player ────────────────────────────────────────────────────────────────────────────────┐|
│ Status: Connected to 10.0.0.5:8927                                                               │|
│ State:  ▶ Playing              Sync: ✓ Good (RTT: 12.3ms)                                        │|
├──────────────────────────────────────────────────────────────────────────────────────────────────┤|
│ Now Playing:                                                                                     │|
│   Track:  Song                                                                                   │|
│   Artist:                                                                                        │|
│   Album:  Album                                                                                  │|
│                                                                                                  │|
│ FLAC 44.1kHz/24bit lossless                                                                      │|
│                                                                                                  │|
│ Volume: [███████░░░░░░░░░░░░░] 35% 🔇                                                            │|
│ Buffer: 150ms                                                                                    │|
│ «O»utput: (miniaudio default)                                                                      │|
│   Saved x                                                                                        │|
├──────────────────────────────────────────────────────────────────────────────────────────────────┤|
│ Stats:  RX: 1  Played: 2  Dropped: 3                                                             │|
│                                                                                                  │|
│ [«Space»] Play/Pause  «N»ext  «P»rev  [«↑↓»] Volume  «M»ute  «O»utput  «Q»uit                                  │|
└──────────────────────────────────────────────────────────────────────────────────────────────────┘|)");

// Connected and playing, muted, with a transient message.
Model playing(int32_t width) {
  // A syncRTT of 12345 renders as 12.3ms. channels is set, but no row shows it.
  Model m = NewModel();
  m.width = width;
  m.height = 30;
  m.connected = true;
  m.serverName = "10.0.0.5:8927";
  m.playbackState = "playing";
  m.syncRTT = 12345;
  m.codec = "flac";
  m.sampleRate = 44100;
  m.bitDepth = 24;
  m.channels = 2;
  m.title = "Song";
  m.album = "Album";
  m.volume = 35;
  m.muted = true;
  m.bufferDepth = 150;
  m.transientMsg = "Saved x";
  m.received = 1;
  m.played = 2;
  m.dropped = 3;
  return m;
}

// The third name is 56 columns, too long for a row of the 60-column picker, so it exercises the
// picker's cut.
const std::vector<output::PlaybackDevice> kDevices = {
    {.Name = "alpha, One", .IsDefault = false, .ID = {}},
    {.Name = "beta, Two", .IsDefault = true, .ID = {}},
    {.Name = std::string(50, 'x') + ", Long", .IsDefault = false, .ID = {}},
};

// A zero width takes precedence over every other field.
TEST(ViewTest, LoadingBeforeTheFirstSize) {
  Model m = playing(0);
  EXPECT_EQ(m.View(), "Loading...");
}

TEST(ViewTest, DashboardAtEachWidth) {
  EXPECT_EQ(playing(40).View(), kA60);  // laid out at 60
  EXPECT_EQ(playing(60).View(), kA60);
  EXPECT_EQ(playing(67).View(), kA67);
  EXPECT_EQ(playing(100).View(), kA100);
}

// An unknown playback state shows as idle in the header but as it is in the debug panel.
TEST(ViewTest, DisconnectedWithDebugPanel) {
  Model m = NewModel();
  m.width = 60;
  m.syncQuality = sync::QualityLost;
  m.playbackState = "weird";
  m.codec = "opus";  // a known codec while disconnected: no stream
  m.audioDevice = "hw:0,0";
  m.showDebug = true;
  m.taskCount = 17;
  EXPECT_EQ(m.View(), kB);
}

TEST(ViewTest, PickerBoxes) {
  Model m = NewModel();
  m.width = 60;
  m.syncRTT = 840;
  m.mode = modeDevicePicker;
  // Index 1 with current "beta, Two" puts the cursor on the default device and tags it both
  // default and current.
  m.picker = devicePickerState{kDevices, 1, "beta, Two", std::nullopt, true};
  EXPECT_EQ(m.View(), kC);

  m.width = 100;
  m.syncQuality = sync::QualityDegraded;
  // Two devices, the cursor on the first, no current device and saving off.
  m.picker = devicePickerState{{kDevices[0], kDevices[1]}, 0, "", std::nullopt, false};
  EXPECT_EQ(m.View(), kD);

  // The two boxes renderPicker draws on its own: an empty list at width 40, and a load error of 60
  // letters at width 60.
  EXPECT_EQ(renderPicker({}, 0, "", std::nullopt, false, 40), kE);
  EXPECT_EQ(renderPicker(kDevices, 0, "", base::Error(std::string(60, 'e')), true, 60), kF);
}

TEST(ViewTest, PickerLinesAreTheBoxWidth) {
  for (const int width : {60, 75, 100}) {
    // Index 2 selects the long entry, so the reverse-video row is also the cut one.
    const std::string box = renderPicker(kDevices, 2, "", std::nullopt, true, width);
    std::size_t pos = 0;
    while (pos < box.size()) {
      const std::size_t end = box.find('\n', pos);
      EXPECT_EQ(displayLen(box.substr(pos, end - pos)), width) << box.substr(pos, end - pos);
      pos = end + 1;
    }
  }
  // Without saving the footer is 71 visible characters: from 75 on it fits.
  const std::string at74 = renderPicker({}, 0, "", std::nullopt, false, 74);
  const std::string at75 = renderPicker({}, 0, "", std::nullopt, false, 75);
  EXPECT_NE(at74.find("cancel │\n"), std::string::npos);
  EXPECT_NE(at75.find("cancel │\n"), std::string::npos);
  // At 74 the overflowing footer still ends in "cancel │", but the top border keeps the requested
  // width.
  EXPECT_EQ(displayLen(at74.substr(0, at74.find('\n'))), 74);
}

TEST(ViewTest, StatusAndFieldsCutByColumns) {
  Model m = NewModel();
  m.width = 60;
  m.connected = true;
  // "Connected to " and the name: 49 columns, one more than fits.
  m.serverName = std::string(36, 's');
  // The status field is 48 columns. The 49 columns are cut to 45, that is 13 of prefix and 32 s,
  // and "..." follows to fill 48.
  const std::string header = renderHeader(m);
  EXPECT_NE(header.find("│ Status: Connected to " + std::string(32, 's') + "... │\n"),
            std::string::npos);
  m.serverName = std::string(35, 's');  // 48 columns: fits exactly
  EXPECT_NE(renderHeader(m).find("Connected to " + std::string(35, 's') + " │\n"),
            std::string::npos);

  m.codec = "pcm";
  m.sampleRate = 48000;
  m.bitDepth = 16;
  // Field values get 46 columns, so the 47 t are cut to 43 followed by "...".
  m.title = std::string(47, 't');                 // w - 14 = 46
  m.artist = "é" + std::string(45, 'a');          // 46 columns in 47 bytes: fits
  m.album = std::string(41, 'b') + "漢字";        // 45 columns
  m.artworkPath = std::string(42, 'c') + "漢字";  // 46 columns: fits
  const std::string info = renderStreamInfo(m);
  EXPECT_NE(info.find("│   Track:  " + std::string(43, 't') + "... │\n"), std::string::npos);
  EXPECT_NE(info.find("│   Artist: é" + std::string(45, 'a') + " │\n"), std::string::npos);
  // The 45-column album gets one blank before the border.
  EXPECT_NE(info.find("│   Album:  " + std::string(41, 'b') + "漢字  │\n"), std::string::npos);
  EXPECT_NE(info.find("│   Art:    " + std::string(42, 'c') + "漢字 │\n"), std::string::npos);
  EXPECT_NE(info.find("PCM 48kHz/16bit lossless"), std::string::npos);

  // A cut never splits a character; a wide one that would cross the bound
  // stays out and a blank fills its place.
  EXPECT_EQ(truncate("ab€€", 4), "ab€€");
  // "ab€€€" is 5 columns, so it is cut to 1 column followed by "...".
  EXPECT_EQ(truncate("ab€€€", 4), "a...");
  EXPECT_EQ(truncate("a漢字漢", 7), "a漢字漢");
  // A limit of 7 leaves four columns before "...". a and 漢 take three, and 字 would make five, so
  // the result is six columns wide.
  EXPECT_EQ(truncate("a漢字漢x", 7), "a漢...");
  EXPECT_EQ(truncate("ab漢字漢x", 7), "ab漢...");
  // Combining accents take no column, so each accented e is one column and stays whole.
  EXPECT_EQ(truncate("e\u0301e\u0301xyzw", 5), "e\u0301e\u0301...");
  EXPECT_EQ(truncate("abc", 3), "abc");
  m.title = std::string(42, 't') + "漢字";  // 46 columns: fits
  EXPECT_NE(renderStreamInfo(m).find("│   Track:  " + m.title + " │\n"), std::string::npos);
  m.title = std::string(42, 't') + "漢字漢";  // 48: cut to 42 + "..." and a blank
  EXPECT_NE(renderStreamInfo(m).find("│   Track:  " + std::string(42, 't') + "...  │\n"),
            std::string::npos);

  // The output line's device text is cut to w - 14 columns as well.
  m.audioDevice = std::string(50, 'd');
  // 43 d and "..." make 46 columns, and with "Output: " that is 54 of the row's 56. Two blanks of
  // padding and the border's own blank come before "│".
  EXPECT_NE(renderControls(m).find("utput: " + std::string(43, 'd') + "...   │\n"),
            std::string::npos);
}

TEST(ViewTest, ServerTextCannotMoveTheCursor) {
  // Newline, ESC, tab, DEL, the C1 character U+0085 and the invalid byte 0xFF each become U+FFFD.
  // The "[2J" after the ESC stays as plain text.
  EXPECT_EQ(printableText("a\nb\x1b[2Jc\td\x7f\u0085e\xff"),
            "a\uFFFDb\uFFFD[2Jc\uFFFDd\uFFFD\uFFFDe\uFFFD");
  // Printable multibyte text passes unchanged, including wide characters, emoji and combining
  // marks.
  EXPECT_EQ(printableText("Ünïcödé 漢字 🎵 e\u0301"), "Ünïcödé 漢字 🎵 e\u0301");
  Model m = playing(60);
  m.title = "One\nTwo";
  m.artist = "\x1b[7mArtist";
  EXPECT_NE(m.View().find("│   Track:  One\uFFFDTwo "), std::string::npos);
  EXPECT_NE(m.View().find("│   Artist: \uFFFD[7mArtist "), std::string::npos);
}

// Whatever the server sends and the sound system lists, each row of the
// screen has the layout's width in columns: the box's borders line up.
TEST(ViewTest, EveryRowIsTheLayoutWidth) {
  // Two wide characters, 121 narrow ones and an emoji: far wider than any field.
  const std::string longWide = "漢字" + std::string(1, 'x') + std::string(120, 'y') + "🎵";
  struct Texts {
    std::string title, artist, album, device, server;
  };
  // The cases are ordinary CJK and emoji, very long values, runs of wide characters and emoji,
  // control and escape characters, and combining marks, invalid bytes, and a lone zero-width
  // joiner with a variation selector.
  const Texts cases[] = {
      {"夜に駆ける 🎵", "YOASOBI", "THE BOOK", "扬声器, 内置", "音楽:8927"},
      {"x" + std::string(200, 'a'), "漢" + std::string(100, 'b'), std::string(100, 'c') + "漢",
       std::string(100, 'd'), std::string(100, 'e')},
      {std::string(45, 'x') + "漢字漢字漢字", "🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵", longWide, longWide,
       longWide},
      {"Line\nbreak", "Esc\x1b[2Jape",
       "Tab\tDEL\x7f"
       "C1\u0085",
       "dev\r\nice", "\x1b]0;x\x07"},
      {"cafe\u0301 \u0301", "\xff\xfe bad bytes", "\u200D\uFE0F", "e\u0301\u0301", "a\u0300:1"},
  };
  for (const int width : {40, 60, 100}) {
    const int layout = std::max(width, 60);
    for (const Texts& c : cases) {
      Model m = playing(width);
      m.title = c.title;
      m.artist = c.artist;
      m.album = c.album;
      m.audioDevice = c.device;
      m.serverName = c.server;
      m.transientMsg = "Saved audio_device=\"" + c.device + "\".";
      m.showDebug = true;
      m.syncRTT = 840;
      const std::string view = m.View();
      // The same model is drawn three ways: the dashboard, the picker listing the device and the
      // title as names, and the picker with a load error that carries the artist.
      m.mode = modeDevicePicker;
      m.picker = devicePickerState{{{.Name = c.device, .IsDefault = true, .ID = {}},
                                    {.Name = c.title, .IsDefault = false, .ID = {}}},
                                   0,
                                   c.device,
                                   std::nullopt,
                                   true};
      const std::string picker = m.View();
      m.picker.loadErr = base::Error("cannot list: " + c.artist);
      const std::string failed = m.View();
      for (const std::string* screenText : {&view, &picker, &failed}) {
        std::size_t pos = 0;
        while (pos < screenText->size()) {
          const std::size_t end = screenText->find('\n', pos);
          const std::string row = screenText->substr(pos, end - pos);
          // The help line is wider than the box below 67 columns.
          const bool help = row.find("uit") != std::string::npos;
          EXPECT_EQ(displayLen(row), help ? std::max(layout, 67) : layout)
              << "width " << width << ": " << row;
          // The escapes are removed first because they contain ESC. Any control character left in
          // a row would then be changed by printableText and fail the check.
          std::string plain = row;
          for (const std::string_view esc : {kReverseOn, kReverseOff}) {
            for (std::size_t at; (at = plain.find(esc)) != std::string::npos;)
              plain.erase(at, esc.size());
          }
          EXPECT_EQ(printableText(plain), plain) << "width " << width << ": " << row;
          pos = end + 1;
        }
      }
    }
  }
}

TEST(ViewTest, NoMetadataAndNoStream) {
  Model m = NewModel();
  m.width = 60;
  m.connected = true;
  // Connected without a codec is no stream: 9 columns of text and 47 blanks fill the 56.
  EXPECT_EQ(renderStreamInfo(m), "│ No stream" + std::string(47, ' ') + " │\n");
  m.codec = "opus";
  m.sampleRate = 48000;
  m.bitDepth = 16;
  // With a codec but no title, "(No metadata)" replaces the field rows. The empty boxLine is 58
  // blanks between the borders, and opus gets no lossless tag.
  EXPECT_EQ(renderStreamInfo(m), "│ Now Playing:" + std::string(44, ' ') + " │\n" +
                                     "│   (No metadata)" + std::string(41, ' ') + " │\n" + "│" +
                                     std::string(58, ' ') + "│\n" + "│ OPUS 48kHz/16bit" +
                                     std::string(40, ' ') + " │\n");
}

TEST(ViewTest, Formatting) {
  // 22050 is not whole in kHz, so it prints with one decimal; 0 and 32000 are whole and print
  // without decimals.
  const std::pair<int32_t, std::string> rates[] = {
      {44100, "44.1kHz"},   {48000, "48kHz"},   {88200, "88.2kHz"}, {96000, "96kHz"},
      {176400, "176.4kHz"}, {192000, "192kHz"}, {22050, "22.1kHz"}, {11025, "11.0kHz"},
      {8000, "8kHz"},       {0, "0kHz"},        {32000, "32kHz"},   {16001, "16.0kHz"},
  };
  for (const auto& [rate, want] : rates) EXPECT_EQ(formatSampleRate(rate), want) << rate;

  EXPECT_EQ(formatCodecDisplay("pcm", 48000, 16), "PCM 48kHz/16bit lossless");
  EXPECT_EQ(formatCodecDisplay("FLAC", 96000, 24), "FLAC 96kHz/24bit lossless");
  EXPECT_EQ(formatCodecDisplay("opus", 48000, 16), "OPUS 48kHz/16bit");

  const std::pair<std::string, std::string> states[] = {
      {"playing", "▶ Playing"},   {"paused", "⏸ Paused"},
      {"stopped", "⏹ Stopped"}, {"reconnecting", "↻ Reconnecting..."},
      {"idle", "● Idle"},         {"", "● Idle"},
      {"Playing", "● Idle"},
  };
  for (const auto& [state, want] : states) EXPECT_EQ(playbackStateDisplay(state), want);

  // 7 of 100 over 20 cells is 140 / 100, so 1 cell is filled, and 4 of 100 fills 0. 150 is clamped
  // to 20 filled cells, and -10 to 0.
  EXPECT_EQ(renderBar(100, 100, 20), std::string(repeatString("█", 20)));
  EXPECT_EQ(renderBar(7, 100, 20), "█" + repeatString("░", 19));
  EXPECT_EQ(renderBar(4, 100, 20), repeatString("░", 20));
  EXPECT_EQ(renderBar(150, 100, 20), repeatString("█", 20));
  EXPECT_EQ(renderBar(-10, 100, 20), repeatString("░", 20));
  EXPECT_EQ(repeatString("ab", 0), "");
  EXPECT_EQ(repeatString("ab", -1), "");
  // The escapes count no columns, so ab is padded by two. Text wider than the width is kept whole,
  // with no padding.
  EXPECT_EQ(renderLineWithANSI(4, "\x1b[7mab\x1b[0m"), "│ \x1b[7mab\x1b[0m   │\n");
  EXPECT_EQ(renderLineWithANSI(1, "abc"), "│ abc │\n");
}

TEST(ViewTest, TopBorderAndSyncTexts) {
  Model m = NewModel();
  m.width = 100;
  const std::string header = renderHeader(m);
  // 19 + 80 + 1 = 100 columns.
  EXPECT_EQ(header.substr(0, header.find('\n')),
            "┌─ Tessavox Player " + repeatString("─", 80) + "┐");
  // A fresh model's sync is good, with an RTT of zero.
  EXPECT_NE(header.find("Sync: ✓ Good (RTT: 0.0ms)"), std::string::npos);
  m.syncRTT = 840;
  EXPECT_NE(renderHeader(m).find("Sync: ✓ Good (RTT: 0.8ms)"), std::string::npos);
  // A quality outside the named ones falls through to the lost text.
  m.syncQuality = static_cast<sync::Quality>(7);
  EXPECT_NE(renderHeader(m).find("Sync: ✗ Lost"), std::string::npos);
}

}  // namespace
}  // namespace tessavox::ui
