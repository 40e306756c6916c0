#pragma once
#include <srt/srt.h>

#include <cstdint>
#include <string>

#include "platform/net.h"

// Sets an option; a refusal is logged with `label` and libsrt's error text, nothing else.
void setOption(SRTSOCKET sock, SRT_SOCKOPT option, const std::string& label, const void* value, int length);

// Sends the whole buffer. Returns the length, 0 for an empty buffer, or libsrt's failing result.
int32_t sendAll(SRTSOCKET sock, const char* data, int32_t length);

// Fills an IPv4 socket address from a dotted address and a port; false when the text is no
// IPv4 address (names are not resolved).
bool ipv4Address(const std::string& dotted, uint16_t port, sockaddr_in& out);

// Routes libsrt's own log through ours, errors only (it is very chatty at lower levels).
void initSrtLogging();

// Sets the passphrase (and key length 16, 24 or 32; 0 leaves libsrt's choice) that encrypts the
// socket's stream; an empty passphrase leaves the socket unencrypted. False, with a log line, when
// libsrt refuses it (a passphrase has 10 to 79 characters).
bool applyPassphrase(SRTSOCKET sock, const std::string& passphrase, int pbkeylen);

// Called by a listener's handshake hook: names the caller this thread is letting through and the
// setting that holds the listener's passphrase, so that when libsrt then refuses the caller for a
// passphrase that does not match, the log says who it was and what to check.
void noteHandshakePeer(const std::string& peer, const char* setting);

// Why a link's connect failed, in words that say what to check, from libsrt's reject reason
// (srt_getrejectreason) and how long the attempt waited.
std::string connectFailureCause(int rejectReason, int64_t waitedMs);
