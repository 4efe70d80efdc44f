// The statements of the notes database: its schema and the only two statements that
// touch rows. Kept here so that start-up and the notes endpoint share one text.
#pragma once

#include "db/database.h"

namespace qor::db {

// Run in this order at every start; "IF NOT EXISTS" leaves an existing file as it is.
inline constexpr const char16_t* kSchemaStatements[] = {
    u"CREATE TABLE IF NOT EXISTS machines (`id` INTEGER PRIMARY KEY, `machineId` VARCHAR(128) "
    u"NOT NULL, `name` TEXT, `customName` TEXT, `lastSeen` INTEGER);",
    u"CREATE UNIQUE INDEX IF NOT EXISTS machinesUnique ON machines (`machineId`);",
    u"CREATE TABLE IF NOT EXISTS notes (`id` INTEGER PRIMARY KEY, `machineId` INTEGER, "
    u"`contactId` VARCHAR(128), `netClass` VARCHAR(128), `note` TEXT, `timestamp` INTEGER, "
    u"`signature` TEXT);",
    // Not unique despite its name: it serves the list query.
    u"CREATE INDEX IF NOT EXISTS notesUnique ON notes (`contactId`, `netClass`);",
};

// Parameters: machineId (always 0), contactId, netClass, note, timestamp, signature.
inline constexpr const char16_t kInsertNote[] =
    u"INSERT INTO notes (`machineId`, `contactId`, `netClass`, `note`, `timestamp`, "
    u"`signature`) VALUES (?, ?, ?, ?, ?, ?);";

// Parameters: contactId, netClass, and an id: the contact's notes below that id,
// newest first. A list is read a slice at a time, each one from the last id it
// wrote, so that no read transaction stays open between slices; notes stored in the
// meantime have higher ids and stay out of it.
inline constexpr const char16_t kListNotesBefore[] =
    u"SELECT * FROM notes WHERE contactId=? AND netClass=? AND id<? ORDER BY id DESC;";

// Runs the schema statements in order, on the start-up thread. Results are ignored on
// purpose: a failing statement must not keep the others from running or the service
// from starting. One that finds the file locked by another connection waits for it,
// trying again every few milliseconds, for up to 5 s.
void CreateSchema(CConnection& connection);

}  // namespace qor::db
