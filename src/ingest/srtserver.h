#pragma once
#include <srt/srt.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "stream/linkcontext.h"

// The SRT listener: accepts local callers one after another on its own thread and routes
// each by its stream id. Owned by MainApp; stop() closes the listening socket, which ends
// the accept loop; the thread is joined by the next start() or the destructor. The groups it makes
// are given its context.
class SRTServer {
 public:
  // `callersNow` tells how many accepted callers are being served (their groups still run).
  explicit SRTServer(const GroupContext& context, std::function<int()> callersNow = {})
      : context_(context), callersNow_(std::move(callersNow)) {}
  ~SRTServer();
  SRTServer(const SRTServer&) = delete;
  SRTServer& operator=(const SRTServer&) = delete;

  void start(int port);
  void stop();
  // stop(), then wait for the accept thread to end.
  void stopAndWait();
  bool isRunning() const { return running_; }
  // Callers accepted and routed by every listener of the process (tests wait on it).
  static int accepted() { return accepted_; }
  // True when no accept thread is running or setting up.
  bool runEnded() const { return loopEnded_; }

 private:
  static constexpr int kBacklog = 64;
  // What the handshake hook needs; lives on the accept thread's stack while the socket is open.
  struct CallerScreen {
    std::string passphrase;
    int keyLength;
    int maxCallers;
    const std::function<int()>* callersNow;
  };

  void run(int port);
  // Binds, sets the listener's options and listens; false (logged) when it cannot start.
  bool listenOn(SRTSOCKET sock, int port, const AgentSettings& settings, CallerScreen& screen);
  void acceptLoop(SRTSOCKET sock, const CallerScreen& screen);
  // Closes the listening socket after an early failure, unless a stop closed it already.
  void abandon(SRTSOCKET sock);
  // libsrt's hook for each caller's handshake: refuses stream ids the links could not carry.
  static int screenCaller(void* opaque, SRTSOCKET ns, int hsVersion, const sockaddr* peer, const char* streamId);
  void route(SRTSOCKET client, const std::string& streamId);
  // False, with a log line naming the caller, when `maxCallers` are served already.
  static bool roomForCaller(const CallerScreen& screen, const std::string& caller);

  const GroupContext& context_;
  const std::function<int()> callersNow_;
  std::atomic<bool> running_{false};
  std::atomic<bool> loopEnded_{true};  // the current run's thread has finished (or none exists)
  std::mutex mutex_;                   // serialises start/stop and guards the next two
  std::mutex socketMutex_;
  SRTSOCKET listenSocket_ = SRT_INVALID_SOCK;  // guarded by socketMutex_
  bool stopRequested_ = false;                 // guarded by socketMutex_
  std::thread thread_;                         // guarded by mutex_
  static std::atomic<int> accepted_;
};
