// Where the host records who logged in, who logged out and who called what
// that changes state (the platform's audit trail in production, a recording
// fake in tests), and what of a call's parameters may be recorded.
#ifndef ORVA_HOST_AUDIT_TRAIL_H_
#define ORVA_HOST_AUDIT_TRAIL_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orva_platform_admin.h"

namespace orva_host {

// The user name recorded for calls and logins with the admin token.
constexpr const char* kAdminTokenUser = "admin token";

class AuditTrail {
 public:
  virtual ~AuditTrail() = default;
  // Appends `record`. A failure is logged, never thrown: the call it
  // describes has already happened. Thread-safe; may block on the disk.
  virtual void Record(const ORVAAuditRecord& record) = 0;
};

// The rows of changes: an intent row before anything changes, the outcome
// row after, which a change needs before it is answered. Thread-safe; may
// block on the disk (never longer than the database's busy timeout).
class ChangeRecords {
 public:
  virtual ~ChangeRecords() = default;
  // Appends `row`; the new row's id (> 0, growing), or 0 when it could not
  // be written (logged).
  virtual int64_t Append(const ORVAAuditRecord& row) = 0;
  // The rows whose id is above `after`, oldest first, into *rows; false
  // when the trail cannot be read.
  virtual bool RowsAfter(int64_t after, std::vector<ORVAAuditRecord>* rows) = 0;
  // The newest `count` rows, oldest first, into *rows; false when the
  // trail cannot be read.
  virtual bool NewestRows(int32_t count, std::vector<ORVAAuditRecord>* rows) = 0;
};

// The audit trail of the platform (ORVAAuditAppend): refused attempts
// ("refused") bounded to `max_refused_rows`, logins and logouts to
// `max_login_rows`, every other row (changes) to `max_rows`, each class
// pruned apart from the others.
class PlatformAuditTrail final : public AuditTrail, public ChangeRecords {
 public:
  PlatformAuditTrail(int64_t max_rows, int64_t max_refused_rows, int64_t max_login_rows)
      : max_rows_(max_rows), max_refused_rows_(max_refused_rows), max_login_rows_(max_login_rows) {}
  void Record(const ORVAAuditRecord& record) override;
  int64_t Append(const ORVAAuditRecord& row) override;
  bool RowsAfter(int64_t after, std::vector<ORVAAuditRecord>* rows) override;
  bool NewestRows(int32_t count, std::vector<ORVAAuditRecord>* rows) override;

  // When the newest change that succeeded was made (seconds since the
  // epoch), looking at the newest `rows` change rows; 0 when none of them
  // did or the trail cannot be read. Thread-safe; reads the disk.
  int64_t LastSuccessfulChange(int32_t rows) const;

 private:
  const int64_t max_rows_;
  const int64_t max_refused_rows_;
  const int64_t max_login_rows_;
};

// What stands in for a parameter's value that is not kept.
constexpr const char* kHiddenParam = "(hidden)";

// A call of `api` with its parameters: what may be kept or shown of them.
// Only the documented non-secret parameters of the host's own APIs (the
// terminal settings, a change's id) keep their values, and only plain
// ones; every other member, of any API, is "(hidden)".
Json::Value ParamsWithoutSecrets(std::string_view api, const Json::Value& params);

// The compact JSON text of ParamsWithoutSecrets(api, params).
std::string AuditParamsText(std::string_view api, const Json::Value& params);

}  // namespace orva_host

#endif  // ORVA_HOST_AUDIT_TRAIL_H_
