// The backup channel on Windows: a user-defined service control code, with the
// request and the answer as files in the data folder.
#include "platform/backup_channel.h"

#include <string>

namespace {

// Carries a backup request to the running service and the result back through files in one folder.
// RequestBackupFromService creates an empty request file named with a fresh nonce, signals the
// service, then polls for a result under the same nonce. In the service, AcceptBackupRequest takes
// the request by deleting it, and CBackupRequest::Answer renames the finished copy to .db or
// writes a .failed text. ListenForBackupRequests must run first, since it sets the folder that
// accepting needs.
const char16_t kRequestPrefix[] = u"backup-request-";
const char16_t kCopyPrefix[] = u"backup-";
const char16_t kPartialSuffix[] = u".partial";
// How often the caller looks for its answer, and for the service still running.
constexpr DWORD kPollMs = 20;
constexpr int kPollsPerStatus = 25;
constexpr size_t kNonceLength = 16;
constexpr size_t kMaxAnswer = 4096;

// The network thread's alone, between Listen and Stop.
std::u16string g_folder;

const wchar_t* W(const std::u16string& text) { return win32::Wide(text.c_str()); }

// Spells 64 mixed bits as 16 hex digits, lowest four bits first: a value ending in 0x2f starts the
// nonce with "f2".
std::u16string Nonce() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  uint64_t random = static_cast<uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15ull ^
                    (uint64_t{GetCurrentProcessId()} << 32) ^ GetTickCount64();
  std::u16string nonce;
  for (size_t i = 0; i < kNonceLength; ++i, random >>= 4) nonce += u"0123456789abcdef"[random & 15];
  return nonce;
}

// Accepts only the form Nonce makes, so text taken from a file name cannot bring a separator or an
// extension into the paths built from it.
bool IsNonce(const std::u16string& text) {
  if (text.size() != kNonceLength) return false;
  for (char16_t c : text)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  return true;
}

// "backup-NONCE" of a copy path "backup-NONCE.partial".
std::u16string AnswerBase(const std::u16string& copyPath) {
  // sizeof counts bytes and the ending null: 18 / 2 - 1 = 8 characters of ".partial". The path
  // must end with that suffix, as AcceptBackupRequest builds it.
  return copyPath.substr(0, copyPath.size() - (sizeof kPartialSuffix / 2 - 1));
}

// Writes `text` to `path` whole or not at all: through a new name, then renamed.
void WriteWhole(const std::u16string& path, const std::string& text) {
  // For an answer file this name still matches "backup-*.partial", so one left by a crash is
  // removed by the next ListenForBackupRequests.
  std::u16string staging = path + kPartialSuffix;
  HANDLE file = ::CreateFileW(W(staging), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size();
  ::CloseHandle(file);
  if (!ok || !::MoveFileExW(W(staging), W(path), MOVEFILE_REPLACE_EXISTING))
    ::DeleteFileW(W(staging));
}

// Every name in the folder that starts with `prefix`, and ends with `suffix`.
template <typename Each>
void ForEachName(const std::u16string& folder, const char16_t* prefix, const char16_t* suffix,
                 Each each) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(W(folder + prefix + u"*" + suffix), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !each(std::u16string(reinterpret_cast<const char16_t*>(found.cFileName))))
      break;
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

// A failed query counts as not running, and so do the pending states.
bool ServiceRuns(SC_HANDLE service) {
  SERVICE_STATUS status;
  return ::QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
}

struct CServiceHandles {
  ~CServiceHandles() {
    if (service) ::CloseServiceHandle(service);
    if (manager) ::CloseServiceHandle(manager);
  }
  SC_HANDLE manager = nullptr, service = nullptr;
};

}  // namespace

CBackupRequest::CBackupRequest(std::u16string path, intptr_t connection)
    : copyPath(std::move(path)), peer(connection) {}

// A request dropped unanswered still gets a .failed file, so its caller need not wait to notice
// that the service stopped.
CBackupRequest::~CBackupRequest() {
  if (!answered) Answer("the service ended before the copy was made");
}

void CBackupRequest::Answer(const std::string& failure) {
  if (answered) return;
  answered = true;
  std::u16string base = AnswerBase(copyPath);
  // An empty `failure` means the copy is complete. Only then does it get the .db name, so the
  // polling caller does not open a half-written copy.
  if (failure.empty() && ::MoveFileExW(W(copyPath), W(base + u".db"), MOVEFILE_REPLACE_EXISTING))
    return;
  std::string reason =
      failure.empty() ? "cannot hand the copy over (error " + std::to_string(GetLastError()) + ")"
                      : failure;
  ::DeleteFileW(W(copyPath));
  WriteWhole(base + u".failed", reason);
}

BOOL ListenForBackupRequests(const std::u16string& folder, HWND, UINT) {
  // The control handler posts the message (NotifyBackupRequest).
  g_folder = folder;
  // What callers of an earlier run left: requests, copies and answers nobody takes.
  auto remove = [&](const std::u16string& name) {
    ::DeleteFileW(W(folder + name));
    return true;
  };
  ForEachName(folder, kRequestPrefix, u"", remove);
  for (const char16_t* suffix : {kPartialSuffix, u".db", u".failed"})
    ForEachName(folder, kCopyPrefix, suffix, remove);
  return TRUE;
}

