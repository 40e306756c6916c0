#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/hostresolver.h"
#include "core/streamstatus.h"
#include "stream/agentsettings.h"

using InterfaceEntry = std::pair<std::string, std::string>;  // name, IPv4 address
using InterfaceList = std::vector<InterfaceEntry>;

// Local ports for outgoing links.
class IPortPool {
 public:
  virtual uint32_t acquire() = 0;
  virtual void release(uint32_t port) = 0;

 protected:
  ~IPortPool() = default;
};

// What a link is given by its group, which has it from the agent. Everything it refers to lives
// as long as the agent, which joins every group's thread before it goes.
struct LinkContext {
  // The settings in force: a snapshot, replaced whole when a configuration is applied.
  std::function<std::shared_ptr<const AgentSettings>()> settings;
  IPortPool* ports = nullptr;
  HostResolver* resolver = nullptr;
  // Something the operator should know happened, in the operator's words.
  std::function<void(const std::string& text)> event;
  // A link's byte total over its interface so far.
  std::function<void(const std::string& iface, uint64_t bytes, bool outgoing)> traffic;
  // The interfaces the agent uses now.
  std::function<InterfaceList()> interfaces;
  // The wall clock the status times are on, milliseconds since the Unix epoch.
  std::function<int64_t()> clockMs;
  // Held while a link binds: at most one at a time, so two links never take the same port.
  std::mutex* connectMutex = nullptr;

  std::unique_lock<std::mutex> holdConnect() const { return std::unique_lock<std::mutex>(*connectMutex); }
};

// What the agent's registry needs of a sending or playback group.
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

// What a group and the listener that makes it are given by the agent.
struct GroupContext {
  LinkContext link;
  // The adapters present now, before the `ignore` setting.
  std::function<InterfaceList()> scanAdapters;
  // Scans the adapters again for `interfaces`; true when they changed.
  std::function<bool()> refreshInterfaces;
  // Whether the agent's service (its listener) runs.
  std::function<bool()> running;
  // Puts a group in the registry the statistics pass and the status walk.
  std::function<void(std::shared_ptr<IStreamGroup> group, bool isSenderGroup)> registerGroup;
  // Starts a named thread the agent owns and joins; false when no thread could be made.
  std::function<bool(const char* name, std::function<void()> body)> startThread;
};
