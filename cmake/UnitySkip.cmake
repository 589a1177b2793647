# Library files kept out of the unity batches (BACKEND_LIBRARY_UNITY), as
# paths under src/. A file is listed when one of its file-private names (the
# anonymous namespace, `static` functions, file-scope aliases and `using`)
# clashes with a name another file of the same library defines, or could
# silently take the place of one in a call (an overload whose parameters
# another file's arguments also fit): compiled alone it keeps its own meaning.
# Each entry names the clash; of two clashing files one is listed. Before
# adding a file to a library, build the libraries once in a folder configured
# with -DBACKEND_LIBRARY_UNITY=on -DBACKEND_LIBRARY_UNITY_BATCH=0 (one batch
# per library, so every pair meets whatever the batch boundaries); the
# README's build-time section says how to read what it reports.
#
# The units that instantiate the HTTP connection template are listed too:
# each is the heaviest unit of its library, kept apart so that an edit of a
# neighbour does not compile the template again.
set(BACKEND_UNITY_SKIP
  platform/net/http_connection.cpp       # the TCP and TLS connection instantiation
  module_transport/stream_http.cpp       # the multiplexed stream's instantiation
  agent/adapter/models.cpp               # sleep_for
  agent/host/run_routes.cpp              # kStorageError
  agent/host/status_report.cpp           # json (alias of boost::json; others: platform::json)
  agent/host/workspaces_route.cpp        # kStorageErrorCode
  agent/point/history.cpp                # parse_json
  agent/point/recovery.cpp               # describe
  agent/point/run_events.cpp             # code_error, column_error
  agent/point/sessions.cpp               # column_error
  agent/protocol/model_catalog.cpp       # is_true, text_member
  agent/protocol/presentation.cpp        # text_member returning another type
  agent/protocol/question.cpp            # is_true, text_member
  mcp/host/agent_scope_requests.cpp      # json (alias of platform::json; others: boost::json)
  mcp/host/bootstrap.cpp                 # json (alias of platform::json)
  platform/net/extract.cpp               # trim
  platform/net/http_client.cpp           # Request (Beast's request type; others: net::Request)
  platform/net/websocket.cpp             # trim
  remote_debug_core/secure_launch.cpp    # notice
  remote_debug_core/secure_relay.cpp     # saturating_sum, frontend_ids
  remote_debug_core/secure_session.cpp   # notice
  remote_debug_core/secure_sessions.cpp  # lower
  remote_debug_core/secure_targets.cpp   # is_warm_up_method
  remote_debug_core/selectors.cpp        # remove_first (two and three arguments)
  remote_debug_core/usb_frame.cpp        # invalid_frame
  usb_core/usbmux.cpp                    # kTuple
  workspace/compiler/kit_typings.cpp     # code
  workspace/core/compiler_log.cpp        # fail
  workspace/core/engine.cpp              # fail
  workspace/core/plugin_runtimes.cpp     # fail
  workspace/core/stop_plans.cpp          # fail
)
