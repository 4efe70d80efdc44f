#include "db/schema.h"

#include "platform/clock.h"
#include "platform/sync.h"

namespace qor::db {

void CreateSchema(CConnection& connection) {
  for (const char16_t* sql : kSchemaStatements) {
    ULONGLONG start = GetTickCount64();
    for (;;) {
      // Another connection's lock (a second instance making its schema, a backup)
      // is waited for as requests wait for it.
      if (!MetLock(connection, Execute(connection, sql)) ||
          GetTickCount64() - start >= kLockGiveUpMs)
        break;
      Sleep(kLockRetryMs);
    }
  }
}

}  // namespace qor::db
