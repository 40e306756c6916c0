#include <windows.h>

#include "platform/power.h"

namespace {
class SystemPowerStatus : public IPowerSource {
 public:
  // The system's own percentage: 0..100, or 255 when it cannot tell (no battery among them).
  unsigned batteryPercent() override {
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status)) return 255;
    return status.BatteryLifePercent <= 100 ? status.BatteryLifePercent : 255;
  }
};
}  // namespace

std::unique_ptr<IPowerSource> systemPowerSource() { return std::make_unique<SystemPowerStatus>(); }
