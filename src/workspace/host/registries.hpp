// Stand-ins for the registries that the workspace daemon's later subsystems
// keep in the host state. Each is created empty at start-up; the subsystem
// that owns it replaces its stand-in with the real registry.
#pragma once

#include <string>
#include <vector>

#include "workspace/host/config.hpp"

namespace workspace::host {

//! The project catalog the engine is built from, ordered by project id.
struct WorkspaceRegistry {
  std::vector<Project> projects;
};
//! Operations and stop plans.
struct Operations {};
//! Event streams of the Node runtime.
struct NodeEvents {};
//! DevTools protocol leases.
struct DevToolsLeases {};
//! Remote-debug sessions.
struct RemoteDebugControl {};
//! Terminals.
struct Terminals {};
//! Desktop clients and their views.
struct DesktopClients {};
//! Plugin channels; keeps the instance id for its stream records.
struct Channels {
  std::string instance_id;
};
//! The slot of one connection of Main; empty until Main connects.
struct MainBridgeSlot {};
//! The slot of one connection of the Node runtime; empty until it connects.
struct NodeConnectionSlot {};
//! The IDE tool providers, one tool named for each.
inline constexpr char const* kIdeToolProviders[] = {"ide.remoteDebug.start", "ide.usb.devices",
                                                     "ide.runtime.select",    "ide.reloadSimulator",
                                                     "ide.device.list",       "ide.preview.getQrCode"};

}  // namespace workspace::host
