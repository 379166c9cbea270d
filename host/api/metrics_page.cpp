/*
 * Builds one metrics scrape as text, on demand, from figures other objects hold; nothing is cached
 * between scrapes. Text() first tries to read the terminal settings, then passes a single text
 * buffer through the section writers in a fixed order, and Answer() wraps that in a task which
 * fills the response. A source that cannot be read does not fail the page: a "readable" gauge
 * turns 0 and the figures that depend on it are left out. A family's header is written just before
 * its samples, so a new sample belongs directly behind its own family.
 */
#include "host/api/metrics_page.h"

#include <json/reader.h>

#include <boost/beast/http/field.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "host/metrics/metrics_text.h"

namespace orva_host {

namespace http = boost::beast::http;

namespace {

constexpr const char* kTerminalApi = "ORVA.Core.Terminal";
// As long as a call of an API waits for its lock.
constexpr std::chrono::seconds kReadLockWait{5};

// The terminal settings as gauges: (metric, key of "get" v2, help).
struct SettingGauge {
  const char* metric;
  const char* key;
  const char* help;
};
// A new row is enough for a new gauge, since AppendSettings() walks this table. With enable_ssh
// true and ssh_port 2222 in the settings, the rows give orva_terminal_ssh_enabled 1 and
// orva_terminal_ssh_port 2222.
constexpr SettingGauge kSettingGauges[] = {
    {"orva_terminal_ssh_enabled", "enable_ssh", "1 when the SSH shell service is on."},
    {"orva_terminal_telnet_enabled", "enable_telnet", "1 when the telnet service is on."},
    {"orva_terminal_ssh_port", "ssh_port", "The port the SSH daemon listens on."},
    {"orva_terminal_ssh_hw_cipher_only", "ssh_hw_acc_cipher_only",
     "1 when the SSH daemon offers only hardware-accelerated ciphers."},
    {"orva_terminal_ssh_hw_cipher_support", "ssh_hw_acc_cipher_support",
     "1 when the machine has hardware-accelerated ciphers."},
};

// True means well-formed JSON, not a particular shape, so callers still test for the object or
// array they need. Parser messages are dropped; callers report a failure through their readable
// gauge.
bool ParseJson(const std::string& text, Json::Value* out) {
  if (text.empty()) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

// Turns a JSON value into a gauge's number: true gives 1, 8022 gives 8022, while null or a string,
// even "22", gives 0. A missing member looked up in a const object is null, so it also ends as 0.
double AsNumber(const Json::Value& value) {
  if (value.isBool()) return value.asBool() ? 1 : 0;
  if (value.isNumeric()) return value.asDouble();
  return 0;
}

// A code as a label value: "0" for success, "other" beyond the slots.
void AppendCodeSamples(MetricsText* text, const char* name, MetricLabels labels,
                       const CodeCounts& counts) {
  // The value is a placeholder that the samples below overwrite in place. `labels` is a copy, so
  // the caller's list stays without a code and can be reused, as AppendCalls() does for its
  // histogram.
  labels.emplace_back("code", "");
  for (const CodeCounts::Entry& entry : counts.Entries()) {
    labels.back().second = std::to_string(entry.code);
    text->Sample(name, labels, static_cast<double>(entry.count));
  }
  // Written when something fell outside the slots. Counts of 12 for code 0 and 3 beyond the slots
  // give code="0" 12 and code="other" 3.
  if (counts.Other() > 0) {
    labels.back().second = "other";
    text->Sample(name, labels, static_cast<double>(counts.Other()));
  }
}

}  // namespace

MetricsPage::MetricsPage(MetricsSources sources) : sources_(std::move(sources)) {}

std::string MetricsPage::Text() const {
  MetricsText text;
  Json::Value settings;
  const bool read = ReadTerminalSettings(&settings);
  AppendSettings(read ? &settings : nullptr, &text);
  AppendChanges(&text);
  AppendDrift(&text);
  AppendCalls(&text);
  AppendHost(&text);
  return text.text();
}

HostTask MetricsPage::Answer() const {
  // The task holds a bare pointer to the page, so the page must still exist when a worker runs it.
  return [this](HttpResponse* res) {
    res->result(http::status::ok);
    res->set(http::field::content_type, kMetricsContentType);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->body() = Text();
    // Must follow the body: it derives the length header from the body's size.
    res->prepare_payload();
  };
}

bool MetricsPage::ReadTerminalSettings(Json::Value* settings) const {
  // Used as a test that the API has a reader at all; the read itself goes by name through
  // ReadSettings().
  const ModuleRegistry::Method* reader = sources_.registry->FindReader(kTerminalApi);
  if (reader == nullptr) return false;
  const WriterQueue::ReadScope settled(sources_.writers, kReadLockWait);
  // The order matters: without the scope the module is not asked, and an answer that is no object
  // is refused because the member lookups in AppendSettings() need one. The scope is held until
  // the answer has been parsed and is released on return, before the page's other sections are
  // built.
  return settled.owns_lock() && ParseJson(sources_.registry->ReadSettings(kTerminalApi), settings) && settings->isObject();
}

void MetricsPage::AppendSettings(const Json::Value* settings, MetricsText* text) const {
  text->Family("orva_terminal_settings_readable", "gauge",
               "1 when the terminal settings could be read for this page.");
  text->Sample("orva_terminal_settings_readable", {}, settings != nullptr ? 1 : 0);
  if (settings == nullptr) return;
  for (const SettingGauge& gauge : kSettingGauges) {
    // A setting the module does not report gets no family, rather than a 0 that would read as
    // "off".
    if (!settings->isMember(gauge.key)) continue;
    text->Family(gauge.metric, "gauge", gauge.help);
    text->Sample(gauge.metric, {}, AsNumber((*settings)[gauge.key]));
  }
}

void MetricsPage::AppendChanges(MetricsText* text) const {
  // Without transactions an empty object stands in, so the lookups below fall to their defaults
  // and the gauges read 0.
  const Json::Value pending =
      sources_.changes != nullptr ? sources_.changes->Pending() : Json::Value(Json::objectValue);
  const bool is_pending = pending.get("pending", false).asBool();
  text->Family("orva_change_pending", "gauge",
               "1 while a change waits for its confirmation (it is undone at the window's end).");
  text->Sample("orva_change_pending", {}, is_pending ? 1 : 0);
  text->Family("orva_change_pending_remaining_seconds", "gauge",
               "Seconds left of the pending change's confirmation window; 0 without one.");
  // For {"pending": true, "remaining": 42, "window": 60} the three gauges read 1, 42 and 60.
  text->Sample("orva_change_pending_remaining_seconds", {},
               is_pending ? AsNumber(pending["remaining"]) : 0);
  text->Family("orva_change_pending_window_seconds", "gauge",
               "The pending change's confirmation window; 0 without one.");
  text->Sample("orva_change_pending_window_seconds", {},
               is_pending ? AsNumber(pending["window"]) : 0);
  // A window that ended without its undo: the change stays, retried, and
  // every other change is refused until an administrator settles it.
  text->Family("orva_changes_stopped", "gauge",
               "1 while changes are refused because the undo of a change failed or its "
               "snapshot is unreadable (ORVA.Host pending: \"stopped\").");
  // The member's presence decides, whatever its value.
  text->Sample("orva_changes_stopped", {}, pending.isMember("stopped") ? 1 : 0);

  if (!sources_.last_change_time) return;
  // An unknown time (0) leaves the family out; as a sample it would claim a change in 1970.
  if (const int64_t last = sources_.last_change_time(); last > 0) {
    text->Family("orva_last_change_timestamp_seconds", "gauge",
                 "When the last change that succeeded was made, from the audit trail.");
    text->Sample("orva_last_change_timestamp_seconds", {}, static_cast<double>(last));
  }
}

// Drift items by kind (the subject of each item of the host's status),
// with whether the status could be read at all.
void MetricsPage::AppendDrift(MetricsText* text) const {
  std::map<std::string, double> kinds;
  const HostMethod* status = nullptr;
  bool read = false;
  if (sources_.host_api->Find(HostApi::kVersion, "status", &status) ==
      ModuleRegistry::Lookup::kFound) {
    // Called past HostApi::Call(): a scrape is not a request of the API.
    HttpResponse answer;
    Json::Value body;
    // Three conditions in order: the handler returned 0, its body parsed, and data.drift is an
    // array. A missing member reads as null and fails the last one, so the status counts as
    // unreadable, not as free of drift.
    read = (sources_.host_api->*(status->handler))(Json::Value(Json::objectValue), ChangeCaller(),
                                                   &answer) == 0 &&
           ParseJson(answer.body(), &body) && body["data"]["drift"].isArray();
    if (read) {
      for (const Json::Value& item : body["data"]["drift"]) {
        // Subjects ssh, ssh and telnet give ssh 2 and telnet 1. The object test comes first
        // because looking up a member in another kind of value is an error in JsonCpp.
        if (item.isObject() && item["subject"].isString()) kinds[item["subject"].asString()] += 1;
      }
    }
  }
  text->Family("orva_status_readable", "gauge",
               "1 when the host's status (ORVA.Host status) could be read for this page.");
  text->Sample("orva_status_readable", {}, read ? 1 : 0);
  text->Family("orva_drift_items", "gauge",
               "Items where the running machine differs from its configuration, by kind; "
               "no series while everything agrees.");
  // With no kinds the header stands alone, both when nothing drifted and when the status was
  // unreadable; orva_status_readable tells the two apart.
  for (const auto& [kind, count] : kinds) text->Sample("orva_drift_items", {{"kind", kind}}, count);
}

void MetricsPage::AppendCalls(MetricsText* text) const {
  text->Family("orva_api_requests_total", "counter",
               "Answered /api calls by API, version, method and answer code (0: success).");
  // One pass over the modules' rows: the histograms gather apart, since a
  // family's samples must stand together.
  MetricsText latency;
  latency.Family("orva_module_call_duration_seconds", "histogram",
                 "How long module calls took, from their API's lock to the answer.");
  sources_.registry->ForEachMethod([text, &latency](const std::string& api, int32_t version,
                                                    const std::string& method,
                                                    const ModuleRegistry::Method& row) {
    // A row without metrics has no counters to show, so it yields no series.
    if (row.metrics == nullptr) return;
    const MetricLabels labels = {
        {"api", api}, {"version", std::to_string(version)}, {"method", method}};
    AppendCodeSamples(text, "orva_api_requests_total", labels, row.metrics->answers);
    latency.Histogram("orva_module_call_duration_seconds", labels, row.metrics->latency.Read());
  });
  // The host's own methods continue the orva_api_requests_total family begun above and add no
  // histogram here.
  sources_.host_api->ForEachMethod([text](const HostMethod& method, const CallMetrics& metrics) {
    AppendCodeSamples(text, "orva_api_requests_total",
                      {{"api", ModuleRegistry::kHostApi},
                       {"version", std::to_string(HostApi::kVersion)},
                       {"method", method.name}},
                      metrics.answers);
  });
  // Has to wait for both passes: appended earlier, the histogram would split the request counter's
  // samples.
  text->Append(latency);
  text->Family("orva_api_refused_requests_total", "counter",
               "/api requests refused before they reached a method, by the host's code.");
  AppendCodeSamples(text, "orva_api_refused_requests_total", {},
                    sources_.counters->RefusedRequests());
}

void MetricsPage::AppendHost(MetricsText* text) const {
  text->Family("orva_logins_total", "counter", "Logins at /login by method and result.");
  // The index doubles as the LoginMethod value, so the names must stand in the enum's order. Zero
  // counts are written too, which keeps both results of a method present from the first scrape.
  for (size_t m = 0; m < kLoginMethodNames.size(); ++m) {
    for (const bool succeeded : {true, false}) {
      text->Sample(
          "orva_logins_total",
          {{"method", kLoginMethodNames[m]}, {"result", succeeded ? "success" : "refused"}},
          static_cast<double>(sources_.counters->Logins(static_cast<LoginMethod>(m), succeeded)));
    }
  }
  // Asked anew at each scrape, so the figure follows what the function reports then; 0 or less
  // leaves the family out.
  if (sources_.certificate_not_after) {
    if (const int64_t not_after = sources_.certificate_not_after(); not_after > 0) {
      text->Family("orva_tls_certificate_expiry_timestamp_seconds", "gauge",
                   "When the TLS certificate in use expires.");
      text->Sample("orva_tls_certificate_expiry_timestamp_seconds", {},
                   static_cast<double>(not_after));
    }
  }
  text->Family("orva_process_start_time_seconds", "gauge", "When the host process started.");
  text->Sample("orva_process_start_time_seconds", {}, sources_.start_time_seconds);
  text->Family("orva_build_info", "gauge", "The host's version, as a label; always 1.");
  // The information is in the label; the constant 1 lets a query join the version onto other
  // series.
  text->Sample("orva_build_info", {{"version", sources_.version}}, 1);
}

}  // namespace orva_host
