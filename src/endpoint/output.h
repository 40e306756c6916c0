#pragma once
#include <srt/srt.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

// Where the endpoint writes the streams it puts back together.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // Writes one payload; -1 when the output is gone.
  virtual int32_t write(const uint8_t* data, int32_t length) = 0;
};

// "-" for standard output, a file path, "udp://host:port" or "srt://host:port" (live-mode caller).
std::unique_ptr<StreamOutput> openOutput(const std::string& target, std::string& error);

// Splits "scheme://host:port[?...]" into host and port; false when it does not parse.
bool parseHostPort(const std::string& uri, const std::string& scheme, std::string& host, int& port);
