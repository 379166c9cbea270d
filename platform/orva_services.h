// The appliance's system-service libraries as a module sees them: services
// by name and by id, the SSH daemon configuration, the system configuration,
// the port-conflict test, the firewall reload, the event log and the last
// error. Implemented by liborva_platform.so; a module links against it and
// the dynamic loader resolves these names.
//
// Every integer passed or returned is 32 bits wide; strings are
// NUL-terminated. A failing function sets the calling thread's last error
// (OLIBCErrGet() and friends) before it returns. All functions may be called
// from several threads and processes at once.
#ifndef ORVA_PLATFORM_ORVA_SERVICES_H_
#define ORVA_PLATFORM_ORVA_SERVICES_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The SSH daemon configuration record: 12 bytes, three 32-bit integers in
// the platform's byte order. Zero-fill it before a read; to write, change a
// copy of a record read.
typedef struct SSH_SERVICE_CONF {
  uint32_t port;                  // listening port
  int32_t hw_acc_cipher_support;  // non-zero: the CPU has hardware-accelerated ciphers
  int32_t hw_acc_cipher_only;     // non-zero: only hardware-accelerated ciphers allowed
} SSH_SERVICE_CONF;

// Service ids of ORVAServiceStatusGet() and ORVAServiceActionSet().
#define SERVICE_TELNET 4

// Actions of ORVAServiceActionSet().
#define SERVICE_ACTION_ENABLE 0
#define SERVICE_ACTION_DISABLE 1

// Last-error codes (OLIBCErrGet()).
#define OLIBC_ERR_NONE 0x0000
#define OLIBC_ERR_IO 0x0101                // a file is missing, unreadable or unwritable
#define OLIBC_ERR_PARSE 0x0102             // a file is malformed
#define OLIBC_ERR_INVALID_ARGUMENT 0x0103  // null pointer, port out of range, bad value
#define OLIBC_ERR_UNKNOWN_SERVICE 0x0104   // no service of that name or id
#define OLIBC_ERR_REJECTED 0x0105          // the daemon's own check refused the configuration
#define OLIBC_ERR_NO_ROOT 0x0106           // the platform root is not set or not usable
#define OLIBC_ERR_INJECTED 0x0107          // a test fault switch made the call fail
#define OLIBC_ERR_DATABASE 0x0108          // the event log database failed
#define OLIBC_ERR_COMMAND 0x0109           // an external command failed
#define OLIBC_ERR_LOCK 0x010A              // a lock could not be taken
#define OLIBC_ERR_NOT_EFFECTIVE 0x010B     // the daemon would not do what the configuration asks
#define OLIBC_ERR_NOT_REGULAR 0x010C       // a file to read is a FIFO, device or directory

// Services by name ("ssh-shell", "sftp", "rsyncd", ...).
// 1 when the service is enabled, 0 when not; negative on failure.
int32_t OLIBServiceIsEnabled(const char* service);
// Enables and starts the service; `flags` is reserved, pass 0. 0 on success,
// non-zero on failure.
int32_t OLIBServiceStart(const char* service, int32_t flags);
// Stops and disables the service; `flags` is reserved, pass 0. 0 on success,
// non-zero on failure.
int32_t OLIBServiceStop(const char* service, int32_t flags);
// Restarts the service (recorded with a count and a time). 0 or positive on
// success, negative on failure.
int32_t OLIBServiceRestart(const char* service);

// Services by id (SERVICE_TELNET).
// 1 when the service is on, 0 when off; negative on failure.
int32_t ORVAServiceStatusGet(int32_t service_id);
// Applies SERVICE_ACTION_ENABLE or SERVICE_ACTION_DISABLE. 0 when the action
// was accepted, non-zero on failure.
int32_t ORVAServiceActionSet(int32_t service_id, int32_t action);

// Fills `conf` from the SSH daemon configuration. 0 on success, negative on
// failure (the record is then left as it was).
int32_t ORVAServiceSSHConfGet(SSH_SERVICE_CONF* conf);
// Stores `conf` (port and cipher option; hw_acc_cipher_support is ignored)
// in the SSH daemon configuration, atomically. 0 on success, negative on
// failure (the configuration is then unchanged).
int32_t ORVAServiceSSHConfSet(const SSH_SERVICE_CONF* conf);

// Regenerates and reloads the firewall rules from the enabled services and
// their ports. 0 on success, negative on failure.
int32_t ORVAFwRuleHup(void);

// Appends an event to the system event log: `category` and `level` (the
// module passes 2 and 1), the event id and four free-form strings (may be
// empty, never null). A failure is recorded as the last error only.
void ORVALogSet1(int32_t category, int32_t level, int32_t event_id, const char* arg1,
                 const char* arg2, const char* arg3, const char* arg4);

// The calling thread's last error: its code (OLIBC_ERR_*), the platform
// source file and the line where it was raised. The file is never null
// ("" when no error was raised) and stays valid until the thread's next
// platform call.
int32_t OLIBCErrGet(void);
const char* OLIBCErrorGetFile(void);
int32_t OLIBCErrorGetLine(void);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(SSH_SERVICE_CONF) == 12, "SSH_SERVICE_CONF is three 32-bit integers");

// A reader of the system configuration (key="value" lines), loaded when
// constructed. Not thread-safe; use one per thread.
class OrvaConf {
 public:
  OrvaConf();
  ~OrvaConf();
  OrvaConf(const OrvaConf&) = delete;
  OrvaConf& operator=(const OrvaConf&) = delete;

  // The value of `key`, or `def` when the key or the whole file is missing;
  // never null. The string stays valid until this reader is destroyed.
  const char* Def(const char* key, const char* def);

 private:
  struct Impl;
  Impl* impl_;
};

namespace WebUtils {
// Non-zero when a port in [port, port_end] is used by something other than
// `service` (the port registry, or a listening TCP socket that is not the
// service's own); 0 when free. A failure to look counts as a conflict.
int32_t IsPortConflict(const char* service, int32_t port, int32_t port_end);
}  // namespace WebUtils

#endif  // __cplusplus

#endif  // ORVA_PLATFORM_ORVA_SERVICES_H_
