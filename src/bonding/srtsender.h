#pragma once
#include <srt/srt.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "stream/chunkqueue.h"

// One outgoing SRT link of a sending group, bound to one local interface and serving one
// backup level. It connects on a short thread of its own that holds a reference to it, so the
// object outlives that thread; the group owns it otherwise.
class SRTSender : public std::enable_shared_from_this<SRTSender> {
 public:
  SRTSender() { ++instances_; }
  ~SRTSender() { --instances_; }
  // Objects alive in the process; a group and its links are released when their threads end.
  static int instances() { return instances_; }

  // Fills the link, logs and starts the connect thread; returns at once.
  void init(int32_t queueIndex, std::string ifaceName, std::string ifaceIp, std::string streamId);

  // Reads libsrt's statistics of the link; false when libsrt refuses.
  bool readStats();
  // Keeps a copy of a chunk about to be sent.
  void remember(const Chunk& chunk) { history.remember(chunk); }
  // Closes the link once; later calls do nothing.
  void close();
  // Reports the bytes sent so far under the interface's name.
  void reportTraffic();

  bool isActive() const { return active.load(std::memory_order_acquire); }
  // The connect attempt has ended, whatever its outcome.
  bool connectDone() const { return connectDone_.load(std::memory_order_acquire); }

  std::atomic<bool> active{false};
  SRT_TRACEBSTATS stats{};  // written and read by the sending thread of the link's level
  std::string ifaceName;
  int32_t queueIndex = 0;
  std::atomic<SRTSOCKET> socket{SRT_INVALID_SOCK};
  SentHistory history;  // sending thread of the link's level only
  std::string streamId;
  std::string ifaceIp;
  uint32_t localPort = 0;

 private:
  void connectThread();
  bool connect(SRTSOCKET& connected);

  std::atomic<bool> open_{false};  // holds an open socket that close() must release
  std::atomic<bool> connectDone_{false};
  std::atomic<uint64_t> bytesSent_{0};  // from the last readStats, for the tick thread
 public:
  SRTSender(const SRTSender&) = delete;
  SRTSender& operator=(const SRTSender&) = delete;

 private:
  static inline std::atomic<int> instances_{0};
};

// Applies the options every bonded link socket carries, bound to its interface; false when a
// required one is refused (the reason is logged).
bool configureLinkSocket(SRTSOCKET sock, const std::string& streamId, const std::string& ifaceName);
