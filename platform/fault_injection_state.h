// What each system's layer asks of the armed faults, and tells the notes.
#pragma once

#include "platform/fault_injection.h"

// True when this call of `call` is to fail with *error; a short send sets *limit
// instead, with *error 0.
bool TakeFaultFor(SocketCall call, int* error, int* limit);

// Called by ChangeServiceConfig2W with SERVICE_CONFIG_FAILURE_ACTIONS before the
// service manager sees the record.
void NoteFailureActions(const SERVICE_FAILURE_ACTIONSW& record);
