// Reading and minimally editing the text of an OpenSSH sshd_config. Pure
// functions; no file access.
//
// The managed settings are global ones, in the lines before the first
// "Match": the port (the first "Port" line; 22 when there is none) and
// whether the first "Ciphers" line is exactly the AES set. Keywords are
// case-insensitive; "Keyword value" and "Keyword=value" are both read;
// files named by "Include" are not followed (what the daemon makes of them
// is sshd_check.h's business).
//
// Lines are read as sshd reads them: a NUL byte ends a line's text there
// and sshd joins the next line on (so a NUL in a comment makes the next
// line a part of the comment). A managed line so joined is never edited.
//
// A file the daemon would read otherwise than this reader is malformed and
// never edited: a line longer than kMaxSshdConfigLine, a keyword with a
// double quote (sshd takes it out: P"ort" is Port), an unterminated double
// quote on any line (sshd refuses the file) or a bad first global Port line.
#ifndef ORVA_SERVICES_SSHD_CONFIG_H_
#define ORVA_SERVICES_SSHD_CONFIG_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace orva {

// The hardware-accelerated cipher set, as written into a Ciphers line.
extern const char kAesCipherList[];

// The start of a comment line that the editor owns: the rest of the line is
// the administrator's own Ciphers line, kept while the AES set stands in
// the line right after the comment.
extern const char kSavedCiphersMarker[];

// sshd itself reads lines of any length; a longer line is no configuration
// anybody wrote, and refusing it bounds what the editor handles.
constexpr size_t kMaxSshdConfigLine = 16 * 1024;

constexpr uint32_t kDefaultSshPort = 22;

struct SshdSettings {
  uint32_t port = kDefaultSshPort;
  bool aes_only = false;  // the Ciphers line holds exactly the AES set (in any order)

  bool operator==(const SshdSettings& o) const { return port == o.port && aes_only == o.aes_only; }
};

// What to change: only the settings whose set_ flag is true.
struct SshdChange {
  bool set_port = false;
  uint32_t port = kDefaultSshPort;
  bool set_aes_only = false;
  bool aes_only = false;
};

// The change that turns `have` into `want`: only the settings that differ.
SshdChange ChangeBetween(const SshdSettings& have, const SshdSettings& want);

// Whether the comma-separated cipher `list` is exactly the AES set, in any
// order, each name once.
bool IsAesCipherSet(const std::string& list);

// Parses a port number strictly: 1 to 5 decimal digits, 1..65535.
bool ParsePort(const std::string& text, uint32_t* port);

// Reads the managed settings of `text`. Fails (OLIBC_ERR_PARSE) when the
// first global Port line has no valid port.
bool ParseSshdConfig(const std::string& text, SshdSettings* out);

// The arguments of every Include line of `text` (global or in a Match
// block), in order: the files or glob patterns sshd reads in their place.
std::vector<std::string> IncludeArguments(const std::string& text);

// `text` changed as `change` asks, into *out, touching only the managed
// lines; a setting that already has the asked value changes no byte.
//
// Port: sshd listens on every Port line (it accumulates them), so a port
// change replaces the global Port lines by one: the first gets the new
// port, the later ones are removed; without one, "Port <n>" is inserted
// before the first Match (or at the end) unless the port is the default.
// A change of the cipher option alone leaves every Port line as it is.
//
// Cipher option on: the first global Ciphers line, the administrator's own,
// moves into a comment of the editor's own (kSavedCiphersMarker) followed
// by "Ciphers <AES set>"; without one, that line is inserted like Port.
// Off: the saved line comes back byte for byte in place of the comment and
// the editor's AES line; without a saved line, the global lines that read
// exactly as the editor writes them ("Ciphers <kAesCipherList>") are
// removed (the next one, or the daemon's default, applies). An
// administrator's own Ciphers line, the AES set in another order or
// spelling included, stays byte for byte: the result may then still read
// as cipher-only, which the caller must check.
//
// Every other byte is kept: comments, Include and Match blocks, CRLF line
// ends, a missing final newline. Fails like ParseSshdConfig, and with
// OLIBC_ERR_INVALID_ARGUMENT for a port out of range.
bool EditSshdConfig(const std::string& text, const SshdChange& change, std::string* out);

// The same with the change that makes `text` read as `want`.
bool EditSshdConfig(const std::string& text, const SshdSettings& want, std::string* out);

}  // namespace orva

#endif  // ORVA_SERVICES_SSHD_CONFIG_H_
