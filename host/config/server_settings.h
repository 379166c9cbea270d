// The HTTP server's settings, as the host's options give them.
#ifndef ORVA_HOST_SERVER_SETTINGS_H_
#define ORVA_HOST_SERVER_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orva_host {

struct ServerSettings {
  std::string address = "127.0.0.1";
  uint16_t port = 8080;  // 0: any free port
  int threads = 1;
  int max_connections = 256;
  std::chrono::seconds request_timeout{10};
  // Names a Host header may give besides the listening address and the
  // loopback names (AllowedHosts).
  std::vector<std::string> host_names;
  // A read ("get", "list") that its module declares non-blocking
  // (GetNonBlockingReadApis) and whose API no writer holds runs on the I/O
  // thread instead of a worker: a hand-off costs more than an answer from
  // memory. Every other module call, and every read while this is off,
  // runs on a worker.
  bool reads_on_io_threads = true;
};

}  // namespace orva_host

#endif  // ORVA_HOST_SERVER_SETTINGS_H_
