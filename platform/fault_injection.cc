// The armed faults and the notes; system-independent. Each system's socket calls ask
// TakeFaultFor before they reach the system.
#include "platform/fault_injection.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fault_injection_state.h"

namespace {

// A one-shot fault: TakeFaultFor counts it down and removes it when it fires. With an error the
// limit is 0, and with a short send the error is 0.
struct Fault {
  SocketCall call;
  int remaining;  // calls until it fires, counting this one
  int error;      // 0 for a short send
  int limit;
};

// The mutex guards every field. The flag anyArmed mirrors only the armed list, so the other faults
// and the notes are looked up under the lock each time.
struct Faults {
  std::mutex mutex;
  std::vector<Fault> armed;
  std::vector<std::pair<DWORD, DWORD>> serviceConfigFaults;  // info level, error
  std::optional<DWORD> dataFolderFault;
  std::optional<std::pair<std::u16string, bool>> dataFolderLooks;  // descriptor, link
  std::map<std::u16string, DenialToAdministrators> deniedToAdministrators;  // by path
  std::function<void()> dataFolderSecured;
  GivenInstallation given;
};
Faults& State() {
  // Created on first use and never deleted, so a thread or static destructor still running at exit
  // finds a live mutex.
  static Faults* state = new Faults;
  return *state;
}
// Lets every call skip the lock while nothing is armed.
std::atomic<bool> anyArmed{false};

void Arm(const Fault& fault) {
  // A count of 0 would drop to -1 at the first matching call and fire there, so counts below 1 arm
  // nothing.
  if (fault.remaining < 1) return;
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.armed.push_back(fault);
  // Set while the lock is held; otherwise TakeFaultFor could overwrite it with a value computed
  // before the push.
  anyArmed = true;
}

}  // namespace

void InjectSocketError(SocketCall call, int nth, int error) { Arm({call, nth, error, 0}); }

void InjectShortSend(int nth, int maxBytes) {
  // Error 0 marks the fault as a short send; a negative byte count becomes 0.
  Arm({SocketCall::Send, nth, 0, maxBytes < 0 ? 0 : maxBytes});
}

void ClearInjectedFaults() {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.armed.clear();
  anyArmed = false;
  state.serviceConfigFaults.clear();
  state.dataFolderFault.reset();
  state.dataFolderLooks.reset();
  state.deniedToAdministrators.clear();
  state.dataFolderSecured = nullptr;
  state.given = {};
}

bool TakeFaultFor(SocketCall call, int* error, int* limit) {
  // Read without the lock, so a call that races with arming may pass uncounted.
  if (!anyArmed) return false;
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  bool fired = false;
  for (auto it = state.armed.begin(); it != state.armed.end();) {
    // The count drops only when the call kind matches. With Send faults armed for 1 and 3, the
    // first send fires one and leaves the other at 2; the third send fires it.
    if (it->call != call || --it->remaining > 0) {
      ++it;
      continue;
    }
    // When several faults fall due on the same call, the one armed first is reported and the rest
    // are erased unreported. Without a fault, the out parameters stay untouched.
    if (!fired) {
      fired = true;
      *error = it->error;
      *limit = it->limit;
    }
    it = state.armed.erase(it);
  }
  // Once the last fault has fired, calls go back to skipping the lock.
  anyArmed = !state.armed.empty();
  return fired;
}

void InjectServiceConfigError(DWORD infoLevel, DWORD error) {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.serviceConfigFaults.emplace_back(infoLevel, error);
}

bool TakeServiceConfigFault(DWORD infoLevel, DWORD* error) {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto& faults = state.serviceConfigFaults;
  // Faults for one level are handed out in the order they were injected, one per call.
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->first != infoLevel) continue;
    *error = it->second;
    faults.erase(it);
    return true;
  }
  return false;
}

void InjectDataFolderError(DWORD error) {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Holds a single fault: a second injection replaces one not yet taken.
  state.dataFolderFault = error;
}

