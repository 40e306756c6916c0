// libFuzzer harness: the link stream-id parser; whatever it splits must build the same id again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/streamid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string id(reinterpret_cast<const char*>(data), size);
  std::string streamId, groupId;
  if (streamid::parseLinkStreamId(id, streamId, groupId)) {
    if (groupId.empty() || groupId.find('#') != std::string::npos) __builtin_trap();
    if (streamid::linkStreamId(streamId, groupId) != id) __builtin_trap();
  }
  (void)streamid::isPlaybackStreamId(id);
  return 0;
}
