#include "endpoint/returnchoice.h"

#include <algorithm>
#include <cstddef>

namespace {

// The usable link expected soonest, other than `except`; reliable ones before the rest when asked.
// Within the tie window of it, the one whose turn it is.
int soonest(const std::vector<ReturnLinkView>& links, int except, bool reliableOnly, const ReturnChoiceRule& rule) {
  auto eligible = [&](int i) {
    const ReturnLinkView& l = links[static_cast<size_t>(i)];
    return i != except && l.usable && (!reliableOnly || l.reliable);
  };
  int best = -1;
  for (int i = 0; i < static_cast<int>(links.size()); ++i)
    if (eligible(i) &&
        (best < 0 || links[static_cast<size_t>(i)].arrivalMs < links[static_cast<size_t>(best)].arrivalMs))
      best = i;
  if (best < 0) return best;
  const double bestMs = links[static_cast<size_t>(best)].arrivalMs;
  const double bound = bestMs + std::min(rule.tieMs, rule.tieShare * bestMs);
  int turn = best;
  for (int i = 0; i < static_cast<int>(links.size()); ++i) {
    const ReturnLinkView& l = links[static_cast<size_t>(i)];
    if (eligible(i) && l.arrivalMs <= bound && l.lastGiven < links[static_cast<size_t>(turn)].lastGiven) turn = i;
  }
  return turn;
}

}  // namespace

ReturnChoice chooseReturnLinks(const std::vector<ReturnLinkView>& links, const ReturnChoiceRule& rule) {
  ReturnChoice c;
  // A link not yet relied on carries a packet alone only when nothing else can.
  c.first = soonest(links, -1, true, rule);
  const int any = soonest(links, -1, false, rule);
  if (c.first < 0 || (any >= 0 && links[static_cast<size_t>(any)].arrivalMs + rule.unreliableLeadMs <
                                      links[static_cast<size_t>(c.first)].arrivalMs))
    c.first = any;
  if (c.first < 0) return c;
  const ReturnLinkView& first = links[static_cast<size_t>(c.first)];
  const bool doubtful = !first.reliable || first.queuedMs > rule.slowQueueMs;
  if (rule.alwaysTwo || (doubtful && rule.copyAllowed)) c.second = soonest(links, c.first, false, rule);
  return c;
}
