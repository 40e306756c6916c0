/*
 * Renders one EndpointStatus snapshot two ways: statusJson builds the JSON document by string
 * concatenation, nesting each group's links and outputs, and statusMetrics writes the same figures
 * as Prometheus text through MetricsText. The metrics side runs four passes in a fixed order,
 * endpoint, link, group and output figures, each declaring a family before its samples, with every
 * name prefixed "dv_endpoint_". Group, link and output samples carry group and stream labels, plus
 * a peer or target label where several share a group. Doubles are printed with at most three
 * decimals and trailing zeros trimmed.
 */
#include "endpoint/status.h"

#include <cmath>
#include <cstdio>

#include "core/metrics.h"
#include "core/utils.h"

namespace ep {

namespace {

std::string quoted(const std::string& text) { return "\"" + jsonEscape(text) + "\""; }

// NaN and infinities become "0", which JSON and the metrics text both accept; 12.5 prints "12.500"
// and is trimmed to "12.5", 3.0 goes "3.000", "3." and ends as "3".
std::string number(double value) {
  if (!std::isfinite(value)) return "0";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  // A whole number would otherwise keep a bare trailing dot.
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string field(const char* name, uint64_t value) { return std::string("\"") + name + "\":" + std::to_string(value); }
// Signed values such as wait and down times go through here so they print with their sign.
std::string signedField(const char* name, int64_t value) {
  return std::string("\"") + name + "\":" + std::to_string(value);
}

std::string outputJson(const OutputStatus& o) {
  return "{\"target\":" + quoted(o.target) + ",\"state\":" + quoted(o.state) + ",\"kbps\":" + number(o.kbps) + "," +
         field("dropped_packets", o.dropped) + "}";
}

// Every per-group sample carries these two labels, so samples of different groups stay apart.
std::string groupLabels(const GroupStatus& g) {
  return metricLabel("group", g.id) + "," + metricLabel("stream", g.streamId);
}

}  // namespace

std::string statusJson(const EndpointStatus& s) {
  std::string out = "{\"version\":" + quoted(s.version) + ",\"port\":" + std::to_string(s.port) +
                    ",\"uptime_s\":" + std::to_string(s.uptimeS) + "," + field("links_accepted", s.linksAccepted) +
                    "," + field("links_refused", s.linksRefused) + "," + field("groups_ended", s.groupsEnded) +
                    ",\"groups\":[";
  for (size_t i = 0; i < s.groups.size(); ++i) {
    const GroupStatus& g = s.groups[i];
    if (i) out += ",";
    out += "{\"id\":" + quoted(g.id) + ",\"stream_id\":" + quoted(g.streamId) + ",\"agent\":" + quoted(g.agent) +
           ",\"name\":" + quoted(g.name) + ",\"kbps\":" + number(g.kbps) + ",\"since_last_delivery_ms\":" +
           (g.sinceDeliveryMs < 0 ? std::string("null") : std::to_string(g.sinceDeliveryMs)) + "," +
           signedField("wait_ms", g.waitMs) + "," + signedField("waiting_ms", g.waitingMs) + ",\"links\":[";
    for (size_t j = 0; j < g.links.size(); ++j) {
      const LinkStatus& l = g.links[j];
      if (j) out += ",";
      out += "{\"peer\":" + quoted(l.peer) + ",\"state\":" + quoted(l.state) + "," + field("bytes", l.bytes) +
             ",\"rate_kbps\":" + number(l.rateKbps) + ",\"rtt_ms\":" + number(l.rttMs) + "," +
             field("lost_packets", l.lost) + "," + field("implausible_packets", l.implausible);
      // Only links in state "down" carry reason and down_for_ms.
      if (l.state == "down") out += ",\"reason\":" + quoted(l.reason) + "," + signedField("down_for_ms", l.downForMs);
      out += "}";
    }
    out += "]," + field("last_delivered", g.lastDelivered) + "," + field("delivered_packets", g.delivered) + "," +
           field("skipped_packets", g.skipped) + "," + field("duplicate_packets", g.duplicates) + "," +
           field("late_packets", g.late) + "," + field("implausible_packets", g.implausible) + "," +
           field("overflow_packets", g.overflow) + "," + field("stored_packets", g.stored) + "," +
           field("buffered_bytes", g.bufferedBytes) + "," + field("buffered_bytes_max", g.bufferedBytesMax) + "," +
           field("output_dropped_packets", g.outputDropped) + ",\"outputs\":[";
    for (size_t j = 0; j < g.outputs.size(); ++j) out += (j ? "," : "") + outputJson(g.outputs[j]);
    // The first output as it was shown before there could be several.
    out += "],\"output\":" + (g.outputs.empty() ? outputJson({"", "failed", 0, 0}) : outputJson(g.outputs[0])) + "}";
  }
  return out + "]}";
}

namespace {

// The endpoint's own figures.
void endpointMetrics(MetricsText& m, const std::string& p, const EndpointStatus& s) {
  m.family(p + "uptime_seconds", "gauge", "Seconds since the endpoint started.");
  // Each sample here has no labels, so the endpoint shows one value per family.
  m.sample(p + "uptime_seconds", "", std::to_string(s.uptimeS));
  m.family(p + "links_accepted_total", "counter", "Links accepted since start.");
  m.sample(p + "links_accepted_total", "", std::to_string(s.linksAccepted));
  m.family(p + "links_refused_total", "counter", "Links refused since start (bad stream id, implausible numbers).");
  m.sample(p + "links_refused_total", "", std::to_string(s.linksRefused));
  m.family(p + "groups_ended_total", "counter", "Groups that have ended since start.");
  m.sample(p + "groups_ended_total", "", std::to_string(s.groupsEnded));
  m.family(p + "groups", "gauge", "Groups being received.");
  m.sample(p + "groups", "", std::to_string(s.groups.size()));
}

void linkMetrics(MetricsText& m, const std::string& p, const EndpointStatus& s) {
  struct LinkFigure {
    const char* name;
    const char* type;
    const char* help;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    std::string (*value)(const LinkStatus&);
  };
  const LinkFigure linkFigures[] = {
      {"link_up", "gauge", "1 while the link is connected.",
       [](const LinkStatus& l) { return std::string(l.state == "up" ? "1" : "0"); }},
      {"link_received_bytes_total", "counter", "Bytes received on the link.",
       [](const LinkStatus& l) { return std::to_string(l.bytes); }},
      {"link_receive_rate_bits_per_second", "gauge", "Receive rate of the link.",
       [](const LinkStatus& l) { return number(l.rateKbps * 1000); }},
      {"link_rtt_seconds", "gauge", "Round-trip time of the link.",
       [](const LinkStatus& l) { return number(l.rttMs / 1000); }},
      {"link_lost_packets_total", "counter", "Packets libsrt counted as lost on the link.",
       [](const LinkStatus& l) { return std::to_string(l.lost); }},
      {"link_implausible_packets_total", "counter", "Packets whose number did not fit the group.",
       [](const LinkStatus& l) { return std::to_string(l.implausible); }},
  };
  // Each family is declared once and then sampled once per link across all groups; with no groups
  // only the header is written.
  for (const auto& f : linkFigures) {
    m.family(p + f.name, f.type, f.help);
    for (const auto& g : s.groups)
      for (const auto& l : g.links)
        m.sample(p + f.name, groupLabels(g) + "," + metricLabel("peer", l.peer), f.value(l));
  }
}

void groupMetrics(MetricsText& m, const std::string& p, const EndpointStatus& s) {
  struct GroupFigure {
    const char* name;
    const char* type;
    const char* help;
    // A pointer to member lets one loop read any of the uint64_t counters from each group.
    uint64_t GroupStatus::*value;
  };
  const GroupFigure groupFigures[] = {
      {"delivered_packets_total", "counter", "Packets written to the output in order.", &GroupStatus::delivered},
      {"skipped_packets_total", "counter", "Numbers given up on after the wait.", &GroupStatus::skipped},
      {"duplicate_packets_total", "counter", "Copies of a packet already held.", &GroupStatus::duplicates},
      {"late_packets_total", "counter", "Packets that came after their number was delivered or skipped.",
       &GroupStatus::late},
      {"implausible_packets_total", "counter", "Packets numbered far outside the group's window.",
       &GroupStatus::implausible},
      {"overflow_packets_total", "counter", "Packets dropped because the reorder store was full.",
       &GroupStatus::overflow},
      {"stored_packets", "gauge", "Packets waiting in the reorder store.", &GroupStatus::stored},
      {"output_dropped_packets_total", "counter", "Payloads of the group an output did not take, over all outputs.",
       &GroupStatus::outputDropped},
  };
  for (const auto& f : groupFigures) {
    m.family(p + f.name, f.type, f.help);
    for (const auto& g : s.groups) m.sample(p + f.name, groupLabels(g), std::to_string(g.*f.value));
  }
  m.family(p + "bitrate_bits_per_second", "gauge", "The stream as delivered, over the last 2 s.");
  // Kilobits become bits: a group at 2500 kbps is sampled as 2500000.
  for (const auto& g : s.groups) m.sample(p + "bitrate_bits_per_second", groupLabels(g), number(g.kbps * 1000));
  m.family(p + "seconds_since_delivery", "gauge", "Seconds since the group last delivered (absent before the first).");
  for (const auto& g : s.groups)
    if (g.sinceDeliveryMs >= 0)
      m.sample(p + "seconds_since_delivery", groupLabels(g), number(static_cast<double>(g.sinceDeliveryMs) / 1000));
  m.family(p + "wait_seconds", "gauge", "How long a missing number is waited for.");
  // Milliseconds become seconds: a wait of 150 ms is sampled as 0.15.
  for (const auto& g : s.groups) m.sample(p + "wait_seconds", groupLabels(g), number(g.waitMs / 1000.0));
  m.family(p + "waiting_seconds", "gauge", "How long the number due now has been waited for (0: none missing).");
  for (const auto& g : s.groups)
    m.sample(p + "waiting_seconds", groupLabels(g), number(static_cast<double>(g.waitingMs) / 1000));
}

void outputMetrics(MetricsText& m, const std::string& p, const EndpointStatus& s) {
  struct OutputFigure {
    const char* name;
    const char* type;
    const char* help;
    std::string (*value)(const OutputStatus&);
  };
  const OutputFigure outputFigures[] = {
      {"output_up", "gauge", "1 while the output can take data.",
       [](const OutputStatus& o) { return std::string(o.state == "open" || o.state == "connected" ? "1" : "0"); }},
      {"output_bitrate_bits_per_second", "gauge", "What the output handed on, all groups together.",
       [](const OutputStatus& o) { return number(o.kbps * 1000); }},
      {"output_lost_packets_total", "counter", "Payloads lost to the output: its receiver away, or it fell behind.",
       [](const OutputStatus& o) { return std::to_string(o.dropped); }},
  };
  for (const auto& f : outputFigures) {
    m.family(p + f.name, f.type, f.help);
    for (const auto& g : s.groups)
      for (const auto& o : g.outputs)
        m.sample(p + f.name, groupLabels(g) + "," + metricLabel("target", o.target), f.value(o));
  }
}

}  // namespace

std::string statusMetrics(const EndpointStatus& s) {
  const std::string p = "dv_endpoint_";
  MetricsText m;
  // The calls run in this order, so families appear in the text endpoint first, then link, group
  // and output.
  endpointMetrics(m, p, s);
  linkMetrics(m, p, s);
  groupMetrics(m, p, s);
  outputMetrics(m, p, s);
  return m.text();
}

}  // namespace ep
