#pragma once
#include <cstddef>
#include <string>

// The stream ids links announce: "<caller's stream id>#<group id>#davizar7829".
namespace streamid {

constexpr const char* kLinkSuffix = "davizar7829";
// libsrt carries stream ids of at most 512 bytes. A group id is an object address and a time in
// seconds, at most 20 + 1 + 11 characters; what is left is the room for the caller's stream id.
constexpr size_t kMaxStreamIdBytes = 512;
constexpr size_t kMaxGroupIdBytes = 32;
constexpr size_t kMaxCallerStreamIdBytes = kMaxStreamIdBytes - kMaxGroupIdBytes - 2 - 11;

std::string linkStreamId(const std::string& streamId, const std::string& groupId);
// Splits a link stream id; false when it is not of that form.
bool parseLinkStreamId(const std::string& linkId, std::string& streamId, std::string& groupId);
// A caller (or link) that asks for the return stream rather than sending one.
bool isPlaybackStreamId(const std::string& streamId);

}  // namespace streamid
