// The notes endpoint's work in slices: a list made while it is read from the
// database, a slice at a time, into a reply that may pass into a file; notes stored
// meanwhile; and work that waits while another connection holds the file's lock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "core/utf.h"
#include "db/database.h"
#include "db/schema.h"
#include "failing_vfs.h"
#include "http/json_reply.h"
#include "tests/http/memory_socket.h"
#include "tests/temp_dir.h"

namespace {

using Phase = CAsyncHttpSocket::Phase;
using CMemoryApiSocket = CMemorySocketOf<CApiHooks>;

const std::string kList = "/rovaza/v1/notes.json?mid=m&contactId=c&netClass=n";

void Exec(sqlite3* db, const std::string& sql) {
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
}

// One client of the service on a wire of its own; its connection goes with it.
struct Client : MemoryClient<CAsyncHttpSocket> {
  Reply Answer() const { return ParseReply(wire.output); }
};

class NotesInSlicesTest : public ::testing::Test {
 protected:
  NotesInSlicesTest() {
    EXPECT_EQ(sqlite3_open(database.Path().u8string().c_str(), &other), SQLITE_OK);
  }
  ~NotesInSlicesTest() override {
    listener->RemoveAll();
    sqlite3_close(other);
    if (!spoolDir.empty()) {
      EXPECT_TRUE(std::filesystem::is_empty(spoolDir)) << "a reply file outlived its reply";
      std::filesystem::remove_all(spoolDir);
    }
  }

  void Listen(HttpLimits limits = {}) {
    listener = std::make_unique<CMemoryHttpListener>(limits);
    spoolDir = qor::test::MakeTempDir("qor-notes-spool-");
    listener->SetSpoolFolder(qor::Utf8ToWideString((spoolDir.string() + "/").c_str()));
  }
  // Sends `request` from 127.0.0.`host`; the client reads what the service sends,
  // `reads` bytes at a time.
  void Send(Client& client, uint8_t host, const std::string& request, int reads = -1) {
    listener->client = IN_ADDR_W{{127, 0, 0, host}};
    client.wire.sendLimit = reads;
    client.connection = AcceptMemoryConnection<CMemoryApiSocket>(*listener, client.wire);
    client.owner = listener.get();
    client.wire.input = request;
    Notify(*listener, [&] { client.connection->OnReceive(0); });
  }
  // Lets the request arrive whole and gives the thread to waiting work until `client`
  // has its whole answer, reading it as it comes.
  void Finish(Client& client) {
    for (int turns = 0; turns < 100000 && !client.wire.destroyed; ++turns) {
      Phase phase = client.connection->GetPhase();
      if (phase == Phase::Headers || phase == Phase::Body)
        Notify(*listener, [&] { client.connection->OnReceive(0); });
      else if (phase == Phase::Waiting)
        Notify(*listener, [&] { listener->TakeTurn(); });
      else if (phase == Phase::Answering)
        Notify(*listener, [&] { client.connection->OnSend(0); });
      else
        break;
    }
  }
  // Stores notes for contact c from another connection, as the endpoint would.
  void StoreDirectly(const std::vector<std::u16string>& notes) {
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare16_v2(other, qor::db::kInsertNote, -1, &insert, nullptr), SQLITE_OK);
    Exec(other, "BEGIN");
    int64_t time = 1700000000;
    for (const std::u16string& note : notes) {
      sqlite3_bind_int64(insert, 1, 0);
      sqlite3_bind_text16(insert, 2, u"c", -1, SQLITE_STATIC);
      sqlite3_bind_text16(insert, 3, u"n", -1, SQLITE_STATIC);
      sqlite3_bind_text16(insert, 4, note.data(), int(note.size() * 2), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 5, time++);
      sqlite3_bind_text16(insert, 6, u"sig/\u00e9", -1, SQLITE_STATIC);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(other, "COMMIT");
  }
  // The list reply body as the service wrote it when it built the list whole: the
  // stored notes newest first, each text written in one piece.
  std::string WholeList() {
    std::string body = "{\"status\":200,\"response\":[";
    std::vector<StoredNote> notes = ReadStoredNotes();
    for (auto note = notes.rbegin(); note != notes.rend(); ++note) {
      if (note->contactId != "c") continue;
      if (body.back() == '}') body += ',';
      body += "{\"timestamp\":";
      AppendJsonInteger(body, note->timestamp);
      body += ",\"note\":";
      AppendJsonString(body, qor::Utf8ToWideString(note->note.c_str()).c_str());
      body += ",\"ownerId\":\"0\",\"ownerName\":\"\",\"signature\":";
      AppendJsonString(body, qor::Utf8ToWideString(note->signature.c_str()).c_str());
      body += '}';
    }
    return body + "]}";
  }

