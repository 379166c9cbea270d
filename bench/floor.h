// The floor of each benchmarked request: what any implementation of the
// request must do at the least. It makes the same platform calls as the
// module's entry function and answers the same Json::Value, built by hand
// with no handler object, no parameter checks and no error bookkeeping, so
// the module's time divided by its floor's is the cost of its structure.
//
// Each function has the shape of an entry function (APIHandler) and assumes
// the platform answers success; the benchmark checks that both give the
// same answer before it measures.
#ifndef ORVA_BENCH_FLOOR_H_
#define ORVA_BENCH_FLOOR_H_

#include "platform/orva_api.h"

// "get" version 1: "enable_ssh" and "enable_telnet".
void FloorGetV1(ORVA::APIRequest* request, ORVA::APIResponse* response);
// "get" version 2: the two above and the four SSH daemon members.
void FloorGetV2(ORVA::APIRequest* request, ORVA::APIResponse* response);
// "set" version 2 whose parameters equal the current state: the reads that
// find nothing to change, each parameter read once, and a null answer.
void FloorSetV2NoChange(ORVA::APIRequest* request, ORVA::APIResponse* response);
// The same "set", reading the request as the module's call contract has it:
// HasParam() then GetParam() per parameter to check its type, then
// GetParam() again to use it. Module / this isolates the handler's own cost
// from the cost of the request reads it is bound to.
void FloorSetV2NoChangeContractReads(ORVA::APIRequest* request, ORVA::APIResponse* response);

#endif  // ORVA_BENCH_FLOOR_H_
