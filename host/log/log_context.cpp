/*
 * Keeps a per-thread pointer to the current fields; scopes save and restore it, so they nest.
 */
#include "host/log/log_context.h"

namespace orva_host {
namespace {

thread_local const LogFields* g_current = nullptr;

}  // namespace

const LogFields* CurrentLogFields() { return g_current; }

LogScope::LogScope(const LogFields* fields) : outer_(g_current) { g_current = fields; }

LogScope::~LogScope() { g_current = outer_; }

}  // namespace orva_host
