#pragma once
#include <string>

// Where links go when no destination is set: the endpoint's default port on this machine.
extern const char* const kDefaultDestination;

// The one reading of "<scheme>host:port" texts. The host is what stands before the last ':', the
// port a decimal after it; what each kind of text allows on top is said below.

// "<scheme>host:port[?query]" as the endpoint takes its inputs and outputs: the query is left out,
// the host is taken as written (it may be empty: a listener), the port is 1..65535.
bool parseHostPort(const std::string& uri, const std::string& scheme, std::string& host, int& port);

// "srt://<IPv4 address or host name>:<port 1..65535>"; false when the text is not of that form.
bool parseDestination(const std::string& text, std::string& host, int& port);

// A destination setting in force, as the links read it: "srt://" may be left out, blanks around the
// ':' are let go, the host is taken as written and the port is 0..65535. False when the text has no
// one ':' or no port.
bool readDestinationSetting(const std::string& text, std::string& host, int& port);
