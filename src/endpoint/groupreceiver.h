#pragma once
#include <srt/srt.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/threadannotations.h"
#include "core/threadset.h"
#include "endpoint/outputfeed.h"
#include "endpoint/outputtable.h"
#include "endpoint/ratemeter.h"
#include "endpoint/status.h"
#include "stream/chunkring.h"
#include "stream/plbpacket.h"
#include "stream/reorderbuffer.h"

namespace ep {

// The groups of bonded links the agents send over: each group's links are read by one thread of
// its own ("ep-group"), which puts the packets back in order and writes the stream to its outputs.
class GroupReceiver {
 public:
  // What ended groups and closed links add up to.
  struct Totals {
    uint64_t groupsEnded = 0;
    uint64_t delivered = 0;      // packets
    uint64_t dropped = 0;        // packets skipped, left at the end, or beyond the store
    uint64_t outputDropped = 0;  // payloads an output did not take
    uint64_t linksClosed = 0;    // links closed for what they sent
  };

  // Group threads start in `threads`, whose owner joins them after setting `stopping`.
  GroupReceiver(int latencyMs, OutputTable& outputs, ThreadSet& threads, const std::atomic<bool>& stopping);
  GroupReceiver(const GroupReceiver&) = delete;
  GroupReceiver& operator=(const GroupReceiver&) = delete;

  // Takes an accepted link (non-blocking reads) into its group, which starts when it is new or ending.
  // `agent` is the address the link came from, `peer` that address with its port.
  void addLink(const std::string& groupId, const std::string& streamId, const std::string& agent, SRTSOCKET sock,
               std::string peer) EXCLUDES(groupsMutex_);
  size_t groupCount() const EXCLUDES(groupsMutex_);
  // The links of a group that runs; -1 when none of that id does.
  int linksOf(const std::string& groupId) const EXCLUDES(groupsMutex_);
  std::vector<GroupStatus> status() const EXCLUDES(groupsMutex_);
  Totals totals() const;

 private:
  // Packets a link's read takes at most: a link that fell behind catches up in a few reads.
  static constexpr int kReadPackets = 48;
  // What a group's reorder store holds at most (about 21 MB of payload): a second of a 170 Mbit/s
  // stream. With a link's read ring (kReadPackets + 1 packets) per link, this bounds a group's memory.
  static constexpr size_t kMaxStoredPackets = 16384;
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
    RateMeter rate;                           // the stream as delivered
    std::atomic<int64_t> lastDeliveryMs{-1};  // steady ms; -1 before the first
    std::atomic<int64_t> gapSinceMs{-1};      // since when the number due now is waited for; -1: none
    // Used by the group's thread only.
    uint64_t deliveredBytes = 0;
    bool deliveredInPass = false;
    // One libsrt epoll for all the group's links, so one thread reads them all and delivers.
    int epoll = -1;
    // Taken after the receiver's groups lock when both are held.
    mutable dv::Mutex linksMutex ACQUIRED_AFTER(GroupReceiver::groupsMutex_);
    std::vector<std::shared_ptr<Link>> linkList GUARDED_BY(linksMutex);
    std::deque<Departed> departed GUARDED_BY(linksMutex);  // links that left, oldest first
    uint64_t linksAdded GUARDED_BY(linksMutex) = 0;
    uint32_t nextLinkId GUARDED_BY(linksMutex) = 0;
    bool closed GUARDED_BY(linksMutex) = false;  // the group takes no more links
  };
  struct Serving;  // a group thread's own state

  std::shared_ptr<Group> groupFor(const std::string& groupId, const std::string& streamId, const std::string& agent)
      EXCLUDES(groupsMutex_);
  std::shared_ptr<Group> makeGroup(const std::string& groupId, const std::string& streamId, const std::string& agent,
                                   std::vector<std::shared_ptr<OutputFeed>> outputs);
  // Starts the group's thread; the group takes no links when it could not.
  void startGroup(const std::shared_ptr<Group>& group) REQUIRES(groupsMutex_);
  void serveGroup(const std::shared_ptr<Group>& group);
  void takeNewLinks(Serving& s, const Group& group);
  // Waits for what the links hold, or until delivery is due; the links to end afterwards.
  std::vector<std::shared_ptr<Link>> readReady(Serving& s, Group& group);
  // Hands on what is due; false once the group has had no link for too long to go on.
  bool deliver(Serving& s, Group& group);
  void endGroup(const std::shared_ptr<Group>& group) EXCLUDES(groupsMutex_);
  // Reads what the link holds into the group (all of it when `drain`); false once the link is done.
  bool readLink(Group& group, Link& link, std::vector<uint8_t>& buffer, bool drain);
  // `why` names the cause when the link did not end by itself (its group ended).
  void endLink(Group& group, const std::shared_ptr<Link>& link, const char* why = nullptr);
  GroupStatus groupStatus(const Group& group) const;
  // The group's links as the status shows them, those that left lately included.
  void appendLinks(const Group& group, int64_t nowMs, std::vector<LinkStatus>& links) const REQUIRES(group.linksMutex);
  // How a group is named in log lines: its name and its id.
  static std::string label(const Group& group);

  const int latencyMs_;
  OutputTable& outputs_;
  ThreadSet& threads_;
  const std::atomic<bool>& stopping_;

  // Lock order: this one, then a group's links lock (above); group threads start under it.
  mutable dv::Mutex groupsMutex_;
  std::map<std::string, std::shared_ptr<Group>> groups_ GUARDED_BY(groupsMutex_);

  std::atomic<uint64_t> groupsEnded_{0};
  std::atomic<uint64_t> totalDelivered_{0};
  std::atomic<uint64_t> totalDropped_{0};
  std::atomic<uint64_t> totalOutputDropped_{0};
  std::atomic<uint64_t> linksClosed_{0};
};

}  // namespace ep
