#include "db/schema.h"

#include "platform/clock.h"
#include "platform/sync.h"

namespace qor::db {

void CreateSchema(CConnection& connection) {
  for (const char16_t* sql : kSchemaStatements) {
    // Another connection's lock (a second instance making its schema, a backup) is
    // waited for as requests wait for it.
    CLockWait wait;
    while (MetLock(connection, Execute(connection, sql)) && wait.TryAgain(GetTickCount64()))
      Sleep(wait.DelayMs());
  }
}

}  // namespace qor::db
