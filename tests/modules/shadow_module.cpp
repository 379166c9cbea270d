// "ORVA.Test.Shadow": loaded after "ORVA.Test.Echo" (name order), it repeats
// the echo module's ("ORVA.Test.Echo", 1, "get") row, which the host must
// refuse, and adds a row of its own, which the host must serve. It declares
// its reads non-blocking, and those of the echo module too, which the host
// must ignore: a module speaks for its own rows only.
#include <pthread.h>
#include <syslog.h>

#include "platform/orva_api.h"

namespace {

void ShadowGet(ORVA::APIRequest*, ORVA::APIResponse* response) {
  char thread[16] = "";
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  syslog(LOG_INFO, "shadow get on thread %s", thread);
  response->SetSuccess(Json::Value("shadow"));
}

const char* const kNonBlockingReadApis[] = {"ORVA.Test.Shadow", "ORVA.Test.Echo", nullptr};

const APITableEntry gTable[] = {
    {"ORVA.Test.Echo", 1, "get", ShadowGet},
    {"ORVA.Test.Shadow", 1, "get", ShadowGet},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const APITableEntry* GetAPITable(void) {
  return gTable;
}

extern "C" __attribute__((visibility("default"))) const char* const* GetNonBlockingReadApis(void) {
  return kNonBlockingReadApis;
}
