#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/threadset.h"
#include "endpoint/outputtable.h"
#include "endpoint/status.h"

class StatusServer;

namespace ep {

// What the endpoint does besides the streams: the HTTP status server ("ep-http"), and every few
// seconds ("ep-stats") one STATS line per group, closing outputs no stream uses, giving back what
// ended groups freed, and joining threads that ended.
class Housekeeping {
 public:
  using StatusFn = std::function<EndpointStatus()>;
  using CountFn = std::function<uint64_t()>;
  // Threads start in `threads`, whose owner joins them after setting `stopping`. `groupsEnded`
  // counts the groups that ended so far.
  Housekeeping(StatusFn status, CountFn groupsEnded, OutputTable& outputs, ThreadSet& threads,
               const std::atomic<bool>& stopping);
  ~Housekeeping();
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  // Serves GET /status and /metrics (port 0: any free one); false, with its line, when it cannot.
  bool startHttp(const std::string& address, int port);
  void stopHttp();
  void startStats();

 private:
  void statsLoop();

  const StatusFn status_;
  const CountFn groupsEnded_;
  OutputTable& outputs_;
  ThreadSet& threads_;
  const std::atomic<bool>& stopping_;
  std::unique_ptr<StatusServer> http_;
};

}  // namespace ep
