// The copies of the database that "qor-service -backup" asks the running service for
// (platform/backup_channel.h says who may ask and how). They are made on the network
// thread, from the connection that it writes through, in steps between its other
// work, so that no request waits for a lock of the copy.
//
// A copy must outrun the writes it copies, and under a steady load of large POSTs
// the rest of the thread's work never pauses: so the copy is given as much of the
// thread as that work has had since its last step, half of the thread while it runs.
// Each step is as long as the work before it, from kShortestStepMicroseconds to
// kLongestStepMicroseconds. Steps are driven two ways:
// - a message the service posts to itself after each step, so that a copy goes on
//   when nothing else happens (each step then waits for the events that came);
// - AfterNetworkMessage, which the message loop calls after every message it
//   handled: once the others have had as much time as the last step, the next step
//   runs.
#pragma once

#include <string>

namespace qor::db {
class CConnection;
}

// Network thread. Starts taking requests for the database `connection`, the file
// `databaseName` of the data folder `folder`; false when the channel cannot be made
// (on Linux "-backup" then finds no service and copies the file itself).
bool StartBackupService(const std::u16string& folder, const char16_t* databaseName,
                        qor::db::CConnection& connection);
// Network thread. Abandons the copies under way, telling their callers, and takes no
// more requests. Before the connection closes.
void StopBackupService();
// Any thread: a request may have arrived (on Windows the control handler calls it).
void NotifyBackupRequest();
// Network thread, from its message loop: a message took `microseconds` to handle.
void AfterNetworkMessage(long long microseconds);
