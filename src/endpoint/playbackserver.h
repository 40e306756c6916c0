#pragma once
#include <srt/srt.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/threadannotations.h"
#include "core/threadset.h"
#include "endpoint/returnsender.h"

namespace ep {

// The return stream: playback groups of links the agents open to receive a stream from the
// endpoint. Each group gets a thread of its own ("ep-playback") that reads the source and sends it.
class PlaybackServer {
 public:
  struct Settings {
    std::string source;
    int fileKbps = 4000;  // the pace of a file source
    ReturnSender::Settings sending;
  };
  // Group threads start in `threads`, whose owner joins them after setting `stopping`.
  PlaybackServer(Settings settings, ThreadSet& threads, const std::atomic<bool>& stopping);
  PlaybackServer(const PlaybackServer&) = delete;
  PlaybackServer& operator=(const PlaybackServer&) = delete;

  // Takes an accepted link into its group, which starts when it is new or ending.
  void addLink(const std::string& groupId, const std::string& streamId, SRTSOCKET sock, std::string peer)
      EXCLUDES(groupsMutex_);
  size_t groupCount() const EXCLUDES(groupsMutex_);
  // The links of a group that runs; -1 when none of that id does.
  int linksOf(const std::string& groupId) const EXCLUDES(groupsMutex_);

 private:
  void servePlayback(const std::shared_ptr<PlaybackGroup>& group) EXCLUDES(groupsMutex_);

  const Settings settings_;
  ThreadSet& threads_;
  const std::atomic<bool>& stopping_;

  // Lock order: this one, then a group's links lock.
  mutable dv::Mutex groupsMutex_ ACQUIRED_BEFORE(PlaybackGroup::linksMutex);
  std::map<std::string, std::shared_ptr<PlaybackGroup>> groups_ GUARDED_BY(groupsMutex_);
};

}  // namespace ep
