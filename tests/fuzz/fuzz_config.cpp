// libFuzzer harness: the configuration parser and the checks of a posted configuration text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/configstore.h"
#include "core/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ConfigMap map = parseConfigText(text, false);
  for (const auto& [key, value] : map) {
    // Keys are lower-cased and trimmed, values trimmed, neither empty.
    if (key.empty() || value.empty() || key != toLowerText(trimText(key)) || value != trimText(value)) __builtin_trap();
    int number = 0;
    (void)parseDecimal(value, number);
  }
  std::string problem = configProblem(text);
  if (problem.empty() && map.empty()) __builtin_trap();  // a text without entries is never taken
  std::string host;
  int port = 0;
  if (parseDestination(text, host, port) && (port < 1 || port > 65535)) __builtin_trap();
  // Every warning names its line and stays one line, whatever the text held.
  for (const std::string& warning : configWarnings(text, {"eth0"})) {
    if (warning.compare(0, 5, "line ") != 0) __builtin_trap();
    for (char c : warning)
      if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
  }
  // An escaped text is one line whatever it held.
  for (char c : printableText(text))
    if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
  return 0;
}
