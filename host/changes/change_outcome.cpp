/*
 * Translates change outcomes to the texts kept in audit rows and back. Both directions search the
 * same table, so a text written by one is understood by the other. A separate test tells finished
 * outcomes from those that still need something done.
 */
#include "host/changes/change_outcome.h"

#include <iterator>

namespace orva_host {
namespace {

// An outcome left out here would be named "" and could not be read back. Rows already stored hold
// these texts, so a reworded one makes OutcomeByName() return nullopt for the older rows.
const struct {
  ChangeOutcome outcome;
  const char* name;
} kNames[] = {
    {ChangeOutcome::kApplied, "applied"},
    {ChangeOutcome::kPending, "pending"},
    {ChangeOutcome::kUndone, "undone"},
    {ChangeOutcome::kKeptAfterError, "kept after error"},
    {ChangeOutcome::kNotEffectiveUndone, "not effective: undone"},
    {ChangeOutcome::kNotRecordedUndone, "not recorded: undone"},
    {ChangeOutcome::kRefused, "refused"},
    {ChangeOutcome::kConfirmed, "confirmed"},
    {ChangeOutcome::kExpired, "expired"},
    {ChangeOutcome::kReverted, "reverted"},
    {ChangeOutcome::kCutOffUndone, "cut off: undone"},
    {ChangeOutcome::kUndoFailed, "undo failed"},
    {ChangeOutcome::kKeptAfterFailedUndo, "kept after failed undo"},
};

}  // namespace

const char* OutcomeName(ChangeOutcome outcome) {
  for (const auto& n : kNames) {
    if (n.outcome == outcome) return n.name;
  }
  return "";
}

std::optional<ChangeOutcome> OutcomeByName(const std::string& name) {
  for (const auto& n : kNames) {
    if (name == n.name) return n.outcome;
  }
  return std::nullopt;
}

bool IsSettled(ChangeOutcome outcome) {
  // Any outcome not named here counts as settled, including one added to the enum later.
  return outcome != ChangeOutcome::kPending && outcome != ChangeOutcome::kUndoFailed;
}

}  // namespace orva_host