  LockFailingVfs vfs;  // before the database, whose connection opens through it
  TempNotesDatabase database;
  sqlite3* other = nullptr;  // another connection to the same file
  std::unique_ptr<CMemoryHttpListener> listener;
  std::filesystem::path spoolDir;
};

// Notes whose texts cross the pieces a text is written in, pairs of surrogates at
// every place, escapes and every length of UTF-8 sequence; in all over 1 MiB.
std::vector<std::u16string> MixedNotes() {
  std::vector<std::u16string> notes;
  for (int i = 0; i < 24; ++i) {
    std::u16string note;
    while (note.size() < 20000u + 977u * i) {
      note += u"plain text, \"quoted\" / \\ \t\n";
      note += u"\u00e9\u4e2d\U0001F600";
      note += std::u16string(1 + i % 3, u'x');
    }
    notes.push_back(note);
  }
  notes.push_back(std::u16string(100000, static_cast<char16_t>(0xD83D)));  // lone halves
  notes.push_back(u"");
  return notes;
}

// A list over the memory threshold is made in many slices, leaves from a reply file
// while the client reads it a little at a time, and is byte for byte the list made
// whole; nothing of it is left afterwards.
TEST_F(NotesInSlicesTest, ALargeListReadSlowlyIsTheListMadeWhole) {
  Listen();
  listener->runsTurns = false;
  StoreDirectly(MixedNotes());
  listener->tickUs = 200;  // every reading of the clock: a slice covers a few notes
  Client reader;
  Send(reader, 2, MakeRequest("GET", kList), 4096);
  Notify(*listener, [&] { listener->TakeTurn(); });
  EXPECT_EQ(reader.connection->GetPhase(), Phase::Waiting);  // the first slice did not end it
  Finish(reader);
  Reply reply = reader.Answer();
  ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 Found");
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_GT(reply.body.size(), size_t{kSpoolThreshold});
  EXPECT_GT(reader.wire.fileBytes, 0u);
  EXPECT_TRUE(reply.body == WholeList());
  EXPECT_EQ(listener->GetHeldBytes(Pool::Spool), 0u);
  EXPECT_EQ(listener->GetHeldBytes(Pool::Memory), 0u);
}

// A note too long for one slice is copied out of the database, counted, and written
// over several slices; the list is still the list made whole.
TEST_F(NotesInSlicesTest, ALongNoteIsWrittenOverSeveralSlices) {
  Listen();
  listener->runsTurns = false;
  StoreDirectly({std::u16string(1000000, u'x') + u"\u00e9\U0001F600", u"short"});
  listener->tickUs = 200;
  Client reader;
  Send(reader, 2, MakeRequest("GET", kList), 4096);
  Notify(*listener, [&] { listener->TakeTurn(); });
  EXPECT_EQ(reader.connection->GetPhase(), Phase::Waiting);
  EXPECT_GE(listener->GetHeldBytes(), 2000000u);  // the long note, copied
  Finish(reader);
  Reply reply = reader.Answer();
  ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 Found");
  EXPECT_TRUE(reply.body == WholeList());
  EXPECT_EQ(listener->GetHeldBytes(), 0u);
}

// A list that reaches its address's room in the reply files stops there: 503 in its
// place, and neither a file nor memory is left held for it. The next list of the
// contact, which needs no less, is not made: it waits for the room, and is told 503
// when that does not come.
TEST_F(NotesInSlicesTest, AListThatFindsNoRoomIsRefusedAndLeavesNothing) {
  HttpLimits limits;
  limits.spoolBudget = 2 * 1024 * 1024;
  Listen(limits);
  StoreDirectly(std::vector<std::u16string>(120, std::u16string(30000, u'n')));  // 3.6 MB
  listener->tickUs = 200;
  Client reader;
  Send(reader, 2, MakeRequest("GET", kList), 4096);
  Finish(reader);
  Reply reply = reader.Answer();
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 503 Server busy");
  EXPECT_TRUE(reply.body == "{\"status\":503,\"error\":\"Server busy\"}");
  EXPECT_EQ(reader.wire.fileBytes, 0u);
  EXPECT_EQ(listener->GetHeldBytes(Pool::Spool), 0u);
  EXPECT_EQ(listener->GetHeldBytes(Pool::Memory), 0u);

  Client again;
  Send(again, 3, MakeRequest("GET", kList), 4096);
  EXPECT_EQ(again.wire.output, "");
  EXPECT_EQ(listener->GetHeldBytes(Pool::Spool), 0u);
  listener->now += 10 * 1000;
  Notify(*listener, [&] { listener->RetryDue(); });
  EXPECT_EQ(again.Answer().statusLine, "HTTP/1.1 503 Server busy");
  EXPECT_EQ(again.wire.fileBytes, 0u);
}

// Readers of a list larger than half the reply files' room: one reply is made and
// leaves while the next waits, holding nothing, until its room is free; then it is
// made whole in its turn. No reply is cut, and none is made only to be dropped.
TEST_F(NotesInSlicesTest, ALargeListWaitsForTheRoomOfOneThatLeaves) {
  HttpLimits limits;
  limits.spoolBudget = 6 * 1024 * 1024;
  Listen(limits);
  StoreDirectly(std::vector<std::u16string>(120, std::u16string(30000, u'n')));  // 3.6 MB
  Client first, second, third;
  Send(first, 2, MakeRequest("GET", kList), 0);  // made whole; not read yet
  ASSERT_EQ(first.connection->GetPhase(), Phase::Answering);
  first.wire.sendLimit = 4096;  // reads on, slowly
  Send(second, 3, MakeRequest("GET", kList), 4096);
  Notify(*listener, [&] { listener->RetryDue(); });
  EXPECT_EQ(second.wire.output, "");
  EXPECT_EQ(listener->GetHeldBytes(Pool::Spool), first.connection->HeldIn(Pool::Spool));
  Finish(first);
  EXPECT_EQ(first.Answer().statusLine, "HTTP/1.1 200 Found");
  EXPECT_TRUE(first.Answer().body == WholeList());
  listener->now += 100;
  Notify(*listener, [&] { listener->RetryDue(); });
  Finish(second);
  EXPECT_EQ(second.Answer().statusLine, "HTTP/1.1 200 Found");
  EXPECT_TRUE(second.Answer().body == WholeList());
}

// A note stored while a list is being made is stored and acknowledged at once, from
// between two of the list's slices; the list is the contact's notes as they were
// when it began, and the next list has the new note too.
TEST_F(NotesInSlicesTest, ANoteStoredWhileAListIsMadeIsNotInThatList) {
  Listen();
  listener->runsTurns = false;
  StoreDirectly(std::vector<std::u16string>(200, std::u16string(2000, u'n')));
  listener->tickUs = 100;
  Client reader, writer;
  Send(reader, 2, MakeRequest("GET", kList));
  Notify(*listener, [&] { listener->TakeTurn(); });  // the list's first slice
  ASSERT_EQ(reader.connection->GetPhase(), Phase::Waiting);
  Send(writer, 3,
       MakeRequest("POST", kList, {"Content-Type: application/json"},
                   "{\"note\":\"later\",\"signature\":\"s\"}"));
  EXPECT_EQ(writer.connection->GetPhase(), Phase::Waiting);
  Notify(*listener, [&] { listener->TakeTurn(); });  // the writer's address used less
  EXPECT_EQ(writer.Answer().statusLine, "HTTP/1.1 204 OK");
  EXPECT_EQ(reader.connection->GetPhase(), Phase::Waiting);
  Finish(reader);

  JsonPtr listed{reader.Answer().Json()};
  EXPECT_EQ(json_array_size(json_object_get(listed.get(), "response")), 200u);
  Client again;
  Send(again, 2, MakeRequest("GET", kList));
  Finish(again);
  JsonPtr relisted{again.Answer().Json()};
  json_t* newest = json_array_get(json_object_get(relisted.get(), "response"), 0);
  EXPECT_EQ(json_array_size(json_object_get(relisted.get(), "response")), 201u);
  EXPECT_STREQ(json_string_value(json_object_get(newest, "note")), "later");
}

// While another connection holds the file's lock, a store and a list wait, retrying,
// and succeed once it is released; a request that needs no lock is answered at once
// meanwhile. One that waits longer than the retries last gets the failure of old.
TEST_F(NotesInSlicesTest, WorkWaitsForAnotherConnectionsLock) {
  Listen();
  const std::string post = MakeRequest("POST", kList, {"Content-Type: application/json"},
                                       "{\"note\":\"a\",\"signature\":\"s\"}");
  auto retryAfter = [&](ULONGLONG ms) {
    listener->now += ms;
    Notify(*listener, [&] { listener->RetryDue(); });
  };

  const struct {
    const char* lock;
    std::string request;
    const char* status;
  } cases[] = {
      {"BEGIN IMMEDIATE", post, "HTTP/1.1 204 OK"},
      {"BEGIN EXCLUSIVE", MakeRequest("GET", kList), "HTTP/1.1 200 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    Exec(other, c.lock);
    Exec(other, "INSERT INTO machines (machineId) VALUES ('" + std::string(c.lock) + "')");
    Client waits, quick;
    Send(waits, 2, c.request);
    retryAfter(kRetryMs);
    EXPECT_EQ(waits.connection->GetPhase(), Phase::Waiting);
    Send(quick, 3, MakeRequest("GET", "/rovaza/v1/notes.json?contactId=c&netClass=n"));
    EXPECT_EQ(quick.Answer().statusLine, "HTTP/1.1 400 Missing machine id");
    Exec(other, "COMMIT");
    retryAfter(qor::db::kLockRetryMostMs);
    EXPECT_EQ(waits.Answer().statusLine, c.status);
  }

  Exec(other, "BEGIN EXCLUSIVE");
  Client givesUp;
  Send(givesUp, 2, post);
  for (int i = 0; i < 6 && givesUp.wire.output.empty(); ++i) retryAfter(1000);
  EXPECT_EQ(givesUp.Answer().statusLine, "HTTP/1.1 500 Server Error");
  Exec(other, "COMMIT");
  EXPECT_EQ(ReadStoredNotes().size(), 1u);
}

// A note's body is parsed as it arrives and not kept: a body of many values holds
// almost nothing however much of it has come, and a note holds its text, as UTF-16,
// counted in the budget; each is stored once it has all come.
TEST_F(NotesInSlicesTest, ABodyIsParsedAsItArrivesAndNotKept) {
  Listen();
  std::string values = "{\"signature\":\"s\",\"x\":[1";
  while (values.size() < 4000000) values += ",1";
  values += "],";
  const std::string note = "{\"signature\":\"s\",\"note\":\"" + std::string(4000000, 'n');
  for (const std::string& first : {values, note}) {
    SCOPED_TRACE(first.substr(0, 20));
    const std::string last = first == values ? "\"note\":\"n\"}" : "\"}";
    Client writer;
    Send(writer, 2,
         MakeRequest("POST", kList, {"Content-Type: application/json"}, first + last)
             .substr(0, 100 + first.size() - last.size()));
    for (int i = 0; i < 1000 && !writer.wire.input.empty(); ++i)
      Notify(*listener, [&] { writer.connection->OnReceive(0); });
    ASSERT_EQ(writer.connection->GetPhase(), Phase::Body);
    uint64_t held = listener->GetHeldBytes();
    if (first == values)
      EXPECT_LT(held, 64u * 1024);
    else
      EXPECT_GE(held, 2 * 4000000u);
    writer.wire.input +=
        (MakeRequest("POST", kList, {"Content-Type: application/json"}, first + last))
            .substr(100 + first.size() - last.size());
    Finish(writer);
    EXPECT_EQ(writer.Answer().statusLine, "HTTP/1.1 204 OK");
  }
  // What a text claims follows what it holds, not what the body declares.
  Client begun;
  Send(begun, 3,
       "POST " + kList + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(kMaxBodyLength) + "\r\n\r\n{\"signature\":\"s\",\"note\":\"abc");
  ASSERT_EQ(begun.connection->GetPhase(), Phase::Body);
  EXPECT_LT(listener->GetHeldBytes(), 64u * 1024);

  std::vector<StoredNote> notes = ReadStoredNotes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].note, "n");
  EXPECT_EQ(notes[1].note.size(), 4000000u);
}

