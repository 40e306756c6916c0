#pragma once
#include <string>

// Writes `text` to `path` so that a crash or power cut at any moment leaves either the old file or
// the new one whole: a temporary file in the same folder, flushed to disk, renamed over the old
// one, and the folder flushed. False (with `error` set) when any step failed; the old file stays.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error);
