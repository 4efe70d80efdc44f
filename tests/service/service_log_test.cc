/*
 * Writes through the log and reads the result back from disk, so the tests judge the stored bytes
 * and not the log's own account of them. A fixture gives each test its own folder and path. Its
 * raw bytes are turned into UTF-8 text, which is then split into messages, with a test failure for
 * anything that is not a whole, dated line. One test also points standard error at a file, to
 * compare what goes there with what goes to the log.
 */
#include "service/service_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "core/utf.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = qor::test::MakeTempDir("qor-log-");
    path = dir / "ServiceLog.txt";
    widePath = qor::Utf8ToWideString(path.u8string().c_str());
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Bytes() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The file's UTF-16LE units as UTF-8, for matching.
  std::string Text() const {
    std::string bytes = Bytes();
    std::u16string units;
    // Low byte first: E9 00 becomes 0x00E9. The casts keep a byte of 0x80 or more from being
    // sign-extended over the high half. An odd last byte is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      units += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                     static_cast<uint8_t>(bytes[i + 1]) << 8);
    return qor::WideToUtf8String(units.c_str());
  }

  fs::path dir, path;
  std::u16string widePath;
};

// Standard error goes to `file` while this lives.
class CatchStandardError {
 public:
  explicit CatchStandardError(const fs::path& file) : saved(dup(2)) {
    // Text still buffered goes to the old target, not into the file.
    fflush(stderr);
    int fd = open(file.u8string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CatchStandardError() {
    // Must come before the descriptor is restored, or buffered lines would miss the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
  }

 private:
  int saved;
};

const std::regex kLine(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d - ([^\r\n]*)\r\n)");

// The regex search skips text that doesn't match, so `covered` tracks where the last match ended
// and the next must begin. A line with "second run" covers 32 characters: 20 of prefix, 10 of
// message, 2 of line end. The check after the loop catches a stray tail.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), kLine);
  size_t covered = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(static_cast<size_t>(it->position()), covered) << "stray bytes in the log";
    covered += it->length();
    out.push_back((*it)[1]);
  }
  EXPECT_EQ(covered, text.size());
  return out;
}

}  // namespace

TEST_F(ServiceLogTest, LinesAreUtf16LeWithPrefixAndCrLf) {
  CServiceLog log;
  log.Open(widePath.c_str());
  log.Log(u"Listening at: %s:%d", u"", 60080);
  log.Log(u"caf\u00e9");
  log.Close();

  std::string bytes = Bytes();
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_TRUE(bytes[0] >= '0' && bytes[0] <= '9' && bytes[1] == 0) << "no byte-order mark";
  // The explicit length keeps the embedded zeros; without it the string would end after "\r".
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));
  EXPECT_EQ(Messages(Text()), (std::vector<std::string>{"Listening at: :60080", "caf\xC3\xA9"}));
}

TEST_F(ServiceLogTest, EmptyMessageAndFormatErrorWriteNothing) {
  CServiceLog log;
  log.Open(widePath.c_str());
  log.Log(u"");
  log.Log(u"%q");
  log.Close();
  EXPECT_EQ(Bytes(), "");
}

TEST_F(ServiceLogTest, OpeningAgainTruncates) {
  for (const char16_t* message : {u"first run", u"second run"}) {
    CServiceLog log;
    log.Open(widePath.c_str());
    log.Log(message);
  }
  EXPECT_EQ(Messages(Text()), std::vector<std::string>{"second run"});
}

TEST_F(ServiceLogTest, UnopenableFileCreatesNothing) {
  CServiceLog log;
  std::u16string missing = qor::Utf8ToWideString((dir / "no/such/dir/log.txt").u8string().c_str());
  log.Open(missing.c_str());
  EXPECT_FALSE(log.IsOpen());
  log.Log(u"Startup");  // must neither crash nor create anything
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST_F(ServiceLogTest, ConcurrentLinesStayWhole) {
  CServiceLog log;
  log.Open(widePath.c_str());
  const int kLines = 200;
  std::u16string a(300, u'a'), b(300, u'b');
  // Both threads share one log, so a line torn by the other thread would mix a's and b's or fail
  // the line pattern.
  auto writer = [&](const std::u16string& text) {
    for (int i = 0; i < kLines; ++i) log.Log(u"%s", text.c_str());
  };
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  log.Close();
  auto lines = Messages(Text());
  ASSERT_EQ(lines.size(), 2u * kLines);
  for (const auto& line : lines)
    EXPECT_TRUE(line == std::string(300, 'a') || line == std::string(300, 'b'));
}

// For the journal: each message as a UTF-8 line without the time, also when the
// file could not be opened.
TEST_F(ServiceLogTest, StandardErrorGetsEachMessage) {
  fs::path caught = dir / "stderr";
  {
    // Declared before both logs, so it is destroyed after them and still catches whatever they
    // write on closing.
    CatchStandardError catcher(caught);
    CServiceLog log;
    log.Open(widePath.c_str());
    log.Log(u"Listening at: %s:%d", u"", 60080);
    log.Log(u"");
    CServiceLog unopened;
    unopened.Open(qor::Utf8ToWideString((dir / "missing/log.txt").u8string().c_str()).c_str());
    unopened.Log(u"caf\u00e9");
  }
  std::ifstream in(caught, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "Listening at: :60080\ncaf\xC3\xA9\n");
  EXPECT_EQ(Messages(Text()), std::vector<std::string>{"Listening at: :60080"});
}
