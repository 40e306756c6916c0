#pragma once
#include <string>

// Writes `text` to `path` so that a crash or power cut at any moment leaves either the old file or
// the new one whole: a temporary file in the same folder, flushed to disk, renamed over the old
// one, and the rename made durable (the folder flushed on Linux; NTFS journals it). False (with
// `error` set) when any step failed; the old file stays.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error);

// The real path of something that exists, every link, junction and dot resolved (UTF-8).
bool resolvePath(const std::string& path, std::string& real);
