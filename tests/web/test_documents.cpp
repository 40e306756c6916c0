/*
 * Tests check that operatorStateDocument turns an OperatorState snapshot into a JSON document, and
 * that metricsText turns it into a line-based metrics text in base units. A shared fixture builds
 * one stream group with three links on two interfaces, a third interface with no link, one
 * playback stream and two events. Tests parse the document with nlohmann::json and compare fields,
 * or search the metrics text for whole lines. Table-driven cases change copies of the fixture to
 * cover having no stream, reaching the far end and arbitrary bytes. A golden text pins the whole
 * metrics output, family by family, in order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/documents.h"

namespace {

using nlohmann::json;

// Two uplinks in a stream, a third interface without a link, a playback stream.
OperatorState fixture() {
  OperatorState s;
  // A default OperatorState leaves the battery unknown, which the NoStream test expects to appear
  // as null rather than a number.
  s.battery = 87;
  s.apiOpen = true;
  AgentStatus& a = s.agent;
  a.running = true;
  a.nowMs = 1'700'000'060'000;
  // 3'723'500 ms appears as 3723 whole seconds in the document but as 3723.5 in the metrics text.
  a.uptimeMs = 3'723'500;
  // Quotes in the third interface's name exercise escaping in both outputs: the JSON must still
  // parse and the metric label reads wlan \"0\".
  a.interfaces = {{"u0", "10.70.0.2"}, {"u1", "10.70.1.2"}, {"wlan \"0\"", "192.168.1.9"}};
  GroupStatus g;
  // Fields in order: present, caller address, stream id, kbps, since; 6000.5 kbit/s becomes
  // 6000500 bits per second in the metrics.
  g.input = {true, "127.0.0.1:40000", "cam1", 6000.5, 1'700'000'000'000};
  LinkStatus up;
  up.iface = "u0";
  up.address = "10.70.0.2";
  up.state = "up";
  up.sinceMs = 1'700'000'001'000;
  up.outKbps = 4000.25;
  up.rttMs = 12.5;
  up.rttVarMs = 1.25;
  // Percentages become ratios in the metrics: 0.5 % loss is 0.005 and 0.75 % retransmission is
  // 0.0075.
  up.lossPercent = 0.5;
  up.retransPercent = 0.75;
  // 40 ms of send delay is reported as 0.04 s in the metrics and as 40.0 in the document.
  up.sendDelayMs = 40;
  up.bytesSent = 123'456'789;
  up.deliveredKbps = 3900.5;
  up.lastAckMs = 1'700'000'059'900;
  // The fields follow the last_seen object's order: at_ms, out_kbps, delivered_kbps, rtt_ms,
  // loss_percent, retrans_percent, send_delay_ms.
  up.lastSeen = {1'700'000'059'800, 4000.25, 3900.5, 12.5, 0.5, 0.75, 40};
  // The copy keeps u0's round-trip, loss and delay figures, so u1 reports the same rtt and ratios
  // in the golden text.
  LinkStatus suspect = up;
  suspect.iface = "u1";
  suspect.address = "10.70.1.2";
  suspect.state = "suspect";
  suspect.reason = "nothing acknowledged for 180 ms";
  suspect.sinceMs = 1'700'000'059'000;
  // u1's rate is summed over its links: 2000 + 0 from the replacement gives out_kbps 2000, and the
  // totals add u0 for 4000.25 + 2000 = 6000.25.
  suspect.outKbps = 2000;
  suspect.deliveredKbps = 0;
  // Summed with the replacement's 24 bytes, this gives the 1024 sent bytes expected for u1.
  suspect.bytesSent = 1000;
  // The replacement's lastAckMs of 0 is older, so this value is u1's newest acknowledgement.
  suspect.lastAckMs = 1'700'000'058'800;
  suspect.lastSeen = {1'700'000'059'750, 2000, 0, 12.5, 0.5, 0.75, 40};
  LinkStatus replacement = suspect;  // a replacement still connecting does not hide the suspect link
  replacement.state = "connecting";
  replacement.reason.clear();
  replacement.outKbps = 0;
  replacement.deliveredKbps = 0;
  replacement.bytesSent = 24;
  replacement.lastAckMs = 0;
  // An empty lastSeen never wins over the suspect link's measurement at ...059'750.
  replacement.lastSeen = {};
  // The error shows up only on the per-stream link entry; the per-interface card for u1 carries
  // the suspect link's empty error.
  replacement.error = "cannot connect to studio.example:9000 (attempt 2): no answer within 3 s";
  // streams[0].links keeps all three links in this order, while the top-level links list folds
  // them into one card per interface.
  g.links = {up, suspect, replacement};
  g.droppedChunks = 3;
  g.overloadSeconds = 2;
  g.resentChunks = 17;
  g.rescuedChunks = 5;
  g.copyBytes = 60000;
  // 14000.125 kbit/s is rounded to 14000.13 in the document and scaled to 14000125 bits per second
  // in the metrics.
  g.capacityKbps = 14000.125;
  // 81.25 ms becomes dropped_seconds 0.08 in the document, rounded to two places, but 0.08125 in
  // the metrics.
  g.droppedMs = 81.25;
  // An acknowledgement 100 ms old is under the 2 s limit, so the stream counts as reaching the far
  // end.
  g.ackAgeMs = 100;
  // 412.5 ms is reported as 412.5 in the document and 0.4125 s in the metrics.
  g.delayMs = 412.5;
  a.stream.groups.push_back(g);
  // Fields in order: stream id, kbps, delivered, skipped, since, wait; 340 ms of wait becomes 0.34
  // s and 1500 kbit/s becomes 1500000 bits per second.
  a.stream.playback.push_back({"studio#talkback", 1500, 9000, 4, 1'700'000'030'000, 340});
  // Events are listed newest first, and the document keeps that order.
  a.events = {{1'700'000'059'000, "link_suspect", "Link u1 suspect: nothing acknowledged for 180 ms"},
              {1'700'000'001'000, "link_up", "Link u0 up (10.70.0.2)"}};
  s.traffic["u0"].inKbs = 1000;  // 1000 kbit of 1024 bits
  return s;
}

TEST(OperatorStateDocument, CarriesTheSnapshot) {
  // json::parse throws on malformed text, so parsing also checks that the output is valid JSON.
  json d = json::parse(operatorStateDocument(fixture()));
  EXPECT_EQ(d["version"], 3);
  EXPECT_EQ(d["running"], true);
  EXPECT_EQ(d["api_open"], true);
  EXPECT_EQ(d["battery_percent"], 87);
  EXPECT_EQ(d["now_ms"], 1'700'000'060'000);
  EXPECT_EQ(d["uptime_seconds"], 3723);
  // live follows the input being present, not the links or acknowledgements.
  EXPECT_EQ(d["live"], true);
  EXPECT_EQ(d["input"], json::parse(R"({"present":true,"caller_address":"127.0.0.1:40000","stream_id":"cam1",
                                       "kbps":6000.5,"since_ms":1700000000000})"));
  EXPECT_EQ(d["reaching_endpoint"], true);
  EXPECT_EQ(d["not_reaching_reason"], "");
  EXPECT_EQ(d["endpoint_ack_age_ms"], 100);
  EXPECT_EQ(d["delay_estimate_ms"], 412.5);
  // in_kbps comes from the traffic entry for u0 alone, because no other interface has one.
  EXPECT_EQ(d["totals"], json::parse(R"({"input_kbps":6000.5,"out_kbps":6000.25,"delivered_kbps":3900.5,
                                        "in_kbps":1024.0,"dropped_chunks":3,"dropped_seconds":0.08,
                                        "overload_seconds":2,"resent_chunks":17,"rescued_chunks":5,
                                        "copy_bytes":60000,"capacity_kbps":14000.13})"));
  // Three cards, one per interface (u0, u1, wlan), even though the group holds three links on only
  // two interfaces.
  ASSERT_EQ(d["links"].size(), 3u);
  EXPECT_EQ(d["links"][0], json::parse(R"({"interface":"u0","address":"10.70.0.2","level":0,"state":"up","reason":"",
      "error":"","since_ms":1700000001000,"out_kbps":4000.25,"delivered_kbps":3900.5,"last_ack_ms":1700000059900,
      "last_seen":{"at_ms":1700000059800,"out_kbps":4000.25,"delivered_kbps":3900.5,"rtt_ms":12.5,
                   "loss_percent":0.5,"retrans_percent":0.75,"send_delay_ms":40.0},
      "in_kbps":1024.0,"rtt_ms":12.5,"rtt_var_ms":1.25,
      "loss_percent":0.5,"retrans_percent":0.75,"send_delay_ms":40.0,"sent_bytes":123456789})"));
  // The interface's rate and bytes are those of all its links; its state that of the best one.
  EXPECT_EQ(d["links"][1]["state"], "suspect");
  EXPECT_EQ(d["links"][1]["reason"], "nothing acknowledged for 180 ms");
  EXPECT_EQ(d["links"][1]["since_ms"], 1'700'000'059'000);
  EXPECT_EQ(d["links"][1]["out_kbps"], 2000.0);
  // 1000 bytes from the suspect link plus 24 from the replacement.
  EXPECT_EQ(d["links"][1]["sent_bytes"], 1024);
  EXPECT_EQ(d["links"][1]["delivered_kbps"], 0.0);
  // What it last showed comes from whichever of its links measured last, and the newest acknowledgement.
  EXPECT_EQ(d["links"][1]["last_seen"]["at_ms"], 1'700'000'059'750);
  EXPECT_EQ(d["links"][1]["last_ack_ms"], 1'700'000'058'800);
  // An interface without a link keeps its card.
  EXPECT_EQ(d["links"][2]["interface"], "wlan \"0\"");
  EXPECT_EQ(d["links"][2]["address"], "192.168.1.9");
  // An interface with no link still appears as down with this reason while the service runs;
  // NoStream shows the reasons used without a stream.
  EXPECT_EQ(d["links"][2]["state"], "down");
  EXPECT_EQ(d["links"][2]["reason"], "no link on this interface");
  // With no link there is no measurement, so last_seen is null rather than an empty object.
  EXPECT_EQ(d["links"][2]["last_seen"], nullptr);
  ASSERT_EQ(d["streams"].size(), 1u);
  EXPECT_EQ(d["streams"][0]["links"].size(), 3u);
  // Per-stream entries keep each link's own state, so the connecting replacement is visible here
  // although its interface card shows suspect.
  EXPECT_EQ(d["streams"][0]["links"][2]["state"], "connecting");
  EXPECT_EQ(d["streams"][0]["delivered_kbps"], 3900.5);
  EXPECT_EQ(d["streams"][0]["dropped_seconds"], 0.08);
  EXPECT_EQ(d["streams"][0]["reaching_endpoint"], true);
  EXPECT_EQ(d["streams"][0]["ack_age_ms"], 100);
  EXPECT_EQ(d["streams"][0]["delay_estimate_ms"], 412.5);
  EXPECT_EQ(d["streams"][0]["links"][2]["error"],
            "cannot connect to studio.example:9000 (attempt 2): no answer within 3 s");
  EXPECT_EQ(d["playback"], json::parse(R"([{"stream_id":"studio#talkback","kbps":1500.0,"delivered":9000,
                                          "skipped":4,"since_ms":1700000030000,"wait_ms":340}])"));
  ASSERT_EQ(d["events"].size(), 2u);
  EXPECT_EQ(d["events"][0], json::parse(R"({"time_ms":1700000059000,"kind":"link_suspect",
                                          "text":"Link u1 suspect: nothing acknowledged for 180 ms"})"));
}

TEST(OperatorStateDocument, NoStream) {
  // One row per way of having no stream group: the service stopped, or running with no caller.
  struct Case {
    const char* name;
    bool running;
    const char* reason;
  };
  const Case cases[] = {{"stopped", false, "service stopped"}, {"waiting for a caller", true, "no stream to carry"}};
  for (const auto& c : cases) {
    OperatorState s;
    s.agent.running = c.running;
    // A single interface, so the document has exactly one link card, and its down reason depends
    // on running.
    s.agent.interfaces = {{"eth0", "10.0.0.2"}};
    json d = json::parse(operatorStateDocument(s));
    EXPECT_EQ(d["live"], false) << "row: " << c.name;
    EXPECT_EQ(d["input"]["present"], false) << "row: " << c.name;
    EXPECT_EQ(d["battery_percent"], nullptr) << "row: " << c.name;  // 255: unknown
    ASSERT_EQ(d["links"].size(), 1u) << "row: " << c.name;
    EXPECT_EQ(d["links"][0]["state"], "down") << "row: " << c.name;
    EXPECT_EQ(d["links"][0]["reason"], c.reason) << "row: " << c.name;
    EXPECT_EQ(d["events"], json::array()) << "row: " << c.name;
    EXPECT_EQ(d["reaching_endpoint"], false) << "row: " << c.name;
    // Without a group there is no acknowledgement age or delay estimate, so both are null rather
    // than zero.
    EXPECT_EQ(d["endpoint_ack_age_ms"], nullptr) << "row: " << c.name;
    EXPECT_EQ(d["delay_estimate_ms"], nullptr) << "row: " << c.name;
    EXPECT_EQ(d["totals"]["delivered_kbps"], 0.0) << "row: " << c.name;
  }
}

// Only the far end's acknowledgements make a stream reach it: not a camera that is in, not links
// that are up and sending.
TEST(OperatorStateDocument, ReachingTheEndpoint) {
  struct Case {
    const char* name;
    int64_t ackAgeMs;
    const char* u0;  // the state of each link; every link sends at 2000 kbit/s
    const char* u1;
    bool reaching;
    const char* reason;
  };
  // The rows straddle the 2 s limit (1999 still reaches, 2000 does not) and use -1 for nothing
  // ever acknowledged. The reason names each link as interface and state, adding the link's reason
  // in parentheses when it has one. In these rows, no link being up or suspect gives the no-uplink
  // reason even with an old acknowledgement such as 9000 ms.
  const Case cases[] = {
      {"acknowledged just now", 0, "up", "up", true, ""},
      {"acknowledged 1.9 s ago", 1999, "up", "suspect", true, ""},
      {"acknowledgements stopped 2 s ago", 2000, "suspect", "suspect", false,
       "the endpoint has acknowledged nothing for 2 s: u0 suspect (silent), u1 suspect (silent)"},
      {"links up, nothing ever acknowledged", -1, "up", "up", false,
       "the endpoint has acknowledged nothing yet: u0 up, u1 up"},
      {"no endpoint: links never connect", -1, "connecting", "down", false,
       "no uplink is connected to the endpoint: u0 connecting, u1 down (silent)"},
      {"links lost after a while", 9000, "down", "down", false,
       "no uplink is connected to the endpoint: u0 down (silent), u1 down (silent)"},
  };
  for (const auto& c : cases) {
    OperatorState s = fixture();
    GroupStatus& g = s.agent.stream.groups[0];
    g.ackAgeMs = c.ackAgeMs;
    // Dropping the replacement leaves one link per interface, so each row sets each interface's
    // state directly.
    g.links.resize(2);
    g.links[1] = g.links[0];
    g.links[1].iface = "u1";
    for (size_t i = 0; i < 2; ++i) {
      g.links[i].state = i == 0 ? c.u0 : c.u1;
      // Only suspect and down links get a reason, which is why only they show "(silent)" in the
      // expected text.
      g.links[i].reason = g.links[i].state == "suspect" || g.links[i].state == "down" ? "silent" : "";
    }
    json d = json::parse(operatorStateDocument(s));
    EXPECT_EQ(d["live"], true) << "row: " << c.name;  // the camera is in throughout
    EXPECT_EQ(d["reaching_endpoint"], c.reaching) << "row: " << c.name;
    EXPECT_EQ(d["streams"][0]["reaching_endpoint"], c.reaching) << "row: " << c.name;
    EXPECT_EQ(d["not_reaching_reason"], std::string(c.reason)) << "row: " << c.name;
    // Newlines on both sides match the whole sample line, not a HELP line or a longer metric name.
    const std::string metric = std::string("\ndv_reaching_endpoint ") + (c.reaching ? "1" : "0") + "\n";
    EXPECT_NE(metricsText(s).find(metric), std::string::npos) << "row: " << c.name;
  }
}

TEST(OperatorStateDocument, StaysValidForAnyBytes) {
  OperatorState s = fixture();
  // Arbitrary bytes in the stream id, including ones that need escaping, must still yield a
  // document that parses.
  s.agent.stream.groups[0].input.streamId = std::string("bad\xff\x01\"\\id");
  EXPECT_NO_THROW(json::parse(operatorStateDocument(s)));
}

// Rates go from kbit/s to bits per second (×1000), times from ms to seconds (÷1000), and
// percentages become ratios (÷100).
TEST(Metrics, FiguresInBaseUnits) {
  const std::string text = metricsText(fixture());
  const char* lines[] = {
      "dv_running 1",
      "dv_api_open 1",
      "dv_uptime_seconds 3723.5",
      "dv_battery_percent 87",
      "dv_input_present 1",
      "dv_input_bitrate_bits_per_second 6000500",
      "dv_dropped_chunks_total 3",
      "dv_dropped_stream_seconds_total 0.08125",
      "dv_reaching_endpoint 1",
      "dv_delivered_bitrate_bits_per_second 3900500",
      "dv_delay_estimate_seconds 0.4125",
      "dv_link_delivered_bitrate_bits_per_second{interface=\"u0\"} 3900500",
      "dv_link_delivered_bitrate_bits_per_second{interface=\"u1\"} 0",
      "dv_link_delivered_bitrate_bits_per_second{interface=\"wlan \\\"0\\\"\"} 0",
      "dv_overload_seconds_total 2",
      "dv_resent_chunks_total 17",
      "dv_rescued_chunks_total 5",
      "dv_copy_bytes_total 60000",
      "dv_capacity_bits_per_second 14000125",
      "dv_link_state{interface=\"u0\",state=\"up\"} 1",
      "dv_link_state{interface=\"u1\",state=\"up\"} 0",
      "dv_link_state{interface=\"u1\",state=\"suspect\"} 1",
      "dv_link_state{interface=\"wlan \\\"0\\\"\",state=\"down\"} 1",
      "dv_link_rtt_seconds{interface=\"u0\"} 0.0125",
      "dv_link_rtt_deviation_seconds{interface=\"u0\"} 0.00125",
      "dv_link_rtt_variance_seconds{interface=\"u0\"} 0.00125",
      "# HELP dv_link_rtt_variance_seconds Deprecated, to be removed: the same figure as "
      "dv_link_rtt_deviation_seconds (a deviation, not a variance).",
      "dv_link_loss_ratio{interface=\"u0\"} 0.005",
      "dv_link_retransmission_ratio{interface=\"u0\"} 0.0075",
      "dv_link_send_delay_seconds{interface=\"u0\"} 0.04",
      "dv_link_sent_bytes_total{interface=\"u0\"} 123456789",
      "dv_link_sent_bytes_total{interface=\"u1\"} 1024",
      "dv_link_out_bitrate_bits_per_second{interface=\"u0\"} 4000250",
      "dv_link_in_bitrate_bits_per_second{interface=\"u0\"} 1024000",
      "dv_link_out_bitrate_bits_per_second{interface=\"wlan \\\"0\\\"\"} 0",
      "dv_playback_delivered_packets_total{stream=\"studio#talkback\"} 9000",
      "dv_playback_wait_seconds{stream=\"studio#talkback\"} 0.34",
      "# TYPE dv_link_sent_bytes_total counter",
      "# TYPE dv_link_rtt_seconds gauge",
  };
  // Each entry is wrapped in newlines so it matches only a complete line of the text.
  for (const char* line : lines) EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  // Figures a link does not have are not invented for an interface without one.
  EXPECT_EQ(text.find("dv_link_rtt_seconds{interface=\"wlan"), std::string::npos);
  // Every sample line is "name{labels} value" or "name value".
  size_t start = 0;
  // Walks the text line by line and requires every line, including the last, to end in a line
  // feed.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the text ends with a line feed";
    std::string line = text.substr(start, end - start);
    // An empty line would have '\0' here and fail the dv_ prefix check, so blank lines are
    // rejected too.
    if (line[0] != '#') {
      EXPECT_EQ(line.rfind("dv_", 0), 0u) << line;
    }
    start = end + 1;
  }
}

// The whole text for the fixture: families in their order, each sample where it belongs.
TEST(Metrics, WholeText) {
  // dv_link_state emits all four states for every interface, with 1 only on the current one.
  // Families built from link measurements (sent bytes, rtt, loss, delay) list only u0 and u1.
  const char* const kText = R"golden(# HELP dv_running 1 while the SRT listener runs.
# TYPE dv_running gauge
dv_running 1
# HELP dv_api_open 1 when the control API takes requests without a token.
# TYPE dv_api_open gauge
dv_api_open 1
# HELP dv_uptime_seconds Time since the agent started.
# TYPE dv_uptime_seconds gauge
dv_uptime_seconds 3723.5
# HELP dv_battery_percent Battery charge.
# TYPE dv_battery_percent gauge
dv_battery_percent 87
# HELP dv_input_present 1 while a caller's stream arrives.
# TYPE dv_input_present gauge
dv_input_present 1
# HELP dv_reaching_endpoint 1 while the far end has acknowledged the stream's data within 2 s.
# TYPE dv_reaching_endpoint gauge
dv_reaching_endpoint 1
# HELP dv_input_bitrate_bits_per_second Rate of the callers' streams into the agent.
# TYPE dv_input_bitrate_bits_per_second gauge
dv_input_bitrate_bits_per_second 6000500
# HELP dv_out_bitrate_bits_per_second Rate sent over all links.
# TYPE dv_out_bitrate_bits_per_second gauge
dv_out_bitrate_bits_per_second 6000250
# HELP dv_delivered_bitrate_bits_per_second Rate the far end acknowledged over all links.
# TYPE dv_delivered_bitrate_bits_per_second gauge
dv_delivered_bitrate_bits_per_second 3900500
# HELP dv_delay_estimate_seconds Estimated delay from the camera to the far end's output.
# TYPE dv_delay_estimate_seconds gauge
dv_delay_estimate_seconds 0.4125
# HELP dv_dropped_chunks_total Chunks dropped because the links could not carry them in time.
# TYPE dv_dropped_chunks_total counter
dv_dropped_chunks_total 3
# HELP dv_dropped_stream_seconds_total Stream time those dropped chunks held.
# TYPE dv_dropped_stream_seconds_total counter
dv_dropped_stream_seconds_total 0.08125
# HELP dv_overload_seconds_total Seconds in which anything was dropped.
# TYPE dv_overload_seconds_total counter
dv_overload_seconds_total 2
# HELP dv_resent_chunks_total Chunks sent again after a link was taken out of use.
# TYPE dv_resent_chunks_total counter
dv_resent_chunks_total 17
# HELP dv_rescued_chunks_total Chunks sent again over another link while a slow one still held them.
# TYPE dv_rescued_chunks_total counter
dv_rescued_chunks_total 5
# HELP dv_copy_bytes_total Bytes sent as copies: rescued chunks and probes of idle links.
# TYPE dv_copy_bytes_total counter
dv_copy_bytes_total 60000
# HELP dv_capacity_bits_per_second What the links in service deliver now, for the streams arriving.
# TYPE dv_capacity_bits_per_second gauge
dv_capacity_bits_per_second 14000125
# HELP dv_link_state 1 for the state the interface's link is in.
# TYPE dv_link_state gauge
dv_link_state{interface="u0",state="connecting"} 0
dv_link_state{interface="u0",state="up"} 1
dv_link_state{interface="u0",state="suspect"} 0
dv_link_state{interface="u0",state="down"} 0
dv_link_state{interface="u1",state="connecting"} 0
dv_link_state{interface="u1",state="up"} 0
dv_link_state{interface="u1",state="suspect"} 1
dv_link_state{interface="u1",state="down"} 0
dv_link_state{interface="wlan \"0\"",state="connecting"} 0
dv_link_state{interface="wlan \"0\"",state="up"} 0
dv_link_state{interface="wlan \"0\"",state="suspect"} 0
dv_link_state{interface="wlan \"0\"",state="down"} 1
# HELP dv_link_out_bitrate_bits_per_second Rate sent over the interface's links.
# TYPE dv_link_out_bitrate_bits_per_second gauge
dv_link_out_bitrate_bits_per_second{interface="u0"} 4000250
dv_link_out_bitrate_bits_per_second{interface="u1"} 2000000
dv_link_out_bitrate_bits_per_second{interface="wlan \"0\""} 0
# HELP dv_link_delivered_bitrate_bits_per_second Rate the far end acknowledged over the interface's links.
# TYPE dv_link_delivered_bitrate_bits_per_second gauge
dv_link_delivered_bitrate_bits_per_second{interface="u0"} 3900500
dv_link_delivered_bitrate_bits_per_second{interface="u1"} 0
dv_link_delivered_bitrate_bits_per_second{interface="wlan \"0\""} 0
# HELP dv_link_in_bitrate_bits_per_second Rate received on the interface's playback links.
# TYPE dv_link_in_bitrate_bits_per_second gauge
dv_link_in_bitrate_bits_per_second{interface="u0"} 1024000
dv_link_in_bitrate_bits_per_second{interface="u1"} 0
dv_link_in_bitrate_bits_per_second{interface="wlan \"0\""} 0
# HELP dv_link_sent_bytes_total Bytes sent by the interface's current links.
# TYPE dv_link_sent_bytes_total counter
dv_link_sent_bytes_total{interface="u0"} 123456789
dv_link_sent_bytes_total{interface="u1"} 1024
# HELP dv_link_rtt_seconds Smoothed round-trip time.
# TYPE dv_link_rtt_seconds gauge
dv_link_rtt_seconds{interface="u0"} 0.0125
dv_link_rtt_seconds{interface="u1"} 0.0125
# HELP dv_link_rtt_deviation_seconds Mean deviation of the round-trip time (libsrt's RTTVar).
# TYPE dv_link_rtt_deviation_seconds gauge
dv_link_rtt_deviation_seconds{interface="u0"} 0.00125
dv_link_rtt_deviation_seconds{interface="u1"} 0.00125
# HELP dv_link_rtt_variance_seconds Deprecated, to be removed: the same figure as dv_link_rtt_deviation_seconds (a deviation, not a variance).
# TYPE dv_link_rtt_variance_seconds gauge
dv_link_rtt_variance_seconds{interface="u0"} 0.00125
dv_link_rtt_variance_seconds{interface="u1"} 0.00125
# HELP dv_link_loss_ratio Packets reported lost, of packets sent.
# TYPE dv_link_loss_ratio gauge
dv_link_loss_ratio{interface="u0"} 0.005
dv_link_loss_ratio{interface="u1"} 0.005
# HELP dv_link_retransmission_ratio Packets sent again, of packets sent.
# TYPE dv_link_retransmission_ratio gauge
dv_link_retransmission_ratio{interface="u0"} 0.0075
dv_link_retransmission_ratio{interface="u1"} 0.0075
# HELP dv_link_send_delay_seconds What the link holds unacknowledged, in time.
# TYPE dv_link_send_delay_seconds gauge
dv_link_send_delay_seconds{interface="u0"} 0.04
dv_link_send_delay_seconds{interface="u1"} 0.04
# HELP dv_playback_bitrate_bits_per_second Rate of a return stream to its caller.
# TYPE dv_playback_bitrate_bits_per_second gauge
dv_playback_bitrate_bits_per_second{stream="studio#talkback"} 1500000
# HELP dv_playback_delivered_packets_total Packets handed to the caller.
# TYPE dv_playback_delivered_packets_total counter
dv_playback_delivered_packets_total{stream="studio#talkback"} 9000
# HELP dv_playback_skipped_packets_total Packet numbers given up on.
# TYPE dv_playback_skipped_packets_total counter
dv_playback_skipped_packets_total{stream="studio#talkback"} 4
# HELP dv_playback_wait_seconds How long a missing number of a return stream is waited for now.
# TYPE dv_playback_wait_seconds gauge
dv_playback_wait_seconds{stream="studio#talkback"} 0.34
)golden";
  // Exact equality, so any change in family order, HELP wording, spacing or number formatting
  // fails this test.
  EXPECT_EQ(metricsText(fixture()), kText);
}

}  // namespace
