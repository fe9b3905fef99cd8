// File operations on literal ("!") names in a temporary folder.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "dfc_test_support.h"
#include "gtest/gtest.h"
#include "vobddfc.h"

namespace {

using dfc_test::HasTrace;
using dfc_test::Join;
using dfc_test::ReadFile;
using dfc_test::TempDir;
using dfc_test::TracesSinceMark;
using dfc_test::WriteFile;

// Gives each test its own folder, since gtest builds a new fixture object per test. Bang names go
// to the functions under test; Path gives the same file without the "!", for direct system calls
// and for the names that appear in most traces.
class FileOpsTest : public ::testing::Test {
 protected:
  // The literal name of a file in the temporary folder.
  std::string Bang(const std::string& name) const { return "!" + dir_ / name; }
  std::string Path(const std::string& name) const { return dir_ / name; }

  TempDir dir_;
};

// ---- Hard-error classification ---------------------------------------------

TEST(HardError, OnlyDeviceErrorsAreHardware) {
  // Four error numbers give 8 and the rest give 2. The values 1030 and 1031 are not system errors:
  // xdfc_read reports 1030 at the end of a file and xdfc_write 1031 for a write that falls short,
  // and neither may count as a device fault.
  const struct {
    uint32_t comprc;
    uint32_t want;
  } cases[] = {{EIO, 8},    {ENXIO, 8},  {EBUSY, 8},  {ENODEV, 8}, {0, 2},    {ENOENT, 2},
               {EACCES, 2}, {ENOSPC, 2}, {EINVAL, 2}, {1030, 2},   {1031, 2}, {0xFFFFFFFFu, 2}};
  for (const auto& c : cases) {
    dfc_test::Mark();
    EXPECT_EQ(c.want, xdfc_hard_err(11, c.comprc, nullptr)) << "comprc " << c.comprc;
    const bool traced = HasTrace(TracesSinceMark(),
                                 "XDFCHE F: HARDWARE ERROR! uErrorID=11, "
                                 "ulComprc=" +
                                     std::to_string(c.comprc));
    // The trace and the return code have to agree: the hardware line appears for each code that
    // gives 8 and for none that gives 2. The mark at the top of the loop keeps entries of earlier
    // rounds out of this check.
    EXPECT_EQ(c.want == 8, traced) << "comprc " << c.comprc;
  }
}

// Opening a socket file fails with ENXIO: a hardware error, except for names
// with ".log", which are never escalated.
TEST_F(FileOpsTest, OpenFailureClassification) {
  dfc_test::MakeSocketFile(Path("sock"));
  dfc_test::MakeSocketFile(Path("sock.log"));
  mkdir(Path("sub").c_str(), 0755);
  // The two socket files fail with the same ENXIO and differ only in name, so 8 against 2 shows
  // the effect of ".log" alone. Opening the folder "sub" for writing gives EISDIR, and "nodir/x"
  // gives ENOENT even in a creating mode because its parent folder does not exist.
  const struct {
    std::string name;
    const char* mode;
    uint32_t src;
    uint32_t comprc;
  } cases[] = {
      {"sock", "r", 8, ENXIO}, {"sock.log", "r", 2, ENXIO}, {"missing", "r", 2, ENOENT},
      {"sub", "w", 2, EISDIR}, {"nodir/x", "w", 2, ENOENT},
  };
  for (const auto& c : cases) {
    // A non-null start value makes the null check below meaningful: the failed open itself must
    // clear the pointer.
    FILE* f = reinterpret_cast<FILE*>(1);
    uint32_t comprc = 777;
    EXPECT_EQ(c.src, xdfc_search_file_open2(Bang(c.name).c_str(), c.mode, &f, &comprc)) << c.name;
    EXPECT_EQ(c.comprc, comprc) << c.name;
    EXPECT_EQ(nullptr, f) << c.name;
  }
}

TEST_F(FileOpsTest, UnresolvableNameFailsWithoutSystemCall) {
  // No rules file in this process's current folder or console folder
  // matches a name of this shape.
  TempDir empty;
  // The working folder and the environment belong to the whole process, so they are changed in a
  // child and the other tests keep theirs. The child can only hand back text, which is why the
  // results are packed into one string.
  const std::string got = dfc_test::InChild([&] {
    if (chdir(empty.path().c_str()) != 0) return std::string("chdir");
    setenv("CONSOLE_PATH", (empty.path() + "/").c_str(), 1);
    // The table holds one pattern, "*.known", which does not match "x.unknown". The four calls
    // below therefore have a rules file to read but no rule for their name.
    WriteFile(empty / XDFC_RULES_FILE, "*.known /x/\n");
    FILE* f = nullptr;
    uint32_t comprc[4] = {};
    uint32_t src[4] = {};
    uint32_t size = 0, action = 0;
    src[0] = xdfc_search_file_open2("x.unknown", "r", &f, &comprc[0]);
    src[1] = xdfc_search_file_open("x.unknown", 0, 0, XDFC_DE_CREAT, 0, &f, &action, &comprc[1]);
    src[2] = xdfc_delete_file("x.unknown", &comprc[2]);
    src[3] = xdfc_query_file_size("x.unknown", &size, &comprc[3]);
    std::string out;
    for (int i = 0; i < 4; ++i) {
      // Each pair is the return code and the comprc, so "2/2" means an ordinary failure with code
      // 2, the number of ENOENT. All four entry points must agree on it.
      out += (i > 0 ? " " : "") + std::to_string(src[i]) + "/" + std::to_string(comprc[i]);
    }
    return out;
  });
  EXPECT_EQ("2/2 2/2 2/2 2/2", got);
}

// ---- Open flags ----------------------------------------------------------

struct OpenCase {
  const char* title;
  bool exists;
  // With 0 the stream is opened read-write. With 1 it goes one way only: reading when the old
  // content is kept, writing when the file is created or emptied.
  uint32_t attr;
  uint32_t flags;
  uint32_t src;
  uint32_t comprc;
  // Reported outcome: 1 when an existing file was opened, 2 when a file was created, 0 when the
  // open was refused.
  uint32_t action;
  int access;          // O_RDONLY, O_WRONLY or O_RDWR when opened
  bool keeps_content;  // when opened: the old bytes are still there
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.title; }

// The flags are judged against whether the file exists. An existing file needs XDFC_E_OPEN or
// XDFC_E_REPLACE, or the call fails with 22 (EINVAL); a missing one needs XDFC_DE_CREAT, or it
// fails with 2 (ENOENT). Old content is lost only when XDFC_E_REPLACE and XDFC_DE_CREAT come
// together; XDFC_E_REPLACE alone keeps it. Refused rows carry access -1, and their last column is
// not looked at.
const OpenCase kOpenCases[] = {
    {"existing, E_OPEN, read-write", true, 0, XDFC_E_OPEN, 0, 0, 1, O_RDWR, true},
    {"missing, DE_CREAT, read-write", false, 0, XDFC_DE_CREAT, 0, 0, 2, O_RDWR, false},
    {"existing, E_REPLACE|DE_CREAT empties", true, 0, XDFC_E_REPLACE | XDFC_DE_CREAT, 0, 0, 1,
     O_RDWR, false},
    {"existing, E_REPLACE alone keeps", true, 0, XDFC_E_REPLACE, 0, 0, 1, O_RDWR, true},
    {"existing, E_OPEN|DE_CREAT keeps", true, 0, XDFC_E_OPEN | XDFC_DE_CREAT, 0, 0, 1, O_RDWR,
     true},
    {"existing, E_OPEN, attribute 1", true, 1, XDFC_E_OPEN, 0, 0, 1, O_RDONLY, true},
    {"missing, DE_CREAT, attribute 1", false, 1, XDFC_DE_CREAT, 0, 0, 2, O_WRONLY, false},
    {"existing, E_REPLACE|DE_CREAT, attribute 1", true, 1, XDFC_E_REPLACE | XDFC_DE_CREAT, 0, 0, 1,
     O_WRONLY, false},
    {"existing, DE_CREAT alone refused", true, 0, XDFC_DE_CREAT, 2, 22, 0, -1, true},
    {"missing, E_OPEN alone refused", false, 0, XDFC_E_OPEN, 2, 2, 0, -1, false},
    {"missing, no flags refused", false, 0, 0, 2, 2, 0, -1, false},
};

class OpenMatrixTest : public FileOpsTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenMatrixTest, ModeAndAction) {
  const OpenCase& c = GetParam();
  if (c.exists) WriteFile(Path("f"), "hello");
  FILE* f = nullptr;
  uint32_t action = 0;
  uint32_t comprc = 777;
  dfc_test::Mark();
  EXPECT_EQ(c.src, xdfc_search_file_open(Bang("f").c_str(), 4096, c.attr, c.flags, 0, &f, &action,
                                         &comprc));
  const auto traces = TracesSinceMark();
  EXPECT_EQ(c.comprc, comprc);
  EXPECT_EQ(c.action, action);
  EXPECT_TRUE(HasTrace(traces, "XDFCSFOT: -> xdfc_search_file_open")) << Join(traces);
  EXPECT_TRUE(HasTrace(traces, "XDFCSFOT: <- xdfc_search_file_open")) << Join(traces);
  char flags_hex[16];
  // The trace writes the flags in upper-case hexadecimal with an upper-case prefix: XDFC_DE_CREAT
  // alone appears as "0X10".
  snprintf(flags_hex, sizeof flags_hex, "0X%X", c.flags);
  // The two refusals are told apart by their code, and each must leave its own finding. The one
  // for a missing file must also not have created it on the way.
  if (c.comprc == 22) {
    EXPECT_TRUE(HasTrace(traces, std::string("XDFCSFOF: uOpenFlag=") + flags_hex +
                                     " file exists but did not specify XDFC_E_OPEN or "
                                     "XDFC_E_REPLACE"))
        << Join(traces);
  } else if (c.comprc == 2) {
    EXPECT_TRUE(HasTrace(traces, std::string("XDFCSFOF: uOpenFlag=") + flags_hex +
                                     " file did not exist and did not specify XDFC_DE_CREAT"))
        << Join(traces);
    EXPECT_FALSE(dfc_test::Exists(Path("f")));
  }
  // A refused open ends here: no stream is handed out, and an existing file still holds its five
  // bytes, so the flags were judged before anything could truncate it.
  if (c.access < 0) {
    EXPECT_EQ(nullptr, f);
    if (c.exists) {
      EXPECT_EQ("hello", ReadFile(Path("f")));
    }
    return;
  }
  ASSERT_NE(nullptr, f);
  const int fd = fileno(f);
  // The access mode is read from the descriptor itself, so this checks what the kernel granted and
  // not the mode text that was passed to the open.
  EXPECT_EQ(c.access, fcntl(fd, F_GETFL) & O_ACCMODE);
  EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << "stream must not be inherited";
  // The file is read by name while the stream is still open, so an emptied file must have been
  // truncated by the open and not by the close that follows. A newly created file reads as "" too.
  EXPECT_EQ(c.keeps_content ? "hello" : "", ReadFile(Path("f")));
  EXPECT_TRUE(HasTrace(traces, std::string("XDFCSFOF: uOpenFlag=") + flags_hex +
                                   " exists=" + (c.exists ? "1" : "0")))
      << Join(traces);
  uint32_t close_rc = 777;
  EXPECT_EQ(0u, xdfc_close_file(f, &close_rc));
  EXPECT_EQ(0u, close_rc);
}

