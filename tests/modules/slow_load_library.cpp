// A library in a modules directory whose table takes 400 ms to come and is
// none: put before the real modules, it holds their loading back (outside
// the dynamic loader's lock), so that what a start does beside the loading
// runs before they are there.
#include <time.h>

#include "platform/orva_api.h"

extern "C" __attribute__((visibility("default"))) const APITableEntry* GetAPITable(void) {
  struct timespec pause = {0, 400 * 1000 * 1000};
  while (nanosleep(&pause, &pause) != 0) {
  }
  return nullptr;
}
