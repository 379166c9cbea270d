// The administration functions of platform/orva_platform_admin.h that the
// host's own API reaches: the fake has no live model of a machine, so asking
// for it fails, as a platform without one would.
#include "platform/orva_platform_admin.h"
#include "tests/fake/fake_internal.h"

int32_t ORVAPlatformStatusGet(ORVAPlatformStatus*) {
  orva_fake::internal::Record("ORVAPlatformStatusGet", {});
  return -1;
}
