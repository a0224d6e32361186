// The owner of a descriptor: each one is closed once, by its last owner, and
// a failed close is reported and never tried again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fault_file_ops.h"
#include "file_fixture.h"
#include "platform/file_ops.h"

namespace launcher {
namespace {

using testing::FaultFileOps;
using testing::Step;

// Whether `fd` is an open descriptor of this process.
bool open_here(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class FileOwner : public ::testing::Test {
 protected:
  File open(const char* name) {
    auto file = open_file(dir_ / name, O_RDWR | O_CREAT, 0600);
    EXPECT_TRUE(file.ok()) << file.error().message;
    return file.ok() ? std::move(file).value() : File();
  }

  testing::TempDir dir_{"file-owner-test-"};
  FaultFileOps ops_;
  ScopedFileOps scoped_{ops_};
};

TEST_F(FileOwner, EachDescriptorIsClosedOnceByItsLastOwner) {
  File first = open("a");
  const int a = first.fd();
  ASSERT_TRUE(first.is_open());

  File second = std::move(first);
  EXPECT_FALSE(first.is_open());
  EXPECT_EQ(second.fd(), a);
  first = File();  // a moved-from owner has nothing to close
  EXPECT_EQ(ops_.calls(Step::close), 0);

  File other = open("b");
  const int b = other.fd();
  second = std::move(other);  // the descriptor it held goes
  EXPECT_EQ(ops_.calls(Step::close), 1);
  EXPECT_FALSE(open_here(a));
  EXPECT_EQ(second.fd(), b);

  File& same = second;
  second = std::move(same);  // onto itself: kept
  EXPECT_TRUE(open_here(b));

  const int handed = second.release();
  EXPECT_EQ(handed, b);
  EXPECT_FALSE(second.is_open());
  second = File();
  EXPECT_TRUE(open_here(b)) << "a released descriptor belongs to its new owner";
  ::close(handed);

  {
    File dropped = open("c");
    EXPECT_TRUE(dropped.close().ok());
    EXPECT_TRUE(dropped.close().ok()) << "a closed owner has nothing left to close";
  }
  EXPECT_EQ(ops_.calls(Step::close), 2);
}

// On Linux a close that answers EINTR has closed the descriptor all the same:
// a second try could close one that another thread has just been given.
TEST_F(FileOwner, AFailedCloseIsReportedOnceAndNotRetried) {
  for (const int error_number : {EINTR, EIO}) {
    SCOPED_TRACE(error_number);
    File file = open("f");
    const int fd = file.fd();
    const int before = ops_.calls(Step::close);
    ops_.fail(Step::close, before + 1, error_number);
    auto closed = file.close();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message, os_error_text(error_number));
    EXPECT_EQ(ops_.calls(Step::close), before + 1);
    EXPECT_FALSE(file.is_open());
    EXPECT_FALSE(open_here(fd));
  }
}

// Pipes and sockets are owned the same way; the fault layer closes them for
// real and leaves them out of its count of file closes.
TEST_F(FileOwner, PipesAndSocketsAreClosedForRealAndNotCountedAsFileSteps) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  File read_end(ends[0]);
  {
    File write_end(ends[1]);
  }
  char byte;
  EXPECT_EQ(::read(read_end.fd(), &byte, 1), 0) << "the write end is closed";
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  EXPECT_TRUE(File(socket).close().ok());
  EXPECT_FALSE(open_here(socket));
  EXPECT_EQ(ops_.calls(Step::close), 0);

  File file = open("counted");
  file = File();
  EXPECT_EQ(ops_.calls(Step::close), 1);
}

// A write that takes no byte of a non-empty buffer ends the write with an
// error instead of being asked again for ever.
class TakesNothing : public FileOps {
 public:
  ssize_t write(int, const void*, std::size_t) override { return 0; }
  ssize_t pwrite(int, const void*, std::size_t, off_t) override { return 0; }
};

TEST(WriteAll, AWriteThatTakesNothingFailsInsteadOfSpinning) {
  TakesNothing ops;
  const ScopedFileOps scoped(ops);
  const std::uint8_t bytes[] = {1, 2, 3};
  const struct {
    const char* name;
    Result<void> written;
  } cases[] = {{"write_all", write_all(-1, bytes)}, {"write_all_at", write_all_at(-1, bytes, 0)}};
  for (const auto& c : cases) {
    ASSERT_FALSE(c.written.ok()) << c.name;
    EXPECT_EQ(c.written.error().message, os_error_text(EIO)) << c.name;
  }
}

// A folder's flush fails with the system's error, but a file system that
// cannot flush a folder at all (EINVAL) has nothing to fail.
TEST(SyncDirectory, FailsWithTheFlushButNotWhereNoFolderCanBeFlushed) {
  testing::TempDir dir("sync-directory-test-");
  const struct {
    int error_number;
    bool ok;
  } cases[] = {{EIO, false}, {ENOSPC, false}, {EINVAL, true}};
  for (const auto& c : cases) {
    FaultFileOps ops;
    ops.fail(Step::sync, 1, c.error_number);
    const ScopedFileOps scoped(ops);
    const auto synced = sync_directory(dir.path());
    EXPECT_EQ(synced.ok(), c.ok) << os_error_text(c.error_number);
    if (!synced.ok()) {
      EXPECT_EQ(synced.error().message, os_error_text(c.error_number));
    }
  }
}

}  // namespace
}  // namespace launcher
