#pragma once
#include <string>
#include <vector>

#include "core/streamstatus.h"

// Link states from worst to best: an interface is shown by its best link, so a replacement that is
// still connecting does not hide an old link that is only suspect.
inline int linkStateRank(const std::string& state) {
  if (state == "up") return 3;
  if (state == "suspect") return 2;
  if (state == "connecting") return 1;
  return 0;
}

// The best link of `iface` among `links`, or nullptr.
inline const LinkStatus* bestLinkOf(const std::vector<LinkStatus>& links, const std::string& iface) {
  const LinkStatus* best = nullptr;
  for (const auto& link : links)
    if (link.iface == iface && (!best || linkStateRank(link.state) > linkStateRank(best->state))) best = &link;
  return best;
}
