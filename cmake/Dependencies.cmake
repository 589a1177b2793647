# System libraries, all from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)

# Boost.Asio / Beast with C++20 coroutines; no deprecated interfaces.
add_library(backend_boost INTERFACE)
target_link_libraries(backend_boost INTERFACE Boost::headers Boost::json Boost::url Threads::Threads)
target_compile_definitions(backend_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_ARRAY
  BOOST_ASIO_DISABLE_BOOST_BIND)
