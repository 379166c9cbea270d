// Reading and minimally editing the text of an OpenSSH sshd_config. Pure
// functions; no file access.
//
// The managed settings are global ones, in the lines before the first
// "Match": the port (the first "Port" line; 22 when there is none) and
// whether the first "Ciphers" line is exactly the AES set. Keywords are
// case-insensitive; "Keyword value" and "Keyword=value" are both read;
// files named by "Include" are not followed.
#ifndef ORVA_SERVICES_SSHD_CONFIG_H_
#define ORVA_SERVICES_SSHD_CONFIG_H_

#include <stdint.h>

#include <string>

namespace orva {

// The hardware-accelerated cipher set, as written into a Ciphers line.
extern const char kAesCipherList[];

constexpr uint32_t kDefaultSshPort = 22;

struct SshdSettings {
  uint32_t port = kDefaultSshPort;
  bool aes_only = false;  // the Ciphers line holds exactly the AES set (in any order)

  bool operator==(const SshdSettings& o) const { return port == o.port && aes_only == o.aes_only; }
};

// Parses a port number strictly: 1 to 5 decimal digits, 1..65535.
bool ParsePort(const std::string& text, uint32_t* port);

// Reads the managed settings of `text`. Fails (OLIBC_ERR_PARSE) when the
// first global Port line has no valid port.
bool ParseSshdConfig(const std::string& text, SshdSettings* out);

// `text` changed to hold `want`, into *out, touching only the managed lines:
// the first global Port line gets the new port and later global Port lines
// are removed (each would add a listener); without one, "Port <n>" is
// inserted before the first Match (or at the end) unless the port is the
// default. For the cipher option, the first global Ciphers line is set to
// the AES set (inserted like Port when absent), or every global Ciphers line
// is removed to return to the daemon's default; a Ciphers line is left as it
// is when its option already matches. Every other byte is kept: comments,
// Include and Match blocks, CRLF line ends, a missing final newline.
// Fails like ParseSshdConfig.
bool EditSshdConfig(const std::string& text, const SshdSettings& want, std::string* out);

}  // namespace orva

#endif  // ORVA_SERVICES_SSHD_CONFIG_H_
