/*
 * Maps each output target to one OutputFeed shared by every group writing there. Fixed patterns
 * are opened up front by openShared. Patterns with "{stream}" are expanded per stream id in
 * forStream, which looks the target up with take, or opens it outside the lock and registers it
 * with publish. closeUnused ends per-stream feeds that no group holds, and stopAll ends them all;
 * feeds are always stopped after the lock is released.
 */
#include "endpoint/outputtable.h"

#include <algorithm>

#include "core/clock.h"
#include "core/log.h"
#include "core/utils.h"
#include "stream/plbpacket.h"
#include "stream/reorderbuffer.h"

namespace ep {

OutputTable::OutputTable(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

std::shared_ptr<OutputFeed> OutputTable::open(const std::string& target, std::string& error, bool append) {
  std::unique_ptr<StreamOutput> out = openOutput(target, error, append);
  if (!out) return nullptr;
  // Each feed gets kFeedSlots slots of one payload size each and measures its rate against the
  // steady clock.
  return std::make_shared<OutputFeed>(std::move(out), kFeedSlots, plb::kPayloadSize, steadyNowMs);
}

bool OutputTable::openShared() {
  std::string error;
  // Per-stream ones are opened when their first group comes.
  for (const std::string& pattern : patterns_) {
    if (outputPerStream(pattern)) {
      std::string probe = expandOutput(pattern, "probe");
      std::string host;
      int port = 0;
      if ((startsWith(probe, "udp://") || startsWith(probe, "srt://")) &&
          !parseHostPort(probe, probe.substr(0, 6), host, port)) {
        LOG_ERROR("-- ERROR: bad output address " + pattern);
        return false;
      }
      continue;
    }
    std::shared_ptr<OutputFeed> out = open(pattern, error, false);
    if (!out) {
      LOG_ERROR("-- ERROR: " + error);
      return false;
    }
    dv::MutexLock lock(mutex_);
    slots_[pattern].output = std::move(out);
  }
  return true;
}

std::shared_ptr<OutputFeed> OutputTable::take(const std::string& target) {
  dv::MutexLock lock(mutex_);
  auto it = slots_.find(target);
  if (it == slots_.end()) return nullptr;
  // Taking an output resets its idle mark, so closeUnused counts afresh from its next pass.
  it->second.unusedSinceMs = -1;
  return it->second.output;
}

std::shared_ptr<OutputFeed> OutputTable::publish(const std::string& target, std::shared_ptr<OutputFeed> opened,
                                                 bool perStream) {
  std::shared_ptr<OutputFeed> spare;
  std::shared_ptr<OutputFeed> used;
  {
    dv::MutexLock lock(mutex_);
    Slot& slot = slots_[target];
    // Another group may have published this target while ours was opened outside the lock: the
    // first feed stays, and ours is stopped only after the lock is released, since stop joins the
    // feed's thread.
    if (slot.output) {
      spare = std::move(opened);
    } else {
      slot.output = std::move(opened);
      slot.perStream = perStream;
    }
    slot.unusedSinceMs = -1;
    used = slot.output;
  }
  if (spare) spare->stop();
  return used;
}

std::vector<std::shared_ptr<OutputFeed>> OutputTable::forStream(const std::string& streamId) {
  std::vector<std::shared_ptr<OutputFeed>> outputs;
  for (const std::string& pattern : patterns_) {
    const bool perStream = outputPerStream(pattern);
    const std::string target = perStream ? expandOutput(pattern, streamId) : pattern;
    std::shared_ptr<OutputFeed> out = take(target);
    if (!out) {
      std::string error;
      // Opened with append set, so a per-stream file closed as unused and reopened when its stream
      // returns keeps what it had.
      out = open(target, error, true);
      if (!out) {
        LOG_ERROR("-- ERROR: output for stream " + printableText(streamId) + ": " + error);
        continue;
      }
      out = publish(target, std::move(out), perStream);
    }
    // Two patterns that name one target for this id: the stream goes there once.
    if (std::find(outputs.begin(), outputs.end(), out) == outputs.end()) outputs.push_back(std::move(out));
  }
  return outputs;
}

void OutputTable::closeUnused() {
  constexpr int64_t kUnusedMs = 30000;
  const int64_t now = steadyNowMs();
  std::vector<std::shared_ptr<OutputFeed>> closing;
  {
    dv::MutexLock lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      // Groups take outputs under this lock, so a count of one (this map) cannot rise meanwhile.
      if (!it->second.perStream || it->second.output.use_count() > 1) {
        it->second.unusedSinceMs = -1;
      } else if (it->second.unusedSinceMs < 0) {
        it->second.unusedSinceMs = now;
      } else if (now - it->second.unusedSinceMs > kUnusedMs) {
        closing.push_back(std::move(it->second.output));
        it = slots_.erase(it);
        continue;
      }
      ++it;
    }
  }
  for (auto& out : closing) {
    LOG("-- OUTPUT " + out->target() + " closed, unused");
    out->stop();
  }
}

void OutputTable::stopAll() {
  std::vector<std::shared_ptr<OutputFeed>> outputs;
  {
    dv::MutexLock lock(mutex_);
    for (auto& [target, slot] : slots_) outputs.push_back(slot.output);
    slots_.clear();
  }
  // stop hands on what is queued and joins threads, so it runs without mutex_.
  for (auto& out : outputs) out->stop();
}

}  // namespace ep
