#pragma once

#include <cstdint>
#include <string>

namespace tessavox::engine {

// The merged now-playing record of one connection.
struct Metadata {
  std::string Title{};
  std::string Artist{};
  std::string Album{};
  std::string AlbumArtist{};
  std::string ArtworkURL{};
  std::int32_t Track = 0;
  std::int32_t Year = 0;
  std::int32_t Duration = 0;  // whole seconds
  std::string Repeat{};
  bool Shuffle = false;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

}  // namespace tessavox::engine
