#include "core/log.h"
#include "platform/srtbind.h"

// Linux picks the outgoing interface by route, whatever the source address: bind to the device.
void bindToInterface(SRTSOCKET sock, const std::string& ifaceName) {
  if (srt_setsockopt(sock, 0, SRTO_BINDTODEVICE, ifaceName.c_str(), static_cast<int>(ifaceName.size())) < 0)
    LOG(std::string("-- failed to set option SRTO_BINDTODEVICE on socket:") + srt_getlasterror_str());
}