// A list whose next slice finds the file locked waits, and goes on where it stopped:
// no note lost or listed twice.
TEST_F(NotesInSlicesTest, AListThatMeetsALockPartWayGoesOnWhereItStopped) {
  Listen();
  listener->runsTurns = false;
  StoreDirectly(std::vector<std::u16string>(300, std::u16string(1000, u'n')));
  listener->tickUs = 100;
  Client reader;
  vfs.RefuseSharedLocksAfter(1);
  Send(reader, 2, MakeRequest("GET", kList));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(reader.connection->GetPhase(), Phase::Waiting);
    Notify(*listener, [&] { listener->TakeTurn(); });
    listener->now += kRetryMs;
    Notify(*listener, [&] { listener->RetryDue(); });
  }
  EXPECT_TRUE(reader.wire.output.empty());
  vfs.RefuseSharedLocksAfter(-1);
  listener->now += kRetryMs;
  Notify(*listener, [&] { listener->RetryDue(); });
  Finish(reader);
  EXPECT_EQ(reader.Answer().statusLine, "HTTP/1.1 200 Found");
  EXPECT_TRUE(reader.Answer().body == WholeList());
}

}  // namespace

// POSTs whose turns come together are stored together: in one transaction, with the
// syncs of one commit, each answered once that has succeeded, whatever addresses they
// come from; a POST with none beside it is stored alone at once; a group holds at
// most 256 notes.
class GroupCommitTest : public NotesInSlicesTest {
 protected:
  void SetUp() override {
    Listen();
    listener->runsTurns = false;  // the posts are all read before any turn
  }
  std::string Post(int i) {
    return MakeRequest("POST", kList, {"Content-Type: application/json"},
                       "{\"note\":\"n" + std::to_string(i) + "\",\"signature\":\"s\"}");
  }
  // `count` posts read, from four addresses, and waiting for their turns.
  std::vector<std::unique_ptr<Client>> Posts(int count) {
    std::vector<std::unique_ptr<Client>> posts;
    for (int i = 0; i < count; ++i) {
      posts.push_back(std::make_unique<Client>());
      Send(*posts.back(), static_cast<uint8_t>(10 + i % 4), Post(i));
      EXPECT_EQ(posts.back()->connection->GetPhase(), Phase::Waiting);
    }
    return posts;
  }
  int Answered(const std::vector<std::unique_ptr<Client>>& posts, const std::string& status) {
    int count = 0;
    for (const auto& post : posts) count += post->Answer().statusLine == status ? 1 : 0;
    return count;
  }
};

