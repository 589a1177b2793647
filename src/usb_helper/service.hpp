// The helper process: its command line, its threads and channels, the
// service loop that admits requests, and the orderly end that decides the
// exit status. Standard input is read only by the input thread and standard
// output written only by the output thread, so frames never interleave.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "usb_helper/operations.hpp"

namespace usb_helper {

//! What differs between the real helper and a test build of it.
struct HelperOptions {
  std::shared_ptr<usb_core::UsbBackend> backend;
  usb_core::RegistryTool registry_tool;
  //! The multiplexer socket: the default in the real helper, which reads no
  //! setting; test builds point it at a fake.
  std::string usbmux_socket = kUsbmuxSocket;
  //! See `OperationContext::name_query_window`.
  std::chrono::milliseconds name_query_window{2000};
  //! Reported by "--version"; true only in the test build with a simulated bus.
  bool fixture = false;
};

//! "cablekeep protocol=1 fixture=false\n" (or fixture=true).
std::string version_line(bool fixture);

//! The program: "--version" prints the banner (0), any other argument gives 2,
//! no argument runs the service on standard input and output (0 or 1).
int cablekeep_main(int argc, char** argv, HelperOptions options);

//! Runs the service until it ends; gives 0 after a clean, timely end, else 1.
//! May end the process itself (output failure, exit watchdog).
int run_helper_service(HelperOptions options);

}  // namespace usb_helper