// Titles become test names with "_" for each other character, so "existing, E_OPEN, read-write"
// turns into "existing__E_OPEN__read_write". Two titles that differ only in punctuation would
// collide, and gtest requires unique names.
INSTANTIATE_TEST_SUITE_P(FileOps, OpenMatrixTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return dfc_test::TestName(info.param.title); });

// ---- Read and write -------------------------------------------------------

TEST_F(FileOpsTest, ReadUpToEndOfFile) {
  // The 15 bytes are asked for in tens: the first read is full, the second gets 5 and the third 0.
  WriteFile(Path("f"), "0123456789abcde");
  FILE* f = nullptr;
  uint32_t comprc = 777;
  ASSERT_EQ(0u, xdfc_search_file_open2(Bang("f").c_str(), "r", &f, &comprc));
  char buf[16] = {};
  uint32_t got = 99;
  comprc = 777;
  EXPECT_EQ(0u, xdfc_read(buf, 1, 10, f, &got, &comprc));
  EXPECT_EQ(10u, got);
  EXPECT_EQ(777u, comprc) << "left untouched on success";
  // A short read returns 2 with code 1030 and still delivers what was left, so a caller has to
  // look at `got` before it drops the buffer. The buffer keeps bytes 5 to 9 of the first read,
  // which is why only its first 5 are compared below.
  EXPECT_EQ(2u, xdfc_read(buf, 1, 10, f, &got, &comprc));
  EXPECT_EQ(5u, got);
  EXPECT_EQ(1030u, comprc);
  EXPECT_EQ(std::string("abcde"), std::string(buf, 5));
  EXPECT_EQ(2u, xdfc_read(buf, 1, 10, f, &got, &comprc));
  EXPECT_EQ(0u, got);
  EXPECT_EQ(1030u, comprc);
  EXPECT_EQ(0u, xdfc_close_file(f, &comprc));
}

