/*
 * The application object that ties configuration, the SRT listener, running stream groups and
 * periodic work together. Text goes through applyConfigText into ConfigStore and into an
 * AgentSettings snapshot, which group code reads through the GroupContext callbacks built in
 * makeContext. Groups add themselves via registerGroup; stop takes them out and stops them, and
 * statisticsPass drops the ended ones. onTick drives statistics, interface rescans, status
 * watching and queue resets. Separate mutexes guard the settings snapshot, the interface list, the
 * group registry, the status watch, and start/stop.
 */
#include "app/mainapp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/interfacefilter.h"
#include "app/tick.h"
#include "core/log.h"
#include "core/utils.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "stream/srtutils.h"

// The fallback text is the default's decimal form, so an absent key parses to the default. An
// unparsable or out-of-range value logs a warning and returns the default: for example, srt_port
// "70000" gives 9001.
int intSetting(IGlobalState& state, const std::string& key, int defaultValue) {
  std::string text = state.getValue(key, std::to_string(defaultValue));
  int value = defaultValue;
  int min = INT32_MIN, max = INT32_MAX;
  settingRange(toLowerText(key), min, max);
  if (!parseDecimal(text, value) || value < min || value > max) {
    LOG_WARN("WARN: bad value of " + key + ": \"" + printableText(text) + "\", using " + std::to_string(defaultValue));
    return defaultValue;
  }
  return value;
}

// startMs_ calls clockMs_() and listener_ takes context_, so those members must be declared, and
// so initialized, before the members that use them.
MainApp::MainApp(MainAppEnv env)
    : adapters_(env.adapters),
      configPath_(env.configPath ? env.configPath : std::function<std::string()>(configFilePath)),
      clockMs_(env.clockMs ? env.clockMs : std::function<int64_t()>([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      })),
      startMs_(clockMs_()),
      context_(makeContext()),
      listener_(context_, [this] { return callers_.load(); }),
      ports_([this] { return listenerPort(); }),
      resolver_(std::move(env.lookup)) {
  // Without an injected adapter source, the app owns a SystemAdapterSource; from here on adapters_
  // is never null.
  if (!adapters_) {
    ownAdapters_ = std::make_unique<SystemAdapterSource>();
    adapters_ = ownAdapters_.get();
  }
  setGlobalState(this);
  initSrtLogging();
  LOG("-- CONFIG PATH: " + configPath_());
  // With save false, the file's text is neither checked by configProblem nor rewritten; it only
  // has to parse.
  applyConfigText(readConfigText(), false);
  if (env.startTick) ticker_ = std::make_unique<Ticker>(*this, env.tickPeriod);
  // An unattended unit (a reboot, a supervisor's restart) takes the encoder's stream without a Start.
  if (intSetting(*this, "autostart", env.autostartDefault) == 1) {
    LOG("-- AUTOSTART: the SRT listener starts without a Start");
    start();
  }
}

// The ticker goes first, so no tick runs during teardown. The global state is cleared only if it
// still points at this app.
MainApp::~MainApp() {
  ticker_.reset();
  stop();
  listener_.stopAndWait();  // its thread reads the settings through its context
  // Groups still starting see the stopped listener and end without registering.
  groupThreads_.joinAll();
  if (globalState() == this) setGlobalState(nullptr);
}

