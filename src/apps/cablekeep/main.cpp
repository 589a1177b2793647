// Entry point of cablekeep. The daemon is assembled here as its libraries land.
#include "platform/log.hpp"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  platform::log_line("cablekeep", "not assembled yet");
  return 2;
}
