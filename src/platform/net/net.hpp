// The one HTTP layer of every daemon (library platform_net). It owns the
// request and response types that routes see (request.hpp, response.hpp,
// headers.hpp), the route table with its layers (router.hpp), the extractors
// for JSON bodies and query strings (extract.hpp), server-sent event streams
// (sse.hpp), WebSocket upgrades (websocket.hpp), the serving of HTTP/1.1 on
// any byte stream (http_connection.hpp; the Beast-heavy definition lives in
// http_connection_impl.hpp) and the listening server with its graceful stop
// (server.hpp); the HTTP client sits beside it (http_client.hpp). Everything
// runs on the daemon's state thread; errors are `platform::Result` values.
// Route files include this header; only server and connection code pays for
// Beast.
#pragma once

#include "platform/net/extract.hpp"
#include "platform/net/headers.hpp"
#include "platform/net/request.hpp"
#include "platform/net/response.hpp"
#include "platform/net/router.hpp"
#include "platform/net/sse.hpp"
#include "platform/net/websocket.hpp"
