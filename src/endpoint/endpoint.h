#pragma once
#include <srt/srt.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/threadset.h"
#include "endpoint/output.h"
#include "endpoint/status.h"
#include "stream/blindstart.h"
#include "stream/chunkring.h"
#include "stream/linkhealth.h"
#include "stream/plbpacket.h"
#include "stream/reorderbuffer.h"

class StatusServer;

struct EndpointOptions {
  int port = 9000;
  std::string output = "-";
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
// packets back in order and writes each stream to its output.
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
  EndpointStatus status() const;

 private:
  // Packets a link's read takes at most: a link that fell behind catches up in a few reads.
  static constexpr int kReadPackets = 48;
  // What a group's reorder store holds at most (about 21 MB of payload): a second of a 170 Mbit/s
  // stream. With a link's read ring (kReadPackets + 1 packets) per link, this bounds a group's memory.
  static constexpr size_t kMaxStoredPackets = 16384;
  struct Link {
    SRTSOCKET sock = SRT_INVALID_SOCK;
    uint32_t id = 0;  // names it to the group's reorder store
    std::string peer;
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> implausible{0};
    // Used by the group's thread only.
    ChunkRing ring{plb::kPacketSize, kReadPackets + 1};
    int implausibleRun = 0;
    std::string closing;  // why the link is refused, once it is
  };
  struct Group {
    std::string id;
    std::string streamId;
    std::atomic<bool> stop{false};
    std::atomic<int> links{0};
    std::atomic<uint64_t> outputDropped{0};
    std::shared_ptr<StreamOutput> output;  // set at creation; may be null when it could not be opened
    std::unique_ptr<ReorderBuffer> reorder;
    // One libsrt epoll for all the group's links, so one thread reads them all and delivers.
    int epoll = -1;
    mutable std::mutex linksMutex;
    std::vector<std::shared_ptr<Link>> linkList;  // guarded by linksMutex
    uint64_t linksAdded = 0;                      // guarded by linksMutex
    uint32_t nextLinkId = 0;                      // guarded by linksMutex
    bool closed = false;                          // guarded by linksMutex: the group takes no more links
  };
  struct PlaybackLink {
    SRTSOCKET sock = SRT_INVALID_SOCK;
    std::string peer;
    int64_t usableFromMs = 0;  // steady ms
    BlindStart blindStart;
    LinkHealth health;  // judged as the agent judges its uplinks
    int64_t connectedMs = 0;
    long long lastGiven = 0;  // the stream's packet count when the link was last given one
    struct Given {
      uint32_t number;
      int64_t ms;
      bool rescued = false;  // already sent again over another link
    };
    std::deque<Given> outstanding;  // what it was given, of which the newest are unacknowledged
  };
  // A playback group: the endpoint numbers a source into packets and spreads them over its links.
  struct PlaybackGroup {
    std::string id;
    std::atomic<bool> stop{false};
    std::mutex linksMutex;
    std::vector<PlaybackLink> links;  // guarded by linksMutex
  };

  // libsrt loses what a listener sends within a few ms of accepting a caller, and a file-mode link
  // that lost its first packets crawls for seconds: a new link is not used before this.
  static constexpr int64_t kPlaybackSettleMs = 100;

  // False when the listener failed by itself.
  bool acceptLoop(SRTSOCKET listener);
  void acceptOne(SRTSOCKET sock, const sockaddr_storage& peer);
  // Why a new link of `groupId` may not be let in (the caps); empty when it may.
  std::string capRefusal(const std::string& groupId, bool playback) const;
  // libsrt's handshake hook: notes the caller for the passphrase-mismatch line and hands the
  // passphrase to the new socket.
  static int screenLink(void* opaque, SRTSOCKET ns, int hsVersion, const sockaddr* peer, const char* streamId);
  void closeListener();
  void addPlaybackLink(const std::string& groupId, const std::string& streamId, SRTSOCKET sock, std::string peer);
  void servePlayback(const std::shared_ptr<PlaybackGroup>& group);
  void serveGroup(const std::shared_ptr<Group>& group);
  // Reads what the link holds into the group (all of it when `drain`); false once the link is done.
  bool readLink(Group& group, Link& link, std::vector<uint8_t>& buffer, bool drain);
  void endLink(Group& group, const std::shared_ptr<Link>& link);
  void statsLoop();
  std::shared_ptr<Group> groupFor(const std::string& groupId, const std::string& streamId);
  std::shared_ptr<StreamOutput> outputFor(const std::string& streamId);
  bool startHttp();
  GroupStatus groupStatus(const Group& group) const;

  EndpointOptions options_;
  std::atomic<bool> stopping_{false};
  std::mutex listenerMutex_;
  SRTSOCKET listener_ = SRT_INVALID_SOCK;  // guarded by listenerMutex_
  const int64_t startedMs_;

  mutable std::mutex groupsMutex_;
  std::map<std::string, std::shared_ptr<Group>> groups_;                  // guarded by groupsMutex_
  std::map<std::string, std::shared_ptr<PlaybackGroup>> playbackGroups_;  // guarded by groupsMutex_

  // One output per target: groups of one stream id that follow each other share it. A per-stream
  // output that no group has used for a while is closed, so stream ids that come and go do not
  // pile up descriptors; a file is then continued when its stream comes back.
  struct OutputSlot {
    std::shared_ptr<StreamOutput> output;
    int64_t unusedSinceMs = -1;
  };
  void closeUnusedOutputs();
  std::mutex outputsMutex_;
  std::map<std::string, OutputSlot> outputs_;  // guarded by outputsMutex_

  std::atomic<uint64_t> linksAccepted_{0};
  std::atomic<uint64_t> linksRefused_{0};
  std::atomic<uint64_t> groupsEnded_{0};
  std::atomic<uint64_t> totalDelivered_{0};
  std::atomic<uint64_t> totalDropped_{0};
  std::atomic<uint64_t> totalOutputDropped_{0};

  std::unique_ptr<StatusServer> http_;
  ThreadSet threads_;  // groups, playback, statistics, HTTP; declared last so it is joined first
};
