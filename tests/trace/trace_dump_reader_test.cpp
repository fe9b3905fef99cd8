// The byte dump and the snapshot readers.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "trace_test_util.h"

namespace xtr_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class TraceDump : public TraceFixture {};

TEST_F(TraceDump, FortyBytesGiveTwoLines) {
  unsigned char bytes[40];
  for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>(i);
  xtr_dump_bytes("XDUMP  F:", bytes, 40);
  // A line holds 32 bytes in groups of four, so 40 bytes give a full line and one of 8 bytes. The
  // prefix is repeated on each line.
  EXPECT_THAT(Texts(SharedEntries()),
              ElementsAre("XDUMP  F: 00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 "
                          "18191A1B 1C1D1E1F",
                          "XDUMP  F: 20212223 24252627"));
}

TEST_F(TraceDump, ThreeBytesAtTheEndOfAMapping) {
  GuardPages pages;
  // The block ends exactly where the readable memory ends. A dump that loaded a whole group of
  // four would read one byte too far, and the short group must come out as six digits without
  // padding.
  unsigned char* p = pages.readable_end() - 3;
  p[0] = 0xAB;
  p[1] = 0xCD;
  p[2] = 0xEF;
  xtr_dump_bytes("XDUMP  F:", p, 3);
  EXPECT_THAT(Texts(SharedEntries()), ElementsAre("XDUMP  F: ABCDEF"));
  // And a three-byte heap block (ASan flags any read beyond it).
  ResetRings();
  std::unique_ptr<unsigned char[]> three(new unsigned char[3]{1, 2, 0xFF});
  xtr_dump_bytes("XDUMP  F:", three.get(), 3);
  EXPECT_THAT(Texts(SharedEntries()), ElementsAre("XDUMP  F: 0102FF"));
}

TEST_F(TraceDump, PrefixAndPointerChecks) {
  GuardPages pages;
  unsigned char byte = 0x5A;
  // "XDUMP  F:" has 9 characters, and 91 more make 100, the longest prefix accepted. One more
  // character gives p101, which is refused with a message quoting only its start.
  const std::string p100 = "XDUMP  F:" + std::string(91, 'p');
  const std::string p101 = p100 + "q";
  struct Case {
    const char* name;
    const char* prefix;
    const void* addr;
    unsigned n;
    std::vector<std::string> shared;
  } cases[] = {
      {"zero bytes", "XDUMP  F:", &byte, 0, {}},
      {"100-character prefix", p100.c_str(), &byte, 1, {p100 + " 5A"}},
      {"101-character prefix",
       p101.c_str(),
       &byte,
       1,
       {"XTR    F:#### XTR_DUMP_BYTES PREFIX  [XDUMP  F:ppppppppppp] TOO LONG!!!!!!"}},
      {"short prefix",
       "XDUMP",
       &byte,
       1,
       {"XTR    F:#### XTR_DUMP_BYTES PREFIX  [XDUMP] TOO short!!!!!!"}},
      {"prefix kept unformatted", "XDUMP  F:%d", &byte, 1, {"XDUMP  F:%d 5A"}},
      {"class D stays in the shadow ring", "XDUMP  D:", &byte, 1, {}},
      {"invalid class",
       "XDUMP  x:",
       &byte,
       1,
       {"XTR    F:#### INVALID XTR_DUMP_BYTES PREFIX TRACE CRITERIA [x] in [XDUMP  x:]"}},
      {"unreadable prefix", pages.unreadable(), &byte, 1, {}},  // reported as class T entry, below
      {"unreadable block", "XDUMP  F:", pages.unreadable(), 8, {}},
  };
  // Each row starts from empty rings, so the comparison sees only what this call wrote. The last
  // two rows have an empty list in the table and are picked out by name below, so renaming them
  // there means renaming them here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRings();
    // Set to a known value so that the check after the call shows errno is preserved, on the
    // refused calls as well as the successful ones.
    errno = EXDEV;
    xtr_dump_bytes(c.prefix, c.addr, c.n);
    EXPECT_EQ(errno, EXDEV);
    auto shared = Texts(SharedEntries());
    if (std::string(c.name) == "unreadable prefix") {
      EXPECT_THAT(shared, ElementsAre("XTR    T:#### BAD XTR_DUMP_BYTES PREFIX POINTER!!!!!"));
    } else if (std::string(c.name) == "unreadable block") {
      char address[32];
      // The address differs from run to run, so the expected text is built here. The width of 8 is
      // a minimum: a longer address is printed in full.
      snprintf(address, sizeof(address), "%08lX",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c.addr)));
      EXPECT_THAT(shared, ElementsAre("XTRACE F: [XDUMP  F:] #### BAD POINTER (" +
                                      std::string(address) + ") PASSED TO xtr_dump_bytes!!!!!"));
    } else {
      EXPECT_EQ(shared, c.shared);
    }
  }
  ResetRings();
  // Repeats the class D row to show where its entry went: the table only proved that the shared
  // ring stayed empty.
  xtr_dump_bytes("XDUMP  D:", &byte, 1);
  EXPECT_THAT(Texts(ShadowEntries()), ElementsAre("XDUMP  D: 5A"));
}