TEST_F(FileOpsTest, ReadFromWriteOnlyStreamIsAnError) {
  FILE* f = nullptr;
  uint32_t comprc = 777;
  // Mode "w" makes a stream that cannot be read, so fread fails with EBADF. This must be told
  // apart from the end of the file, which also returns 2 but with 1030.
  ASSERT_EQ(0u, xdfc_search_file_open2(Bang("f").c_str(), "w", &f, &comprc));
  char buf[4];
  uint32_t got = 99;
  dfc_test::Mark();
  EXPECT_EQ(2u, xdfc_read(buf, 1, sizeof buf, f, &got, &comprc));
  EXPECT_EQ(static_cast<uint32_t>(EBADF), comprc);
  EXPECT_TRUE(HasTrace(TracesSinceMark(), "XDFCRR F: fread error rc=" + std::to_string(EBADF)));
  xdfc_close_file(f, &comprc);
}

TEST_F(FileOpsTest, WriteErrors) {
  const struct {
    std::string name;
    const char* mode;
    uint32_t comprc;
    const char* trace;
  } cases[] = {
      {"!/dev/full", "w", 1031, nullptr},
      {Bang("ro"), "r", EBADF, "XDFCRR F: fwrite error rc=9"},
  };
  // The file has to exist before the loop, because mode "r" does not create it. The table above
  // holds only its name.
  WriteFile(Path("ro"), "x");
  // A smaller block could stay in the stream's buffer and look written; 65536 bytes force the
  // device to be reached inside the call. On /dev/full the result is then 1031, not ENOSPC, and on
  // the read-only stream it is EBADF, number 9 in the trace.
  const std::vector<char> data(64 * 1024, 'd');  // more than the stream buffers
  for (const auto& c : cases) {
    FILE* f = nullptr;
    uint32_t comprc = 777;
    ASSERT_EQ(0u, xdfc_search_file_open2(c.name.c_str(), c.mode, &f, &comprc)) << c.name;
    uint32_t put = 99;
    dfc_test::Mark();
    EXPECT_EQ(2u, xdfc_write(data.data(), 1, static_cast<uint32_t>(data.size()), f, &put, &comprc))
        << c.name;
    EXPECT_EQ(c.comprc, comprc) << c.name;
    if (c.trace != nullptr) {
      EXPECT_TRUE(HasTrace(TracesSinceMark(), c.trace)) << c.name;
    }
    fclose(f);
  }
}

TEST_F(FileOpsTest, CloseReportsLostBufferedData) {
  FILE* f = nullptr;
  uint32_t comprc = 777;
  ASSERT_EQ(0u, xdfc_search_file_open2("!/dev/full", "w", &f, &comprc));
  uint32_t put = 0;
  EXPECT_EQ(0u, xdfc_write("abc", 1, 3, f, &put, &comprc));  // still buffered
  EXPECT_EQ(3u, put);
  dfc_test::Mark();
  // The three bytes reach the device only when the close flushes them, so this is the first call
  // that can see the full disk. It reports ENOSPC itself, unlike the 1031 of a large write, and a
  // caller that ignores this result would miss the loss.
  EXPECT_EQ(2u, xdfc_close_file(f, &comprc));
  EXPECT_EQ(static_cast<uint32_t>(ENOSPC), comprc);
}

TEST_F(FileOpsTest, RandomReadPositions) {
  WriteFile(Path("f"), "0123456789");
  FILE* f = nullptr;
  uint32_t comprc = 777;
  ASSERT_EQ(0u, xdfc_search_file_open2(Bang("f").c_str(), "r", &f, &comprc));
  // Reference 0 counts from the start, 1 from the current position and 2 from the end. The rows
  // share one stream, and the second needs the first: that one stops at 5, so an offset of 1 from
  // there reads bytes 6 and 7 and stops at 8. Reference 7 is taken as the start, so offset 4 reads
  // "4". New rows must not come between the first two.
  const struct {
    uint32_t ref;
    int32_t offset;
    uint32_t length;
    std::string data;
    uint32_t new_pos;
    const char* trace;
  } cases[] = {
      {0, 2, 3, "234", 5, nullptr},
      {1, 1, 2, "67", 8, nullptr},
      {2, -3, 10, "789", 10, nullptr},
      {7, 4, 1, "4", 5, "XDFCRR F: invalid Reference Point of 7, using beginning of file"},
      {2, 0, 4, "", 10, "XDFCRR F: End of file reached"},
  };
  for (const auto& c : cases) {
    char buf[16] = {};
    uint32_t got = 99, pos = 99;
    comprc = 777;
    dfc_test::Mark();
    // Reading short is a success here, unlike in xdfc_read: asking for 10 bytes from 3 before the
    // end gives "789" and returns 0, and a read at the very end gives 0 bytes with only a trace.
    // The caller has to compare `got` with the length asked for.
    EXPECT_EQ(0u, xdfc_random_read(f, buf, c.length, c.ref, c.offset, &got, &pos, &comprc))
        << c.ref << "/" << c.offset;
    EXPECT_EQ(0u, comprc);
    EXPECT_EQ(c.data, std::string(buf, got)) << c.ref << "/" << c.offset;
    EXPECT_EQ(c.new_pos, pos) << c.ref << "/" << c.offset;
    if (c.trace != nullptr) {
      EXPECT_TRUE(HasTrace(TracesSinceMark(), c.trace)) << Join(TracesSinceMark());
    }
  }
  // A seek before the start fails and names the position as it stood.
  char buf[4];
  uint32_t got = 99, pos = 42;
  dfc_test::Mark();
  // Offset -5 from the start would be a negative position, which the seek refuses with EINVAL,
  // number 22 in the trace. Nothing is read.
  EXPECT_EQ(2u, xdfc_random_read(f, buf, 1, 0, -5, &got, &pos, &comprc));
  EXPECT_EQ(static_cast<uint32_t>(EINVAL), comprc);
  const auto traces = TracesSinceMark();
  EXPECT_TRUE(HasTrace(traces, "XDFCRR F: SetFilePtr error, errno is 22")) << Join(traces);
  xdfc_close_file(f, &comprc);
}

