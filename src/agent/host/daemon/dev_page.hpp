// The developer test page: its document, script and style sheets, fixed texts built into
// the daemon and served identically on every call, and POST /dev/connect,
// which hands the page the daemon's token. These routes exist only while the
// developer page is enabled; they pass the host and origin guard but not the
// bearer check (the page has no token before it connects).
#pragma once

#include <memory>
#include <string_view>

#include "agent/host/common/state.hpp"
#include "platform/net/router.hpp"

namespace agent::host {

//! The page script (every text is rendered as plain text, never as HTML).
std::string_view dev_page_script();
//! The page's style sheet.
std::string_view dev_page_style();

//! The page document: links /style.css and /history.css, loads /app.js as a
//! module and holds no script of its own.
std::string_view dev_page_document();
//! The history browser's style sheet.
std::string_view dev_history_style();

//! GET /: 200 "text/html; charset=utf-8".
platform::net::Handler dev_page_handler();
//! GET /history.css: 200 "text/css; charset=utf-8".
platform::net::Handler dev_history_css_handler();
//! GET /app.js: 200 "text/javascript; charset=utf-8".
platform::net::Handler dev_app_js_handler();
//! GET /style.css: 200 "text/css; charset=utf-8".
platform::net::Handler dev_style_css_handler();
//! POST /dev/connect: 200 {"connection":{"endpoint","instance_id"},"token"}
//! when the Origin is the endpoint itself; 403 "origin_required"; 503
//! "host_stopping". No body is read.
platform::net::Handler dev_connect_handler(std::shared_ptr<AgentHostState const> state);

}  // namespace agent::host
