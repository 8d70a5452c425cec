#pragma once

// The dashboard's screen text and its formatting helpers.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/ui/model.h"

namespace tessavox::ui {

std::string View(const Model& m);
std::string renderHeader(const Model& m);
std::string renderStreamInfo(const Model& m);
std::string renderControls(const Model& m);
std::string renderStats(const Model& m);
std::string renderHelp(const Model& m);
std::string renderDebug(const Model& m);

std::string renderLineWithANSI(int width, std::string_view text);
std::string repeatString(std::string_view text, int count);
// At most `limit` columns, the last three "..." when cut.
std::string truncate(std::string_view text, int limit);
std::string renderBar(int value, int maximum, int cells);
std::string formatSampleRate(int32_t rate);
std::string formatCodecDisplay(std::string_view codec, int32_t rate, int32_t bitDepth);
std::string playbackStateDisplay(std::string_view state);

// "│ %-*s │" with the width and a newline.
std::string boxLine(int width, std::string_view text);

}  // namespace tessavox::ui
