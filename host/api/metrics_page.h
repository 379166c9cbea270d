// GET /metrics: the appliance's state and the host's counters in the
// Prometheus text format 0.0.4 (metrics_text.h), for the admin token or the
// metrics token only (CredentialCheck::kMetricsReader).
//
// The page reads the terminal settings through the terminal module's "get"
// (outside a restore, like any read), the pending change, the audit
// trail's last change, and the drift items of the host's status; so it is
// built on the worker pool (Answer()), never on an I/O thread.
//
// Thread-safe; read-only after construction.
#ifndef ORVA_HOST_METRICS_PAGE_H_
#define ORVA_HOST_METRICS_PAGE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "host/api/host_api.h"
#include "host/api/module_registry.h"
#include "host/api/writer_queue.h"
#include "host/changes/change_transactions.h"
#include "host/metrics/host_counters.h"
#include "host/metrics/metrics_text.h"
#include "host/wire/http_answers.h"

namespace orva_host {

// Where the page's figures come from; the pointers must outlive the page.
struct MetricsSources {
  const ModuleRegistry* registry = nullptr;
  const HostApi* host_api = nullptr;
  ChangeTransactions* changes = nullptr;  // null: never a pending change
  const WriterQueue* writers = nullptr;   // null: reads do not wait for restores
  const HostCounters* counters = nullptr;
  // The notAfter of the TLS certificate in use (seconds since the epoch);
  // empty without TLS.
  std::function<int64_t()> certificate_not_after;
  // When the last change that succeeded was made (seconds since the
  // epoch), 0 when not known; empty: not shown.
  std::function<int64_t()> last_change_time;
  double start_time_seconds = 0;  // when the process started, since the epoch
  std::string version;            // the host's version
};

class MetricsPage {
 public:
  explicit MetricsPage(MetricsSources sources);

  // The whole page; blocks on the platform (see above).
  std::string Text() const;

  // The work that answers a request with the page, for the worker pool.
  HostTask Answer() const;

 private:
  // The terminal module's "get" answer; false when it cannot be had.
  bool ReadTerminalSettings(Json::Value* settings) const;
  // `settings` null: they could not be read.
  void AppendSettings(const Json::Value* settings, MetricsText* text) const;
  void AppendChanges(MetricsText* text) const;
  void AppendDrift(MetricsText* text) const;
  void AppendCalls(MetricsText* text) const;
  void AppendHost(MetricsText* text) const;

  const MetricsSources sources_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_METRICS_PAGE_H_
