// How a change ended, as its outcome row in the audit trail records it.
#ifndef ORVA_HOST_CHANGE_OUTCOME_H_
#define ORVA_HOST_CHANGE_OUTCOME_H_

#include <optional>
#include <string>

namespace orva_host {

enum class ChangeOutcome {
  kApplied,             // the call succeeded and its change stays
  kPending,             // the call succeeded; its change waits for a confirmation
  kUndone,              // the call failed; its change was undone
  kKeptAfterError,      // the call failed; on_error = keep left its change
  kNotEffectiveUndone,  // the machine did not run the change: undone
  kNotRecordedUndone,   // the change could not be recorded: undone
  kRefused,             // the module was never called
  kConfirmed,           // a pending change kept on request
  kExpired,             // a pending change not confirmed in time: undone
  kReverted,            // a pending change undone on request
  kCutOffUndone,        // a call cut off by a stop of the host, undone at the next start
  kUndoFailed,          // an undo failed: changes stop until it succeeds or is resolved
  kKeptAfterFailedUndo  // an administrator kept a change whose undo had failed
};

// The text stored in the row ("applied", "pending", ...).
const char* OutcomeName(ChangeOutcome outcome);

// The outcome of `name`; nullopt for any other text.
std::optional<ChangeOutcome> OutcomeByName(const std::string& name);

// Whether nothing is left to do for a change with this outcome (its
// snapshot only waits to be discarded).
bool IsSettled(ChangeOutcome outcome);

}  // namespace orva_host

#endif  // ORVA_HOST_CHANGE_OUTCOME_H_
