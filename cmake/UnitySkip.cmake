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
# build-time section of docs/development.md says how to read what it reports.
#
# The units that instantiate the HTTP connection template are listed too:
# each is the heaviest unit of its library, kept apart so that an edit of a
# neighbour does not compile the template again.
set(BACKEND_UNITY_SKIP
  platform/net/http_connection.cpp       # the TCP and TLS connection instantiation
  module_transport/stream_http.cpp       # the multiplexed stream's instantiation
)