TEST_F(FileOpsTest, RandomWrite) {
  WriteFile(Path("f"), "0123456789");
  FILE* f = nullptr;
  uint32_t comprc = 777;
  ASSERT_EQ(0u, xdfc_search_file_open2(Bang("f").c_str(), "r+", &f, &comprc));
  uint32_t put = 0, pos = 0;
  // "AB" replaces bytes 3 and 4 and leaves the position at 5. "Z" then goes to the end of the 10
  // bytes, so the file grows to 11. The third write, at -1, is refused and must leave no "Q"
  // behind.
  EXPECT_EQ(0u, xdfc_random_write(f, "AB", 2, 0, 3, &put, &pos, &comprc));
  EXPECT_EQ(2u, put);
  EXPECT_EQ(5u, pos);
  EXPECT_EQ(0u, xdfc_random_write(f, "Z", 1, 2, 0, &put, &pos, &comprc));
  EXPECT_EQ(11u, pos);
  dfc_test::Mark();
  EXPECT_EQ(2u, xdfc_random_write(f, "Q", 1, 0, -1, &put, &pos, &comprc));
  EXPECT_EQ(static_cast<uint32_t>(EINVAL), comprc);
  EXPECT_TRUE(HasTrace(TracesSinceMark(), "XDFCRW F: SetFilePtr error, errno is 22"));
  // The close comes before the file is read back, since written bytes may still sit in the
  // stream's buffer until then.
  EXPECT_EQ(0u, xdfc_close_file(f, &comprc));
  EXPECT_EQ("012AB56789Z", ReadFile(Path("f")));

  ASSERT_EQ(0u, xdfc_search_file_open2("!/dev/full", "w", &f, &comprc));
  const std::vector<char> data(64 * 1024, 'd');
  // The block is larger than the stream's buffer, so the full device is met inside the call, which
  // reports the same 1031 as xdfc_write.
  EXPECT_EQ(2u, xdfc_random_write(f, data.data(), static_cast<uint32_t>(data.size()), 0, 0, &put,
                                  &pos, &comprc));
  EXPECT_EQ(1031u, comprc);
  fclose(f);
}

