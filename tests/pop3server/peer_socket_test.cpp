// Line reading and writing over a socket pair: the peer side is written and read directly.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "pop3server/peer_socket.h"

namespace korvant {
namespace {

// fds_[0] is handed to the PeerSocket under test and fds_[1] plays the peer; TearDown closes
// whichever descriptors are still open.
class PeerSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  void PeerSends(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // write may take only part of the bytes, so the loop keeps sending the rest until all are
      // written.
      const ssize_t n = ::write(fds_[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  void PeerCloses() {
    ::close(fds_[1]);
    // Set to -1 so TearDown does not close this descriptor a second time.
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(PeerSocketTest, LinesEndAtLfWithOneCrRemoved) {
  PeerSocket socket(fds_[0]);
  // Only the CR just before LF is dropped, so "STAT\r\r\n" gives "STAT\r"; the unended "LAST"
  // times out after 50 ms and is later joined with " 1" into "LAST 1".
  PeerSends("USER bob\r\nPASS x\nSTAT\r\r\n\r\nLAST");
  struct Row {
    PeerSocket::ReadStatus status;
    const char* line;
  } rows[] = {
      {PeerSocket::ReadStatus::Line, "USER bob"},
      {PeerSocket::ReadStatus::Line, "PASS x"},
      {PeerSocket::ReadStatus::Line, "STAT\r"},
      {PeerSocket::ReadStatus::Line, ""},
      {PeerSocket::ReadStatus::TimedOut, ""},
  };
  for (const auto& row : rows) {
    std::string line;
    EXPECT_EQ(socket.ReadLine(line, 50), row.status) << row.line;
    if (row.status == PeerSocket::ReadStatus::Line) {
      EXPECT_EQ(line, row.line);
    }
  }
  PeerSends(" 1\r\n");
  std::string line;
  EXPECT_EQ(socket.ReadLine(line, 1000), PeerSocket::ReadStatus::Line);
  EXPECT_EQ(line, "LAST 1");
}

TEST_F(PeerSocketTest, OverlongLinesAreDiscardedWholeAndReadingGoesOn) {
  PeerSocket socket(fds_[0]);
  // A thread writes because 100 KiB can fill the socket buffer before ReadLine starts draining it.
  std::thread peer([&] {
    PeerSends(std::string(512, 'a') + "\r\n");
    PeerSends(std::string(513, 'b') + "\r\n");
    PeerSends(std::string(100 * 1024, 'c'));
    PeerSends("c\r\nSTAT\r\n");
  });
  std::string line;
  // A 512-byte line is accepted and a 513-byte one is TooLong; the 100 KiB line split over two
  // sends counts as one TooLong, and STAT after it reads normally.
  EXPECT_EQ(socket.ReadLine(line, 5000), PeerSocket::ReadStatus::Line);
  EXPECT_EQ(line.size(), 512u);
  EXPECT_EQ(socket.ReadLine(line, 5000), PeerSocket::ReadStatus::TooLong);
  EXPECT_EQ(socket.ReadLine(line, 5000), PeerSocket::ReadStatus::TooLong);
  EXPECT_EQ(socket.ReadLine(line, 5000), PeerSocket::ReadStatus::Line);
  EXPECT_EQ(line, "STAT");
  peer.join();
}

TEST_F(PeerSocketTest, LinesSentBeforeClosingAreStillReadThenClosed) {
  PeerSocket socket(fds_[0]);
  // The unended "unfinished" is never returned: every read after QUIT gives Closed, and writing
  // fails.
  PeerSends("QUIT\r\nunfinished");
  PeerCloses();
  std::string line;
  EXPECT_EQ(socket.ReadLine(line, 1000), PeerSocket::ReadStatus::Line);
  EXPECT_EQ(line, "QUIT");
  EXPECT_EQ(socket.ReadLine(line, 1000), PeerSocket::ReadStatus::Closed);
  EXPECT_EQ(socket.ReadLine(line, 1000), PeerSocket::ReadStatus::Closed);
  EXPECT_FALSE(socket.WriteLine("+OK"));
}

TEST_F(PeerSocketTest, WriteAddsCrLf) {
  PeerSocket socket(fds_[0]);
  ASSERT_TRUE(socket.WriteLine("+OK KORVANT v2.35 ready"));
  char buffer[64] = {};
  // The 23 characters of text plus CR LF make 25 bytes.
  ASSERT_EQ(::read(fds_[1], buffer, sizeof buffer), 25);
  EXPECT_STREQ(buffer, "+OK KORVANT v2.35 ready\r\n");
}

TEST_F(PeerSocketTest, WaitsEndWhenThePeerLeavesOrTheSocketIsInterrupted) {
  PeerSocket socket(fds_[0]);
  PeerSends("STAT\r\n");  // data alone does not end a wait
  EXPECT_TRUE(socket.WaitUnlessClosed(30));
  // Interrupt from another thread ends the hour-long wait at once, with false.
  std::thread interrupter([&] { PeerSocket::Interrupt(fds_[0]); });
  EXPECT_FALSE(socket.WaitUnlessClosed(60 * 60 * 1000));
  interrupter.join();
}

TEST_F(PeerSocketTest, AnInterruptEndsABlockedRead) {
  PeerSocket socket(fds_[0]);
  std::thread interrupter([&] {
    // The delay lets ReadLine block first, so the interrupt ends a read that is already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PeerSocket::Interrupt(fds_[0]);
  });
  std::string line;
  EXPECT_EQ(socket.ReadLine(line, 60 * 1000), PeerSocket::ReadStatus::Closed);
  interrupter.join();
}

}  // namespace
}  // namespace korvant
