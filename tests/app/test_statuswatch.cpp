/*
 * Tests StatusWatch, which compares successive snapshots of stream groups and turns the changes
 * into operator events; it also rewrites link states for display. The helpers build links and
 * groups with fixed input fields and join the returned events into one string. Each test feeds one
 * watch a sequence of looks with rising timestamps, so the watch keeps what it saw before and the
 * order of calls matters. Each event must carry the timestamp of the update that produced it.
 */
#include <gtest/gtest.h>

#include "app/statuswatch.h"

namespace {

LinkStatus link(const char* iface, const char* state, const char* reason = "") {
  LinkStatus l;
  l.iface = iface;
  l.address = "10.0.0.2";
  l.state = state;
  l.reason = reason;
  return l;
}

// Dropped chunks are derived as four per overload second. For example, overloadSeconds 1 gives the
// "4 chunks dropped so far" expected in the overload events.
GroupStatus group(bool present, std::vector<LinkStatus> links, uint64_t overloadSeconds = 0) {
  GroupStatus g;
  g.input = {present, "127.0.0.1:5000", "cam1", 100, 1000};
  g.links = std::move(links);
  g.overloadSeconds = overloadSeconds;
  g.droppedChunks = overloadSeconds * 4;
  g.ackAgeMs = present ? 0 : -1;  // a stream that arrives reaches the far end unless a step says otherwise
  return g;
}

std::string texts(const std::vector<StatusEvent>& events) {
  std::string all;
  // Gives "kind: text" pairs separated by " | ", or an empty string when there are no events. The
  // separator is skipped until something has been appended.
  for (const auto& e : events) all += (all.empty() ? "" : " | ") + e.kind + ": " + e.text;
  return all;
}

// Each step is one look at the groups and the events it gives, in order.
TEST(StatusWatch, EventsOfAStream) {
  // groups is the whole snapshot for one look, and events is the expected joined string.
  struct Step {
    const char* name;
    std::vector<GroupStatus> groups;
    const char* events;
  };
  // Points to note in these steps. Repeating a snapshot gives nothing. When u1 is listed twice,
  // only the suspect entry is told. Overload is told once while its seconds grow from 1 to 2.
  // Retries after a reported down stay quiet until the link is up. A link that was up and is seen
  // connecting, with no down look between, is told down with reason "reconnecting".
  const Step steps[] = {
      {"nothing yet", {}, ""},
      {"caller connects, links connecting",
       {group(true, {link("u0", "connecting"), link("u1", "connecting")})},
       "stream_started: Stream \"cam1\" started from 127.0.0.1:5000"},
      {"links up",
       {group(true, {link("u0", "up"), link("u1", "up")})},
       "link_up: Link u0 up (10.0.0.2) | link_up: Link u1 up (10.0.0.2)"},
      {"no change", {group(true, {link("u0", "up"), link("u1", "up")})}, ""},
      {"u1 suspect, replacement connecting",
       {group(true, {link("u0", "up"), link("u1", "connecting"), link("u1", "suspect", "no acks for 200 ms")})},
       "link_suspect: Link u1 suspect: no acks for 200 ms"},
      {"u1 down, overload starts",
       {group(true, {link("u0", "up"), link("u1", "down", "closed after 3 s")}, 1)},
       "link_down: Link u1 down: closed after 3 s | overload: Overload on stream \"cam1\": the links cannot carry "
       "it, 4 chunks dropped so far"},
      {"overload goes on", {group(true, {link("u0", "up"), link("u1", "down")}, 2)}, ""},
      {"u1 retrying", {group(true, {link("u0", "up"), link("u1", "connecting")}, 2)}, ""},
      {"u1 fails again", {group(true, {link("u0", "up"), link("u1", "down", "connect timed out")}, 2)}, ""},
      {"u1 back", {group(true, {link("u0", "up"), link("u1", "up")}, 2)}, "link_up: Link u1 up (10.0.0.2)"},
      {"u1 broke between two looks",
       {group(true, {link("u0", "up"), link("u1", "connecting")}, 2)},
       "link_down: Link u1 down: reconnecting"},
      {"u1 gone from the group, u0 closed", {group(true, {})}, "link_down: Link u0 down: closed"},
      {"caller silent", {group(false, {})}, "stream_stopped: Stream \"cam1\" stopped"},
      {"caller back", {group(true, {})}, "stream_started: Stream \"cam1\" started from 127.0.0.1:5000"},
      {"group ended", {}, "stream_stopped: Stream \"cam1\" stopped"},
  };
  // One watch for all steps, since each expected event depends on the steps before it.
  StatusWatch watch;
  int64_t now = 0;
  for (const auto& step : steps) {
    StreamStatus s;
    s.groups = step.groups;
    // ++now gives the steps times 1 to 15, so the timeMs check below ties each event to its own
    // look.
    auto events = watch.update(s, ++now);
    EXPECT_EQ(texts(events), step.events) << "step: " << step.name;
    for (const auto& e : events) EXPECT_EQ(e.timeMs, now) << "step: " << step.name;
  }
}

// What the operator reads for links that connect: new ones are connecting, ones that broke are down.
TEST(StatusWatch, ReconnectingLinkReadsDown) {
  StatusWatch watch;
  auto look = [&](std::vector<LinkStatus> links, int64_t now) {
    StreamStatus s;
    s.groups.push_back(group(true, std::move(links)));
    watch.update(s, now);
  };
  // present is given a fresh snapshot and then read back, so it rewrites the snapshot's link
  // fields in place.
  auto shown = [&](std::vector<LinkStatus> links) {
    StreamStatus s;
    s.groups.push_back(group(true, std::move(links)));
    watch.present(s);
    std::string all;
    for (const auto& l : s.groups[0].links)
      all += l.iface + " " + l.state + " (" + l.reason + ") " + std::to_string(l.sinceMs) + "; ";
    return all;
  };
  look({link("u0", "connecting"), link("u1", "connecting")}, 1);
  // Links that have never been up stay "connecting", with sinceMs 0.
  EXPECT_EQ(shown({link("u0", "connecting"), link("u1", "connecting")}), "u0 connecting () 0; u1 connecting () 0; ");
  look({link("u0", "up"), link("u1", "up")}, 2);
  look({link("u0", "up"), link("u1", "down", "nothing acknowledged for 900 ms")}, 3);
  // The down look at time 3 is remembered. The later "connecting" reads "down", its reason is
  // prefixed with "reconnecting after: ", and sinceMs is 3.
  EXPECT_EQ(shown({link("u0", "up"), link("u1", "connecting")}),
            "u0 up () 0; u1 down (reconnecting after: nothing acknowledged for 900 ms) 3; ");
  look({link("u0", "connecting"), link("u1", "up")}, 4);  // u0 went down and on between two looks
  // With no down look seen, the reason is plain "reconnecting" and sinceMs is 4, the look where it
  // turned up connecting.
  EXPECT_EQ(shown({link("u0", "connecting"), link("u1", "up")}), "u0 down (reconnecting) 4; u1 up () 0; ");
}

TEST(StatusWatch, StreamIdCannotForgeLines) {
  StatusWatch watch;
  StreamStatus s;
  s.groups.push_back(group(true, {}));
  // An embedded newline must not reach the single event line that the stream start produces.
  s.groups[0].input.streamId = "a\nb";
  auto events = watch.update(s, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text.find('\n'), std::string::npos);
}

// A stream that arrives and reaches nobody is news once its links had their moment, and so is its
// return; an overload while no link is connected does not blame the links' capacity.
TEST(StatusWatch, AStreamThatReachesNobodyIsTold) {
  struct Step {
    int64_t nowMs;
    int64_t ackAgeMs;
    const char* u0;
    uint64_t overloadSeconds;
    const char* events;
  };
  // First seen at 1000, still unreached at 3999, told at 4000. At 7000 the link is up with an ack
  // age of 100, and the stream is told reaching again. At 11000 an ack age of 5500 ms reads "5 s".
  const Step steps[] = {
      {1000, -1, "connecting", 0, ""},
      {3000, -1, "connecting", 1, ""},
      {3999, -1, "connecting", 2, ""},
      {4000, -1, "connecting", 2,
       "not_reaching: Stream \"cam1\" is not reaching the studio: no uplink is connected to the endpoint: "
       "u0 connecting"},
      {6000, -1, "connecting", 2, ""},
      {7000, 100, "up", 2, "link_up: Link u0 up (10.0.0.2) | reaching: Stream \"cam1\" reaches the studio again"},
      {8000, 2500, "suspect", 2, "link_suspect: Link u0 suspect: silent"},
      {11000, 5500, "suspect", 2,
       "not_reaching: Stream \"cam1\" is not reaching the studio: the endpoint has acknowledged nothing for 5 s: "
       "u0 suspect (silent)"},
  };
  StatusWatch watch;
  std::string all;
  for (const auto& step : steps) {
    StreamStatus s;
    s.groups.push_back(
        group(true, {link("u0", step.u0, std::string(step.u0) == "suspect" ? "silent" : "")}, step.overloadSeconds));
    s.groups[0].ackAgeMs = step.ackAgeMs;
    std::string told = texts(watch.update(s, step.nowMs));
    all += told;
    if (step.nowMs == 1000) continue;  // the stream's start is news of its own
    // With u0 only connecting, the overload blames the missing uplink rather than link capacity.
    // One overload second gives 4 chunks.
    if (step.nowMs == 3000) {
      EXPECT_EQ(told,
                "overload: Overload on stream \"cam1\": no uplink is connected to the endpoint, 4 chunks "
                "dropped so far");
      continue;
    }
    EXPECT_EQ(told, step.events) << "at " << step.nowMs;
  }
}

// A stream that needs more than its links carry for a few seconds is news once, and again only
// after it has come back well below.
TEST(StatusWatch, AStreamAboveWhatTheLinksCarryIsToldOnce) {
  struct Step {
    int64_t nowMs;
    double inputKbps, capacityKbps;
    const char* events;
  };
  // Above from 2000 and told at 5000. At 9000 it is still above, and nothing is repeated. At
  // 10000, 7000 is just below 7500, which does not clear it. At 15000, 5000 clears it. Above again
  // from 16000, and told again at 19000. Capacity 7500 kbps reads "7.5 Mbit/s" and the need of
  // 9000 reads "9.0".
  const Step steps[] = {
      {1000, 6000, 14000, ""},
      {2000, 9000, 8000, ""},  // above: not yet news
      {4000, 9000, 7500, ""},
      {5000, 9000, 7500, "capacity: Uplinks carry about 7.5 Mbit/s; the stream needs 9.0: lower the encoder's bitrate"},
      {9000, 9000, 7000, ""},
      {10000, 7000, 7500, ""},  // just below: not cleared
      {11000, 9000, 7500, ""},
      {15000, 5000, 7500, ""},  // well below: cleared
      {16000, 9000, 7500, ""},
      {19000, 9000, 7500,
       "capacity: Uplinks carry about 7.5 Mbit/s; the stream needs 9.0: lower the encoder's bitrate"},
  };
  StatusWatch watch;
  for (const auto& step : steps) {
    StreamStatus s;
    s.groups.push_back(group(true, {link("u0", "up")}));
    s.groups[0].input.kbps = step.inputKbps;
    s.groups[0].capacityKbps = step.capacityKbps;
    std::string told = texts(watch.update(s, step.nowMs));
    // The link's first look is news of its own.
    if (step.nowMs == 1000) continue;
    EXPECT_EQ(told, step.events) << "at " << step.nowMs;
  }
}

}  // namespace
