#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Where the endpoint takes a playback stream from.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Fills exactly n bytes; false when the source has ended or failed, or once `stopped` holds
  // (asked at least every 100 ms, so a silent source never holds up a stop).
  virtual bool read(uint8_t* out, int32_t n, const std::function<bool()>& stopped) = 0;
};

// A file path (played in a loop, paced at `fileKbps`), "udp://host:port" (listens there) or
// "srt://host:port" (a live caller that receives).
std::unique_ptr<StreamSource> openSource(const std::string& where, int fileKbps, std::string& error);