TEST_F(GroupCommitTest, PostsReadyTogetherCommitTogether) {
  int syncs = vfs.Syncs();
  auto alone = Posts(1);
  Notify(*listener, [&] { listener->TakeTurn(); });
  EXPECT_EQ(Answered(alone, "HTTP/1.1 204 OK"), 1);
  const int commit = vfs.Syncs() - syncs;
  ASSERT_GT(commit, 0);

  auto posts = Posts(20);
  syncs = vfs.Syncs();
  Notify(*listener, [&] { listener->TakeTurn(); });
  EXPECT_EQ(Answered(posts, "HTTP/1.1 204 OK"), 20);
  EXPECT_EQ(vfs.Syncs() - syncs, commit);
  EXPECT_EQ(ReadStoredNotes().size(), 21u);

  auto many = Posts(300);
  syncs = vfs.Syncs();
  Notify(*listener, [&] { listener->TakeTurn(); });
  EXPECT_EQ(Answered(many, "HTTP/1.1 204 OK"), 256);
  listener->RunTurns();
  EXPECT_EQ(Answered(many, "HTTP/1.1 204 OK"), 300);
  EXPECT_EQ(vfs.Syncs() - syncs, 2 * commit);
}

// A commit that fails fails every POST of its group, and stores none of them.
TEST_F(GroupCommitTest, AFailedCommitFailsTheWholeGroup) {
  auto posts = Posts(5);
  vfs.FailSyncs(true);
  Notify(*listener, [&] { listener->TakeTurn(); });
  vfs.FailSyncs(false);
  EXPECT_EQ(Answered(posts, "HTTP/1.1 500 Server Error"), 5);
  EXPECT_EQ(ReadStoredNotes().size(), 0u);
}

// A group waits for another connection's lock as a single POST does, and is stored
// whole once the lock is gone. A member whose client resets meanwhile is not stored;
// when the leader's does, the others are stored without it.
TEST_F(GroupCommitTest, AGroupWaitsForALockAndIsStoredWhole) {
  Exec(other, "BEGIN IMMEDIATE");
  Exec(other, "INSERT INTO machines (machineId) VALUES ('x')");
  auto posts = Posts(5);
  Notify(*listener, [&] { listener->TakeTurn(); });
  EXPECT_EQ(Answered(posts, ""), 5);
  for (int gone : {3, 0}) {
    Notify(*listener, [&] { posts[gone]->connection->OnClose(WSAECONNRESET); });
    EXPECT_TRUE(posts[gone]->wire.destroyed);
  }
  Exec(other, "COMMIT");
  listener->now += qor::db::kLockRetryMostMs;
  Notify(*listener, [&] { listener->RetryDue(); });
  listener->RunTurns();
  EXPECT_EQ(Answered(posts, "HTTP/1.1 204 OK"), 3);
  EXPECT_EQ(ReadStoredNotes().size(), 3u);
}
