#include "platform/net/response.hpp"

namespace platform::net {

Response Response::empty(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

Response Response::text(unsigned status, std::string body) {
  Response response;
  response.status = status;
  response.headers.set("content-type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

}  // namespace platform::net
