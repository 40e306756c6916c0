#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hostresolver.h"
#include "core/streamstatus.h"
#include "core/trafficstats.h"

using InterfaceEntry = std::pair<std::string, std::string>;  // name, IPv4 address
using InterfaceList = std::vector<InterfaceEntry>;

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

// What the state service needs of a sending or playback group it keeps in a registry.
class IStreamGroup {
 public:
  virtual ~IStreamGroup() = default;
  virtual void stop() = 0;
  // Sending groups: cleared when the group ends; playback groups are always visited.
  virtual bool isLive() const { return true; }
  // Statistics pass: links report their byte totals with addTraffic.
  virtual void collectStats() {}
  // Playback groups: the loop has ended and the group only waits to be released.
  virtual bool ended() const { return false; }
  // Queue limit, sending groups only.
  virtual void autoResetQueues(int64_t limitBytes) { (void)limitBytes; }
  // Adds what the group carries to a snapshot (any thread).
  virtual void describe(StreamStatus& status) const { (void)status; }
};

// The application state service every part reaches through `globalState()`.
class IGlobalState {
 public:
  virtual std::string readConfigText() = 0;
  virtual bool applyConfigText(const std::string& text, bool save) = 0;
  virtual std::string getValue(const std::string& key, const std::string& defaultValue) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isRunning() = 0;
  virtual int32_t listenerPort() = 0;
  virtual void destinationFor(const std::string& key, std::string& host, uint32_t& port) = 0;
  // Looks up destination host names for the links.
  virtual HostResolver& hostResolver() = 0;
  // What the operator should know of a configuration text (see configWarnings), against this
  // machine's interfaces.
  virtual std::vector<std::string> configWarnings(const std::string& text) = 0;
  virtual InterfaceList interfaces() = 0;
  virtual InterfaceList scanAdapters() = 0;
  virtual bool refreshInterfaces() = 0;
  virtual void registerGroup(std::shared_ptr<IStreamGroup> group, bool isSenderGroup) = 0;
  virtual void addTraffic(const std::string& name, uint64_t bytes, bool outgoing) = 0;
  virtual void streamIdOverride(bool& found, std::string& id) = 0;
  virtual void acquirePort(uint32_t& port) = 0;
  virtual void releasePort(uint32_t port) = 0;
  virtual void lockConnect() = 0;
  virtual void unlockConnect() = 0;
  // A consistent copy: the records change under the statistics pass.
  virtual TrafficMap trafficRecords() = 0;
  virtual void addLogEntry(const std::string& text) = 0;
  virtual std::string recentLogJson() = 0;
  virtual AgentStatus agentStatus() = 0;
  // Starts a named thread the service owns: joined once it has ended (at the next statistics
  // pass) or when the service ends. Groups run on these. False when no thread could be made.
  virtual bool startThread(const char* name, std::function<void()> body) = 0;

 protected:
  ~IGlobalState() = default;
};

class ITickHandler {
 public:
  virtual void onTick(uint64_t counter) = 0;

 protected:
  ~ITickHandler() = default;
};

// The process-wide instance; null until MainApp is constructed.
IGlobalState* globalState();
void setGlobalState(IGlobalState* state);

// Reads a decimal setting; a value that does not convert logs a warning naming the key
// and gives the default.
int intSetting(IGlobalState& state, const std::string& key, int defaultValue);