std::string MainApp::readConfigText() {
  std::string path = configPath_();
  // u8path reads the path as UTF-8, and binary mode keeps the bytes unchanged. A missing or
  // unreadable file yields empty text, which applyConfigText then refuses.
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

bool MainApp::applyConfigText(const std::string& text, bool save) {
  ConfigMap map = parseConfigText(text);
  if (map.empty()) {
    LOG_WARN("BAD CONFIG FORMAT. " + printableText(maskSecrets(text)));
    return false;
  }
  if (save) {
    // A posted text is checked and kept on disk before it is put in force: a text that would cut
    // the agent off, or one that could not be kept, changes nothing.
    std::string problem = ::configProblem(text);
    if (!problem.empty()) {
      LOG_WARN("-- CONFIG REFUSED: " + printableText(problem) + ". " + printableText(maskSecrets(text)));
      return false;
    }
    std::string path = configPath_();
    std::string error;
    if (!writeFileAtomically(path, text, error)) {
      LOG_ERROR("-- ERROR: config not saved, " + path + " and the settings in force stay as they were: " + error);
      return false;
    }
    LOG("-- CONFIG SAVED--");
  }
  // Warnings are logged both for a file read at start and for a posted text.
  for (const std::string& warning : configWarnings(text)) LOG_WARN("-- CONFIG WARNING: " + warning);
  config_.replace(map);
  // A log_level that does not parse leaves Debug in force.
  LogLevel level = LogLevel::Debug;  // also for a text that is no level
  parseLogLevel(getValue("log_level", "debug"), level);
  setLogLevel(level);
  // readSettings reads most values through getValue, that is from config_, so it must come after
  // config_.replace; called earlier, it would build the snapshot from the previous map.
  std::shared_ptr<const AgentSettings> settings = readSettings(map);
  std::lock_guard<std::mutex> lock(settingsMutex_);
  settings_ = std::move(settings);
  return true;
}

// Defaults come from a default-constructed AgentSettings. Only interfaceDestinations is taken from
// `map`: every key that is not a known setting becomes one, whatever its value.
std::shared_ptr<const AgentSettings> MainApp::readSettings(const ConfigMap& map) {
  const AgentSettings defaults;
  auto s = std::make_shared<AgentSettings>();
  s->srtLatency = intSetting(*this, "srt_latency", defaults.srtLatency);
  s->srtPbKeyLen = intSetting(*this, "srt_pbkeylen", defaults.srtPbKeyLen);
  s->srtPassphrase = getValue("srt_passphrase", "");
  s->maxCallers = intSetting(*this, "max_callers", defaults.maxCallers);
  s->backup = intSetting(*this, "backup", defaults.backup);
  s->linkMaxDelayMs = intSetting(*this, "link_max_delay_ms", defaults.linkMaxDelayMs);
  s->checkIfacePeriodSec = intSetting(*this, "check_iface_period_sec", defaults.checkIfacePeriodSec);
  s->linkPassphrase = getValue("link_passphrase", "");
  s->destination = getValue("destination", kDefaultDestination);
  for (const auto& [key, value] : map)
    if (!isKnownSetting(key)) s->interfaceDestinations.emplace(key, value);
  s->inWaitMs = intSetting(*this, "in_wait_ms", defaults.inWaitMs);
  s->inWaitMaxMs = intSetting(*this, "in_wait_max_ms", defaults.inWaitMaxMs);
  return s;
}

// The caller gets a shared snapshot that stays valid after a later replacement.
std::shared_ptr<const AgentSettings> MainApp::settings() {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return settings_;
}

// Every callback captures `this`, so none may run after the app is gone. The destructor therefore
// stops the listener and joins the group threads before the members go away.
GroupContext MainApp::makeContext() {
  GroupContext c;
  c.link.settings = [this] { return settings(); };
  c.link.ports = &ports_;
  c.link.resolver = &resolver_;
  c.link.event = [this](const std::string& text) { addLogEntry(text); };
  c.link.traffic = [this](const std::string& iface, uint64_t bytes, bool outgoing) {
    addTraffic(iface, bytes, outgoing);
  };
  c.link.interfaces = [this] { return interfaces(); };
  c.link.clockMs = [this] { return clockMs_(); };
  c.link.connectMutex = &connectMutex_;
  c.scanAdapters = [this] { return scanAdapters(); };
  c.refreshInterfaces = [this] { return refreshInterfaces(); };
  c.running = [this] { return isRunning(); };
  c.registerGroup = [this](std::shared_ptr<IStreamGroup> group, bool isSenderGroup) {
    registerGroup(std::move(group), isSenderGroup);
  };
  c.startThread = [this](const char* name, std::function<void()> body) { return startThread(name, std::move(body)); };
  return c;
}

std::string MainApp::configProblem(const std::string& text) { return ::configProblem(text); }

std::vector<std::string> MainApp::configWarnings(const std::string& text) {
  std::vector<std::string> names;
  // All listed adapters are passed, including those that are down or loopback, unlike the list the
  // agent sends over.
  for (const AdapterInfo& adapter : adapters_->listAdapters()) names.push_back(adapter.name);
  return ::configWarnings(text, names);
}

std::string MainApp::getValue(const std::string& key, const std::string& defaultValue) {
  return config_.get(key, defaultValue);
}

void MainApp::start() {
  std::lock_guard<std::mutex> lock(serviceMutex_);
  // serviceMutex_ keeps start and stop from overlapping. The port is read again at each start, so
  // a changed srt_port takes effect on the next start.
  listener_.start(listenerPort());
}

void MainApp::stop() {
  std::lock_guard<std::mutex> lock(serviceMutex_);
  listener_.stop();
  std::vector<std::shared_ptr<IStreamGroup>> senders, plbs;
  {
    std::lock_guard<std::mutex> groupsLock(groupsMutex_);
    // The registry is emptied under groupsMutex_, and the groups are stopped outside it. Sender
    // groups are stopped only while live; PLB groups always are.
    senders.swap(senderGroups_);
    plbs.swap(plbGroups_);
  }
  for (auto& g : senders)
    if (g->isLive()) g->stop();
  for (auto& g : plbs) g->stop();
}

bool MainApp::isRunning() { return listener_.isRunning(); }

int32_t MainApp::listenerPort() {
  int port = intSetting(*this, "srt_port", 9001);
  // Logs on every call, including each start.
  LOG("LISTENER PORT:" + std::to_string(port));
  return port;
}

InterfaceList MainApp::interfaces() {
  std::lock_guard<std::mutex> lock(ifaceMutex_);
  return interfaces_;
}

InterfaceList MainApp::scanAdapters() { return usableEntries(adapters_->listAdapters()); }

bool MainApp::refreshInterfaces() {
  InterfaceList fresh = filterInterfaces(scanAdapters(), getValue("ignore", ""));
  {
    std::lock_guard<std::mutex> lock(ifaceMutex_);
    // An unchanged list keeps the old one and returns false; only a change is logged and returns
    // true.
    if (fresh == interfaces_) return false;
    interfaces_ = std::move(fresh);
  }
  LOG("-- CHANGE IFACES DETECTED --");
  return true;
}

void MainApp::registerGroup(std::shared_ptr<IStreamGroup> group, bool isSenderGroup) {
  std::lock_guard<std::mutex> lock(groupsMutex_);
  (isSenderGroup ? senderGroups_ : plbGroups_).push_back(std::move(group));
}

void MainApp::addTraffic(const std::string& name, uint64_t bytes, bool outgoing) {
  traffic_.add(name, bytes, outgoing);
}

TrafficMap MainApp::trafficRecords() { return traffic_.snapshot(); }

void MainApp::addLogEntry(const std::string& text) { events_.add(logTimestamp(), text); }
std::string MainApp::recentLogJson() { return events_.json(); }

StreamStatus MainApp::streamStatus() {
  StreamStatus status;
  // Copies of the registry let describe run without groupsMutex_. Ended groups are skipped: sender
  // groups that are not live, and PLB groups that have ended.
  for (auto& g : senderGroupsCopy())
    if (g->isLive()) g->describe(status);
  for (auto& g : plbGroupsCopy())
    if (!g->ended()) g->describe(status);
  return status;
}

AgentStatus MainApp::agentStatus() {
  AgentStatus status;
  status.stream = streamStatus();
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watch_.present(status.stream);
  }
  status.interfaces = interfaces();
  status.events = events_.statusEvents();
  status.running = isRunning();
  status.nowMs = clockMs_();
  status.uptimeMs = status.nowMs - startMs_;
  return status;
}

