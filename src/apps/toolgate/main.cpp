// Entry point of toolgate, the MCP daemon.
#include "mcp/host/daemon.hpp"

int main() { return mcp::host::mcp_daemon_main(); }