// Positions are reported in 32 bits. On a sparse 5 GiB file, places past
// 0xFFFFFFFF fail with EOVERFLOW instead of reporting a wrapped position, and
// a transfer that would carry the position past it stops at 0xFFFFFFFF.
TEST_F(FileOpsTest, RandomIoPositionsPastFourGiB) {
  constexpr off_t kSize = 5ll << 30;
  // The size is 5368709120 and the last reportable position 4294967295, so this is -1073741825,
  // which still fits a signed 32-bit offset. Such places are reached from the end because an
  // offset from the start cannot go beyond 2147483647.
  constexpr int32_t kToLast = -static_cast<int32_t>(kSize - 0xFFFFFFFFll);  // from the end
  {
    const int fd = open(Path("big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so the file is sparse and its 5 GiB need
    // hardly any disk space where holes are supported.
    ASSERT_EQ(0, ftruncate(fd, kSize));
    close(fd);
  }
  FILE* f = nullptr;
  uint32_t comprc = 777;
  ASSERT_EQ(0u, xdfc_search_file_open2(Bang("big").c_str(), "r+", &f, &comprc));
  // The rows run on one stream and in this order. The write across the last position starts at
  // 4294967293, so 2 of its 8 bytes fit and it stops at 4294967295. The next two rows count from
  // there with reference 1: one more byte is refused, and that refusal must leave the position
  // alone, since the empty read after it expects 4294967295 again. A row put between them would
  // break this.
  const struct {
    const char* what;
    bool write;
    uint32_t ref;
    int32_t offset;
    uint32_t length;
    uint32_t src;
    uint32_t comprc;
    uint32_t moved;
    uint32_t new_pos;  // 4242 when it must be left as it was
  } cases[] = {
      {"read 50 before the end", false, 2, -50, 10, 2, EOVERFLOW, 0, 4242},
      {"write 50 before the end", true, 2, -50, 10, 2, EOVERFLOW, 0, 4242},
      {"read at the end", false, 2, 0, 1, 2, EOVERFLOW, 0, 4242},
      {"read across the last position", false, 2, kToLast - 10, 100, 0, 0, 10, 0xFFFFFFFFu},
      {"write across the last position", true, 2, kToLast - 2, 8, 0, 0, 2, 0xFFFFFFFFu},
      {"nothing more from the last position", false, 1, 0, 1, 2, EOVERFLOW, 0, 4242},
      {"an empty read at the last position", false, 1, 0, 0, 0, 0, 0, 0xFFFFFFFFu},
      {"read below 4 GiB still works", false, 0, 1000, 16, 0, 0, 16, 1016},
  };
  for (const auto& c : cases) {
    char buf[128] = {};
    // The start value 4242 is what refused rows expect to find again, so a refused call must not
    // write the position. The count, in contrast, must be set to 0 and not stay at 99.
    uint32_t moved = 99, pos = 4242;
    comprc = 777;
    dfc_test::Mark();
    const uint32_t src =
        c.write ? xdfc_random_write(f, "wxyzWXYZ", c.length, c.ref, c.offset, &moved, &pos, &comprc)
                : xdfc_random_read(f, buf, c.length, c.ref, c.offset, &moved, &pos, &comprc);
    EXPECT_EQ(c.src, src) << c.what;
    EXPECT_EQ(c.comprc, comprc) << c.what;
    EXPECT_EQ(c.moved, moved) << c.what;
    EXPECT_EQ(c.new_pos, pos) << c.what;
    // EOVERFLOW is number 75 on Linux. Refused rows must trace it under the prefix of their own
    // operation, XDFCRW for a write and XDFCRR for a read.
    if (c.comprc == EOVERFLOW) {
      const std::string text = c.write ? "XDFCRW F: SetFilePtr error, errno is 75"
                                       : "XDFCRR F: SetFilePtr error, errno is 75";
      EXPECT_TRUE(HasTrace(TracesSinceMark(), text)) << c.what << "\n" << Join(TracesSinceMark());
    }
  }
  // Closing flushes the stream, so the size and the bytes checked below are those that reached the
  // file.
  EXPECT_EQ(0u, xdfc_close_file(f, &comprc));
  struct stat st;
  ASSERT_EQ(0, stat(Path("big").c_str(), &st));
  EXPECT_EQ(kSize, st.st_size) << "a refused write must not extend the file";
  // The write across the last position put exactly its first two bytes there.
  const int fd = open(Path("big").c_str(), O_RDONLY);
  char tail[4] = {};
  // Reading starts at 4294967293, where the cut write began: "w" and "x" are there, and the next
  // two bytes are still zeros of the hole. The explicit length 4 below is needed because the
  // expected text contains nulls.
  EXPECT_EQ(4, pread(fd, tail, sizeof tail, 0xFFFFFFFFll - 2));
  close(fd);
  EXPECT_EQ(std::string("wx\0\0", 4), std::string(tail, 4));
}

// ---- Delete ----------------------------------------------------------------

TEST_F(FileOpsTest, Delete) {
  WriteFile(Path("f"), "x");
  mkdir(Path("d").c_str(), 0755);
  // The order matters: "f" is deleted by the first row so that the second finds it missing. A
  // folder is refused with EISDIR and not removed.
  const struct {
    std::string name;
    uint32_t src;
    uint32_t comprc;
  } cases[] = {{"f", 0, 0}, {"f", 2, ENOENT}, {"d", 2, EISDIR}};
  for (const auto& c : cases) {
    uint32_t comprc = 777;
    dfc_test::Mark();
    EXPECT_EQ(c.src, xdfc_delete_file(Bang(c.name).c_str(), &comprc)) << c.name;
    EXPECT_EQ(c.comprc, comprc) << c.name;
    char want[600];
    // Both codes are traced in hexadecimal, so EISDIR, 21, appears as "crc=15". The name is given
    // as the caller passed it, with its "!".
    snprintf(want, sizeof want, "XDFCDF F: filename=[%s], src=%X, crc=%X", Bang(c.name).c_str(),
             c.src, c.comprc);
    EXPECT_TRUE(HasTrace(TracesSinceMark(), want)) << Join(TracesSinceMark());
  }
  EXPECT_FALSE(dfc_test::Exists(Path("f")));
}

// ---- Copy ------------------------------------------------------------------

struct CopyCase {
  const char* title;
  const char* target;  // null: missing
  // Bit 0x100 appends, while 0x01 or 0x02 overwrites. When they come together, as in 0x103,
  // appending wins, and with none of them an existing target is refused.
  uint32_t flags;
  uint32_t src;
  uint32_t comprc;
  const char* result;  // target content afterwards
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.title; }

// In the refused row the target must still read "old", so the decision has to fall before the
// target is opened for writing. Its code 22 is the one xdfc_search_file_open gives for an existing
// file that the flags do not allow.
const CopyCase kCopyCases[] = {
    {"missing target is created", nullptr, 0, 0, 0, "source"},
    {"existing target without flags is refused", "old", 0, 2, 22, "old"},
    {"append", "old", 0x100, 0, 0, "oldsource"},
    {"overwrite with 0x01", "old", 0x01, 0, 0, "source"},
    {"overwrite with 0x02", "old", 0x02, 0, 0, "source"},
    {"append wins over overwrite", "old", 0x103, 0, 0, "oldsource"},
};

class CopyTest : public FileOpsTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyTest, TargetRules) {
  const CopyCase& c = GetParam();
  WriteFile(Path("src"), "source");
  // A null target leaves the file out, so the copy itself has to create it.
  if (c.target != nullptr) WriteFile(Path("tgt"), c.target);
  uint32_t comprc = 777;
  EXPECT_EQ(c.src, xdfc_file_copy(Bang("src").c_str(), Bang("tgt").c_str(), c.flags, &comprc))
      << c.title;
  EXPECT_EQ(c.comprc, comprc) << c.title;
  EXPECT_EQ(c.result, ReadFile(Path("tgt"))) << c.title;
  EXPECT_EQ("source", ReadFile(Path("src")));
}

INSTANTIATE_TEST_SUITE_P(FileOps, CopyTest, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return dfc_test::TestName(info.param.title); });

