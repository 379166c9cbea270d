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
  // A read ("get", "list") whose API no writer holds runs on the I/O thread
  // instead of a worker: a hand-off costs more than such a read (the
  // platform's reads are of regular local files, never wait on a special
  // file, and their commands have deadlines). A read that would wait for a
  // writer goes to a worker all the same.
  bool reads_on_io_threads = true;
};

}  // namespace orva_host

#endif  // ORVA_HOST_SERVER_SETTINGS_H_
