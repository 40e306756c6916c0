/*
 * Finds this machine's battery charge by scanning the sysfs power-supply folders in sorted order.
 * It takes the first battery whose capacity reads as a whole number in 0..100, or gives 255 when
 * none does. The file also supplies the system-wide source.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/power.h"

namespace fs = std::filesystem;

namespace {
std::string readWord(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}
}  // namespace

unsigned SysfsPowerSource::batteryPercent() {
  std::error_code ec;
  std::vector<fs::path> supplies;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) supplies.push_back(it->path());
  std::sort(supplies.begin(), supplies.end());  // stable choice when there are several batteries
  for (const auto& dir : supplies) {
    if (readWord(dir / "type") != "Battery") continue;
    std::string capacity = readWord(dir / "capacity");
    try {
      size_t used = 0;
      int value = std::stoi(capacity, &used);
      // The whole word must be the number: "85%" stops at used 2 of 3 and is passed over.
      if (used == capacity.size() && value >= 0 && value <= 100) return static_cast<unsigned>(value);
    } catch (const std::exception&) {
    }
  }
  return 255;
}

std::unique_ptr<IPowerSource> systemPowerSource() { return std::make_unique<SysfsPowerSource>(); }
