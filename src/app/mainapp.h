#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/configstore.h"
#include "app/portpool.h"
#include "app/recentevents.h"
#include "app/statuswatch.h"
#include "app/tick.h"
#include "core/threadset.h"
#include "core/trafficstats.h"
#include "ingest/srtserver.h"
#include "platform/adapters.h"
#include "web/iglobalstate.h"

// Reads a decimal setting; a value that does not convert logs a warning naming the key
// and gives the default.
int intSetting(IGlobalState& state, const std::string& key, int defaultValue);

// What MainApp takes from the machine; tests pass their own.
struct MainAppEnv {
  IAdapterSource* adapters = nullptr;       // nullptr: the system's adapters
  std::function<std::string()> configPath;  // empty: working directory + config.ini
  std::chrono::milliseconds tickPeriod{1000};
  bool startTick = true;
  std::function<int64_t()> clockMs;  // empty: the system clock, milliseconds since the Unix epoch
  HostResolver::Lookup lookup;       // empty: the system's name lookup
  // What `autostart` is when config.ini does not say: the command line's --autostart makes it 1.
  int autostartDefault = 0;
};

// The one application state service. Publishes itself as the global IGlobalState for its lifetime.
class MainApp final : public IGlobalState, public ITickHandler {
 public:
  explicit MainApp(MainAppEnv env = {});
  ~MainApp();
  MainApp(const MainApp&) = delete;
  MainApp& operator=(const MainApp&) = delete;

  std::string readConfigText() override;
  bool applyConfigText(const std::string& text, bool save) override;
  std::string getValue(const std::string& key, const std::string& defaultValue) override;
  void start() override;
  void stop() override;
  bool isRunning() override;
  int32_t listenerPort() override;
  std::string configProblem(const std::string& text) override;
  std::vector<std::string> configWarnings(const std::string& text) override;
  InterfaceList interfaces() override;
  TrafficMap trafficRecords() override;
  std::string recentLogJson() override;
  AgentStatus agentStatus() override;

  // The settings in force, replaced whole by applyConfigText.
  std::shared_ptr<const AgentSettings> settings();
  // What the listener, its groups and their links are given.
  const GroupContext& groupContext() const { return context_; }
  IPortPool& portPool() { return ports_; }
  InterfaceList scanAdapters();
  bool refreshInterfaces();
  void registerGroup(std::shared_ptr<IStreamGroup> group, bool isSenderGroup);
  void addTraffic(const std::string& name, uint64_t bytes, bool outgoing);
  void addLogEntry(const std::string& text);
  // Starts a named thread the agent owns: joined once it has ended (at the next statistics pass)
  // or when the agent ends. Groups run on these. False when no thread could be made.
  bool startThread(const char* name, std::function<void()> body);

  // What the registered groups carry now.
  StreamStatus streamStatus();
  // Compares the groups with the last look and posts what changed as operator events (the tick, every second).
  void watchStatus();

  void onTick(uint64_t counter) override;

  // The statistics pass at steady-clock time `nowNs`.
  void statisticsPass(int64_t nowNs);

 private:
  GroupContext makeContext();
  // Reads the settings the groups and the listener use from the configuration in force.
  std::shared_ptr<const AgentSettings> readSettings(const ConfigMap& map);
  std::vector<std::shared_ptr<IStreamGroup>> senderGroupsCopy();
  std::vector<std::shared_ptr<IStreamGroup>> plbGroupsCopy();

  std::unique_ptr<IAdapterSource> ownAdapters_;
  IAdapterSource* adapters_;
  std::function<std::string()> configPath_;
  std::function<int64_t()> clockMs_;
  const int64_t startMs_;
  std::mutex watchMutex_;  // the tick updates the watch, the API reads it
  StatusWatch watch_;      // guarded by watchMutex_

  RecentEvents events_;
  // Callers being served: each accepted caller's group runs on one "grp-recv" or "plb-group" thread
  // from its accept to its end, and the listener caps these.
  std::atomic<int> callers_{0};
  // Refers to the members below; the listener and every group it makes use it.
  const GroupContext context_;
  SRTServer listener_;
  std::mutex serviceMutex_;  // serialises start and stop

  std::mutex ifaceMutex_;
  InterfaceList interfaces_;  // guarded by ifaceMutex_

  std::mutex groupsMutex_;
  std::vector<std::shared_ptr<IStreamGroup>> senderGroups_;  // guarded by groupsMutex_
  std::vector<std::shared_ptr<IStreamGroup>> plbGroups_;     // guarded by groupsMutex_

  PortPool ports_;
  std::mutex connectMutex_;  // at most one connection attempt at a time
  TrafficStats traffic_;
  ConfigStore config_;
  std::mutex settingsMutex_;
  std::shared_ptr<const AgentSettings> settings_ =
      std::make_shared<const AgentSettings>();  // guarded by settingsMutex_
  // Before the groups' threads: their links use it until they are joined.
  HostResolver resolver_;
  // The groups' threads: every group is told to end by stop(), then they are joined before the
  // service goes (they reach it through their context).
  ThreadSet groupThreads_;
  std::unique_ptr<Ticker> ticker_;  // last: stopped first
};
