/*
 * Picks the host and port an interface's links connect to, logging a setting that does not read
 * and using the default destination instead.
 */
#include "stream/agentsettings.h"

#include "core/log.h"
#include "core/utils.h"

Destination AgentSettings::destinationFor(const std::string& ifaceName) const {
  // Keys are stored lower-cased, so the name is lowered before the lookup.
  auto own = interfaceDestinations.find(toLowerText(ifaceName));
  const std::string& text = own != interfaceDestinations.end() ? own->second : destination;
  Destination d;
  int port = 0;
  if (readDestinationSetting(text, d.host, port)) {
    d.port = static_cast<uint32_t>(port);
    return d;
  }
  std::string shown = text;
  eraseFirst(shown, "srt://");
  LOG("--ERROR: bad destination  " + shown);
  parseDestination(kDefaultDestination, d.host, port);
  d.port = static_cast<uint32_t>(port);
  return d;
}
