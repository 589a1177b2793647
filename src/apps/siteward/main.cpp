// siteward, the workspace daemon: the whole process frame lives in workspace_host.
#include "workspace/host/daemon/daemon.hpp"

int main() { return workspace::host::run_siteward(); }
