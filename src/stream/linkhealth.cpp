#include "stream/linkhealth.h"

#include <algorithm>
#include <cmath>

const char* LinkHealth::name(State s) {
  switch (s) {
    case State::Connecting:
      return "connecting";
    case State::Up:
      return "up";
    case State::Suspect:
      return "suspect";
    case State::Down:
      return "down";
  }
  return "down";
}

void LinkHealth::enter(State s, int64_t nowMs, std::string reason) {
  state_ = s;
  sinceMs_ = nowMs;
  reason_ = std::move(reason);
}

void LinkHealth::connected(int64_t nowMs, double connectRttMs) {
  given_ = acked_ = 0;
  lastProgressMs_ = nowMs;
  srtt_ = rttVar_ = 0;
  // A reconnect that waited for its uplink to return says nothing about the path.
  connectRttMs_ = connectRttMs > 0 && connectRttMs <= p_.connectRttMaxMs ? connectRttMs : 0;
  connectedMs_ = lastMs_ = nowMs;
  firstAckMs_ = -1;
  ackedLast_ = false;
  ackHistory_.clear();
  rateSamples_.clear();
  lastShownBytesPerMs_ = 0;
  rttLows_.clear();
  pauses_.clear();
  lastRate_ = -1;
  backlogged_ = false;
  backlogSinceMs_ = lastBackloggedMs_ = nowMs;
  enter(State::Up, nowMs, "");
}

void LinkHealth::down(int64_t nowMs, std::string reason) { enter(State::Down, nowMs, std::move(reason)); }

void LinkHealth::given(int64_t nowMs, int64_t bytes) {
  // Silence counts only while something is outstanding.
  if (heldBytes() <= 0) {
    lastProgressMs_ = nowMs;
    ackedLast_ = false;
  }
  given_ += bytes;
}

int64_t LinkHealth::silenceBoundMs() const {
  double bound = srtt_ > 0 ? 2 * srtt_ + 4 * rttVar_ : 4 * kUnmeasuredRttMs;
  bound = std::max(bound, 4 * connectRttMs_);
  // A link that has paused this long lately and then went on is slow at times, not silent.
  bound = std::max(
      bound, std::min(p_.pauseFactor * static_cast<double>(longestPauseMs()), static_cast<double>(p_.pauseBoundMaxMs)));
  if (firstAckMs_ >= 0 && lastMs_ - firstAckMs_ < p_.learnMs)
    bound = std::max(bound, static_cast<double>(p_.learnBoundMs));
  return std::max(p_.floorMs, static_cast<int64_t>(std::ceil(bound)));
}

void LinkHealth::sampleRate(int64_t nowMs) {
  // Backlogged: it holds more than its shown rate keeps in flight over a round trip, so what it
  // delivers is what it can, not what it was given.
  double inFlight = shownBytesPerMs() * std::max(baseRttMs(), 10.0);
  if (static_cast<double>(heldBytes()) <= inFlight) backlogSinceMs_ = nowMs;
  ackHistory_.push_back({nowMs, acked_});
  while (ackHistory_.size() > 2 && nowMs - ackHistory_[1].ms >= p_.rateSampleMs) ackHistory_.pop_front();
  const Point& first = ackHistory_.front();
  if (nowMs - first.ms >= p_.rateSampleMs) {
    double rate = static_cast<double>(acked_ - first.acked) / static_cast<double>(nowMs - first.ms);
    lastRate_ = rate;
    backlogged_ = backlogSinceMs_ <= first.ms;
    if (backlogged_) lastBackloggedMs_ = nowMs;
    // A link that was not given enough to fill it shows only what it was given: that says
    // nothing of its capacity unless it beats what it has shown.
    if (backlogged_ || rate > shownBytesPerMs() || rateSamples_.empty()) {
      // Keep only samples that could still be the window's maximum.
      while (!rateSamples_.empty() && rateSamples_.back().bytesPerMs <= rate) rateSamples_.pop_back();
      rateSamples_.push_back({nowMs, rate});
    }
  }
  // The newest sample outlives the window: an idle link keeps the rate it showed last.
  while (rateSamples_.size() > 1 && nowMs - rateSamples_.front().ms > p_.rateWindowMs) rateSamples_.pop_front();
  // What it showed while delivering: the samples that straddle the start of a pause say less.
  if (!rateSamples_.empty() && rateSamples_.front().bytesPerMs > 0 && stalledMs() == 0)
    lastShownBytesPerMs_ = rateSamples_.front().bytesPerMs;
}

