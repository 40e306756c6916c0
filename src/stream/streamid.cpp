/*
 * Builds link stream ids as "<stream>#<group>#<suffix>" and splits them again, searching from the
 * right so that the caller's stream id may itself hold '#'. For example, "cam#a#g1#<suffix>" gives
 * stream id "cam#a" and group "g1". Parsing rejects a missing or different suffix and an empty
 * group, but accepts an empty stream id.
 */
#include "stream/streamid.h"

namespace streamid {

std::string linkStreamId(const std::string& streamId, const std::string& groupId) {
  return streamId + "#" + groupId + "#" + kLinkSuffix;
}

bool parseLinkStreamId(const std::string& linkId, std::string& streamId, std::string& groupId) {
  size_t last = linkId.rfind('#');
  if (last == std::string::npos || linkId.compare(last + 1, std::string::npos, kLinkSuffix) != 0) return false;
  size_t middle = linkId.rfind('#', last - 1);
  // The check last == 0 catches the case where '#' is the first character, in which last - 1 wraps
  // around and the search finds that same '#'. middle + 1 == last means the group between the two
  // marks is empty.
  if (middle == std::string::npos || last == 0 || middle + 1 == last) return false;
  streamId = linkId.substr(0, middle);
  groupId = linkId.substr(middle + 1, last - middle - 1);
  return true;
}

bool isPlaybackStreamId(const std::string& streamId) {
  // Either word anywhere in the id counts, as a substring.
  return streamId.find("feedbackplay") != std::string::npos || streamId.find("talkback") != std::string::npos;
}

}  // namespace streamid
