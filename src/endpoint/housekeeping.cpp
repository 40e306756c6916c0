/*
 * Runs the endpoint's side work on threads of the shared ThreadSet: an HTTP status server that
 * answers from the status callback, and a stats loop. The loop checks the stop flag and reaps
 * ended threads every 100 ms. Every 5 seconds it closes outputs no stream uses, trims the heap
 * once more groups have ended, and logs one line per group. startHttp starts its serving thread
 * only after the port is bound, and stopHttp acts only on a server that startHttp created.
 */
#include "endpoint/housekeeping.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/log.h"
#include "core/utils.h"
#include "endpoint/statusserver.h"
#include "platform/system.h"

namespace ep {

namespace {

using Clock = std::chrono::steady_clock;

// How often the loop looks at the stop flag.
constexpr int kPollMs = 100;

// RTT on a LAN is well under a millisecond: one decimal.
std::string formatMs(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", ms);
  return buf;
}

// Rounds to the nearest whole kbit/s by adding 0.5 before truncating: 1234.5 becomes "1235
// kbit/s".
std::string kbpsText(double kbps) { return std::to_string(static_cast<long long>(kbps + 0.5)) + " kbit/s"; }

// One line per group: its rate and delivery, then each link and each output.
std::string statsLine(const GroupStatus& g) {
  std::string line = "-- STATS " + g.name + " (group " + printableText(g.id) + ") " + kbpsText(g.kbps) +
                     ", delivered " + std::to_string(g.delivered) + " skipped " + std::to_string(g.skipped) +
                     " duplicates " + std::to_string(g.duplicates) + " stored " + std::to_string(g.stored) +
                     " waiting " + std::to_string(g.waitingMs) + " ms; links";
  // Links in state "down" are only counted; the rest are listed, and shown counts them.
  int downCount = 0, shown = 0;
  for (const auto& l : g.links) {
    if (l.state == "down") {
      ++downCount;
      continue;
    }
    ++shown;
    line += " " + l.peer + " " + kbpsText(l.rateKbps) + " rtt " + formatMs(l.rttMs) + " ms lost " +
            std::to_string(l.lost) + (l.state == "up" ? "" : " " + l.state) + ",";
  }
  // Each entry ends with a comma; the last one is cut here. With none shown the text still ends in
  // "links" and gets " none".
  if (line.back() == ',') line.pop_back();
  if (shown == 0) line += " none";
  if (downCount) line += " (" + std::to_string(downCount) + " left lately)";
  line += "; outputs";
  for (const auto& o : g.outputs)
    line += " " + o.target + " " + o.state + " " + kbpsText(o.kbps) + " dropped " + std::to_string(o.dropped) + ",";
  if (g.outputs.empty()) line += " none";
  if (line.back() == ',') line.pop_back();
  return line;
}

}  // namespace

Housekeeping::Housekeeping(StatusFn status, CountFn groupsEnded, OutputTable& outputs, ThreadSet& threads,
                           const std::atomic<bool>& stopping)
    : status_(std::move(status)),
      groupsEnded_(std::move(groupsEnded)),
      outputs_(outputs),
      threads_(threads),
      stopping_(stopping) {}

Housekeeping::~Housekeeping() = default;

bool Housekeeping::startHttp(const std::string& address, int port) {
  http_ = std::make_unique<StatusServer>(status_, address);
  // The port actually bound is logged, which differs from `port` when 0 asked for any free one.
  int bound = http_->bind(port);
  if (bound < 0) {
    LOG_ERROR("-- ERROR: cannot serve HTTP on " + address + ":" + std::to_string(port));
    return false;
  }
  LOG("HTTP LISTEN " + address + ":" + std::to_string(bound));
  threads_.start("ep-http", [this] { http_->serve(); });
  return true;
}

void Housekeeping::stopHttp() {
  if (http_) http_->stop();
}

void Housekeeping::startStats() {
  threads_.start("ep-stats", [this] { statsLoop(); });
}

void Housekeeping::statsLoop() {
  auto next = Clock::now() + std::chrono::seconds(5);
  uint64_t trimmedAt = 0;
  while (!stopping_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    threads_.reap();
    if (Clock::now() < next) continue;
    // The deadline steps by a fixed 5 s instead of restarting from now, so passes do not drift; a
    // loop that fell 20 s behind runs four passes on consecutive polls.
    next += std::chrono::seconds(5);
    outputs_.closeUnused();
    // What ended groups and their links freed goes back to the system, not only to the heap.
    const uint64_t ended = groupsEnded_();
    // Trimming runs only when at least one group ended since the last trim.
    if (ended != trimmedAt) {
      trimmedAt = ended;
      trimHeap();
    }
    for (const auto& g : status_().groups) LOG(statsLine(g));
  }
}

}  // namespace ep
