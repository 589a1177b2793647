// What the data channels feature owns of the host state: the channel
// registry. Its routes read no more than this, the clients and the common
// part.
#pragma once

#include "workspace/host/channels/channels.hpp"
#include "workspace/host/clients/clients_host.hpp"

namespace workspace::host {

struct ChannelsHost : virtual ClientsHost {
  Channels channels;
};

}  // namespace workspace::host
