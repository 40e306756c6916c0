#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream/linkcontext.h"

// What a listener, a group or a link is given, for tests without an agent: the settings passed in
// (replace() puts new ones in force whole), ports counting up, no interface, the events kept, and
// no thread (a group given it ends at once).
class TestContext {
 public:
  explicit TestContext(AgentSettings settings = {}) : settings_(std::make_shared<const AgentSettings>(settings)) {
    GroupContext& c = context;
    c.link.settings = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return settings_;
    };
    c.link.ports = &ports_;
    c.link.resolver = &resolver_;
    c.link.event = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(text);
    };
    c.link.traffic = [](const std::string&, uint64_t, bool) {};
    c.link.interfaces = [] { return InterfaceList{}; };
    c.link.clockMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    c.link.connectMutex = &connectMutex_;
    c.scanAdapters = [] { return InterfaceList{}; };
    c.refreshInterfaces = [] { return false; };
    c.running = [] { return false; };
    c.registerGroup = [](std::shared_ptr<IStreamGroup>, bool) {};
    c.startThread = [](const char*, std::function<void()>) { return false; };
  }

  void replace(AgentSettings settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = std::make_shared<const AgentSettings>(std::move(settings));
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  GroupContext context;

 private:
  struct Ports : IPortPool {
    uint32_t acquire() override { return next++; }
    void release(uint32_t) override {}
    uint32_t next = 20000;
  };

  std::mutex mutex_;
  std::shared_ptr<const AgentSettings> settings_;  // guarded by mutex_
  std::vector<std::string> events_;                // guarded by mutex_
  Ports ports_;
  HostResolver resolver_;
  std::mutex connectMutex_;
};
