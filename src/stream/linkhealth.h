#pragma once
#include <cstdint>
#include <deque>
#include <string>

// The health of one bonded link, judged from its own evidence of delivery: how much of what it
// was given has been acknowledged, and when that last advanced, against a bound derived from its
// round-trip time and from the pauses its acknowledgements have shown lately (a cellular uplink
// pauses for a few hundred ms at times and is merely slow, not silent). Pure: readings and time
// come in, a state and an expected arrival come out.
class LinkHealth {
 public:
  enum class State { Connecting, Up, Suspect, Down };
  static const char* name(State s);

  struct Params {
    int64_t floorMs = 60;             // the silence bound never goes below this
    int64_t downAfterMs = 1000;       // a suspect link silent this long (past its bound) is closed
    int64_t rateWindowMs = 500;       // the rate a link has shown is the best seen over this window
    int64_t rateSampleMs = 100;       // one rate sample spans at least this much time
    int64_t pauseWindowMs = 10000;    // acknowledgement pauses are remembered this long
    double pauseFactor = 4;           // silence is judged against this many times the longest pause
    int64_t pauseBoundMaxMs = 1000;   // ... but never waits longer than this for it
    int64_t learnMs = 3000;           // until a link has been acknowledged this long, its pauses are
    int64_t learnBoundMs = 300;       // not known yet: silence is at least this long
    int64_t baseRttWindowMs = 10000;  // the RTT without queueing is the lowest seen over this window
    double priorBytesPerMs = 1250;    // 10 Mbit/s, assumed until the link has shown its rate
    int64_t connectRttHoldMs = 5000;  // the connect's round trip bounds silence this long at most
    double connectRttMaxMs = 500;     // a connect slower than this per round trip waited for its network
  };

  // One reading of the link's statistics.
  struct Reading {
    int64_t nowMs = 0;
    int64_t unackedBytes = 0;  // payload bytes the link holds, unsent or unacknowledged
    double rttMs = 0;          // the smoothed round-trip time; 0 while nothing has measured it
  };

  LinkHealth() = default;
  explicit LinkHealth(Params p) : p_(p) {}

  // A connect is under way.
  void connecting(int64_t nowMs) { enter(State::Connecting, nowMs, ""); }
  // The link's socket is connected (again): up, with nothing outstanding. `connectRttMs` is the
  // round trip the connect itself took, if known.
  void connected(int64_t nowMs, double connectRttMs = 0);
  // The link is out of use; `reason` says why.
  void down(int64_t nowMs, std::string reason);
  // `bytes` more payload handed to the link.
  void given(int64_t nowMs, int64_t bytes);
  // Feeds a reading; returns the state after it.
  State update(const Reading& r);