// ---- Readers --------------------------------------------------------------

std::vector<std::string> Records(const char* buf, size_t size) {
  // Splits a reader's output into its NUL-terminated records, ending at an empty one or at size.
  // With "ab", "cd" and a final zero byte, i goes 0, 3, 6 and stops there. Each record must be
  // terminated within the buffer, as the copy runs to the next NUL.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < size && buf[i] != 0) {
    out.emplace_back(buf + i);
    i += out.back().size() + 1;
  }
  return out;
}

class TraceReader : public TraceFixture {};

TEST_F(TraceReader, EmptyRingGivesNothing) {
  char buf[256];
  // The 99s can't be mistaken for results: finding 0 afterwards proves that the call stored both
  // values.
  unsigned fetched = 99;
  int rc = 99;
  EXPECT_EQ(xtr_fetch(buf, 2, 128, &fetched, &rc), 0);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(buf[0], 0);
}

TEST_F(TraceReader, RecordLayout) {
  AddShared("XDFCCF T: -> xdfc_close_file", 0x1A2B, 0x1A2B);
  char buf[200];
  // Filled with a nonzero byte so that the zero checked at position 65 must come from the reader.
  memset(buf, 'z', sizeof(buf));
  int rc = 9;
  EXPECT_EQ(xtr_fetch_pid_tid(buf, sizeof(buf), 0, 0, 0, &rc), 0);
  EXPECT_EQ(rc, 0);
  const char expected[] = "0000000012.000005 00001A2B:00001A2B XDFCCF T: -> xdfc_close_file";
  // 18 characters of time, 18 of process and thread id, 28 of text and the closing NUL make 65.
  // BudgetKeepsNewestEntries relies on this size.
  ASSERT_EQ(sizeof(expected), 65u);
  EXPECT_EQ(memcmp(buf, expected, 65), 0) << std::string(buf, 65);
  EXPECT_EQ(buf[65], 0);  // the rest is zero filled
}

TEST_F(TraceReader, BigNumbersKeepTheirColumns) {
  // The largest seconds value fills all ten digits. The 1999999 microseconds come out as 999999,
  // so the field stays six digits wide and the extra second is not carried over.
  AddShared("XTEST  T: big", 0xFFFFFFFF, 0x1, 4294967295u, 1999999);
  char buf[200];
  int rc;
  xtr_fetch_pid_tid(buf, sizeof(buf), 0, 0, 0, &rc);
  EXPECT_STREQ(buf, "4294967295.999999 FFFFFFFF:00000001 XTEST  T: big");
}

