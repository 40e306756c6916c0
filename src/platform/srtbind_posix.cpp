#include "platform/srtbind.h"

// Linux picks the outgoing interface by route, whatever the source address: bind to the device.
bool bindToInterface(SRTSOCKET sock, const std::string& ifaceName) {
  return srt_setsockopt(sock, 0, SRTO_BINDTODEVICE, ifaceName.c_str(), static_cast<int>(ifaceName.size())) >= 0;
}
