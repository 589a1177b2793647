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
  workspace/host/channel_routes.cpp      # error_answer(code) hides file_routes_common's error_answer(Error)
  workspace/host/config.cpp              # json (alias of platform::json)
  workspace/host/debug_start.cpp         # fail_with
  workspace/host/devtools_leases.cpp     # handle_revoke, error_answer
  workspace/host/devtools_socket.cpp     # error_answer
  workspace/host/event_stream_route.cpp  # wall_clock_ms, declared by debug_start.hpp
  workspace/host/guest_channels.cpp      # error_answer
  workspace/host/module_streams.cpp      # ForwarderRelease, wait_latch
  workspace/host/node_events.cpp         # wait_latch
  workspace/host/operation_routes.cpp    # error_response, fail_code, handle_list, handle_get
  workspace/host/plugin_calls.cpp        # failed, against the runners' using-declaration of outcomes::failed
  workspace/host/plugin_routes.cpp       # error_response, handle_command, handle_list
  workspace/host/remote_debug/pairing.cpp  # LanCandidate (session_helpers.hpp has another)
  workspace/host/resource_routes.cpp     # error_answer, fail_code, handle_get, listed
  workspace/host/runtime_events.cpp      # payload_member
  workspace/host/runtime_methods.cpp     # refuse, text_member
  workspace/host/settings_methods.cpp    # string_member
  workspace/host/settings_restart.cpp    # refuse(std::string) would take others' refuse(std::string_view) calls
  workspace/host/stop_plan_routes.cpp    # error_response
  workspace/host/terminal_routes.cpp     # error_answer, handle_list, handle_output, handle_stream, handle_view
  workspace/host/terminals.cpp           # refuse, fail_code, api_error
  workspace/host/transport_routes.cpp    # refuse(status, code)
  workspace/host/view_attach.cpp         # check_runtime, member, member_or_null
  workspace/host/view_commands.cpp       # error_response, listed
  workspace/host/view_delivery.cpp       # member, compile_ready
  workspace/host/virtual_device_sync.cpp # member, text
)