TEST_F(TraceReader, BudgetKeepsNewestEntries) {
  for (const char* t : {"XDFCCF T: -> xdfc_close_fil1", "XDFCCF T: -> xdfc_close_fil2",
                        "XDFCCF T: -> xdfc_close_fil3"}) {
    AddShared(t, 0x1A2B, 0x1A2B);
  }
  const char* const kStamp = "0000000012.000005 00001A2B:00001A2B ";
  char buf[100];
  int rc;
  // Each record takes 65 bytes, so 100 bytes hold one and the two older entries are left out.
  EXPECT_EQ(xtr_fetch_pid_tid(buf, sizeof(buf), 0, 0, 0, &rc), 0);
  EXPECT_THAT(Records(buf, sizeof(buf)),
              ElementsAre(std::string(kStamp) + "XDFCCF T: -> xdfc_close_fil3"));
  // Exactly two records fit in 130 bytes.
  char buf2[130];
  unsigned fetched;
  // 2 x 65 = 130 fills the buffer completely, so no extra zero byte is needed after the last
  // record. The oldest entry is dropped, and the other two are still given oldest first.
  xtr_fetch(buf2, 1, sizeof(buf2), &fetched, &rc);
  EXPECT_EQ(fetched, 2u);
  EXPECT_THAT(Records(buf2, sizeof(buf2)),
              ElementsAre(std::string(kStamp) + "XDFCCF T: -> xdfc_close_fil2",
                          std::string(kStamp) + "XDFCCF T: -> xdfc_close_fil3"));
}

TEST_F(TraceReader, FetchStopsAtTheCallersLastEntry) {
  unsigned me = xtr_getpid();
  AddShared("XTEST  T: other 1", me + 1, 1);
  AddShared("XTEST  T: mine", me, 1);
  AddShared("XTEST  T: other 2", me + 1, 1);
  char buf[4096];
  unsigned fetched;
  int rc;
  // Entries of other processes are included, but only up to the newest one of the caller. "other
  // 2" came after it and is left out, so two of the three are fetched.
  EXPECT_EQ(xtr_fetch(buf, 4, 1024, &fetched, &rc), 0);
  EXPECT_EQ(fetched, 2u);
  char other[64], mine[64];
  snprintf(other, sizeof(other), "0000000012.000005 %08X:00000001 XTEST  T: other 1", me + 1);
  snprintf(mine, sizeof(mine), "0000000012.000005 %08X:00000001 XTEST  T: mine", me);
  EXPECT_THAT(Records(buf, sizeof(buf)), ElementsAre(other, mine));
}

TEST_F(TraceReader, FiltersByProcessAndThread) {
  AddShared("XTEST  T: p5 t1", 5, 1);
  AddShared("XTEST  T: p5 t2", 5, 2);
  AddShared("XTEST  T: p6 t1", 6, 1);
  struct {
    unsigned pid, tid;
    size_t count;
  } cases[] = {{0, 0, 3}, {5, 0, 2}, {0, 1, 2}, {5, 2, 1}, {7, 0, 0}};
  for (const auto& c : cases) {
    char buf[1024];
    int rc;
    xtr_fetch_pid_tid(buf, sizeof(buf), c.pid, c.tid, 0, &rc);
    EXPECT_EQ(Records(buf, sizeof(buf)).size(), c.count) << c.pid << "/" << c.tid;
  }
}

TEST_F(TraceReader, RefusedCalls) {
  char buf[64];
  memset(buf, 'k', sizeof(buf));
  int rc = 0;
  // A nonzero fifth argument is refused with reason 2, and the buffer is left as it was.
  EXPECT_EQ(xtr_fetch_pid_tid(buf, sizeof(buf), 0, 0, 1, &rc), 2);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(buf[0], 'k');
  GuardPages pages;
  unsigned fetched;
  // The return value is 2 for each refusal here, and rc tells them apart: 1 stands for a buffer
  // that is null or can't be accessed.
  EXPECT_EQ(xtr_fetch(nullptr, 1, 64, &fetched, &rc), 2);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(xtr_fetch(const_cast<char*>(pages.unreadable()), 1, 64, &fetched, &rc), 2);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(xtr_fetch_pid_tid(nullptr, 64, 0, 0, 0, &rc), 2);
  EXPECT_EQ(rc, 1);
}

