// Administration of the platform (liborva_platform.so): its root
// directory, seeding, the port registry, fault injection, reading back the
// event log and the audit trail. Used by the host, tools and tests; modules use
// platform/orva_services.h only.
#ifndef ORVA_PLATFORM_ORVA_PLATFORM_ADMIN_H_
#define ORVA_PLATFORM_ORVA_PLATFORM_ADMIN_H_

#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

// Event ids of the host's transactions around changes (arg1: the service
// acted on, "" when none; arg2: the answer's code where there is one).
#define ORVA_EVENT_CHANGE_UNDONE 0x11B00120       // a call answered an error: undone
#define ORVA_EVENT_CHANGE_UNDO_FAILED 0x11B00121  // undoing a change failed for the service
#define ORVA_EVENT_CHANGE_EXPIRED 0x11B00122      // not confirmed in time: undone
#define ORVA_EVENT_CHANGE_REVERTED 0x11B00123     // a pending change undone on request
#define ORVA_EVENT_CHANGE_CONFIRMED 0x11B00124    // a pending change confirmed: kept
#define ORVA_EVENT_CHANGE_INTERRUPTED 0x11B00125  // a call cut off by a host stop: undone

// Sets the directory under which every platform file lives, for the whole
// process, selects the backend that its etc/system.conf names (key
// `platform`: "simulated", the default, or "systemd") and removes stray
// temporary files of interrupted writes. Without a call, the environment
// variable ORVA_ROOT is used. 0 on success, negative when the directory does
// not exist or names an unknown backend (last error set; the root in use
// stays as it was).
int32_t ORVAPlatformSetRoot(const char* dir);
// The same, except that bringing the port registry's "ssh" entry in line
// with the port the SSH daemon would use (which runs `sshd -T`, a process
// start) is left to ORVAPlatformReconcileRoot(): for a host that serves
// meanwhile. Until then the registry may still hold the port of before a
// crash, so nothing that changes state may run.
int32_t ORVAPlatformSetRootDeferred(const char* dir);
// What ORVAPlatformSetRootDeferred left undone, on the root in use; from any
// thread, once. Best effort, as at every open: 0 unless no root is in use.
int32_t ORVAPlatformReconcileRoot(void);
// Marks the calling thread's platform calls, until ORVAPlatformEndRead(), as
// the parts of one read: files changed by other processes are looked for by
// the first of them only (a system call, not one per call), so that a change
// made meanwhile is seen by the next read, not by the rest of this one.
// What this process writes is seen at once as ever. Nests. For reads only:
// a call that changes state must see what the commands it runs wrote.
void ORVAPlatformBeginRead(void);
void ORVAPlatformEndRead(void);
// 1 when a read made now would have to compute what it answers (run
// `sshd -T`, ask systemd) rather than answer from memory: a value earlier
// reads used is missing, or stale (a file it depends on changed behind the
// process's back) with nothing to answer meanwhile. 0 when it would answer
// from memory, and when no root was set with ORVAPlatformSetRoot. Looks at
// the files' changes as a call does; inside a read scope that look is the
// scope's one.
int32_t ORVAPlatformReadWouldWait(void);
// Records backend `name` ("simulated" or "systemd") in etc/system.conf under
// `dir` (creating the file when missing, keeping its other lines), for the
// next ORVAPlatformSetRoot of that directory. 0 on success, negative on
// failure (OLIBC_ERR_INVALID_ARGUMENT for an unknown name).
int32_t ORVAPlatformSetBackend(const char* dir, const char* name);
// The name of the backend of the root in use ("simulated", "systemd"), or ""
// when no root is usable. The string is static.
const char* ORVAPlatformBackendName(void);
// The root in use, or "" when none is set. Valid until the next SetRoot.
const char* ORVAPlatformRoot(void);
// Creates the root's directories and every missing file with the appliance's
// defaults; never overwrites an existing file. 0 on success, negative on
// failure.
int32_t ORVAPlatformSeedRoot(const char* dir);
// Records in the port registry that `service` owns TCP `port` (replacing its
// earlier entry). 0 on success, negative on failure.
int32_t ORVAPortRegistrySet(const char* service, int32_t port);

