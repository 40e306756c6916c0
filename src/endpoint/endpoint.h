#pragma once
#include <srt/srt.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/threadannotations.h"
#include "core/threadset.h"
#include "endpoint/groupreceiver.h"
#include "endpoint/housekeeping.h"
#include "endpoint/outputtable.h"
#include "endpoint/playbackserver.h"
#include "endpoint/status.h"

struct EndpointOptions {
  int port = 9000;
  // Every output gets every stream: a recording and the production system, say.
  std::vector<std::string> outputs{"-"};
  int latencyMs = 1000;
  std::string playbackSource;
  int playbackBitrateKbps = 4000;
  // A return stream below this goes over two links always (talkback audio, small program feeds).
  int returnDuplicateKbps = 1000;
  int httpPort = -1;  // -1: no HTTP server; 0: any free port
  std::string httpAddress = "127.0.0.1";
  std::string passphrase;
  int pbkeylen = 0;
  // Caps that keep what strangers can open bounded: groups at once (playback groups count too) and
  // links per group. A link beyond either is closed with one line.
  int maxGroups = 64;
  int maxLinks = 16;
  std::string version;
};

// The far end of the bonded links: accepts them, groups them by group id, puts each group's
// packets back in order and writes each stream to every output (ep::GroupReceiver); serves the
// return stream to playback groups (ep::PlaybackServer); reports (ep::Housekeeping).
//
// Lock order, written and annotated beside each lock: the receiving groups' lock, then a group's
// links lock or the thread set's (group threads start under it); the playback groups' lock, then a
// playback group's links lock. Outputs are opened before any lock is taken, and the output table's
// lock is taken under no other. The thread set's, an output feed's and a rate meter's locks come last.
class Endpoint {
 public:
  explicit Endpoint(EndpointOptions options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // Listens and serves until stop(); false when it cannot start. Returns once every thread has ended.
  bool run();
  // May be called from any thread, any number of times.
  void stop();
  ep::EndpointStatus status() const;

 private:
  // The listening socket, with its line when it cannot be had.
  SRTSOCKET openListener();
  // False when the listener failed by itself.
  bool acceptLoop(SRTSOCKET listener);
  void acceptOne(SRTSOCKET sock, const sockaddr_storage& peer);
  // Why a new link of `groupId` may not be let in (the caps); empty when it may.
  std::string capRefusal(const std::string& groupId, bool playback) const;
  // libsrt's handshake hook: notes the caller for the passphrase-mismatch line and hands the
  // passphrase to the new socket.
  static int screenLink(void* opaque, SRTSOCKET ns, int hsVersion, const sockaddr* peer, const char* streamId);
  void closeListener() EXCLUDES(listenerMutex_);
  // Ends every thread and output, and says what the run did.
  void shutDown();
  uint64_t linksRefused() const;

  EndpointOptions options_;
  std::atomic<bool> stopping_{false};
  dv::Mutex listenerMutex_;  // taken under no other lock
  SRTSOCKET listener_ GUARDED_BY(listenerMutex_) = SRT_INVALID_SOCK;
  const int64_t startedMs_;

  std::atomic<uint64_t> linksAccepted_{0};
  std::atomic<uint64_t> linksRefused_{0};  // at the door; the receiver counts those it closed

  ep::OutputTable outputs_;
  ep::GroupReceiver receiver_;
  ep::PlaybackServer playback_;
  ep::Housekeeping housekeeping_;
  // Groups, playback, statistics, HTTP: the parts above start their threads here. Declared last so
  // that it is joined first, before the parts the threads use.
  ThreadSet threads_;
};