void MainApp::watchStatus() {
  StreamStatus now = streamStatus();
  std::vector<StatusEvent> events;
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    // Only the update runs under watchMutex_; events are logged and recorded after the lock is
    // released.
    events = watch_.update(now, clockMs_());
  }
  for (const auto& event : events) {
    LOG("-- " + event.text);
    events_.addStatus(event);
  }
}

std::vector<std::shared_ptr<IStreamGroup>> MainApp::senderGroupsCopy() {
  std::lock_guard<std::mutex> lock(groupsMutex_);
  return senderGroups_;
}

std::vector<std::shared_ptr<IStreamGroup>> MainApp::plbGroupsCopy() {
  std::lock_guard<std::mutex> lock(groupsMutex_);
  return plbGroups_;
}

bool MainApp::startThread(const char* name, std::function<void()> body) {
  // Threads named "grp-recv" or "plb-group" count in callers_, which the listener reads through
  // its constructor lambda. The counter goes up before the thread starts, and Leave's destructor
  // lowers it when the body returns or throws; if the start fails, it is lowered right away.
  bool caller = std::strcmp(name, "grp-recv") == 0 || std::strcmp(name, "plb-group") == 0;
  if (!caller) return groupThreads_.start(name, std::move(body));
  ++callers_;
  bool started = groupThreads_.start(name, [this, body = std::move(body)] {
    struct Leave {
      std::atomic<int>& callers;
      ~Leave() { --callers; }
    } leave{callers_};
    body();
  });
  if (!started) --callers_;
  return started;
}