// Snapshots of everything the platform manages (the SSH daemon
// configuration and its drop-ins, the service states, the port registry,
// the firewall rules), kept under the root's var/lib/snapshots (mode 0700,
// files 0600) until restored or discarded. A new snapshot is held in memory
// until the first write of anything it covers (through the exported service,
// SSH daemon, firewall, port registry and policy functions), its label or
// seal, or a restore: then written and synced, before that write. So a
// change that writes nothing syncs nothing for its snapshot, and a crash
// before its first write leaves none (nothing had changed). A stored
// snapshot is never seen half-written after a crash.
// Names are 1 to 64 of [A-Za-z0-9_-]; an existing name is replaced. Snapshot
// functions are serialised by a lock; a restore runs while no other writer
// changes the managed files (the caller's duty).
//
// Takes a snapshot named `name` with an empty label (held as above). 0 on
// success, negative on failure (last error set; nothing saved). A write it
// covers that cannot store it first fails, with that failure, unmade.
int32_t ORVAPlatformSnapshot(const char* name);
// Stores snapshot `name` now when it is still held in memory. 0 when it is
// stored (or not held), negative when it cannot be (last error set).
int32_t ORVAPlatformSnapshotStore(const char* name);
// Replaces the label of snapshot `name`: an opaque text for its owner (the
// host keeps its pending-change record there), saved as durably as the
// snapshot. 0 on success, negative on failure (the old label stays).
int32_t ORVAPlatformSnapshotLabel(const char* name, const char* label);
// Replaces the label of snapshot `name` and records in it the managed files
// as they are now, the state the change left: a later restore tells edits
// made since from the change, and keeps them beside their files. 0 on
// success, negative on failure (the snapshot stays as it was).
int32_t ORVAPlatformSnapshotSeal(const char* name, const char* label);
// Removes snapshot `name` (0 also when it does not exist), negative on
// failure. The removal is not synced: record durably that its change is
// settled first, and tell by that record a snapshot a crash brings back.
int32_t ORVAPlatformSnapshotDiscard(const char* name);

#ifdef __cplusplus
}  // extern "C"

// One row of the event log, as stored.
struct ORVALogEvent {
  int64_t id;
  int64_t time;  // seconds since the epoch
  int32_t category;
  int32_t level;
  int32_t event_id;
  std::string args[4];
  std::string message;  // catalogue text for event_id
};

// One saved snapshot: its name and label; `readable` is false when its file
// cannot be read or decoded (it is then never restored).
struct ORVASnapshotInfo {
  std::string name;
  std::string label;
  bool readable;
};

// A service the restore acted on (started, stopped or restarted), and
// whether that succeeded; "firewall" names a failed reload of the rules.
struct ORVARestoredService {
  std::string name;
  bool ok;
};

// The saved snapshots, sorted by name, into `out`. 0 on success, negative
// on failure (`out` then empty).
int32_t ORVAPlatformSnapshotList(std::vector<ORVASnapshotInfo>* out);

// Restores snapshot `name`: every managed file back byte for byte (files
// that did not exist are removed; an sshd_config only once `sshd -T`
// accepts it; modes other than 0600 and 0644 as 0600, owners unchanged),
// then each service whose state differs is started or stopped through the
// platform's service functions, one still running whose SSH daemon
// configuration changed is restarted, and the firewall rules put back are
// loaded when anything changed. The services acted on go to `out` (may be
// null). In a sealed snapshot, a configuration file edited since the seal
// is first copied beside itself as `<file>.orva-edit-<name>`; those copies
// (relative to the root) go to `kept` (may be null). Returns 0 when all of
// that succeeded, 1 when every file is back but a service action or the
// reload failed (see `out`), negative when a file could not be put back or
// the snapshot cannot be read. The snapshot stays in every case: the caller
// discards it once it has recorded the outcome.
int32_t ORVAPlatformRestore(const char* name, std::vector<ORVARestoredService>* out,
                            std::vector<std::string>* kept = nullptr);

// A port that the platform's rules open while its service is on.
struct ORVAServicePort {
  std::string service;  // "ssh", "telnet" or "webapi" (the host)
  uint32_t port;        // ssh: each the daemon is configured for; telnet, webapi: the registry's
  bool on;              // the service is enabled (webapi: registered)
};

// What the platform's files configure beside what the machine runs.
struct ORVAMachineState {
  std::vector<ORVAServicePort> ports;
  // Rules of the platform filter inbound traffic (the kernel's table on the
  // systemd backend with firewall_apply="yes"; the rules file on the
  // simulated backend), and the TCP ports they accept, sorted.
  bool firewall_filters = false;
  std::vector<uint32_t> accepted;
  // The backend's services are daemons (systemd); then the TCP ports that
  // sockets of the machine listen on, sorted.
  bool runs_daemons = false;
  std::vector<uint32_t> listening;
};

// Reads *out afresh. 0 on success, negative on failure (last error set).
int32_t ORVAMachineStateGet(ORVAMachineState* out);

// One unit the platform manages (for the simulated backend: a service's
// state file), as the machine reports it now.
struct ORVAUnitStatus {
  std::string service;  // "ssh-shell", "ssh-shell socket", "telnet", "rsyncd", "sftp"
  std::string unit;
  std::string load_state;       // "loaded", "masked", "not-found", ...
  std::string active_state;     // "active", "inactive", "failed", ...
  std::string unit_file_state;  // "enabled", "disabled", "masked", ...
};