// A readable buffer of size 0 is not refused: nothing fits into it.
TEST_F(TraceReader, ZeroSizedBufferGetsNothing) {
  AddShared("XTEST  T: one", 1, 1);
  char buf[8];
  memset(buf, 'k', sizeof(buf));
  unsigned fetched = 99;
  int rc = 99;
  EXPECT_EQ(xtr_fetch(buf, 0, 64, &fetched, &rc), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(fetched, 0u);
  rc = 99;
  EXPECT_EQ(xtr_fetch_pid_tid(buf, 0, 0, 0, 0, &rc), 0);
  EXPECT_EQ(rc, 0);
  // Not even a terminating zero is written, since there is no room for one.
  EXPECT_EQ(buf[0], 'k');
  // The pointer is checked even when the size is 0, so null is still refused.
  EXPECT_EQ(xtr_fetch_pid_tid(nullptr, 0, 0, 0, 0, &rc), 2);
  EXPECT_EQ(rc, 1);
}

TEST_F(TraceReader, ShadowReadersShowUnselectedEntriesAndThreads) {
  xtr_trace("XTEST  D: detail %d", 1);
  std::thread other([] { xtr_trace("XTEST  D: other thread"); });
  // Joined before reading, so both entries are in place. The main thread traced before the other
  // one started, which makes its entry all[0].
  other.join();
  char buf[4096];
  int rc;
  EXPECT_EQ(xtr_fetch_pid(buf, sizeof(buf), &rc), 0);
  auto all = Records(buf, sizeof(buf));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(all[0], HasSubstr("XTEST  D: detail 1"));
  EXPECT_EQ(xtr_fetch_tid(buf, sizeof(buf), &rc), 0);
  // The thread reader returns only the calling thread's entry, with the same stamp and text that
  // the process reader gave.
  EXPECT_THAT(Records(buf, sizeof(buf)), ElementsAre(all[0]));
  EXPECT_THAT(SharedEntries(), IsEmpty());
}

TEST_F(TraceReader, CorruptLengthIsRepaired) {
  AddShared("XTEST  T: one", 1, 1);
  AddShared("XTEST  T: two", 1, 1);
  // The second entry starts after the first, which takes a 24-byte entry header and 13 characters
  // of text.
  unsigned second = 37;  // 13 + 24
  // The two bytes are the entry's length, low byte first: 0xFFF0 is 65520. From position 37 that
  // reaches 65557, past the end of the 65536-byte ring.
  hdr()->pbuffer[second] = 0xF0;
  hdr()->pbuffer[second + 1] = 0xFF;
  char buf[1024];
  unsigned fetched;
  int rc;
  testing::internal::CaptureStdout();
  xtr_fetch(buf, 1, sizeof(buf), &fetched, &rc);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fetch: Invalid p->length=65520 + i=37\n");
  EXPECT_EQ(fetched, 1u);
  // The repair cuts the ring off where the damaged entry starts. The entry before it survives, and
  // the damaged one is given up.
  EXPECT_EQ(hdr()->end, 37u);
  EXPECT_EQ(SharedEntries().size(), 1u);
}

TEST_F(TraceReader, OutOfRangePositionsAreRepaired) {
  // The end position is tested first and is valid again before begin is damaged. Each output is
  // compared as a whole, so a second complaint in the same call would fail the test.
  hdr()->end = 70000;
  char buf[64];
  int rc;
  testing::internal::CaptureStdout();
  xtr_fetch_pid_tid(buf, sizeof(buf), 0, 0, 0, &rc);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "fetch_pid_tid: Invalid *puEnd=70000 > uBufLen=65536\n");
  EXPECT_EQ(hdr()->end, 0u);
  hdr()->begin = 80000;
  unsigned fetched;
  testing::internal::CaptureStdout();
  xtr_fetch(buf, 1, sizeof(buf), &fetched, &rc);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fetch: Invalid pxtr_hdr->begin=80000\n");
  EXPECT_EQ(hdr()->begin, 0u);
}

}  // namespace
}  // namespace xtr_test
