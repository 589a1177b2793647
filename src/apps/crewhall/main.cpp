// crewhall, the agent daemon: the whole process frame lives in agent_host.
#include <vector>

#include "agent/host/daemon/daemon.hpp"

int main(int argc, char** argv) {
  std::vector<char const*> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return agent::host::run_crewhall(arguments, agent::host::StartEnvironment::process_default());
}
