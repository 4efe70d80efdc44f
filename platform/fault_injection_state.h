// What the socket calls of each system's layer ask of the armed faults.
#pragma once

#include "platform/fault_injection.h"

// True when this call of `call` is to fail with *error; a short send sets *limit
// instead, with *error 0.
bool TakeFaultFor(SocketCall call, int* error, int* limit);