CBackupRequest* AcceptBackupRequest() {
  // The folder is empty before Listen and after Stop, and then nothing is accepted.
  if (g_folder.empty()) return nullptr;
  CBackupRequest* request = nullptr;
  const size_t prefix = sizeof kRequestPrefix / 2 - 1;
  // Returning true goes on to the next name; false stops after one request, so further ones need
  // further calls.
  ForEachName(g_folder, kRequestPrefix, u"", [&](const std::u16string& name) {
    std::u16string nonce = name.substr(prefix);
    // Taken once: whoever removes it serves it.
    if (!IsNonce(nonce) || !::DeleteFileW(W(g_folder + name))) return true;
    request = new CBackupRequest(g_folder + kCopyPrefix + nonce + kPartialSuffix, 0);
    return false;
  });
  return request;
}

void StopListeningForBackupRequests() { g_folder.clear(); }

BackupAnswer RequestBackupFromService(const std::u16string& folder, const char16_t* serviceName,
                                      HANDLE* copy, std::string* reason) {
  CServiceHandles handles;
  handles.manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (handles.manager)
    handles.service = ::OpenServiceW(handles.manager, win32::Wide(serviceName),
                                     SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS);
  // No manager, a service that cannot be opened and one not running all give the same answer, with
  // *reason left untouched.
  if (!handles.service || !ServiceRuns(handles.service)) return BackupAnswer::kNoService;

  std::u16string nonce = Nonce();
  std::u16string request = folder + kRequestPrefix + nonce;
  std::u16string base = folder + kCopyPrefix + nonce;
  // Made before the control is sent, so the service can find it when it looks. The file stays
  // empty, as its name carries the nonce.
  HANDLE made = ::CreateFileW(W(request), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (made == INVALID_HANDLE_VALUE) {
    *reason = "cannot ask the service (error " + std::to_string(GetLastError()) + ")";
    return BackupAnswer::kFailed;
  }
  ::CloseHandle(made);
  SERVICE_STATUS status;
  if (!::ControlService(handles.service, SERVICE_CONTROL_BACKUP, &status)) {
    // Saved before DeleteFileW can replace it.
    DWORD error = GetLastError();
    ::DeleteFileW(W(request));
    if (error == ERROR_SERVICE_NOT_ACTIVE) return BackupAnswer::kNoService;
    *reason = "cannot ask the service (error " + std::to_string(error) + ")";
    return BackupAnswer::kFailed;
  }
  // The answer comes once the copy is made; a service that stops meanwhile answers
  // as it stops, or never, if it ended otherwise.
  for (int polls = 1;; ++polls) {
    // Fails until the .db name exists. The caller receives the open handle, and closing it deletes
    // the file, so the copy must be read first.
    HANDLE answer = ::CreateFileW(W(base + u".db"), GENERIC_READ | DELETE, FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING,
                                  FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (answer != INVALID_HANDLE_VALUE) {
      *copy = answer;
      return BackupAnswer::kCopy;
    }
    HANDLE failed =
        ::CreateFileW(W(base + u".failed"), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (failed != INVALID_HANDLE_VALUE) {
      char text[kMaxAnswer];
      DWORD read = 0;
      ::ReadFile(failed, text, sizeof text, &read, nullptr);
      ::CloseHandle(failed);
      *reason = std::string(text, read);
      return BackupAnswer::kFailed;
    }
    // The 25th poll comes after 24 sleeps of 20 ms, so the service is checked about every half
    // second. While it runs, the wait has no time limit.
    if (polls % kPollsPerStatus == 0 && !ServiceRuns(handles.service)) {
      ::DeleteFileW(W(request));
      *reason = "the service stopped before the copy was made";
      return BackupAnswer::kFailed;
    }
    ::Sleep(kPollMs);
  }
}

// Writes the whole of `from`, whatever its position, into a file that must already exist. On
// failure GetLastError tells why, and part may already be written.
BOOL CopyIntoFile(HANDLE from, const char16_t* path) {
  HANDLE out = ::CreateFileW(win32::Wide(path), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (out == INVALID_HANDLE_VALUE) return FALSE;
  LARGE_INTEGER start{};
  bool ok = ::SetFilePointerEx(from, start, nullptr, FILE_BEGIN);
  // Static, so that a megabyte does not go on the stack; calls share it and must not overlap.
  static char buffer[1 << 20];
  for (DWORD read = 0; ok;) {
    ok = ::ReadFile(from, buffer, sizeof buffer, &read, nullptr);
    if (!ok || read == 0) break;
    DWORD written = 0;
    ok = ::WriteFile(out, buffer, read, &written, nullptr) && written == read;
  }
  // Forces the data out before success is reported, so a late write error still gives FALSE.
  if (ok) ok = ::FlushFileBuffers(out);
  DWORD error = GetLastError();
  ::CloseHandle(out);
  if (!ok) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