LinkHealth::State LinkHealth::update(const Reading& r) {
  if (state_ == State::Connecting || state_ == State::Down) return state_;
  if (r.rttMs > 0) {
    // libsrt smooths its RTT already; its swings give the variation.
    rttVar_ = srtt_ == 0 ? r.rttMs / 2 : 0.75 * rttVar_ + 0.25 * std::fabs(r.rttMs - srtt_);
    srtt_ = r.rttMs;
    while (!rttLows_.empty() && rttLows_.back().rttMs >= r.rttMs) rttLows_.pop_back();
    rttLows_.push_back({r.nowMs, r.rttMs});
  }
  while (rttLows_.size() > 1 && r.nowMs - rttLows_.front().ms > p_.baseRttWindowMs) rttLows_.pop_front();
  if (srtt_ >= 0.8 * connectRttMs_ || r.nowMs - connectedMs_ > p_.connectRttHoldMs) connectRttMs_ = 0;
  int64_t acked = std::max<int64_t>(acked_, given_ - std::max<int64_t>(r.unackedBytes, 0));
  bool progress = acked > acked_ || r.unackedBytes <= 0;
  lastMs_ = r.nowMs;
  if (acked > acked_) {
    // Only a pause between acknowledgements: the first after data came to an empty link is its round trip.
    if (ackedLast_) notePause(r.nowMs, r.nowMs - lastProgressMs_);
    if (firstAckMs_ < 0) firstAckMs_ = r.nowMs;
  }
  acked_ = acked;
  if (progress) {
    lastProgressMs_ = r.nowMs;
    ackedLast_ = r.unackedBytes > 0;
  }
  while (!pauses_.empty() && r.nowMs - pauses_.front().ms > p_.pauseWindowMs) pauses_.pop_front();
  sampleRate(r.nowMs);

  int64_t silentMs = r.nowMs - lastProgressMs_;
  if (state_ == State::Up && silentMs > silenceBoundMs()) {
    enter(State::Suspect, r.nowMs, "nothing acknowledged for " + std::to_string(silentMs) + " ms");
  } else if (state_ == State::Suspect && progress) {
    enter(State::Up, r.nowMs, "");
  } else if (state_ == State::Suspect && silentMs > silenceBoundMs() + p_.downAfterMs) {
    enter(State::Down, r.nowMs, "nothing acknowledged for " + std::to_string(silentMs) + " ms");
  }
  return state_;
}

void LinkHealth::notePause(int64_t nowMs, int64_t pauseMs) {
  while (!pauses_.empty() && pauses_.back().pauseMs <= pauseMs) pauses_.pop_back();
  pauses_.push_back({nowMs, pauseMs});
}

double LinkHealth::measuredBytesPerMs() const {
  return rateSamples_.empty() ? 0 : std::max(0.0, rateSamples_.front().bytesPerMs);
}

double LinkHealth::shownBytesPerMs() const {
  double shown = !rateSamples_.empty() && rateSamples_.front().bytesPerMs > 0 ? rateSamples_.front().bytesPerMs
                                                                              : lastShownBytesPerMs_;
  // Only a link that has never delivered anything on this connection is assumed to carry the prior:
  // one that delivered nothing through its whole window is as slow as it last showed, not new.
  if (shown <= 0) return p_.priorBytesPerMs;
  // A link that has not been filled for a while may well carry more by now (a cellular uplink's
  // capacity swings within seconds): its rate is assumed to double every second it goes untested,
  // up to the prior, so it is given enough to show it.
  int64_t untestedMs = lastMs_ - lastBackloggedMs_ - p_.rateWindowMs;
  if (untestedMs > 0 && shown < p_.priorBytesPerMs)
    shown = std::min(p_.priorBytesPerMs, shown * std::exp2(static_cast<double>(untestedMs) / 1000));
  return shown;
}

double LinkHealth::deliveryBytesPerMs() const {
  double shown = shownBytesPerMs();
  if (!backlogged_ || lastRate_ < 0) return shown;
  // A pause is counted by stalledMs(); the rate only follows how much slower the link delivers.
  return std::clamp(lastRate_, shown / kMostSlowdown, shown);
}

int64_t LinkHealth::stalledMs() const {
  if (heldBytes() <= 0) return 0;
  return std::max<int64_t>(0, lastMs_ - lastProgressMs_ - kUsualPauseMs);
}

double LinkHealth::arrivalAfterMs(int64_t bytesAhead) const {
  // A link that has stopped delivering is at least that far behind, from the moment it shows.
  return arrivalAtRate(bytesAhead, deliveryBytesPerMs()) + static_cast<double>(stalledMs());
}

double LinkHealth::arrivalAtRate(int64_t bytesAhead, double bytesPerMs) const {
  // A link that has not measured its delay yet is tried: that is how it measures it.
  double rtt = baseRttMs();
  double queued = std::max(0.0, static_cast<double>(bytesAhead) - bytesPerMs * rtt);
  return queued / bytesPerMs + rtt / 2;
}

double LinkHealth::soonestArrivalMs() const { return arrivalAtRate(heldBytes(), shownBytesPerMs()); }

double LinkHealth::baseRttMs() const { return rttLows_.empty() ? srtt_ : rttLows_.front().rttMs; }
