#pragma once
#include <srt/srt.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/threadannotations.h"
#include "endpoint/returnchoice.h"
#include "endpoint/source.h"
#include "stream/blindstart.h"
#include "stream/linkhealth.h"
#include "stream/plbpacket.h"
#include "stream/resendstorm.h"

namespace ep {

struct PlaybackLink {
  SRTSOCKET sock = SRT_INVALID_SOCK;
  std::string peer;
  int64_t usableFromMs = 0;  // steady ms
  BlindStart blindStart;
  ResendStorm storm;
  bool storming = false;  // resending more than it delivers: given nothing new until it settles
  LinkHealth health;      // judged as the agent judges its uplinks
  int64_t connectedMs = 0;
  long long lastGiven = 0;  // the stream's packet count when the link was last given one
  struct Given {
    uint32_t number;
    int64_t ms;
    bool rescued = false;                 // sent again over another link, or its copy arrived
    SRTSOCKET copyOn = SRT_INVALID_SOCK;  // the link a copy went over as well
  };
  std::deque<Given> outstanding;  // what it was given, of which the newest are unacknowledged
};

// A playback group: the endpoint numbers a source into packets and spreads them over its links.
struct PlaybackGroup {
  std::string id;
  std::atomic<bool> stop{false};
  // Taken after the playback server's groups lock when both are held.
  dv::Mutex linksMutex;
  std::vector<PlaybackLink> links GUARDED_BY(linksMutex);
};

// Sends one playback group's stream, on the group's thread: each packet goes to the link it is
// expected to reach the agent over first (chooseReturnLinks), with a copy when that link is not to be
// relied on or the stream is small, and packets a late link holds go out again over another.
class ReturnSender {
 public:
  struct Settings {
    int latencyMs = 1000;
    int duplicateKbps = 1000;  // below this every packet goes over two links
  };
  ReturnSender(PlaybackGroup& group, Settings settings, const std::atomic<bool>& stopping);
  ReturnSender(const ReturnSender&) = delete;
  ReturnSender& operator=(const ReturnSender&) = delete;

  // Whether the link a copy of `g` went over, among `links`, has had it acknowledged: then a late
  // `g` needs no rescue.
  static bool copyArrived(const std::vector<PlaybackLink>& links, const PlaybackLink::Given& g);

  // Sends what `source` gives until it ends, the group stops or has been without links too long.
  void run(StreamSource& source);

  uint64_t sent() const { return sent_; }
  uint64_t copies() const { return copies_; }
  uint64_t rescued() const { return rescued_; }

 private:
  // Packets kept to be sent again, by number.
  static constexpr size_t kKeptPackets = 4096;
  // One packet's way out, and what goes out again for a late link.
  struct Plan {
    std::vector<ReturnLinkView> views;
    std::vector<SRTSOCKET> socks;  // the views' links
    ReturnChoice choice;
    std::vector<uint32_t> rescue;  // numbers a link holds late, to go out again
    std::vector<size_t> rescueAt;  // and where they stand in what it holds
    SRTSOCKET lateSock = SRT_INVALID_SOCK;
    size_t lateAt = 0;  // that link's position among the views
    SRTSOCKET rescueOver = SRT_INVALID_SOCK;
  };

  // Links whose caller has gone are dropped here too, so a silent source does not keep the group.
  void pruneLinks() EXCLUDES(group_.linksMutex);
  bool stopped() EXCLUDES(group_.linksMutex);
  // Takes the next packet from the source; false when it ended.
  bool readPacket(StreamSource& source);
  Plan plan() EXCLUDES(group_.linksMutex);
  // Adds the link's view to the plan; false when the link was closed and is to leave the list.
  bool viewLink(PlaybackLink& link, int64_t nowMs, Plan& p) REQUIRES(group_.linksMutex);
  // A link libsrt started at a round trip far from the path's: closed, to be connected again.
  bool restartBlind(PlaybackLink& link, const SRT_TRACEBSTATS& st, int64_t nowMs) REQUIRES(group_.linksMutex);
  void collectLate(PlaybackLink& link, int64_t nowMs, int64_t stallMs, Plan& p) REQUIRES(group_.linksMutex);
  void chooseRescue(Plan& p) REQUIRES(group_.linksMutex);
  void sendRescue(const Plan& p);
  // Sends the packet as planned; false when its link failed and the packet waits for another.
  bool sendPlanned(const Plan& p);
  void given(SRTSOCKET sock, uint32_t number, bool again, SRTSOCKET copyOn = SRT_INVALID_SOCK)
      EXCLUDES(group_.linksMutex);

  PlaybackGroup& group_;
  const Settings settings_;
  const std::atomic<bool>& stopping_;
  const std::chrono::milliseconds grace_;
  std::chrono::steady_clock::time_point linklessSince_;

  uint8_t packet_[plb::kPacketSize];
  uint32_t number_ = 1;
  bool havePacket_ = false;
  uint64_t sent_ = 0;
  uint64_t copies_ = 0;
  uint64_t rescued_ = 0;
  // The stream's rate over the last second; unknown (and so treated as small) until then.
  double streamKbps_ = 0;
  int64_t rateFromMs_;
  uint64_t rateFromSent_ = 0;
  // A larger stream's copies are budgeted: each packet earns a share of one.
  double copyCredit_;
  double rescueCredit_;
  std::vector<std::array<uint8_t, plb::kPacketSize>> kept_;
  std::vector<uint32_t> keptNumber_;
};

}  // namespace ep
