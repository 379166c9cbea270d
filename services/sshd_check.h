// The SSH daemon's own view of a configuration file (sshd -T): the daemon
// parses it as it would at start (Include files, Match blocks, defaults),
// refuses what it would refuse and prints the settings it would use.
#ifndef ORVA_SERVICES_SSHD_CHECK_H_
#define ORVA_SERVICES_SSHD_CHECK_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "services/status.h"

namespace orva {

// The effective settings that the platform manages.
struct SshdEffective {
  std::vector<uint32_t> ports;         // the Port settings, in order
  std::vector<uint32_t> listen_ports;  // where it listens: distinct, in its listen order
  std::string ciphers;                 // the cipher list in use
};

// Reads SshdEffective from the output of `sshd -T`. OLIBC_ERR_PARSE when no
// port, listen address or cipher list is found, or one is malformed.
Status ParseSshdEffective(const std::string& output, SshdEffective* out);

// Runs the installed sshd's extended test (-T) on the file at `path`.
// *shown is true when *out holds what the daemon printed; it is false (and
// the call succeeds) when no sshd is installed, or when sshd accepted the
// file but would not print it because its privilege separation directory
// is missing and could not be provided (see below). Fails with
// OLIBC_ERR_REJECTED when sshd refuses the file, OLIBC_ERR_COMMAND when it
// cannot be run, OLIBC_ERR_PARSE when its output cannot be read.
//
// The host key that the test needs is a throwaway key kept under `root`
// (var/lib/ssh), made once with ssh-keygen, so the test never depends on
// the machine's own keys. Run as root, sshd checks for its privilege
// separation directory after parsing and before printing; where no daemon
// has ever made it, the test runs in a private mount namespace with an
// empty /run of its own, so nothing of the machine is changed.
//
// Thread-safe; takes a few milliseconds (a process start).
Status QuerySshdConfig(const std::string& root, const std::string& path, SshdEffective* out,
                       bool* shown);

// The same test, with what the daemon printed whole into *output (when
// *shown): one "keyword value" line per setting, keywords in lower case.
// A non-empty `connection` ("user=NAME", sshd's -C) shows the settings for
// such a connection, Match blocks applied.
Status RunSshdTest(const std::string& root, const std::string& path, std::string* output,
                   bool* shown, const std::string& connection = std::string());

// The throwaway host key that the test adds, so that a reader of its
// output can leave it out.
std::string CheckHostKeyPath(const std::string& root);

// Only whether sshd accepts the file (QuerySshdConfig without the output).
Status CheckSshdConfig(const std::string& root, const std::string& path);

}  // namespace orva

#endif  // ORVA_SERVICES_SSHD_CHECK_H_