void MainApp::statisticsPass(int64_t nowNs) {
  // Finished threads are reaped first. beginPass returns the seconds since the last pass, which
  // computeRates uses.
  groupThreads_.reap();
  int64_t seconds = traffic_.beginPass(nowNs);
  for (auto& g : senderGroupsCopy())
    if (g->isLive()) g->collectStats();
  for (auto& g : plbGroupsCopy()) g->collectStats();
  traffic_.computeRates(seconds);
  // Ended sending groups are skipped by everything that walks the registry; letting go of them
  // here frees them once their threads are done, however many callers come and go.
  std::lock_guard<std::mutex> lock(groupsMutex_);
  senderGroups_.erase(std::remove_if(senderGroups_.begin(), senderGroups_.end(),
                                     [](const std::shared_ptr<IStreamGroup>& g) { return !g->isLive(); }),
                      senderGroups_.end());
  plbGroups_.erase(std::remove_if(plbGroups_.begin(), plbGroups_.end(),
                                  [](const std::shared_ptr<IStreamGroup>& g) { return g->ended(); }),
                   plbGroups_.end());
}

void MainApp::onTick(uint64_t counter) {
  // Counter 0 meets every modulus. The statistics pass runs every 5th tick, the interface rescan
  // every 10th tick or on every tick while the list is empty, and the queue reset every 60th.
  if (counter % 5 == 0)
    statisticsPass(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  bool noInterfaces;
  {
    std::lock_guard<std::mutex> lock(ifaceMutex_);
    noInterfaces = interfaces_.empty();
  }
  if (noInterfaces || counter % 10 == 0) refreshInterfaces();
  watchStatus();
  if (counter % 60 == 0) {
    int mb = intSetting(*this, "q_limit_mb", 10);
    // Megabytes become bytes by a shift of 20: the default of 10 gives 10485760.
    int64_t limit = static_cast<int64_t>(mb) << 20;
    for (auto& g : senderGroupsCopy())
      if (g->isLive()) g->autoResetQueues(limit);
  }
}
