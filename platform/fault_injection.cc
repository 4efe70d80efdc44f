// The armed faults and the notes; system-independent. Each system's socket calls ask
// TakeFaultFor before they reach the system.
#include "platform/fault_injection.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/fault_injection_state.h"

namespace {

struct Fault {
  SocketCall call;
  int remaining;  // calls until it fires, counting this one
  int error;      // 0 for a short send
  int limit;
};

struct Faults {
  std::mutex mutex;
  std::vector<Fault> armed;
  bool failureActionsGiven = false;
  GivenFailureActions failureActions;
};
Faults& State() {
  static Faults* state = new Faults;
  return *state;
}
// Lets every call skip the lock while nothing is armed.
std::atomic<bool> anyArmed{false};

void Arm(const Fault& fault) {
  if (fault.remaining < 1) return;
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.armed.push_back(fault);
  anyArmed = true;
}

}  // namespace

void InjectSocketError(SocketCall call, int nth, int error) { Arm({call, nth, error, 0}); }

void InjectShortSend(int nth, int maxBytes) {
  Arm({SocketCall::Send, nth, 0, maxBytes < 0 ? 0 : maxBytes});
}

void ClearInjectedFaults() {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.armed.clear();
  anyArmed = false;
  state.failureActionsGiven = false;
  state.failureActions = {};
}

bool TakeFaultFor(SocketCall call, int* error, int* limit) {
  if (!anyArmed) return false;
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  bool fired = false;
  for (auto it = state.armed.begin(); it != state.armed.end();) {
    if (it->call != call || --it->remaining > 0) {
      ++it;
      continue;
    }
    if (!fired) {
      fired = true;
      *error = it->error;
      *limit = it->limit;
    }
    it = state.armed.erase(it);
  }
  anyArmed = !state.armed.empty();
  return fired;
}

void NoteFailureActions(const SERVICE_FAILURE_ACTIONSW& record) {
  GivenFailureActions given;
  given.resetPeriod = record.dwResetPeriod;
  given.rebootMessage = record.lpRebootMsg != nullptr;
  given.command = record.lpCommand != nullptr;
  if (record.lpsaActions != nullptr)
    given.actions.assign(record.lpsaActions, record.lpsaActions + record.cActions);
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.failureActionsGiven = true;
  state.failureActions = std::move(given);
}

bool LastGivenFailureActions(GivenFailureActions* given) {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.failureActionsGiven) *given = state.failureActions;
  return state.failureActionsGiven;
}
