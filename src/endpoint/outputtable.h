#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/threadannotations.h"
#include "endpoint/outputfeed.h"

namespace ep {

// One output per target: groups of one stream id that follow each other share it. A per-stream
// output that no group has used for a while is closed, so stream ids that come and go do not
// pile up descriptors; a file is then continued when its stream comes back.
class OutputTable {
 public:
  // What waits for an output's own thread at most: 2.7 MB, 2 s of an 11 Mbit/s stream.
  static constexpr size_t kFeedSlots = 2048;

  explicit OutputTable(std::vector<std::string> patterns);

  // Opens the outputs for all streams at once, so a wrong one is reported at start, and checks the
  // addresses of the per-stream ones; false, with its line, when one is wrong.
  bool openShared() EXCLUDES(mutex_);
  // The outputs of one stream id, opened when missing.
  std::vector<std::shared_ptr<OutputFeed>> forStream(const std::string& streamId) EXCLUDES(mutex_);
  // Closes the per-stream outputs no group has used for a while.
  void closeUnused() EXCLUDES(mutex_);
  // Hands on what the outputs hold and ends them.
  void stopAll() EXCLUDES(mutex_);

 private:
  struct Slot {
    std::shared_ptr<OutputFeed> output;
    bool perStream = false;
    int64_t unusedSinceMs = -1;
  };
  static std::shared_ptr<OutputFeed> open(const std::string& target, std::string& error, bool append);
  // The output open for `target`, marked used; null when there is none.
  std::shared_ptr<OutputFeed> take(const std::string& target) EXCLUDES(mutex_);
  // Makes `opened` the output of `target`, unless one came meanwhile: the one that is used.
  std::shared_ptr<OutputFeed> publish(const std::string& target, std::shared_ptr<OutputFeed> opened, bool perStream)
      EXCLUDES(mutex_);

  const std::vector<std::string> patterns_;
  // Outputs are opened with no lock held (opening one may take a while) and published under this
  // one. It is taken under no other lock, and nothing else is locked under it.
  dv::Mutex mutex_;
  std::map<std::string, Slot> slots_ GUARDED_BY(mutex_);
};

}  // namespace ep
