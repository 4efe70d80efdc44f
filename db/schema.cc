#include "db/schema.h"

#include "platform/clock.h"
#include "platform/sync.h"

namespace qor::db {

namespace {

// A statement that meets another connection's lock (a second instance making its
// schema, a backup) is tried again this often, for this long, as requests are.
constexpr DWORD kBusyRetryMs = 5;
constexpr ULONGLONG kBusyGiveUpMs = 5000;

}  // namespace

void CreateSchema(CConnection& connection) {
  for (const char16_t* sql : kSchemaStatements) {
    ULONGLONG start = GetTickCount64();
    for (;;) {
      HRESULT result = Execute(connection, sql);
      bool busy = IsBusy(result) || (FAILED(result) && connection.LastFailureWasBusy());
      if (!busy || GetTickCount64() - start >= kBusyGiveUpMs) break;
      Sleep(kBusyRetryMs);
    }
  }
}

}  // namespace qor::db
