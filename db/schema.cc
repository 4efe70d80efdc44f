#include "db/schema.h"

namespace qor::db {

void CreateSchema(CConnection& connection) {
  for (const char16_t* sql : kSchemaStatements) {
    CCommand command(connection);
    command.Prepare(sql);
    command.Execute();
  }
}

}  // namespace qor::db
