#pragma once
#include <cstdint>

// After its slow start libsrt's file-mode control paces a link at the rate the receiver measured
// when the first loss came, and grows it by a few percent a second: a cellular link that lost a
// packet in a dip is held at that dip's rate for tens of seconds while its capacity returns. It
// shows as a link whose own pace is the limit: libsrt holds packets it has not sent yet, while the
// path has no queue (the round trip stays near its lowest) and reports no loss. Only a new
// connection starts a slow start again. Pure: one link's readings come in, the answer comes out.
class PacedBelow {
 public:
  static constexpr int64_t kHeldForMs = 1000;        // paced below the path this long without a break
  static constexpr int64_t kUnsentPackets = 4;       // libsrt holds at least this many not yet sent
  static constexpr int64_t kAfterRestartMs = 5000;   // at most one restart per link this often
  static constexpr double kQueueMs = 20;             // the round trip may exceed its lowest by this

  struct Reading {
    int64_t nowMs = 0;
    int64_t unsentPackets = 0;  // in libsrt's send buffer, not yet sent
    int64_t lossReports = 0;    // packets the far end reported lost on this connection, in total
    double rttMs = 0;
    double baseRttMs = 0;
  };

  // A connection began.
  void connected(int64_t nowMs);
  // Feeds a reading; true when the link should reconnect now (then counted as done).
  bool restartDue(const Reading& r);

 private:
  int64_t sinceMs_ = -1;  // paced below the path since (-1: not now)
  int64_t losses_ = 0;
  int64_t lastRestartMs_ = INT64_MIN / 2;
};