// A difference between what is configured and what runs, or between a
// service's switch and its unit, with a one-line reason.
struct ORVADriftItem {
  std::string subject;  // "ssh-shell", "ssh port", "telnet", "firewall", ...
  std::string reason;
};

// The machine as the platform's live model shows it.
struct ORVAPlatformStatus {
  std::string backend;
  bool live = false;  // kept current by events (false: read for this call)
  bool ssh_on = false;
  std::vector<uint32_t> ssh_configured_ports;    // every port sshd -T names
  std::vector<std::string> ssh_listen_addresses;  // sshd -T's, "ADDRESS:PORT"
  bool ssh_running_known = false;                 // false: no daemon's sockets seen
  std::vector<uint32_t> ssh_running_ports;        // the daemon's listening sockets
  std::vector<std::string> ssh_running_addresses;
  std::string ssh_ciphers;  // sshd -T's cipher list, "" when not shown
  bool telnet_on = false;
  uint32_t telnet_port = 0;
  std::vector<ORVAUnitStatus> units;
  bool firewall_known = false;   // what the loaded table accepts could be read
  bool firewall_loaded = false;  // the platform's table is loaded
  std::vector<uint32_t> firewall_accepts;
  std::vector<ORVADriftItem> drift;  // empty when everything agrees
};

// Fills `out` from the platform's model: no command, bus call or lock of
// another writer is waited for (the SSH daemon's view is the one kept since
// the last change of its files). 0 on success, negative on failure (last
// error set).
int32_t ORVAPlatformStatusGet(ORVAPlatformStatus* out);

// The `limit` most recent events, newest first, into `out`. 0 on success,
// negative on failure (last error set; `out` then empty).
int32_t ORVALogRecent(int32_t limit, std::vector<ORVALogEvent>* out);

// One row of the audit trail: who did what, from where, with what outcome.
struct ORVAAuditRecord {
  int64_t id = 0;
  int64_t time = 0;     // seconds since the epoch
  std::string kind;     // "login", "logout", "change", "refused" or "prune"
  std::string user;     // a system user name, or "admin token"
  std::string address;  // the client's address
  std::string api;      // for "change": the API, version and method called
  int32_t version = 0;
  std::string method;
  std::string params;  // JSON text of the call's parameters, secrets left out
  int32_t code = 0;    // 0 on success, else the error code answered
  std::string before;  // JSON text of the settings before and after a
  std::string after;   // change, "" when not known
  std::string detail;  // a short reason, e.g. why a login was refused
  // A change is two rows: its intent, written before anything changes
  // (kind "intent"), and the row of its outcome (kind "change"), whose
  // `intent` is the intent row's id; confirms, reverts and expiries of a
  // pending change are rows with that change's intent id too. 0 otherwise.
  int64_t intent = 0;
  std::string outcome;  // "applied", "pending", "undone", ... ("" for other rows)
};

// Which audit rows ORVAAuditList() answers: an empty kind or user matches
// any; `offset` rows are skipped, at most `limit` given.
struct ORVAAuditFilter {
  std::string kind;
  std::string user;
  int64_t offset = 0;
  int32_t limit = 20;
  int64_t after_id = 0;  // > 0: only rows whose id is greater
};

// Appends `record` to the audit trail (id and time are given by the log,
// the record's own are ignored). The rows are three classes: kind
// "refused" (refused login attempts, one row per address and minute, and
// calls refused for the caller's role), kinds "login" and "logout", and
// every other row (changes, confirmations, undos). Each is bounded by the
// `max_rows` (at least 2) of the appends of its class: when the record's
// class then holds more than `max_rows` rows, its oldest go in one batch of
// a twentieth of `max_rows` (at least one), and a "prune" row telling how
// many went is added (its method "refused", "login" or "" by the class), all
// in one transaction: a class never holds more than `max_rows` rows, and a
// flood of one class never removes a row of another.
// Rows are never changed afterwards; the database refuses updates. The
// database and its journals are 0600, or 0640 to the group that the
// system configuration's "events_db_group" names. 0 on success, negative
// on failure (last error set; nothing appended), with the new row's id in
// *id (may be null). The row is durable when this returns. Thread-safe;
// one connection is kept.
int32_t ORVAAuditAppend(const ORVAAuditRecord& record, int64_t max_rows, int64_t* id = nullptr);

// The rows `filter` selects, newest first, into `out`, and the number of
// rows it matches without offset and limit into `*total` (may be null).
// 0 on success, negative on failure (last error set; `out` then empty).
int32_t ORVAAuditList(const ORVAAuditFilter& filter, std::vector<ORVAAuditRecord>* out,
                      int64_t* total);
#endif

#endif  // ORVA_PLATFORM_ORVA_PLATFORM_ADMIN_H_
