#pragma once
#include <cstdint>
#include <string>

#include "core/streamstatus.h"

// Whether a stream reaches the far end: only the far end's acknowledgements say so. A link that is
// up, a rate that is sent, a camera that is in: none of them means the studio gets the stream.

// The far end counts as reached while it has acknowledged the stream's data this recently.
constexpr int64_t kReachingWithinMs = 2000;

bool reachingEndpoint(const GroupStatus& group);

// Why the group's data does not reach the far end, in the operator's words; empty while it does.
std::string notReachingReason(const GroupStatus& group);
