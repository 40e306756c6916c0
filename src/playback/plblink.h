#pragma once
#include <srt/srt.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/linkcontext.h"

class PLBGroup;

// One playback link: an SRT caller bound to one local interface that receives its share of the
// numbered packets and hands them to its group. A connection that ends while the group runs is
// made again (at once the first time, then after a back-off), for as long as the interface is
// listed: a connect that runs out of time is followed by the next at once, so a link whose uplink
// went dark for a while returns with it. A first connect that fails ends the link (after one
// longer try if it ran out of time), and the group's interface check replaces it. Owned by the group,
// which stops it (closing its socket and joining its thread) before it lets go of it. The link's
// thread connects; the group's thread reads each connection it hands over, until it ends.
class PLBLink {
 public:
  // Ports a connect tries before it gives up: one given back a moment ago may still be held.
  static constexpr int kBindTries = 4;
  // A connect takes two round trips: one that ran out of its first time (the socket options'
  // 1000 ms) is tried again at once with libsrt's own default, enough for a satellite's round trip.
  static constexpr int kFirstConnectTimeoutMs = 1000;
  static constexpr int kLongConnectTimeoutMs = 3000;

  // `context` outlives the link.
  explicit PLBLink(const LinkContext& context) : context_(context) { ++instances_; }
  ~PLBLink();
  PLBLink(const PLBLink&) = delete;
  PLBLink& operator=(const PLBLink&) = delete;
  static int instances() { return instances_; }

  bool start(PLBGroup* group, std::string ifaceName, std::string ifaceIp, std::string streamId, uint32_t index);
  // Asks the link to end, in every state, also while it connects; returns at once.
  void requestStop();
  // Ends the link; returns once its thread has ended.
  void stop();
  // The group's thread: connection `sock` has ended (the far end closed it, or libsrt gave up on it).
  void connectionEnded(SRTSOCKET sock);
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
  // Binds to the interface's address and a free port of the pool; libsrt's result.
  int bindFreePort(SRTSOCKET sock, sockaddr_in& source);
  // What follows a connect's `result`: the link's socket, or the socket let go of and why.
  bool finishConnect(SRTSOCKET sock, int result, const Destination& destination, int timeoutMs);
  // Hands the connection to the group and waits until it has ended; false when the link was stopped
  // meanwhile, or the group could not take it.
  bool receive();
  // Waits up to `ms`; false when the link was stopped meanwhile.
  bool pause(int64_t ms);
  bool stopping();
  // Whether the agent still lists this link's interface and address.
  bool interfaceListed();
  // Gives back the ports of earlier connections that libsrt has let go of, and those a bind found
  // taken (all of them: at the end).
  void releaseRetiredPorts(bool all);

  const LinkContext& context_;
  std::thread thread_;
  std::mutex stopMutex_;
  std::condition_variable stopped_;
  bool stopRequested_ = false;               // guarded by stopMutex_
  SRTSOCKET connecting_ = SRT_INVALID_SOCK;  // guarded by stopMutex_: visible to stop() while connecting
  SRTSOCKET ended_ = SRT_INVALID_SOCK;       // guarded by stopMutex_: the connection the group saw end
  bool portHeld_ = false;                    // the port goes back to the pool once
  struct RetiredPort {
    SRTSOCKET socket;  // SRT_INVALID_SOCK: a port a bind found taken
    uint32_t port;
  };
  std::vector<RetiredPort> retiredPorts_;          // the link's thread, then stop() once it has joined it
  std::atomic<uint64_t> bytesBefore_{0};           // received over earlier connections
  double lastRttMs_ = 0;                           // the link's thread: the round trip of its last connection
  int connectTimeoutMs_ = kFirstConnectTimeoutMs;  // the link's thread: the least a connect is given
  bool connectTimedOut_ = false;                   // the link's thread: why the last connect failed
  uint64_t reported_ = 0;                          // the statistics pass, under the group's lock
  static inline std::atomic<int> instances_{0};
};
