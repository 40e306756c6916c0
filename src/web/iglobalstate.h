#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/streamstatus.h"
#include "core/trafficstats.h"
#include "stream/linkcontext.h"

// Something the operator should know happened, in the operator's words.
struct StatusEvent {
  int64_t timeMs = 0;  // milliseconds since the Unix epoch
  std::string kind;    // "link_up", "link_suspect", "link_down", "stream_started", "stream_stopped", "not_reaching",
                       // "reaching", "overload", "capacity"
  std::string text;
};

// What the operator sees: the groups' snapshot and what the agent knows beside it.
struct AgentStatus {
  StreamStatus stream;
  InterfaceList interfaces;         // the usable interfaces, each a card even without a link
  std::vector<StatusEvent> events;  // newest first
  bool running = false;
  int64_t nowMs = 0;     // the clock the snapshot's times are on
  int64_t uptimeMs = 0;  // since the agent started
};

// The application state service the web layer and the tick reach through `globalState()`. The
// groups, their links and the listener are given a GroupContext instead.
class IGlobalState {
 public:
  virtual std::string readConfigText() = 0;
  virtual bool applyConfigText(const std::string& text, bool save) = 0;
  virtual std::string getValue(const std::string& key, const std::string& defaultValue) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isRunning() = 0;
  virtual int32_t listenerPort() = 0;
  // Why a posted text must not replace the settings in force; empty when it may (see configProblem).
  virtual std::string configProblem(const std::string& text) = 0;
  // What the operator should know of a configuration text (see configWarnings), against this
  // machine's interfaces.
  virtual std::vector<std::string> configWarnings(const std::string& text) = 0;
  virtual InterfaceList interfaces() = 0;
  // A consistent copy: the records change under the statistics pass.
  virtual TrafficMap trafficRecords() = 0;
  virtual std::string recentLogJson() = 0;
  virtual AgentStatus agentStatus() = 0;

 protected:
  ~IGlobalState() = default;
};

// The process-wide instance; null until the application publishes itself.
IGlobalState* globalState();
void setGlobalState(IGlobalState* state);
