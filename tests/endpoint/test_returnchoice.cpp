/*
 * Tests for picking the links that carry return packets, and for telling whether a late packet's
 * copy got through. chooseReturnLinks takes a view per link (room, reliability, expected arrival,
 * queue, when it was last given a packet) plus a rule, and answers a first and a second link as
 * indices into that list, with -1 for none. The table pins single cases, and the alternation test
 * feeds each choice back into the views to see how packets spread over time. copyArrived is
 * checked against links that hold outstanding numbers.
 */
#include <gtest/gtest.h>

#include "endpoint/returnchoice.h"
#include "endpoint/returnsender.h"

namespace {

// Defaults give a usable, reliable link with an empty queue that has never been given a packet, so
// most rows vary only the expected arrival.
ReturnLinkView link(double arrivalMs, bool reliable = true, double queuedMs = 0, long long lastGiven = 0,
                    bool usable = true) {
  ReturnLinkView v;
  v.usable = usable;
  v.reliable = reliable;
  v.arrivalMs = arrivalMs;
  v.queuedMs = queuedMs;
  v.lastGiven = lastGiven;
  return v;
}

// first and second are indices into links; -1 means no link, or no copy.
struct Case {
  const char* what;
  std::vector<ReturnLinkView> links;
  bool alwaysTwo;
  bool copyAllowed;
  int first;
  int second;
};

TEST(ReturnChoice, TableOfCases) {
  const std::vector<Case> cases = {
      {"no link has room", {link(20, true, 0, 0, false), link(30, true, 0, 0, false)}, false, true, -1, -1},
      {"the soonest reliable link, alone", {link(80), link(25), link(40)}, false, true, 1, -1},
      {"a new link that looks soonest is not relied on", {link(5, false), link(25), link(40)}, false, true, 1, -1},
      {"... unless the reliable ones crawl: it goes first, a copy over the soonest of them",
       {link(40, false), link(900), link(700)},
       false,
       true,
       0,
       2},
      {"only new links: the soonest, with a copy", {link(5, false), link(8, false)}, false, true, 0, 1},
      {"a slow first link gets a copy over the next soonest",
       {link(200, true, 150), link(300), link(250)},
       false,
       true,
       0,
       2},
      {"... unless the copy budget is spent", {link(200, true, 150), link(300), link(250)}, false, false, 0, -1},
      {"a small stream: always the two soonest", {link(80), link(25), link(40)}, true, false, 1, 2},
      {"a link without room takes no copy", {link(80), link(25), link(40, true, 0, 0, false)}, true, true, 1, 0},
      {"links about as good take turns: the one given longest ago",
       {link(25, true, 0, 9), link(30, true, 0, 4)},
       false,
       true,
       1,
       -1},
      {"... but not one well behind", {link(25, true, 0, 9), link(60, true, 0, 4)}, false, true, 0, -1},
      {"... nor on a path of a few ms, where a ms is far",
       {link(1.5, true, 0, 1), link(0.2, true, 0, 9)},
       false,
       true,
       1,
       -1},
      {"a single link: no copy to make", {link(25, false)}, true, true, 0, -1},
  };
  for (const Case& c : cases) {
    ReturnChoiceRule rule;
    rule.alwaysTwo = c.alwaysTwo;
    rule.copyAllowed = c.copyAllowed;
    // A fresh rule per row, so alwaysTwo and copyAllowed never carry over from the row before.
    ReturnChoice got = chooseReturnLinks(c.links, rule);
    EXPECT_EQ(got.first, c.first) << c.what;
    EXPECT_EQ(got.second, c.second) << c.what;
  }
}

// Given packets one after another, links share by what they carry: each packet raises the expected
// arrival of the link that took it; two links a few ms apart take turns instead of runs.
TEST(ReturnChoice, EqualLinksAlternate) {
  // The links start 8 ms apart, yet no run may exceed two from the first packet on, so a gap like
  // this at about 40 ms must count as about as good.
  std::vector<ReturnLinkView> links = {link(40), link(48)};
  ReturnChoiceRule rule;
  int runLongest = 0, run = 0, last = -1;
  int taken[2] = {0, 0};
  for (long long n = 1; n <= 200; ++n) {
    ReturnChoice c = chooseReturnLinks(links, rule);
    ASSERT_GE(c.first, 0);
    // The views change only here: each pick makes its link later and most recently given, which is
    // what lets the other link win the next turn.
    links[static_cast<size_t>(c.first)].arrivalMs += 1;  // about one packet's time at 10 Mbit/s
    links[static_cast<size_t>(c.first)].lastGiven = n;
    run = c.first == last ? run + 1 : 1;
    runLongest = std::max(runLongest, run);
    last = c.first;
    ++taken[c.first];
  }
  EXPECT_LE(runLongest, 2);
  // Over 200 packets the split must stay within 10, for example 95 and 105.
  EXPECT_NEAR(taken[0], taken[1], 10);
}

}  // namespace

TEST(ReturnSender, ALatePacketNeedsNoRescueOnlyWhenItsCopyWasAcknowledged) {
  std::vector<ep::PlaybackLink> links(2);
  links[0].sock = 10;
  links[1].sock = 11;
  // The copy on socket 11 cannot count as arrived while 7 is still listed here.
  links[1].outstanding.push_back({7, 0});  // link 11 still holds number 7 unacknowledged
  struct Case {
    uint32_t number;
    SRTSOCKET copyOn;
    bool arrived;
  };
  // Each row names the socket the copy went out on; SRT_INVALID_SOCK means no copy was sent.
  const Case cases[] = {
      {5, SRT_INVALID_SOCK, false},  // no copy went out
      {7, 11, false},                // its copy waits on a link too
      {6, 11, true},                 // its copy was acknowledged
      {6, 12, false},                // the copy's link is gone, and the copy with it
  };
  for (const Case& c : cases) {
    ep::PlaybackLink::Given g{c.number, 0};
    g.copyOn = c.copyOn;
    EXPECT_EQ(ep::ReturnSender::copyArrived(links, g), c.arrived) << c.number << " copy on " << c.copyOn;
  }
}
