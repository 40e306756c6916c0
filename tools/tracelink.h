// One direction of a trace-driven link: a drop-tail queue in bytes served only at the delivery
// opportunities of one or more capacity traces (their sum), then held for a one-way delay.
// Time is passed in (microseconds), so the arithmetic is tested without sockets or sleeps.
//
// Trace format: one line per 1500-byte delivery opportunity, its time in ms from the start; the
// trace repeats with a period of its last timestamp. A packet may use part of an opportunity, the
// rest carrying the next packet; a larger packet spans opportunities; capacity that finds nothing
// queued is lost.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace tracelink {

constexpr int64_t kOpportunityBytes = 1500;

struct Trace {
  std::vector<int64_t> ms;  // ascending
  int64_t periodMs = 0;

  // Reads a trace; false (with a reason) if it has no line, a line that is not a time, times that
  // go back, or a period of 0 (it would repeat for ever in no time).
  static bool parse(std::istream& in, Trace& out, std::string& error) {
    out = {};
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
      ++lineNo;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      size_t used = 0;
      long long value = -1;
      try {
        value = std::stoll(line, &used);
      } catch (...) {
        value = -1;
      }
      if (value < 0 || line.find_first_not_of(" \t\r", used) != std::string::npos) {
        error = "line " + std::to_string(lineNo) + " is not a time in ms";
        return false;
      }
      if (!out.ms.empty() && value < out.ms.back()) {
        error = "line " + std::to_string(lineNo) + " goes back in time";
        return false;
      }
      out.ms.push_back(value);
    }
    if (out.ms.empty() || out.ms.back() <= 0) {
      error = "no opportunity after 0 ms";
      return false;
    }
    out.periodMs = out.ms.back();
    return true;
  }

  // What the file implies: its bytes over its duration.
  double meanKbps() const {
    return static_cast<double>(ms.size()) * kOpportunityBytes * 8 / static_cast<double>(periodMs);
  }

  // Opportunities within [fromMs, toMs) of the looped trace.
  int64_t countBetween(int64_t fromMs, int64_t toMs) const { return countBefore(toMs) - countBefore(fromMs); }

 private:
  int64_t countBefore(int64_t atMs) const {
    int64_t loops = atMs / periodMs;
    auto inLoop = std::lower_bound(ms.begin(), ms.end(), atMs - loops * periodMs) - ms.begin();
    return loops * static_cast<int64_t>(ms.size()) + inLoop;
  }
};

template <typename Item>
class TraceLink {
 public:
  struct Delivered {
    int64_t releaseUs;  // when it leaves the link: its last byte's opportunity plus the delay
    Item item;
  };
  struct Counters {
    uint64_t bytesIn = 0, bytesDelivered = 0, bytesDropped = 0, bytesUnused = 0;
  };

  // traces: observed, they must outlive the link; offsetMs: where in the traces the link starts.
  TraceLink(std::vector<const Trace*> traces, int64_t offsetMs, size_t queueBytes, int64_t delayUs)
      : offsetMs_(offsetMs), queueLimit_(queueBytes), delayUs_(delayUs) {
    for (const Trace* t : traces) {
      Cursor c{t, offsetMs / t->periodMs, 0};
      c.index = static_cast<size_t>(std::lower_bound(t->ms.begin(), t->ms.end(), offsetMs - c.loop * t->periodMs) -
                                    t->ms.begin());
      if (c.index == t->ms.size()) {
        c.index = 0;
        ++c.loop;
      }
      cursors_.push_back(c);
    }
  }

  bool started() const { return started_; }
  // The link's time 0: the trace at its offset. Later calls change nothing.
  void start(int64_t nowUs) {
    if (started_) return;
    started_ = true;
    originUs_ = nowUs;
  }

  // A packet of `bytes` arrives at nowUs; false if the queue has no room for it (dropped).
  bool offer(Item item, size_t bytes, int64_t nowUs) {
    start(nowUs);
    // The opportunities before it: one due at this very moment may still carry it.
    advance(nowUs - 1);
    counters_.bytesIn += bytes;
    if (queuedBytes_ + bytes > queueLimit_) {
      counters_.bytesDropped += bytes;
      return false;
    }
    queue_.push_back({bytes, std::move(item)});
    queuedBytes_ += bytes;
    return true;
  }

  // Serves every opportunity due by nowUs, however late the call. (What is queued arrived before
  // them all: offer() serves the earlier ones first.)
  void advance(int64_t nowUs) {
    if (!started_) return;
    while (nextOpportunityUs() <= nowUs) serve(takeOpportunity());
  }

  int64_t nextOpportunityUs() const {
    int64_t best = INT64_MAX;
    for (const Cursor& c : cursors_) best = std::min(best, originUs_ + (c.timeMs() - offsetMs_) * 1000);
    return best;
  }

  bool queueEmpty() const { return queue_.empty(); }
  size_t queuedBytes() const { return queuedBytes_; }
  std::deque<Delivered>& delivered() { return delivered_; }
  const Counters& counters() const { return counters_; }

 private:
  struct Cursor {
    const Trace* trace;
    int64_t loop;
    size_t index;
    int64_t timeMs() const { return trace->ms[index] + loop * trace->periodMs; }
  };
  struct Queued {
    size_t bytes;
    Item item;
  };

  int64_t takeOpportunity() {
    Cursor* first = &cursors_.front();
    for (Cursor& c : cursors_)
      if (c.timeMs() < first->timeMs()) first = &c;
    int64_t atUs = originUs_ + (first->timeMs() - offsetMs_) * 1000;
    if (++first->index == first->trace->ms.size()) {
      first->index = 0;
      ++first->loop;
    }
    return atUs;
  }

  void serve(int64_t atUs) {
    int64_t room = kOpportunityBytes;
    while (room > 0 && !queue_.empty()) {
      Queued& head = queue_.front();
      int64_t rest = static_cast<int64_t>(head.bytes - headSent_);
      if (rest > room) {
        headSent_ += static_cast<size_t>(room);
        counters_.bytesDelivered += static_cast<uint64_t>(room);
        queuedBytes_ -= static_cast<size_t>(room);
        return;
      }
      room -= rest;
      counters_.bytesDelivered += static_cast<uint64_t>(rest);
      queuedBytes_ -= static_cast<size_t>(rest);
      delivered_.push_back({atUs + delayUs_, std::move(head.item)});
      queue_.pop_front();
      headSent_ = 0;
    }
    counters_.bytesUnused += static_cast<uint64_t>(room);
  }

  std::vector<Cursor> cursors_;
  int64_t offsetMs_;
  size_t queueLimit_;
  int64_t delayUs_;
  bool started_ = false;
  int64_t originUs_ = 0;
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;  // not yet carried, the head's part already sent excluded
  size_t headSent_ = 0;
  std::deque<Delivered> delivered_;
  Counters counters_;
};

}  // namespace tracelink