TEST_F(FileOpsTest, CopySizesAroundTheBuffer) {
  // Sizes of nothing, one byte, one below, at and above 4096, two full blocks, and a long file
  // that ends in a partial block. An off-by-one in a block loop would show at one of these edges.
  for (size_t size : {0, 1, 4095, 4096, 4097, 8192, 100000}) {
    std::string data(size, '\0');
    // i * 7 alone repeats every 256 bytes, so a lost or doubled block would go unseen. Adding i /
    // 256 shifts each run: byte 0 is 0, but byte 4096 is 28672 + 16, whose low byte is 16.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 256);
    WriteFile(Path("src"), data);
    // The copy runs with flags 0, which refuse an existing target, so the one left by the previous
    // size has to go first.
    unlink(Path("tgt").c_str());
    uint32_t comprc = 777;
    dfc_test::Mark();
    EXPECT_EQ(0u, xdfc_file_copy(Bang("src").c_str(), Bang("tgt").c_str(), 0, &comprc)) << size;
    EXPECT_EQ(0u, comprc) << size;
    // Compared as a truth value so that a mismatch does not print up to 100000 bytes twice.
    EXPECT_TRUE(ReadFile(Path("tgt")) == data) << size;
    const auto traces = TracesSinceMark();
    EXPECT_TRUE(HasTrace(traces, "XDFCFC F: File copy src file [" + Path("src") + "]"));
    EXPECT_TRUE(HasTrace(traces, "XDFCFC F: File copy tgt file [" + Path("tgt") + "]"));
    EXPECT_TRUE(HasTrace(traces, "XDFCFC F: File copy open flags = [w+]")) << Join(traces);
  }
}

TEST_F(FileOpsTest, CopyFailures) {
  WriteFile(Path("src"), "source");
  mkdir(Path("dir").c_str(), 0755);
  // The disk-full row passes 0x01 because /dev/full exists and flags 0 would refuse it before any
  // write. The folder as a source can be opened for reading, and only the read fails, with EISDIR,
  // so that row reaches the copy step and not the open error. Each I/O trace names the side that
  // failed. Rows with an empty trace check the codes only.
  const struct {
    const char* title;
    std::string src;
    std::string tgt;
    uint32_t flags;
    uint32_t result;
    uint32_t comprc;
    std::string trace;
  } cases[] = {
      {"missing source", Bang("nope"), Bang("t1"), 0, 2, ENOENT,
       "XDFCFC F: File copy src file open error 2"},
      {"target folder missing", Bang("src"), Bang("nodir/t"), 0, 2, ENOENT,
       "XDFCFC F: File copy tgt file open error 2"},
      {"disk full", Bang("src"), "!/dev/full", 0x01, 2, ENOSPC,
       "XDFCFC F: File copy for [/dev/full] I/O error detected, error code is 28"},
      {"source unreadable", Bang("dir"), Bang("t2"), 0, 2, EISDIR,
       "XDFCFC F: File copy for [" + Path("dir") + "] I/O error detected, error code is 21"},
      {"onto itself, overwrite", Bang("src"), Bang("src"), 0x01, 2, EINVAL, ""},
      {"onto itself, append", Bang("src"), Bang("src"), 0x100, 2, EINVAL, ""},
  };
  for (const auto& c : cases) {
    uint32_t comprc = 777;
    dfc_test::Mark();
    EXPECT_EQ(c.result, xdfc_file_copy(c.src.c_str(), c.tgt.c_str(), c.flags, &comprc)) << c.title;
    EXPECT_EQ(c.comprc, comprc) << c.title;
    if (!c.trace.empty()) {
      EXPECT_TRUE(HasTrace(TracesSinceMark(), c.trace)) << c.title << "\n"
                                                        << Join(TracesSinceMark());
    }
  }
  // This guards the two rows that copy the file onto itself: opening the target for overwriting
  // would empty the source before a byte was read, and appending would feed the copy its own
  // output. Both must be refused while the content is whole.
  EXPECT_EQ("source", ReadFile(Path("src")));
}

// A file of /proc (another file system, which an older kernel's copy even
// sees as empty) and an appending target go through user space; a large
// file within one file system is copied by the kernel. Each arrives whole.
TEST_F(FileOpsTest, CopyPaths) {
  // Five MiB and 3 bytes, so the last piece is not a full block. The pattern below moves on by one
  // every 65521 bytes, which is no multiple of a block size, so misplaced blocks show.
  std::string big(5 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 65521);
  WriteFile(Path("big"), big);
  WriteFile(Path("old"), "old");
  const struct {
    const char* title;
    std::string src;
    std::string tgt;
    uint32_t flags;
    std::string expected;
  } cases[] = {
      {"a file that reads as empty to the kernel copy", "!/proc/version", Bang("version"), 0,
       ReadFile("/proc/version")},
      {"a large file", Bang("big"), Bang("big-copy"), 0, big},
      {"a large file appended", Bang("big"), Bang("old"), 0x100, "old" + big},
  };
  // No row finds a target it may not touch: the first two create theirs, and the third passes
  // 0x100 for the existing "old", which must keep its three bytes in front.
  for (const auto& c : cases) {
    uint32_t comprc = 777;
    EXPECT_EQ(0u, xdfc_file_copy(c.src.c_str(), c.tgt.c_str(), c.flags, &comprc)) << c.title;
    EXPECT_EQ(0u, comprc) << c.title;
    // The target is named with its "!", which substr(1) drops to get the plain path.
    EXPECT_TRUE(ReadFile(c.tgt.substr(1)) == c.expected) << c.title;
  }
}

