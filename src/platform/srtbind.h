#pragma once
#include <srt/srt.h>

#include <string>

// Makes a link's socket leave through its own interface, not the one the main routing table would
// pick. Called before the socket is bound to the interface's address. False when the system refused
// (libsrt's last error says why): the socket stays usable, but its traffic may leave elsewhere.
bool bindToInterface(SRTSOCKET sock, const std::string& ifaceName);