  State state() const { return state_; }
  int64_t sinceMs() const { return sinceMs_; }
  const std::string& reason() const { return reason_; }
  // How long acknowledgements may pause before the link is suspect: 2*SRTT + 4*RTTVar, or four
  // times the longest pause of the last seconds (at most pauseBoundMaxMs), floored; at the start no
  // less than four times the connect's round trip, and learnBoundMs in the link's first seconds.
  int64_t silenceBoundMs() const;
  // Payload bytes the link holds now, by the last reading and what it was given since.
  int64_t heldBytes() const { return given_ - acked_; }
  // Payload bytes the far end has acknowledged on this connection, by the last reading.
  int64_t ackedBytes() const { return acked_; }
  double srttMs() const { return srtt_; }
  // The RTT without what the link's own queue adds (the lowest over the window; SRTT until then).
  double baseRttMs() const;
  double rttVarMs() const { return rttVar_; }
  // Bytes per millisecond the link delivers: while it has a backlog, what it delivered over its
  // last rate sample (a collapse shows within one sample; at most kMostSlowdown times slower than
  // it has shown), otherwise the best it has shown lately (the prior until it has).
  double deliveryBytesPerMs() const;
  // The best rate the link has shown over the window, as measured (0 until it has shown one).
  double measuredBytesPerMs() const;
  // The best rate the link has shown over the window (the prior until it has); a link not filled
  // for longer than the window is assumed to do better, up to the prior.
  double shownBytesPerMs() const;
  // When data handed to the link now is expected at the far end, in ms from now: what it holds
  // beyond what is merely in flight, at the rate it delivers, plus its one-way delay, plus how long
  // it has stalled. Both come from the base RTT: a queue at the bottleneck raises SRTT, but it is
  // already in what is held.
  double expectedArrivalMs() const { return arrivalAfterMs(heldBytes()); }
  // The same for the byte that has `bytesAhead` bytes (itself included) before it in the link.
  double arrivalAfterMs(int64_t bytesAhead) const;
  // When data handed to the link now could arrive at best: were it to deliver again at once at the
  // best rate it has shown lately. A chunk that misses its deadline even so can no longer make it.
  double soonestArrivalMs() const;
  // When acknowledgements last advanced (or nothing was outstanding), by the last reading.
  int64_t lastProgressMs() const { return lastProgressMs_; }
  // The longest pause of acknowledgements over the pause window.
  int64_t longestPauseMs() const { return pauses_.empty() ? 0 : pauses_.front().pauseMs; }
  // Assumed until the link has measured its round-trip time.
  static constexpr double kUnmeasuredRttMs = 100;
  // A backlogged link's rate follows its last sample down to this fraction of what it has shown.
  static constexpr double kMostSlowdown = 4;
  // Acknowledgements come every 10 ms while data flows: a pause longer than this is a stall.
  static constexpr int64_t kUsualPauseMs = 20;
  // How long the link has held data without any of it being acknowledged, beyond a usual pause.
  int64_t stalledMs() const;

 private:
  void enter(State s, int64_t nowMs, std::string reason);
  // Beyond what is in flight over the base round trip, `bytesAhead` at `bytesPerMs`, plus the one-way delay.
  double arrivalAtRate(int64_t bytesAhead, double bytesPerMs) const;
  void sampleRate(int64_t nowMs);
  void notePause(int64_t nowMs, int64_t pauseMs);

  Params p_;
  State state_ = State::Connecting;
  int64_t sinceMs_ = 0;
  std::string reason_;
  int64_t given_ = 0;           // payload bytes handed to the link on this connection
  int64_t acked_ = 0;           // of which acknowledged, by the last reading
  int64_t lastProgressMs_ = 0;  // acknowledgements last advanced, or nothing was outstanding
  bool ackedLast_ = false;      // ... by an acknowledgement that left something outstanding
  double srtt_ = 0;
  double rttVar_ = 0;
  // libsrt reports its assumed 100 ms until its own estimate has caught up, which on a long path
  // takes a while: meanwhile the round trip the connect took (0 once it is no longer needed).
  double connectRttMs_ = 0;
  int64_t connectedMs_ = 0;
  int64_t firstAckMs_ = -1;  // when anything was first acknowledged on this connection
  int64_t lastMs_ = 0;       // the last reading
  struct Point {
    int64_t ms;
    int64_t acked;
  };
  std::deque<Point> ackHistory_;  // readings within the last rate sample span
  struct Sample {
    int64_t ms;
    double bytesPerMs;
  };
  std::deque<Sample> rateSamples_;  // decreasing rates, for the maximum over the window
  double lastShownBytesPerMs_ = 0;  // the window's last positive maximum (0: none on this connection)
  double lastRate_ = -1;            // the last sample's rate (-1: none yet)
  bool backlogged_ = false;         // the link held more than it had in flight through that sample
  int64_t backlogSinceMs_ = 0;      // since when it has held more than that
  int64_t lastBackloggedMs_ = 0;    // the end of the last sample through which it did
  struct Pause {
    int64_t ms;
    int64_t pauseMs;
  };
  std::deque<Pause> pauses_;  // decreasing pauses, for the maximum over the window
  struct RttPoint {
    int64_t ms;
    double rttMs;
  };
  std::deque<RttPoint> rttLows_;  // increasing RTTs, for the minimum over the window
};
