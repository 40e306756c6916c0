#include "platform/srtbind.h"

// Windows sends by the strong host model: a socket bound to an interface's address leaves through
// that interface, by the best route it has. Binding the address, which every link does, is enough.
bool bindToInterface(SRTSOCKET, const std::string&) { return true; }
