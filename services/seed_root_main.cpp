// orva-seed-root <dir>: creates a platform root with the appliance's
// defaults, keeping every file that already exists.
#include <stdio.h>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <root directory>\n", argv[0]);
    return 2;
  }
  if (ORVAPlatformSeedRoot(argv[1]) != 0) {
    fprintf(stderr, "%s: cannot seed %s (error 0x%04X at %s:%d)\n", argv[0], argv[1], OLIBCErrGet(),
            OLIBCErrorGetFile(), OLIBCErrorGetLine());
    return 1;
  }
  return 0;
}
