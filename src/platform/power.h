#pragma once
#include <memory>
#include <string>

class IPowerSource {
 public:
  virtual ~IPowerSource() = default;
  // Battery charge 0..100, or 255 when it cannot be determined (no battery).
  virtual unsigned batteryPercent() = 0;
};

// This machine's battery, as the system reports it.
std::unique_ptr<IPowerSource> systemPowerSource();

// Reads the capacity of the first battery under a power_supply folder (Linux).
class SysfsPowerSource : public IPowerSource {
 public:
  explicit SysfsPowerSource(std::string root = "/sys/class/power_supply") : root_(std::move(root)) {}
  unsigned batteryPercent() override;

 private:
  std::string root_;
};
