// The time source of the accessory host: the activation's wait, the write
// deadline and the simulated bus's time-outs all read it, so tests can drive
// time by hand instead of sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

namespace usb_core {

class UsbClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~UsbClock() = default;
  virtual time_point now() = 0;
  //! Blocks the calling thread (a manual clock just moves on).
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SteadyUsbClock final : public UsbClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

inline std::shared_ptr<UsbClock> steady_usb_clock() {
  static auto const clock = std::make_shared<SteadyUsbClock>();
  return clock;
}

}  // namespace usb_core
