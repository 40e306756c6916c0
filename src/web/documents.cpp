/*
 * Renders the agent's state for readers in three forms. The first is the older JSON strings, built
 * by hand: a stat reply, an interface traffic document, and a fake one for page tests. The second
 * is the operator JSON document, built with nlohmann::json. The third is metrics text.
 * interfaceCards merges every stream's links into one card per interface, and totalsOf sums groups
 * and cards. Both the operator document and metricsText take cards and totals the same way, so the
 * two outputs report matching figures for one state.
 */
#include "web/documents.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/linkrank.h"
#include "core/metrics.h"
#include "core/reaching.h"
#include "core/utils.h"

using nlohmann::json;

uint64_t fnv1a64(const std::string& bytes) {
  // This is 64-bit FNV-1a with its standard offset basis and prime. It gives each interface name
  // an id that stays the same across calls and runs.
  uint64_t hash = 14695981039346656037ull;
  for (char ch : bytes) {
    hash ^= static_cast<unsigned char>(ch);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string statDocument(bool running, unsigned battery) {
  // Only a bool and a number are spliced in, so nothing here needs escaping.
  return std::string("{ \"HTML_STAT\" :\"*****\", \"IS_RUNNING\" :") + (running ? "true" : "false") +
         ", \"BatteryLifePercent\" :" + std::to_string(battery) + "}";
}

namespace {

std::string stringMember(const std::string& key, const std::string& value) {
  // Neither key nor value is escaped here; callers pass jsonEscape'd text.
  return "\"" + key + "\": \"" + value + "\"";
}

// `value` goes in as-is and must already be valid JSON.
std::string rawMember(const std::string& key, const std::string& value) { return "\"" + key + "\":" + value; }

std::string intArray(const std::vector<int32_t>& values) {
  std::vector<std::string> items;
  items.reserve(values.size());
  for (int32_t v : values) items.push_back(std::to_string(v));
  return "[" + joinTexts(items, ",") + "]";
}

std::string object(const std::vector<std::string>& members) { return "{ " + joinTexts(members, ",") + "}"; }

}  // namespace

std::string stateDocument(bool running, const InterfaceList& interfaces, const TrafficMap& traffic, unsigned battery,
                          const std::string& logsJson) {
  std::vector<std::string> ifaces;
  // Only interfaces in the list appear. Traffic for names not listed is ignored, and a listed name
  // with no traffic record gets no rate arrays.
  for (const auto& [name, address] : interfaces) {
    std::vector<std::string> members{stringMember("id", std::to_string(fnv1a64(name))),
                                     stringMember("title", jsonEscape(name)), stringMember("ip", jsonEscape(address))};
    auto it = traffic.find(name);
    if (it != traffic.end()) {
      members.push_back(rawMember("out_kbs", intArray(it->second.outHistory)));
      members.push_back(rawMember("in_kbs", intArray(it->second.inHistory)));
    }
    ifaces.push_back(object(members));
  }
  std::vector<std::string> top{rawMember("is_running", running ? "1" : "0"),
                               rawMember("ifaces", "[" + joinTexts(ifaces, ",") + "]"),
                               rawMember("battery_live", std::to_string(battery)), rawMember("logs", logsJson)};
  return "{" + joinTexts(top, ",") + "}";
}

std::string fakeStateDocument(int32_t counter, bool running, unsigned battery) {
  // The two sample sets alternate with the parity of `counter`. A negative odd counter also counts
  // as odd, because -1 % 2 is -1.
  const bool odd = counter % 2 != 0;
  const std::string out = odd ? "[1024, 512, 256, 1024, 512, 256, 1024, 512, 256,1024]"
                              : "[256, 1512, 256, 1024, 512, 256,1024, 1024, 512, 256, 512, 789,300]";
  const std::string in =
      odd ? "[256, 512, 1024, 512, 256, 2034]" : "[1024, 512, 256, 2034, 256, 122,2034, 256, 122,300,488]";
  std::vector<std::string> ifaces;
  // Makes seven interfaces, 0 to 6. Out rates appear on 1 to 5, and in rates appear on the odd
  // ones and on 6. So interface 0 has neither, 1, 3 and 5 have both, 2 and 4 have out only, and 6
  // has in only.
  for (int i = 0; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    std::vector<std::string> members{stringMember("id", "fakeid_" + n),
                                     stringMember("title", (i % 2 ? "Virtual Box Host-Only -" : "Enternet-") + n),
                                     stringMember("ip", "111.899.902.10" + n)};
    const bool hasOut = i >= 1 && i <= 5;
    const bool hasIn = i % 2 == 1 || i == 6;
    if (hasOut) members.push_back(rawMember("out_kbs", out));
    if (hasIn) members.push_back(rawMember("in_kbs", in));
    ifaces.push_back(object(members));
  }
  std::vector<std::string> top{rawMember("is_running", running ? "1" : "0"),
                               rawMember("ifaces", "[" + joinTexts(ifaces, ",") + "]"),
                               rawMember("battery_live", std::to_string(battery))};
  return "{" + joinTexts(top, ",") + "}";
}

namespace {

// Two decimals are all a reader needs, and keep the document short.
double rounded(double value) { return std::isfinite(value) ? std::round(value * 100.0) / 100.0 : 0.0; }

// The stream the page headlines: the first with a caller sending, else the first at all.
const GroupStatus* mainGroup(const StreamStatus& stream) {
  // The result points into stream.groups and is valid only while that stream is unchanged.
  for (const auto& g : stream.groups)
    if (g.input.present) return &g;
  return stream.groups.empty() ? nullptr : &stream.groups.front();
}

json inputJson(const InputStatus& in) {
  return {{"present", in.present},
          {"caller_address", in.callerAddress},
          {"stream_id", in.streamId},
          {"kbps", rounded(in.kbps)},
          {"since_ms", in.sinceMs}};
}

json lastSeenJson(const LinkStatus::Figures& f) {
  // atMs == 0 marks a link never seen connected, which the document shows as null.
  if (f.atMs == 0) return nullptr;
  return {{"at_ms", f.atMs},
          {"out_kbps", rounded(f.outKbps)},
          {"delivered_kbps", rounded(f.deliveredKbps)},
          {"rtt_ms", rounded(f.rttMs)},
          {"loss_percent", rounded(f.lossPercent)},
          {"retrans_percent", rounded(f.retransPercent)},
          {"send_delay_ms", rounded(f.sendDelayMs)}};
}

json linkJson(const LinkStatus& link) {
  return {{"interface", link.iface},
          {"address", link.address},
          {"level", link.level},
          {"state", link.state},
          {"reason", link.reason},
          {"error", link.error},
          {"since_ms", link.sinceMs},
          {"out_kbps", rounded(link.outKbps)},
          {"delivered_kbps", rounded(link.deliveredKbps)},
          {"last_ack_ms", link.lastAckMs},
          {"last_seen", lastSeenJson(link.lastSeen)},
          {"rtt_ms", rounded(link.rttMs)},
          {"rtt_var_ms", rounded(link.rttVarMs)},
          {"loss_percent", rounded(link.lossPercent)},
          {"retrans_percent", rounded(link.retransPercent)},
          {"send_delay_ms", rounded(link.sendDelayMs)},
          {"sent_bytes", link.bytesSent}};
}

// These are sums over all groups for the whole agent. Rates are in kbit/s, with 1000 bits to the
// kilobit, and droppedMs is in milliseconds of stream.
struct Totals {
  double inputKbps = 0, outKbps = 0, deliveredKbps = 0, inKbps = 0, capacityKbps = 0, droppedMs = 0;
  uint64_t dropped = 0, overload = 0, resent = 0, rescued = 0, copyBytes = 0;
};

double deliveredKbpsOf(const GroupStatus& g) {
  double kbps = 0;
  // Delivered rate is the sum over every link of a group, whatever its state.
  for (const auto& link : g.links) kbps += link.deliveredKbps;
  return kbps;
}

// Input and capacity count only groups with a caller present, while out, delivered and the
// counters count every group. inKbps comes from the cards, so it must be given cards built from
// the same state.
Totals totalsOf(const OperatorState& state, const std::vector<InterfaceCard>& cards) {
  Totals t;
  for (const auto& g : state.agent.stream.groups) {
    if (g.input.present) t.inputKbps += g.input.kbps;
    for (const auto& link : g.links) t.outKbps += link.outKbps;
    t.deliveredKbps += deliveredKbpsOf(g);
    t.dropped += g.droppedChunks;
    t.droppedMs += g.droppedMs;
    t.overload += g.overloadSeconds;
    t.resent += g.resentChunks;
    t.rescued += g.rescuedChunks;
    t.copyBytes += g.copyBytes;
    if (g.input.present) t.capacityKbps += g.capacityKbps;
  }
  for (const auto& card : cards) t.inKbps += card.inKbps;
  return t;
}

}  // namespace

// Starts from the agent's interface list and appends any interface that only a link names, keeping
// its first address. Each name gets one card. Rates, bytes sent, the latest acknowledgement and
// the latest last-seen figures are summed or maximised over all of that interface's links in every
// group. The card's state and its other figures come from one link, chosen as described below.
std::vector<InterfaceCard> interfaceCards(const OperatorState& state) {
  const AgentStatus& agent = state.agent;
  std::vector<InterfaceEntry> names = agent.interfaces;
  for (const auto& g : agent.stream.groups)
    for (const auto& link : g.links) {
      bool known = false;
      // This is a linear search, so the first entry for a name wins and duplicates are not added.
      for (const auto& entry : names) known = known || entry.first == link.iface;
      if (!known) names.emplace_back(link.iface, link.address);
    }
  std::vector<InterfaceCard> cards;
  for (const auto& [name, address] : names) {
    InterfaceCard card;
    card.link.iface = name;
    card.link.address = address;
    double outKbps = 0, deliveredKbps = 0;
    uint64_t sent = 0;
    int64_t lastAckMs = 0;
    LinkStatus::Figures lastSeen;
    for (const auto& g : agent.stream.groups) {
      const LinkStatus* best = bestLinkOf(g.links, name);
      // Groups where bestLinkOf finds no link for this interface add nothing, neither rates nor a
      // chosen link.
      if (!best) continue;
      for (const auto& link : g.links)
        if (link.iface == name) {
          outKbps += link.outKbps;
          deliveredKbps += link.deliveredKbps;
          sent += link.bytesSent;
          lastAckMs = std::max(lastAckMs, link.lastAckMs);
          // A replacement that has not connected yet does not hide what the old link last showed.
          if (link.lastSeen.atMs > lastSeen.atMs) lastSeen = link.lastSeen;
        }
      // The first group's best link is taken as it is. A later group replaces it only with a
      // strictly higher linkStateRank, so ties keep the earlier group's link.
      if (!card.hasLink || linkStateRank(best->state) > linkStateRank(card.link.state)) card.link = *best;
      card.hasLink = true;
    }
    // The sums overwrite the chosen link's own figures, so rates and bytes cover the whole
    // interface while state, RTT and loss belong to one link.
    if (card.hasLink) {
      card.link.outKbps = outKbps;
      card.link.deliveredKbps = deliveredKbps;
      card.link.bytesSent = sent;
      card.link.lastAckMs = lastAckMs;
      card.link.lastSeen = lastSeen;
    } else {
      card.link.state = "down";
      // Reasons are tried in order: a stopped service first, then no groups at all, and otherwise
      // groups that simply have no link on this interface.
      card.link.reason = !agent.running                ? "service stopped"
                         : agent.stream.groups.empty() ? "no stream to carry"
                                                       : "no link on this interface";
    }
    auto record = state.traffic.find(name);
    // The traffic records count 1024 bits to the kilobit; the rest of this document 1000.
    if (record != state.traffic.end() && record->second.inKbs > 0) card.inKbps = record->second.inKbs * 1.024;
    cards.push_back(std::move(card));
  }
  return cards;
}

namespace {

// Each card becomes a link object plus in_kbps, in the same order as the cards.
json cardsJson(const std::vector<InterfaceCard>& cards) {
  json links = json::array();
  for (const auto& card : cards) {
    json j = linkJson(card.link);
    j["in_kbps"] = rounded(card.inKbps);
    links.push_back(std::move(j));
  }
  return links;
}

json streamJson(const GroupStatus& g) {
  json groupLinks = json::array();
  for (const auto& link : g.links) groupLinks.push_back(linkJson(link));
  // A negative ack age and a delay of 0 or less both mean no figure, and are written as null
  // rather than as a number. droppedMs is divided by 1000 to give seconds.
  return {{"input", inputJson(g.input)},
          {"links", std::move(groupLinks)},
          {"dropped_chunks", g.droppedChunks},
          {"overload_seconds", g.overloadSeconds},
          {"resent_chunks", g.resentChunks},
          {"rescued_chunks", g.rescuedChunks},
          {"copy_bytes", g.copyBytes},
          {"capacity_kbps", rounded(g.capacityKbps)},
          {"delivered_kbps", rounded(deliveredKbpsOf(g))},
          {"dropped_seconds", rounded(g.droppedMs / 1000)},
          {"reaching_endpoint", reachingEndpoint(g)},
          {"ack_age_ms", g.ackAgeMs >= 0 ? json(g.ackAgeMs) : json(nullptr)},
          {"delay_estimate_ms", g.delayMs > 0 ? json(rounded(g.delayMs)) : json(nullptr)}};
}

// Each return stream becomes one object, in the order the agent lists them.
json playbackJson(const std::vector<PlaybackStatus>& streams) {
  json playback = json::array();
  for (const auto& p : streams)
    playback.push_back({{"stream_id", p.streamId},
                        {"kbps", rounded(p.kbps)},
                        {"delivered", p.delivered},
                        {"skipped", p.skipped},
                        {"since_ms", p.sinceMs},
                        {"wait_ms", p.waitMs}});
  return playback;
}

json eventsJson(const std::vector<StatusEvent>& list) {
  json events = json::array();
  for (const auto& e : list) events.push_back({{"time_ms", e.timeMs}, {"kind", e.kind}, {"text", e.text}});
  return events;
}

// Counters stay as integers; only rates and seconds are rounded.
json totalsJson(const Totals& totals) {
  return {{"input_kbps", rounded(totals.inputKbps)},
          {"out_kbps", rounded(totals.outKbps)},
          {"delivered_kbps", rounded(totals.deliveredKbps)},
          {"in_kbps", rounded(totals.inKbps)},
          {"dropped_chunks", totals.dropped},
          {"dropped_seconds", rounded(totals.droppedMs / 1000)},
          {"overload_seconds", totals.overload},
          {"resent_chunks", totals.resent},
          {"rescued_chunks", totals.rescued},
          {"copy_bytes", totals.copyBytes},
          {"capacity_kbps", rounded(totals.capacityKbps)}};
}

}  // namespace

std::string operatorStateDocument(const OperatorState& state) {
  const AgentStatus& agent = state.agent;
  std::vector<InterfaceCard> cards = interfaceCards(state);
  const GroupStatus* main = mainGroup(agent.stream);
  json streams = json::array();
  for (const auto& g : agent.stream.groups) streams.push_back(streamJson(g));
  // The headline fields come from mainGroup. Without a group, input takes a default InputStatus,
  // live and reaching are false, and the ack age and delay are null. A battery value above 100 is
  // written as null.
  json doc = {
      {"version", 3},
      {"running", agent.running},
      {"api_open", state.apiOpen},
      {"battery_percent", state.battery <= 100 ? json(state.battery) : json(nullptr)},
      {"now_ms", agent.nowMs},
      {"uptime_seconds", agent.uptimeMs / 1000},
      {"live", main && main->input.present},
      {"input", inputJson(main ? main->input : InputStatus{})},
      {"reaching_endpoint", main && reachingEndpoint(*main)},
      {"not_reaching_reason", main ? notReachingReason(*main) : ""},
      {"endpoint_ack_age_ms", main && main->ackAgeMs >= 0 ? json(main->ackAgeMs) : json(nullptr)},
      {"delay_estimate_ms", main && main->delayMs > 0 ? json(rounded(main->delayMs)) : json(nullptr)},
      {"totals", totalsJson(totalsOf(state, cards))},
      {"links", cardsJson(cards)},
      {"streams", std::move(streams)},
      {"playback", playbackJson(agent.stream.playback)},
      {"events", eventsJson(agent.events)},
  };
  // Names from the system or a caller may hold any bytes: replace what is not UTF-8 rather than throw.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// What the agent-wide figures are read from.
struct AgentFigures {
  // These are references, so an AgentFigures must not outlive the state and totals it was built
  // from; metricsText keeps it within one call.
  const OperatorState& state;
  const GroupStatus* main;  // the stream the page headlines, if any
  const Totals& totals;
};

// A figure of the whole agent: one family with one sample, left out where `shown` says so.
struct AgentSeries {
  const char* name;
  const char* type;
  const char* help;
  // Captureless lambdas convert to these function pointers. When `value` depends on the series
  // being present, it is called only after `shown` has allowed it.
  double (*value)(const AgentFigures&);
  bool (*shown)(const AgentFigures&);  // null: always
};

// The table's order is the order of the families in the output. The delay series dereferences
// `main` in `value`, which is safe only because its `shown` test runs first and requires `main`.
const AgentSeries kAgentSeries[] = {
    {"dv_running", "gauge", "1 while the SRT listener runs.",
     [](const AgentFigures& f) { return f.state.agent.running ? 1.0 : 0.0; }, nullptr},
    {"dv_api_open", "gauge", "1 when the control API takes requests without a token.",
     [](const AgentFigures& f) { return f.state.apiOpen ? 1.0 : 0.0; }, nullptr},
    {"dv_uptime_seconds", "gauge", "Time since the agent started.",
     [](const AgentFigures& f) { return static_cast<double>(f.state.agent.uptimeMs) / 1000.0; }, nullptr},
    {"dv_battery_percent", "gauge", "Battery charge.",
     [](const AgentFigures& f) { return static_cast<double>(f.state.battery); },
     [](const AgentFigures& f) { return f.state.battery <= 100; }},
    {"dv_input_present", "gauge", "1 while a caller's stream arrives.",
     [](const AgentFigures& f) { return f.main && f.main->input.present ? 1.0 : 0.0; }, nullptr},
    {"dv_reaching_endpoint", "gauge", "1 while the far end has acknowledged the stream's data within 2 s.",
     [](const AgentFigures& f) { return f.main && reachingEndpoint(*f.main) ? 1.0 : 0.0; }, nullptr},
    {"dv_input_bitrate_bits_per_second", "gauge", "Rate of the callers' streams into the agent.",
     [](const AgentFigures& f) { return f.totals.inputKbps * 1000; }, nullptr},
    {"dv_out_bitrate_bits_per_second", "gauge", "Rate sent over all links.",
     [](const AgentFigures& f) { return f.totals.outKbps * 1000; }, nullptr},
    {"dv_delivered_bitrate_bits_per_second", "gauge", "Rate the far end acknowledged over all links.",
     [](const AgentFigures& f) { return f.totals.deliveredKbps * 1000; }, nullptr},
    {"dv_delay_estimate_seconds", "gauge", "Estimated delay from the camera to the far end's output.",
     [](const AgentFigures& f) { return f.main->delayMs / 1000; },
     [](const AgentFigures& f) { return f.main && f.main->delayMs > 0; }},
    {"dv_dropped_chunks_total", "counter", "Chunks dropped because the links could not carry them in time.",
     [](const AgentFigures& f) { return static_cast<double>(f.totals.dropped); }, nullptr},
    {"dv_dropped_stream_seconds_total", "counter", "Stream time those dropped chunks held.",
     [](const AgentFigures& f) { return f.totals.droppedMs / 1000; }, nullptr},
    {"dv_overload_seconds_total", "counter", "Seconds in which anything was dropped.",
     [](const AgentFigures& f) { return static_cast<double>(f.totals.overload); }, nullptr},
    {"dv_resent_chunks_total", "counter", "Chunks sent again after a link was taken out of use.",
     [](const AgentFigures& f) { return static_cast<double>(f.totals.resent); }, nullptr},
    {"dv_rescued_chunks_total", "counter", "Chunks sent again over another link while a slow one still held them.",
     [](const AgentFigures& f) { return static_cast<double>(f.totals.rescued); }, nullptr},
    {"dv_copy_bytes_total", "counter", "Bytes sent as copies: rescued chunks and probes of idle links.",
     [](const AgentFigures& f) { return static_cast<double>(f.totals.copyBytes); }, nullptr},
    {"dv_capacity_bits_per_second", "gauge", "What the links in service deliver now, for the streams arriving.",
     [](const AgentFigures& f) { return f.totals.capacityKbps * 1000; }, nullptr},
};

// A figure of each interface's link.
struct LinkSeries {
  const char* name;
  const char* type;
  const char* help;
  double (*value)(const InterfaceCard&);
  // Rates are 0 without a link; the other figures exist only while the link is connected.
  bool everyInterface;
};

// Link figures are in milliseconds or percent and are converted to seconds or ratios here, for
// example 25 % loss giving 0.25.
const LinkSeries kLinkSeries[] = {
    {"dv_link_out_bitrate_bits_per_second", "gauge", "Rate sent over the interface's links.",
     [](const InterfaceCard& c) { return c.link.outKbps * 1000; }, true},
    {"dv_link_delivered_bitrate_bits_per_second", "gauge", "Rate the far end acknowledged over the interface's links.",
     [](const InterfaceCard& c) { return c.link.deliveredKbps * 1000; }, true},
    {"dv_link_in_bitrate_bits_per_second", "gauge", "Rate received on the interface's playback links.",
     [](const InterfaceCard& c) { return c.inKbps * 1000; }, true},
    {"dv_link_sent_bytes_total", "counter", "Bytes sent by the interface's current links.",
     [](const InterfaceCard& c) { return static_cast<double>(c.link.bytesSent); }, false},
    {"dv_link_rtt_seconds", "gauge", "Smoothed round-trip time.",
     [](const InterfaceCard& c) { return c.link.rttMs / 1000; }, false},
    {"dv_link_rtt_deviation_seconds", "gauge", "Mean deviation of the round-trip time (libsrt's RTTVar).",
     [](const InterfaceCard& c) { return c.link.rttVarMs / 1000; }, false},
    // Kept for existing dashboards and alerts; it always held the deviation, not a variance.
    {"dv_link_rtt_variance_seconds", "gauge",
     "Deprecated, to be removed: the same figure as dv_link_rtt_deviation_seconds (a deviation, not a variance).",
     [](const InterfaceCard& c) { return c.link.rttVarMs / 1000; }, false},
    {"dv_link_loss_ratio", "gauge", "Packets reported lost, of packets sent.",
     [](const InterfaceCard& c) { return c.link.lossPercent / 100; }, false},
    {"dv_link_retransmission_ratio", "gauge", "Packets sent again, of packets sent.",
     [](const InterfaceCard& c) { return c.link.retransPercent / 100; }, false},
    {"dv_link_send_delay_seconds", "gauge", "What the link holds unacknowledged, in time.",
     [](const InterfaceCard& c) { return c.link.sendDelayMs / 1000; }, false},
};

// A figure of each return stream.
struct PlaybackSeries {
  const char* name;
  const char* type;
  const char* help;
  double (*value)(const PlaybackStatus&);
};

// Every return stream gets every series, so these are listed for each stream id.
const PlaybackSeries kPlaybackSeries[] = {
    {"dv_playback_bitrate_bits_per_second", "gauge", "Rate of a return stream to its caller.",
     [](const PlaybackStatus& p) { return p.kbps * 1000; }},
    {"dv_playback_delivered_packets_total", "counter", "Packets handed to the caller.",
     [](const PlaybackStatus& p) { return static_cast<double>(p.delivered); }},
    {"dv_playback_skipped_packets_total", "counter", "Packet numbers given up on.",
     [](const PlaybackStatus& p) { return static_cast<double>(p.skipped); }},
    {"dv_playback_wait_seconds", "gauge", "How long a missing number of a return stream is waited for now.",
     [](const PlaybackStatus& p) { return p.waitMs / 1000.0; }},
};

void agentMetrics(MetricsText& m, const AgentFigures& figures) {
  for (const auto& series : kAgentSeries) {
    // A series with no `shown` test is always written.
    if (series.shown && !series.shown(figures)) continue;
    m.family(series.name, series.type, series.help);
    m.sample(series.name, "", series.value(figures));
  }
}

void linkStateMetrics(MetricsText& m, const std::vector<InterfaceCard>& cards) {
  // Each card gets one sample per listed state, with 1 on its current state. A state outside these
  // four gives 0 on all of them.
  static const char* const kStates[] = {"connecting", "up", "suspect", "down"};
  m.family("dv_link_state", "gauge", "1 for the state the interface's link is in.");
  for (const auto& card : cards)
    for (const char* s : kStates)
      m.sample("dv_link_state", metricLabel("interface", card.link.iface) + "," + metricLabel("state", s),
               card.link.state == s ? 1 : 0);
}

void linkMetrics(MetricsText& m, const std::vector<InterfaceCard>& cards) {
  for (const auto& series : kLinkSeries) {
    m.family(series.name, series.type, series.help);
    for (const auto& card : cards) {
      // For example, a card that is connecting but has a link gets the three rates and sent bytes,
      // but no RTT or loss. A card with no link gets only the three rates.
      const bool connected = card.link.state == "up" || card.link.state == "suspect";
      const bool counter = std::string(series.type) == "counter";
      if (series.everyInterface || connected || (card.hasLink && counter))
        m.sample(series.name, metricLabel("interface", card.link.iface), series.value(card));
    }
  }
}

void playbackMetrics(MetricsText& m, const std::vector<PlaybackStatus>& playback) {
  // With no return streams, no playback families are written at all, not even their descriptions.
  if (playback.empty()) return;
  for (const auto& series : kPlaybackSeries) {
    m.family(series.name, series.type, series.help);
    for (const auto& p : playback) m.sample(series.name, metricLabel("stream", p.streamId), series.value(p));
  }
}

}  // namespace

std::string metricsText(const OperatorState& state) {
  // Cards are built once and passed to both the totals and the link series, so the summed rates
  // and the per-interface samples come from one snapshot.
  std::vector<InterfaceCard> cards = interfaceCards(state);
  Totals totals = totalsOf(state, cards);
  MetricsText m;
  agentMetrics(m, {state, mainGroup(state.agent.stream), totals});
  linkStateMetrics(m, cards);
  linkMetrics(m, cards);
  playbackMetrics(m, state.agent.stream.playback);
  return m.text();
}
