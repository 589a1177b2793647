// Test build of the USB helper: the same program as cablekeep, with a
// simulated USB bus read from CABLEKEEP_FIXTURE_BUS (JSON, see
// simulated_usb_bus.hpp) and the registry tool taken from
// CABLEKEEP_FIXTURE_REGISTRY_TOOL, and the multiplexer socket from
// CABLEKEEP_FIXTURE_USBMUX (a fake multiplexer's path), and the wait for
// device names from CABLEKEEP_FIXTURE_NAME_WINDOW_MS. Its banner says
// "fixture=true". When CABLEKEEP_FIXTURE_LOG names a file, every call on an
// opened device is appended to it as one JSON line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "../fixture_usb/simulated_usb_bus.hpp"
#include "usb_helper/service.hpp"

int main(int argc, char** argv) {
  usb_helper::HelperOptions options;
  options.fixture = true;
  try {
    char const* bus = std::getenv("CABLEKEEP_FIXTURE_BUS");
    auto simulated = std::make_shared<usb_fixture::SimulatedUsbBus>(usb_fixture::bus_from_json(bus ? bus : "{}"));
    char const* log = std::getenv("CABLEKEEP_FIXTURE_LOG");
    simulated->log = std::make_shared<usb_fixture::CallLog>(log ? log : "");
    simulated->log->keep_in_memory(false);  // the file is the record here
    options.backend = std::move(simulated);
  } catch (std::exception const& e) {
    std::fprintf(stderr, "[cablekeep-fixture] bad CABLEKEEP_FIXTURE_BUS: %s\n", e.what());
    return 3;
  }
  if (char const* tool = std::getenv("CABLEKEEP_FIXTURE_REGISTRY_TOOL")) {
    options.registry_tool.program = tool;
  } else {
    options.registry_tool.program = "/nonexistent/registry-tool";
  }
  if (char const* usbmux = std::getenv("CABLEKEEP_FIXTURE_USBMUX")) options.usbmux_socket = usbmux;
  if (char const* window = std::getenv("CABLEKEEP_FIXTURE_NAME_WINDOW_MS")) {
    options.name_query_window = std::chrono::milliseconds(std::strtoll(window, nullptr, 10));
  }
  return usb_helper::cablekeep_main(argc, argv, std::move(options));
}
