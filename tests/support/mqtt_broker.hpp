// A local mosquitto broker with a TLS listener on loopback, for the cloud
// link's tests and its bench: a test CA and a certificate for "localhost"
// made with openssl in the given folder, logins from a password file, the
// broker started and stopped by its own pid, ending with its parent, its own
// output in a file of the folder. The caller owns the folder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

//! A loopback TCP port nobody listens on at the time of the call.
inline std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool loopback_port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool const ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline bool have_mosquitto_broker() {
  return std::system("command -v mosquitto >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1") == 0;
}

struct MqttLogin {
  std::string user;
  std::string password;
};

struct TlsMqttBroker {
  std::filesystem::path dir;
  std::uint16_t port = free_loopback_port();
  pid_t pid = -1;
  //! False when openssl or mosquitto_passwd failed.
  bool files_ready = false;

  //! Writes the CA, the broker's certificate and key, the password file and
  //! "broker.conf" (plus `extra_conf` lines) into `folder`.
  TlsMqttBroker(std::filesystem::path folder, std::vector<MqttLogin> const& logins, std::string const& extra_conf)
      : dir(std::move(folder)) {
    auto const d = dir.string();
    std::string script =
        "cd '" + d + "' && umask 077 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 1 -subj /CN=test-ca "
        ">/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:localhost\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 1 "
        "-extfile ext >/dev/null 2>&1 && touch passwd";
    for (auto const& login : logins) script += " && mosquitto_passwd -b passwd " + login.user + " " + login.password;
    files_ready = std::system(script.c_str()) == 0;
    std::ofstream conf(dir / "broker.conf");
    conf << "listener " << port << " 127.0.0.1\n"
         << "cafile " << d << "/ca.crt\ncertfile " << d << "/server.crt\nkeyfile " << d << "/server.key\n"
         << "tls_version tlsv1.2\nallow_anonymous false\npassword_file " << d << "/passwd\n"
         << "persistence false\n"
         << extra_conf;
    if (::geteuid() == 0) conf << "user root\n";
  }
  TlsMqttBroker(TlsMqttBroker const&) = delete;
  TlsMqttBroker& operator=(TlsMqttBroker const&) = delete;

  std::filesystem::path ca_file() const { return dir / "ca.crt"; }

  //! Where the broker's own standard output and error go.
  std::filesystem::path output_file() const { return dir / "broker.out"; }

  //! Starts the broker and waits, up to 10 s, for its listener. The broker
  //! ends with the thread that calls this (the kernel's parent-death signal
  //! follows the forking thread), and writes into output_file(), never into
  //! the test's output: a test binary that crashes leaves no broker behind
  //! holding the pipe its runner reads to the end.
  bool start() {
    // Everything the child needs is made before the fork: after it, in a
    // process that may have other threads, only async-signal-safe calls.
    auto const conf = (dir / "broker.conf").string();
    int const out = ::open(output_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) return false;
    pid_t const parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      // Checked after setting it: a parent that died before the call would
      // never send the signal, and the child now has another parent.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      int const nothing = ::open("/dev/null", O_RDONLY);
      if (nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
          ::dup2(out, STDERR_FILENO) < 0) {
        ::_exit(127);
      }
      // Nothing else of the test's stays open in the broker.
      ::close_range(3, ~0U, 0);
      ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out);
    if (pid < 0) return false;
    for (int i = 0; i < 1000 && !loopback_port_open(port); ++i) ::usleep(10'000);
    return loopback_port_open(port);
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~TlsMqttBroker() { stop(); }
};

}  // namespace test_support
