#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "stream/srturl.h"

// Where the endpoint writes a stream it has put back together. An output never ends its group:
// what cannot be written while the other side is away is dropped and counted.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // Writes one payload; false when it was dropped.
  virtual bool write(const uint8_t* data, int32_t length) = 0;
  // Hands on what writes buffered; called whenever delivery pauses, so nothing waits in a buffer.
  virtual void flush() {}
  // "open", "connecting", "connected", "listening" or "failed".
  virtual std::string state() const = 0;
  // False while what is written would be dropped at once (an SRT output whose receiver is away).
  virtual bool ready() const { return true; }
  // Ends the output's own thread, if any; writes are dropped afterwards.
  virtual void stop() {}
  const std::string& target() const { return target_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t droppedBytes() const { return droppedBytes_; }
  // Counts a payload that did not reach the output's receiver, wherever it was dropped; false.
  bool drop(int32_t length) {
    ++dropped_;
    droppedBytes_ += static_cast<uint64_t>(length > 0 ? length : 0);
    return false;
  }

 protected:
  explicit StreamOutput(std::string target) : target_(std::move(target)) {}

 private:
  std::string target_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> droppedBytes_{0};
};

// "-" for standard output, a file path, "udp://host:port", "srt://host:port[?streamid=ID]" (a live
// caller that reconnects) or "srt://[host]:port?mode=listener" (waits for the production side to pull).
// Null with `error` set when the target does not parse or cannot be opened. A file is emptied
// first unless `append` is set.
std::unique_ptr<StreamOutput> openOutput(const std::string& target, std::string& error, bool append = false);

// The target for one group: every "{stream}" replaced by its stream id in characters that are safe in
// file names and URIs. Distinct ids give distinct names; an id of letters, digits, '-' and '.' is its
// own name.
std::string expandOutput(const std::string& pattern, const std::string& streamId);
bool outputPerStream(const std::string& pattern);

// The value of `key` in the query part of a URI, or "".
std::string queryValue(const std::string& uri, const std::string& key);
