#include "db/schema.h"

namespace qor::db {

void CreateSchema(CConnection& connection) {
  for (const char16_t* sql : kSchemaStatements) Execute(connection, sql);
}

}  // namespace qor::db