// Within one file system the bytes do not pass through the process: an
// 8 MiB copy makes a handful of read and write calls (the kernel copy counts
// as one of each), not one per block. Counted by the kernel for the process.
TEST_F(FileOpsTest, CopyWithinOneFileSystemStaysInTheKernel) {
  WriteFile(Path("src"), std::string(8 << 20, 'k'));
  WriteFile(Path("probe"), "p");
  {
    const int in = open(Path("probe").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(Path("probe-copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // One byte is tried first, because whether copy_file_range works depends on the file system
    // under the temporary folder. Where it does not, the limit below could not hold, so the test
    // is skipped and not failed.
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1, 0);
    close(in);
    close(out);
    if (n != 1) GTEST_SKIP() << "this file system has no kernel copy";
  }
  // Adds up the read and write calls the kernel has counted for this process. Both labels are 7
  // characters long, hence the + 7, and a label that is not found counts as 0.
  auto calls = [] {
    const std::string io = ReadFile("/proc/self/io");
    unsigned long long r = 0, w = 0;
    const size_t pr = io.find("syscr: "), pw = io.find("syscw: ");
    if (pr != std::string::npos) r = strtoull(io.c_str() + pr + 7, nullptr, 10);
    if (pw != std::string::npos) w = strtoull(io.c_str() + pw + 7, nullptr, 10);
    return r + w;
  };
  const unsigned long long before = calls();
  uint32_t comprc = 777;
  ASSERT_EQ(0u, xdfc_file_copy(Bang("src").c_str(), Bang("tgt").c_str(), 0, &comprc));
  const unsigned long long during = calls() - before;
  // Copying 8 MiB in blocks of 4096 would take 2048 reads and 2048 writes. The limit of 10 leaves
  // room for the few calls that reading the counters itself makes, since those fall into the
  // difference too.
  EXPECT_LE(during, 10u) << "read and write calls for 8 MiB";
  EXPECT_EQ(8u << 20, ReadFile(Path("tgt")).size());
}

// ---- Size and date ---------------------------------------------------------

TEST_F(FileOpsTest, SizeAndDate) {
  WriteFile(Path("f"), std::string(1234, 'x'));
  uint32_t size = 0;
  uint32_t comprc = 777;
  EXPECT_EQ(0u, xdfc_query_file_size(Bang("f").c_str(), &size, &comprc));
  EXPECT_EQ(1234u, size);
  EXPECT_EQ(0u, comprc);

  xcsf_tod_info tod;
  // Filled with 0xee so that a field the query leaves unset cannot pass by chance; the zero
  // expected in `hundredths` must have been written by the call.
  memset(&tod, 0xee, sizeof tod);
  EXPECT_EQ(0u, xdfc_query_file_date(Bang("f").c_str(), &tod, &comprc));
  struct stat st;
  ASSERT_EQ(0, stat(Path("f").c_str(), &st));
  struct tm tm;
  // The date compared is st_ctime, the last change of the file's status, in local time. struct tm
  // counts years from 1900 and months from 0, while the result holds the full year and months from
  // 1, hence the + 1900 and + 1.
  localtime_r(&st.st_ctime, &tm);
  EXPECT_EQ(tm.tm_year + 1900, tod.year);
  EXPECT_EQ(tm.tm_mon + 1, tod.month);
  EXPECT_EQ(tm.tm_mday, tod.day);
  EXPECT_EQ(tm.tm_hour, tod.hours);
  EXPECT_EQ(tm.tm_min, tod.minutes);
  EXPECT_EQ(tm.tm_sec, tod.seconds);
  EXPECT_EQ(0, tod.hundredths);
}

// Size and date failures: a missing file, and a socket file whose open gives
// ENXIO, which only the date query escalates.
TEST_F(FileOpsTest, SizeAndDateFailures) {
  dfc_test::MakeSocketFile(Path("sock"));
  // For the socket file both queries report ENXIO, but the size query returns 2 and the date query
  // 8. Callers that react to 8 therefore see a device fault from one of them only.
  const struct {
    std::string name;
    uint32_t size_src;
    uint32_t date_src;
    uint32_t comprc;
  } cases[] = {{"missing", 2, 2, ENOENT}, {"sock", 2, 8, ENXIO}};
  for (const auto& c : cases) {
    uint32_t size = 0, comprc = 777;
    dfc_test::Mark();
    EXPECT_EQ(c.size_src, xdfc_query_file_size(Bang(c.name).c_str(), &size, &comprc)) << c.name;
    EXPECT_EQ(c.comprc, comprc) << c.name;
    EXPECT_TRUE(HasTrace(TracesSinceMark(), "XDFCI  F: Error on Open of [" + Path(c.name) +
                                                "].(errno = " + std::to_string(c.comprc) + ")"));
    xcsf_tod_info tod;
    // Reset so that the check after the date query sees its own code and not the one the size
    // query left.
    comprc = 777;
    EXPECT_EQ(c.date_src, xdfc_query_file_date(Bang(c.name).c_str(), &tod, &comprc)) << c.name;
    EXPECT_EQ(c.comprc, comprc) << c.name;
  }
}

TEST_F(FileOpsTest, DiskSpaceOfMissingPath) {
  uint32_t value = 0, comprc = 777;
  // The path is passed plain, without the "!" that the file functions take for a literal name.
  EXPECT_EQ(2u, xdfc_disk_space(Path("missing").c_str(), &value, &comprc));
  EXPECT_EQ(static_cast<uint32_t>(ENOENT), comprc);
  comprc = 777;
  EXPECT_EQ(2u, xdfc_disk_space2(Path("missing").c_str(), &value, &comprc));
  EXPECT_EQ(static_cast<uint32_t>(ENOENT), comprc);
}

// ---- Trace order -----------------------------------------------------------

// The complete trace sequence of one call: entry first, exit last, findings
// in between in the order the operation makes them. "@" in an expected line
// stands for the temporary folder; a line ending in "*" is matched by prefix.
struct TraceCase {
  const char* title;
  // A plain function pointer, so the lambdas in the table cannot capture anything and get the
  // folder as an argument. The table is built before a fixture and its folder exist, which is also
  // why the expected lines need "@".
  void (*call)(const std::string& dir);
  std::vector<std::string> want;
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.title; }

const TraceCase kTraceCases[] = {
    {"delete of a missing file",
     [](const std::string& dir) {
       uint32_t comprc = 0;
       xdfc_delete_file(("!" + dir + "/none").c_str(), &comprc);
     },
     {"XDFCDF T: -> xdfc_delete_file", "XDFCDF F: filename=[!@/none]",
      "XDFCDF F: filename=[!@/none], src=2, crc=2", "XDFCDF T: <- xdfc_delete_file"}},
    {"size of a missing file",
     [](const std::string& dir) {
       uint32_t size = 0, comprc = 0;
       xdfc_query_file_size(("!" + dir + "/none").c_str(), &size, &comprc);
     },
     {"XDFCQFST: -> xdfc_query_file_size", "XDFCI  F: Error on Open of [@/none].(errno = 2)",
      "XDFCQFST: <- xdfc_query_file_size"}},
    {"open of an existing file with DE_CREAT alone",
     [](const std::string& dir) {
       FILE* f = nullptr;
       uint32_t action = 0, comprc = 0;
       // The file "old" is written by the test before each call, so XDFC_DE_CREAT alone is
       // refused. The sequence has no open2 lines, which shows that the refusal comes before an
       // open is tried.
       xdfc_search_file_open(("!" + dir + "/old").c_str(), 0, 0, XDFC_DE_CREAT, 0, &f, &action,
                             &comprc);
     },
     {"XDFCSFOT: -> xdfc_search_file_open",
      "XDFCSFOF: uOpenFlag=0X10 file exists but did not specify XDFC_E_OPEN or XDFC_E_REPLACE",
      "XDFCSFOT: <- xdfc_search_file_open"}},
    {"open creating a file",
     [](const std::string& dir) {
       FILE* f = nullptr;
       uint32_t action = 0, comprc = 0;
       xdfc_search_file_open(("!" + dir + "/new").c_str(), 0, 1, XDFC_DE_CREAT, 0, &f, &action,
                             &comprc);
       // Closed with plain fclose, as xdfc_close_file could add entries of its own to the
       // sequence. The expected lines show the inner xdfc_search_file_open2 nested between the
       // entry and exit of the outer call.
       if (f != nullptr) fclose(f);
     },
     {"XDFCSFOT: -> xdfc_search_file_open", "XDFCSFOF: uOpenFlag=0X10 exists=0",
      "XDFCSFOF: open flags [w] for file [@/new]", "XDFCSFOT: -> xdfc_search_file_open2",
      "XDFCSFOF: Opening file [@/new], rc=0, file ptr=*", "XDFCSFOT: <- xdfc_search_file_open2",
      "XDFCSFOT: <- xdfc_search_file_open"}},
    {"positioned read at the end with a bad reference point",
     [](const std::string& dir) {
       // Opened with fopen so that the sequence starts with the read itself. Reference 9 is taken
       // as the start, and offset 3 is the end of "old", so one call gives both findings, the bad
       // reference first.
       FILE* f = fopen((dir + "/old").c_str(), "r");
       if (f == nullptr) return;
       char buf[4];
       uint32_t got = 0, pos = 0, comprc = 0;
       xdfc_random_read(f, buf, sizeof buf, 9, 3, &got, &pos, &comprc);
       fclose(f);
     },
     {"XDFCRR T: -> xdfc_random_read",
      "XDFCRR F: invalid Reference Point of 9, using beginning of file",
      "XDFCRR F: End of file reached", "XDFCRR T: <- xdfc_random_read"}},
    {"copy from a missing source",
     [](const std::string& dir) {
       uint32_t comprc = 0;
       // The copy looks at the target first, through xdfc_query_file_size, so a missing target
       // leaves an open error in the trace even though it is no failure. Only then come the names,
       // the open mode and the error of the missing source.
       xdfc_file_copy(("!" + dir + "/none").c_str(), ("!" + dir + "/tgt").c_str(), 0, &comprc);
     },
     {"XDFCFC T: -> xdfc_file_copy", "XDFCQFST: -> xdfc_query_file_size",
      "XDFCI  F: Error on Open of [@/tgt].(errno = 2)", "XDFCQFST: <- xdfc_query_file_size",
      "XDFCFC F: File copy src file [@/none]", "XDFCFC F: File copy tgt file [@/tgt]",
      "XDFCFC F: File copy open flags = [w+]", "XDFCFC F: File copy src file open error 2",
      "XDFCFC T: <- xdfc_file_copy"}},
};

class TraceOrderTest : public FileOpsTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(TraceOrderTest, ExactSequence) {
  const TraceCase& c = GetParam();
  WriteFile(Path("old"), "old");
  dfc_test::Mark();
  c.call(dir_.path());
  // The entries are taken right after the call, before the test does anything else that might
  // trace.
  const std::vector<std::string> got = TracesSinceMark();
  std::vector<std::string> want;
  for (const std::string& line : c.want) {
    std::string expanded;
    // Each "@" becomes the folder's path and every other character is kept, so "[@/none]" turns
    // into "[", the path and "/none]".
    for (char ch : line) expanded += ch == '@' ? dir_.path() : std::string(1, ch);
    want.push_back(expanded);
  }
  std::vector<std::string> seen(got);
  // A seen line that matches a "*" line up to the star is replaced by that expected line, because
  // a pointer value differs from run to run. The loop stops at the shorter list, and a line that
  // does not match stays as it was and fails below.
  for (size_t i = 0; i < want.size() && i < seen.size(); ++i) {
    const std::string& w = want[i];
    if (!w.empty() && w.back() == '*' &&
        seen[i].compare(0, w.size() - 1, w, 0, w.size() - 1) == 0) {
      seen[i] = w;
    }
  }
  // Both lists are compared whole, so an extra, missing or misplaced line fails, and joining them
  // with line ends lets gtest show where they differ.
  EXPECT_EQ(Join(want), Join(seen));
}

INSTANTIATE_TEST_SUITE_P(FileOps, TraceOrderTest, ::testing::ValuesIn(kTraceCases),
                         [](const auto& info) { return dfc_test::TestName(info.param.title); });

// ---- Close-on-exec, shown on a real exec -----------------------------------

TEST_F(FileOpsTest, StreamIsNotInherited) {
  FILE* f = nullptr;
  uint32_t comprc = 777;
  ASSERT_EQ(0u, xdfc_search_file_open2(Bang("f").c_str(), "w", &f, &comprc));
  // /proc/self is resolved by the process that looks at it, so the path built here names the same
  // descriptor number in the shell that runs the test command.
  const std::string fd_path = "/proc/self/fd/" + std::to_string(fileno(f));
  // Forking alone keeps the descriptor open in the child. Only the exec of the shell inside popen
  // applies the close-on-exec mark, so this shows the flag's effect and not just its presence.
  const std::string got = dfc_test::InChild([&] {
    // The shell reports whether the descriptor survived the exec.
    const std::string cmd = "test -e " + fd_path + " && echo inherited || echo closed";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return std::string("popen");
    char line[64] = {};
    // Without any output from the shell the text stays empty, and the comparison below fails
    // instead of reading a stale line.
    if (fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    pclose(p);
    return std::string(line);
  });
  EXPECT_EQ("closed\n", got);
  xdfc_close_file(f, &comprc);
}

}  // namespace