bool TakeDataFolderFault(DWORD* error) {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.dataFolderFault) return false;
  *error = *state.dataFolderFault;
  state.dataFolderFault.reset();
  return true;
}

void InjectDataFolderLooks(const std::u16string& sddl, bool link) {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.dataFolderLooks.emplace(sddl, link);
}

bool TakeDataFolderLooks(std::u16string* sddl, bool* link) {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.dataFolderLooks) return false;
  *sddl = state.dataFolderLooks->first;
  *link = state.dataFolderLooks->second;
  state.dataFolderLooks.reset();
  return true;
}

void InjectDeniedToAdministrators(const std::u16string& path, bool ownershipTakeable) {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Injecting a path again overwrites its entry, including what NoteSecurity had marked there.
  state.deniedToAdministrators[path] = {ownershipTakeable, false, false};
}

// Returns a copy and leaves the entry in place, so asking again later shows what NoteSecurity has
// marked since.
std::optional<DenialToAdministrators> InjectedDenial(const std::u16string& path) {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.deniedToAdministrators.find(path);
  if (it == state.deniedToAdministrators.end()) return std::nullopt;
  return it->second;
}

void WhenDataFolderSecured(std::function<void()> action) {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.dataFolderSecured = std::move(action);
}

void DataFolderSecured() {
  std::function<void()> action;
  {
    Faults& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The swap empties the stored action, so it runs once per registration.
    action.swap(state.dataFolderSecured);
  }
  // Run after the lock is released: the mutex is not recursive, and the action may itself call
  // functions here that take it.
  if (action) action();
}

void NoteServiceCreated(const char16_t* account, const char16_t* password) {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.given.createServiceCalled = true;
  // Clears the account of an earlier call, so a null account reads as none given.
  state.given.account.reset();
  if (account != nullptr) state.given.account = account;
  // Keeps only whether a password was passed, not its text.
  state.given.password = password != nullptr;
}

void NoteServiceConfig(DWORD infoLevel, const void* info) {
  if (info == nullptr) return;
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  GivenInstallation& given = state.given;
  if (infoLevel == SERVICE_CONFIG_FAILURE_ACTIONS) {
    given.failureActions = FailureActionsOf(*static_cast<const SERVICE_FAILURE_ACTIONSW*>(info));
  } else if (infoLevel == SERVICE_CONFIG_SERVICE_SID_INFO) {
    given.sidType = static_cast<const SERVICE_SID_INFO*>(info)->dwServiceSidType;
  } else if (infoLevel == SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO) {
    std::vector<std::u16string> names;
    const char16_t* name =
        static_cast<const SERVICE_REQUIRED_PRIVILEGES_INFOW*>(info)->pmszRequiredPrivileges;
    // The names lie end to end, each with its terminator, and an empty name ends the list. For
    // "A", "BC" the pointer moves on by 2, then by 3, and stops at the final zero.
    for (; name != nullptr && *name != 0; name += names.back().size() + 1) names.emplace_back(name);
    given.requiredPrivileges = std::move(names);
  }
}

void NoteSecurity(const std::u16string& path, const char16_t* sddl) {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::u16string text = sddl != nullptr ? sddl : u"";
  state.given.security.push_back({path, text});
  auto denied = state.deniedToAdministrators.find(path);
  if (denied != state.deniedToAdministrators.end()) {
    // The owner part counts only at the start of the text, the DACL part anywhere: "O:BAD:P" sets
    // both marks, "D:P" only the second. Marks add up over several calls and are never lowered
    // here.
    denied->second.ownerSet |= text.rfind(u"O:", 0) == 0;
    denied->second.daclSet |= text.find(u"D:") != std::u16string::npos;
  }
}

GivenInstallation GivenToInstall() {
  Faults& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The copy is made under the lock, so later notes do not change what the caller holds.
  return state.given;
}
