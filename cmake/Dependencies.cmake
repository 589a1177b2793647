# System libraries, all from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)

# Boost.Asio / Beast with C++20 coroutines; no deprecated interfaces.
add_library(backend_boost INTERFACE)
target_link_libraries(backend_boost INTERFACE Boost::headers Boost::json Boost::url Threads::Threads)
target_compile_definitions(backend_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_ARRAY
  BOOST_ASIO_DISABLE_BOOST_BIND)

# Libraries found through pkg-config, as imported targets PkgConfig::<name>.
pkg_check_modules(libusb REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(libplist REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(pcre2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(pcre2_16 REQUIRED IMPORTED_TARGET libpcre2-16)
pkg_check_modules(libarchive REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(qrencode REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(libpng REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(libwebp REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(mosquitto REQUIRED IMPORTED_TARGET libmosquitto)
find_package(JPEG REQUIRED)
find_package(GIF REQUIRED)
