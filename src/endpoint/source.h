#pragma once
#include <cstdint>
#include <memory>
#include <string>

// Where the endpoint takes a playback stream from.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Fills exactly n bytes; false when the source has ended or failed.
  virtual bool read(uint8_t* out, int32_t n) = 0;
};

// A file path (played in a loop, paced at `fileKbps`), "udp://host:port" (listens there) or
// "srt://host:port" (a live caller that receives).
std::unique_ptr<StreamSource> openSource(const std::string& where, int fileKbps, std::string& error);
