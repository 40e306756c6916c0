/*
 * Holds the process-wide IGlobalState pointer, read and set without locking.
 */
#include "web/iglobalstate.h"

namespace {
IGlobalState* instance = nullptr;
}

IGlobalState* globalState() { return instance; }
void setGlobalState(IGlobalState* state) { instance = state; }
