// The administration functions of platform/orva_platform_admin.h that the
// host's module calls and its own API reach: the fake has no live model of a machine, so asking
// for it fails, as a platform without one would.
#include "platform/orva_platform_admin.h"
#include "tests/fake/fake_internal.h"

int32_t ORVAPlatformStatusGet(ORVAPlatformStatus*) {
  orva_fake::internal::Record("ORVAPlatformStatusGet", {});
  return -1;
}

// Nothing to look at: the fake's state is in memory.
void ORVAPlatformBeginRead(void) {}
void ORVAPlatformEndRead(void) {}
int32_t ORVAPlatformReadWouldWait(void) { return 0; }
