#pragma once
#include <string>

// The stream ids links announce: "<caller's stream id>#<group id>#davizar7829".
namespace streamid {

constexpr const char* kLinkSuffix = "davizar7829";

std::string linkStreamId(const std::string& streamId, const std::string& groupId);
// Splits a link stream id; false when it is not of that form.
bool parseLinkStreamId(const std::string& linkId, std::string& streamId, std::string& groupId);
// A caller (or link) that asks for the return stream rather than sending one.
bool isPlaybackStreamId(const std::string& streamId);

}  // namespace streamid
