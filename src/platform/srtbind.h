#pragma once
#include <srt/srt.h>

#include <string>

// Makes a link's socket leave through its own interface, not the one the main routing table would
// pick. Called before the socket is bound to the interface's address; a refusal is logged (the
// socket stays usable, but its traffic may leave elsewhere).
void bindToInterface(SRTSOCKET sock, const std::string& ifaceName);
