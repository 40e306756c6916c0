#pragma once
#include <srt/srt.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/output.h"
#include "stream/reorderbuffer.h"

struct EndpointOptions {
  int port = 9000;
  std::string output = "-";
  int latencyMs = 1000;
  std::string playbackSource;
  int playbackBitrateKbps = 4000;
};

// The far end of the bonded links: accepts them, groups them by group id, puts each group's
// packets back in order and writes the stream out.
class Endpoint {
 public:
  explicit Endpoint(EndpointOptions options);
  ~Endpoint();
  // Listens and serves until stop(); false when the port cannot be listened on.
  bool run();
  void stop();

 private:
  struct Link {
    SRTSOCKET sock;
    std::string name;
  };
  struct Group {
    std::string id;
    std::string streamId;
    std::atomic<bool> stop{false};
    std::atomic<int> links{0};
    std::atomic<uint64_t> delivered{0};
    std::unique_ptr<ReorderBuffer> reorder;
    std::mutex linksMutex;
    std::vector<Link> linkList;  // guarded by linksMutex
  };

  // A playback group: the endpoint numbers a source into packets and spreads them over its links.
  struct PlaybackGroup {
    std::string id;
    std::atomic<bool> stop{false};
    std::mutex linksMutex;
    std::vector<SRTSOCKET> links;  // guarded by linksMutex
  };

  void acceptLoop();
  void addPlaybackLink(const std::string& groupId, const std::string& streamId, SRTSOCKET sock);
  void servePlayback(std::shared_ptr<PlaybackGroup> group);
  void serveLink(std::shared_ptr<Group> group, SRTSOCKET sock, std::string name);
  void deliverLoop(std::shared_ptr<Group> group);
  void statsLoop();
  std::shared_ptr<Group> groupFor(const std::string& groupId, const std::string& streamId);

  EndpointOptions options_;
  std::unique_ptr<StreamOutput> output_;
  std::atomic<bool> stopping_{false};
  SRTSOCKET listener_ = SRT_INVALID_SOCK;
  std::mutex groupsMutex_;
  std::map<std::string, std::shared_ptr<Group>> groups_;                  // guarded by groupsMutex_
  std::map<std::string, std::shared_ptr<PlaybackGroup>> playbackGroups_;  // guarded by groupsMutex_
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;  // guarded by threadsMutex_; joined by the destructor
};
