#include "agent/host/blocking.hpp"

#include <pthread.h>

namespace agent::host {

void name_blocking_thread() { ::pthread_setname_np(::pthread_self(), kBlockingThreadName); }

}  // namespace agent::host
