// The host's command-line settings.
#ifndef ORVA_HOST_HOST_OPTIONS_H_
#define ORVA_HOST_HOST_OPTIONS_H_

#include <string>

#include "host/http_server.h"

namespace orva_host {

struct HostOptions {
  ServerSettings server;
  std::string root;        // platform root directory
  std::string modules;     // directory of *.so API modules
  std::string web;         // static page directory
  std::string token_file;  // default <root>/var/lib/webapi/admin.token
  int session_idle_seconds = 900;
  int workers = 0;       // module call threads; 0: number of cores, at least 2
  int call_queue = 256;  // module calls waiting for a worker, at most
  bool help = false;
};

// The --help text.
std::string HostUsage(const char* program);

// Parses `argv` ("--name value" or "--name=value") over the defaults in
// `*options`. False with `*error` set on an unknown flag or a bad value.
bool ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error);

}  // namespace orva_host

#endif  // ORVA_HOST_HOST_OPTIONS_H_
