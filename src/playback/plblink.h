#pragma once
#include <srt/srt.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class PLBGroup;

// One playback link: an SRT caller bound to one local interface that receives its share of the
// numbered packets and hands them to its group. Owned by the group, which stops it (closing its
// socket and joining its thread) before it lets go of it.
class PLBLink {
 public:
  PLBLink() { ++instances_; }
  ~PLBLink();
  PLBLink(const PLBLink&) = delete;
  PLBLink& operator=(const PLBLink&) = delete;
  static int instances() { return instances_; }

  bool start(PLBGroup* group, std::string ifaceName, std::string ifaceIp, std::string streamId, uint32_t index);
  // Ends the link in every state, also while it connects; returns once its thread has ended.
  void stop();
  void reportStats();

  bool isRunning() const { return running.load(); }

  std::atomic<bool> running{false};
  std::string ifaceName;
  std::atomic<SRTSOCKET> socket{-1};
  PLBGroup* group = nullptr;
  uint32_t index = 0;
  std::string streamId;
  std::string ifaceIp;
  uint32_t localPort = 0;

 private:
  void run();
  bool connect();

  std::thread thread_;
  std::mutex stopMutex_;
  bool stopRequested_ = false;               // guarded by stopMutex_
  SRTSOCKET connecting_ = SRT_INVALID_SOCK;  // guarded by stopMutex_: visible to stop() while connecting
  bool portHeld_ = false;                    // the port goes back to the pool once
  static inline std::atomic<int> instances_{0};
};
