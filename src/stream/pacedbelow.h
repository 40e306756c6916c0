#pragma once
#include <cstdint>

#include "stream/plbpacket.h"

// After its slow start libsrt's file-mode control paces a link at the rate the receiver measured
// when the first loss came, and grows it by a few percent a second: a cellular link that lost a
// packet in a dip is held at that dip's rate for tens of seconds while its capacity returns. It
// shows as a link whose own pace is the limit: its slow start is over, libsrt holds packets it has
// not sent yet, while the path has no queue (the round trip stays near its lowest) and reports no
// loss. Only a new connection starts a slow start again. A path that really is that slow looks the
// same until a restart finds it no faster: each restart that did not lift what the link delivers
// doubles the wait before the next. Pure: one link's readings come in, the answer comes out.
class PacedBelow {
 public:
  static constexpr int64_t kHeldForMs = 1000;       // paced below the path this long without a break
  static constexpr int64_t kUnsentPackets = 4;      // libsrt holds at least this many not yet sent
  static constexpr int64_t kFirstHoldOffMs = 5000;  // at least this long between restarts
  static constexpr int64_t kLongestHoldOffMs = 80000;
  static constexpr int64_t kJudgedAfterMs = 3000;    // a restart's gain is judged this long after it
  static constexpr double kQueueMs = 20;             // the round trip may exceed its lowest by this
  static constexpr double kSlowStartPeriodUs = 1.5;  // libsrt's gap between packets in its slow start is 1 µs
  static constexpr double kLifted = 1.5;             // a restart helped when the link then delivered this much more

  struct Reading {
    int64_t nowMs = 0;
    int64_t unsentPackets = 0;  // in libsrt's send buffer, not yet sent
    int64_t lossReports = 0;    // packets the far end reported lost on this connection, in total
    double rttMs = 0;
    double baseRttMs = 0;
    double periodUs = 0;     // libsrt's gap between packets now
    int64_t ackedBytes = 0;  // acknowledged over the link's whole life (across connections)
    bool inService = true;   // the link's health has it up
    // The group's other links deliver at least what this one does, so they carry its share while
    // it reconnects. Without that the restart waits (the held second is kept).
    bool othersCover = true;
    // Sent and not yet acknowledged, and what libsrt's window allows: a full window means the
    // path's acknowledgements set the pace, not libsrt's control (a path capped below it).
    int64_t flightPackets = 0;
    int64_t windowPackets = 0;
  };

  // A connection began: its loss count starts at 0.
  void connected();
  // Feeds a reading; true when the link should reconnect now (then counted as done).
  bool restartDue(const Reading& r);
  // The pace libsrt held the link at when it was last restarted, bytes per second.
  double pacedBytesPerSecond() const { return pacedBps_; }

 private:
  void judgeLastRestart(const Reading& r);

  int64_t sinceMs_ = -1;  // paced below the path since (-1: not now)
  int64_t losses_ = 0;
  int64_t lastRestartMs_ = INT64_MIN / 2;
  int64_t holdOffMs_ = kFirstHoldOffMs;
  double pacedBps_ = 0;
  // The restart whose gain is still to be judged: acknowledged bytes when its link had been
  // delivering for a second (-1: none to judge).
  int64_t judgeFromMs_ = -1;
  int64_t ackedAtJudgeFrom_ = 0;
};
