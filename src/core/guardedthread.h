#pragma once
#include <exception>
#include <string>

#include "core/log.h"
#include "platform/system.h"

// The body of a named thread: names the thread (for gdb and crash reports) and lets no exception
// leave it; one that is thrown becomes a line "-- ERROR: <name>: <what>". False when the body threw.
template <class F>
bool runGuarded(const char* name, F&& body) {
  nameThisThread(name);
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    LOG(std::string("-- ERROR: ") + name + ": " + e.what());
  } catch (...) {
    LOG(std::string("-- ERROR: ") + name + ": unknown exception");
  }
  return false;
}
