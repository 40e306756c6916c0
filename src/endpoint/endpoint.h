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
#include "endpoint/outputfeed.h"
#include "endpoint/ratemeter.h"
#include "endpoint/status.h"
#include "stream/blindstart.h"
#include "stream/chunkring.h"
#include "stream/linkhealth.h"
#include "stream/plbpacket.h"
#include "stream/reorderbuffer.h"

class StatusServer;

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
// packets back in order and writes each stream to every output.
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
  // What waits for an output's own thread at most: 2.7 MB, 2 s of an 11 Mbit/s stream.
  static constexpr size_t kFeedSlots = 2048;
  // Links that left are shown as down for a minute (the newest few).
  static constexpr int64_t kDepartedKeepMs = 60000;
  static constexpr size_t kMaxDeparted = 32;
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
  struct Departed {
    LinkStatus link;  // as last seen
    int64_t leftMs;   // steady ms
  };
  struct Group {
    std::string id;
    std::string streamId;
    std::string agent;  // the address its first link came from
    std::string name;   // "<stream id> from <agent>", for people; logs add the id
    std::atomic<bool> stop{false};
    std::atomic<int> links{0};
    std::atomic<uint64_t> outputDropped{0};  // payloads an output did not take, over all outputs
    // Set at creation; an output that could not be opened is left out.
    std::vector<std::shared_ptr<OutputFeed>> outputs;
    std::unique_ptr<ReorderBuffer> reorder;
    ep::RateMeter rate;                       // the stream as delivered
    std::atomic<int64_t> lastDeliveryMs{-1};  // steady ms; -1 before the first
    std::atomic<int64_t> gapSinceMs{-1};      // since when the number due now is waited for; -1: none
    // Used by the group's thread only.
    uint64_t deliveredBytes = 0;
    bool deliveredInPass = false;
    // One libsrt epoll for all the group's links, so one thread reads them all and delivers.
    int epoll = -1;
    mutable std::mutex linksMutex;
    std::vector<std::shared_ptr<Link>> linkList;  // guarded by linksMutex
    std::deque<Departed> departed;                // guarded by linksMutex: links that left, oldest first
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
  // `why` names the cause when the link did not end by itself (its group ended).
  void endLink(Group& group, const std::shared_ptr<Link>& link, const char* why = nullptr);
  void statsLoop();
  std::shared_ptr<Group> groupFor(const std::string& groupId, const std::string& streamId, const std::string& agent);
  // The outputs of one stream id, opened when missing.
  std::vector<std::shared_ptr<OutputFeed>> outputsFor(const std::string& streamId);
  std::shared_ptr<OutputFeed> openFeed(const std::string& target, std::string& error, bool append);
  // How a group is named in log lines: its name and its id.
  static std::string label(const Group& group);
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
    std::shared_ptr<OutputFeed> output;
    bool perStream = false;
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
