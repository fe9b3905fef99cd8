// Segment creation and attach, and the ring insertion of both rings.
#include <errno.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <memory>
#include <string>

#include "trace_test_util.h"

namespace xtr_test {
namespace {

TEST(TraceSegment, FirstProcessCreatesWithDefaultsLaterOnesFindIt) {
  RemoveTraceObjects();
  ChildResult first = RunHelper("arm");
  ASSERT_TRUE(first.exited);
  EXPECT_EQ(first.output, "armed=1 running=0\n");
  ChildResult second = RunHelper("arm");
  EXPECT_EQ(second.output, "armed=1 running=1\n");

  int id = shmget(XTR_SHM_KEY, 0, 0);
  ASSERT_NE(id, -1);
  shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 65880u);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
  auto* h = static_cast<TRACE_HDR*>(shmat(id, nullptr, SHM_RDONLY));
  ASSERT_NE(h, reinterpret_cast<void*>(-1));
  EXPECT_EQ(memcmp(h->eyecatcher, "TRACE BUFFER\0\0\0\0", 16), 0);
  EXPECT_EQ(h->bInitialized, 1);
  EXPECT_EQ(h->max_file_size, 8388608u);
  EXPECT_EQ(h->abs_max_file_size, 2146435072u);
  EXPECT_EQ(std::string(h->template_[0].tc, 7), "*      ");
  EXPECT_EQ(std::string(h->template_[0].criteria, 4), "++  ");
  for (int k = 1; k < 10; ++k) EXPECT_EQ(h->template_[k].tc[0], ' ') << k;
  EXPECT_EQ(h->trace_all[0], 1);
  EXPECT_EQ(h->trace_all[1], 1);
  EXPECT_EQ(h->trace_none[2], 1);
  EXPECT_EQ(h->trace_none[3], 1);
  EXPECT_EQ(h->active, 1);
  // Both helpers' entries are in the ring.
  auto entries = WalkRing(h->pbuffer, XTR_RING_SIZE, h->begin, h->end);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(h->count, 2u);
  // Semaphore sets exist with the right permissions and a nonzero id.
  for (key_t key : {XTR_LOCK_SEM_KEY, XTR_EVENT_SEM_KEY}) {
    int sid = semget(key, 0, 0);
    ASSERT_NE(sid, -1);
    EXPECT_NE(sid, 0);
    semid_ds sds;
    union {
      int val;
      semid_ds* buf;
    } arg;
    arg.buf = &sds;
    ASSERT_EQ(semctl(sid, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(sds.sem_perm.mode & 0777, 0666u);
  }
  EXPECT_EQ(static_cast<int>(h->uBufferLock), semget(XTR_LOCK_SEM_KEY, 0, 0));
  EXPECT_EQ(static_cast<int>(h->uEventSem), semget(XTR_EVENT_SEM_KEY, 0, 0));
  shmdt(h);
}

TEST(TraceSegment, EyecatcherDecidesWhetherAFoundSegmentIsUsed) {
  struct Case {
    const char* name;
    char first16[16];
    const char* output;  // the message has no line end of its own
  } cases[] = {
      {"foreign",
       {'N', 'O', 'T', ' ', 'A', ' ', 'T', 'R', 'A', 'C', 'E', ' ', 'B', 'U', 'F', '!'},
       "Opened an incorrect shared memory buffer: eycatcher=NOT A TRACE BUF!"
       "armed=0 running=1\n"},
      // The NUL after "TRACE BUFFER" is compared; a shorter text is padded.
      {"no NUL after the text", "TRACE BUFFERXYZ",
       "Opened an incorrect shared memory buffer: eycatcher= TRACE BUFFERXYZ"
       "armed=0 running=1\n"},
      // Whoever planted the segment must not reach the terminal of every
      // traced program through the message.
      {"terminal controls",
       {'\x1b', ']', '0', ';', 'x', '\x07', '\x9b', '2', 'J', '\x7f', '\xc2', '\x9b', 'C', 'D', 'E',
        'F'},
       "Opened an incorrect shared memory buffer: eycatcher=?]0;x??2J???CDEF"
       "armed=0 running=1\n"},
      // Only the first 13 bytes are compared.
      {"other bytes after the NUL",
       {'T', 'R', 'A', 'C', 'E', ' ', 'B', 'U', 'F', 'F', 'E', 'R', 0, 'A', 'B', 'C'},
       "armed=1 running=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTraceObjects();
    int id = shmget(XTR_SHM_KEY, XTR_HDR_SIZE, IPC_CREAT | 0666);
    ASSERT_NE(id, -1);
    auto* h = static_cast<TRACE_HDR*>(shmat(id, nullptr, 0));
    memcpy(h->eyecatcher, c.first16, 16);
    h->bInitialized = 1;
    shmdt(h);
    ChildResult r = RunHelper("arm");
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(TraceSegment, ForeignSegmentIsDetachedAndArmingRetried) {
  RemoveTraceObjects();
  int id = shmget(XTR_SHM_KEY, XTR_HDR_SIZE, IPC_CREAT | 0666);
  ASSERT_NE(id, -1);
  auto* h = static_cast<char*>(shmat(id, nullptr, 0));
  memcpy(h, "NOT A TRACE BUF!", 16);
  shmdt(h);
  ChildResult r = RunHelper("arm_twice_attach_count");
  const std::string message =
      "Opened an incorrect shared memory buffer: eycatcher=NOT A TRACE BUF!";
  EXPECT_EQ(r.output, message + message + "attached=0\n");
}

TEST(TraceSegment, SmallerSegmentUnderTheKeyIsRefused) {
  RemoveTraceObjects();
  ASSERT_NE(shmget(XTR_SHM_KEY, 4096, IPC_CREAT | 0666), -1);
  ChildResult r = RunHelper("arm");
  EXPECT_EQ(r.output, "Error retrieving message shared memory block (errno=22 " +
                          std::string(strerror(EINVAL)) + ")\narmed=0 running=0\n");
}

// A launcher replaces itself with another program right after its first
// trace call: what arming printed must not be lost in a stdio buffer.
TEST(TraceSegment, ArmingMessageSurvivesAnExec) {
  RemoveTraceObjects();
  ASSERT_NE(shmget(XTR_SHM_KEY, 4096, IPC_CREAT | 0666), -1);
  ChildResult r = RunHelper("arm_then_exec");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.output, "Error retrieving message shared memory block (errno=22 " +
                          std::string(strerror(EINVAL)) + ")\n");
}

// Every reader call arms (and reports a failure) exactly once; without the
// shared ring the calls go on without the buffer lock.
TEST(TraceSegment, ReadersArmOncePerCall) {
  RemoveTraceObjects();
  ASSERT_NE(shmget(XTR_SHM_KEY, 4096, IPC_CREAT | 0666), -1);
  ChildResult r = RunHelper("readers_unarmed");
  const std::string message = "Error retrieving message shared memory block (errno=22 " +
                              std::string(strerror(EINVAL)) + ")\n";
  EXPECT_EQ(r.output, message + message + message + message + "|-1 -1 -1 -1 rc=0\n");
}

TEST(TraceSegment, EventSemaphorePostedIsZeroResetIsOne) {
  RemoveTraceObjects();
  ChildResult r = RunChild([] {
    arm_trace();
    TRACE_HDR* h = xtr_get_hdr();
    int sid = semget(XTR_EVENT_SEM_KEY, 0, 0);
    if (!h || sid == -1) return 10;
    if (xtrResetEventSem() != 0 || semctl(sid, 0, GETVAL) != 1) return 11;
    if (xtrPostEventSem() != 0 || semctl(sid, 0, GETVAL) != 0) return 12;
    if (xtrWaitEventSem() != 0) return 13;  // posted: returns at once
    // A registered continuous reader is woken once more than 100 entries
    // were counted.
    xtrResetEventSem();
    h->cont = 1;
    h->pid = 1;
    h->count = 99;
    xtr_trace("XTEST  T: count becomes 100");
    if (semctl(sid, 0, GETVAL) != 1) return 14;
    xtr_trace("XTEST  T: count becomes 101");
    if (semctl(sid, 0, GETVAL) != 0) return 15;
    if (h->cont != 1) return 16;
    return 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
}

TEST(TraceSegment, SemaphoreSetsLeftBehindAreReused) {
  RemoveTraceObjects();
  int lock = semget(XTR_LOCK_SEM_KEY, 1, IPC_CREAT | 0666);
  ASSERT_NE(lock, -1);
  ChildResult r = RunHelper("arm");
  EXPECT_EQ(r.output, "armed=1 running=0\n");
  int id = shmget(XTR_SHM_KEY, 0, 0);
  ASSERT_NE(id, -1);
  auto* h = static_cast<TRACE_HDR*>(shmat(id, nullptr, SHM_RDONLY));
  EXPECT_EQ(static_cast<int>(h->uBufferLock), lock);
  // The helper's entry got through the reused lock.
  EXPECT_EQ(WalkRing(h->pbuffer, XTR_RING_SIZE, h->begin, h->end).size(), 1u);
  shmdt(h);
}

TEST(TraceSegment, ThreadsArmingAtOnceShareOneAttachment) {
  RemoveTraceObjects();
  ChildResult r = RunHelper("first_arm_threads");
  EXPECT_EQ(r.output, "armed=1 shadow=8\n");
  int id = shmget(XTR_SHM_KEY, 0, 0);
  ASSERT_NE(id, -1);
  auto* h = static_cast<TRACE_HDR*>(shmat(id, nullptr, SHM_RDONLY));
  EXPECT_EQ(WalkRing(h->pbuffer, XTR_RING_SIZE, h->begin, h->end).size(), 8u);
  shmdt(h);
}

// Insertion into a private copy of the header, so each case controls every
// position exactly.
class RingInsert : public ::testing::Test {
 protected:
  void SetUp() override {
    hdr_ = std::make_unique<TRACE_HDR>();
    memset(hdr_.get(), 0, sizeof(TRACE_HDR));
  }
  // Adds an entry whose text has n characters, tagged by its first byte.
  void Add(unsigned n, char tag = 'x') {
    std::string text(n, tag);
    xtr_add_entry_to(hdr_.get(), text.data(), static_cast<unsigned short>(n), 1, 2, 3, 4);
  }
  std::vector<RingEntry> Walk() {
    return WalkRing(hdr_->pbuffer, XTR_RING_SIZE, hdr_->begin, hdr_->end);
  }
  std::unique_ptr<TRACE_HDR> hdr_;
};

TEST_F(RingInsert, EntryTakesTextLengthPlus24AndIsLittleEndian) {
  const char text[] = "XDFCCF T: -> xdfc_close_file";
  xtr_add_entry_to(hdr_.get(), text, 28, 0x04030201, 0x08070605, 12, 5);
  EXPECT_EQ(hdr_->end, 52u);
  EXPECT_EQ(hdr_->begin, 0u);
  EXPECT_EQ(hdr_->count, 1u);
  const unsigned char* e = hdr_->pbuffer;
  EXPECT_EQ(e[0], 52);
  EXPECT_EQ(e[1], 0);
  EXPECT_EQ(e[4], 0x01);
  EXPECT_EQ(e[7], 0x04);
  EXPECT_EQ(e[8], 0x05);
  EXPECT_EQ(e[12], 12);
  EXPECT_EQ(e[16], 5);
  EXPECT_EQ(memcmp(e + 20, text, 29), 0);
  Add(0);
  EXPECT_EQ(hdr_->end, 76u);
}

TEST_F(RingInsert, WrapLeavesMarkerAndDropsOldestCountingLost) {
  // 1000-byte entries: 65 fit (65000 < 65536), the 66th wraps.
  for (int i = 0; i < 65; ++i) Add(976, static_cast<char>('A' + i % 26));
  EXPECT_EQ(hdr_->end, 65000u);
  EXPECT_EQ(hdr_->lost_msg, 0u);
  Add(976, '#');
  EXPECT_EQ(hdr_->pbuffer[65000], 0);
  EXPECT_EQ(hdr_->pbuffer[65001], 0);
  EXPECT_EQ(hdr_->end, 1000u);
  // The first two entries went: begin - end must exceed need.
  EXPECT_EQ(hdr_->begin, 2000u);
  EXPECT_EQ(hdr_->oldest, 2000u);
  EXPECT_EQ(hdr_->lost_msg, 2u);
  auto entries = Walk();
  ASSERT_EQ(entries.size(), 64u);
  EXPECT_EQ(entries.front().text[0], 'C');
  EXPECT_EQ(entries.back().text[0], '#');
}

TEST_F(RingInsert, DroppedEntriesAlreadyConsumedAreNotLost) {
  for (int i = 0; i < 65; ++i) Add(976);
  hdr_->oldest = hdr_->end;  // a reader consumed everything
  Add(976);
  EXPECT_EQ(hdr_->lost_msg, 0u);
  EXPECT_EQ(hdr_->oldest, 65000u);
}

// A wrap marker is no entry: dropping it loses nothing a reader could read.
TEST_F(RingInsert, WrapMarkerAtOldestMovesOldestToBeginWithoutCountingIt) {
  // Fill and wrap, then keep writing until begin reaches the old wrap marker
  // at 65000 with end 1000 bytes below it; a reader has consumed everything
  // up to the marker.
  for (int i = 0; i < 66; ++i) Add(976);
  for (int i = 0; i < 63; ++i) Add(976);
  ASSERT_EQ(hdr_->begin, 65000u);
  ASSERT_EQ(hdr_->end, 64000u);
  hdr_->oldest = 65000;
  hdr_->lost_msg = 0;
  Add(976);  // drops the marker and then fits at end
  EXPECT_EQ(hdr_->begin, 0u);
  EXPECT_EQ(hdr_->end, 65000u);
  EXPECT_EQ(hdr_->oldest, hdr_->begin);
  EXPECT_EQ(hdr_->lost_msg, 0u);
  EXPECT_EQ(Walk().size(), 65u);
}

TEST_F(RingInsert, EmptyRingAfterResetIsNeverFull) {
  for (int i = 0; i < 70; ++i) Add(976);
  hdr_->begin = hdr_->end = hdr_->oldest = 0;
  Add(10);
  EXPECT_EQ(hdr_->end, 34u);
  EXPECT_EQ(Walk().size(), 1u);
}

TEST_F(RingInsert, ManySizesKeepTheRingWalkable) {
  unsigned seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1103515245 + 12345;
    Add((seed >> 16) % 513);
    if (i % 997 == 0) {
      SCOPED_TRACE(testing::Message() << "seed 12345, entry " << i);
      Walk();
    }
  }
  auto entries = Walk();
  EXPECT_FALSE(entries.empty());
  EXPECT_EQ(hdr_->count, 20000u);
}

TEST_F(RingInsert, ContinuousReaderFlags) {
  struct Case {
    int pid;
    unsigned count_before;
    unsigned short cont_after;
  } cases[] = {
      {0, 100, 0},    // count becomes 101, nobody registered: flags cleared
      {0, 50, 1},     // count not above 100 yet
      {123, 100, 1},  // registered reader: woken, flags stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pid " << c.pid << " count " << c.count_before);
    hdr_->cont = 1;
    hdr_->cont_running = 1;
    hdr_->pid = c.pid;
    hdr_->count = c.count_before;
    Add(10);
    EXPECT_EQ(hdr_->cont, c.cont_after);
    EXPECT_EQ(hdr_->cont_running, c.cont_after);
  }
}

struct RepairCase {
  const char* name;
  unsigned begin, end, oldest;
  unsigned bad_length_at;  // 0xFFFFFFFF: none
  unsigned bad_length;
  const char* output;
  unsigned begin_after, end_after, oldest_after;
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class RingRepair : public RingInsert, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(RingRepair, OutOfRangePositionsAreRepairedWithMessage) {
  const RepairCase& c = GetParam();
  hdr_->begin = c.begin;
  hdr_->end = c.end;
  hdr_->oldest = c.oldest;
  if (c.bad_length_at != 0xFFFFFFFF) {
    hdr_->pbuffer[c.bad_length_at] = static_cast<unsigned char>(c.bad_length);
    hdr_->pbuffer[c.bad_length_at + 1] = static_cast<unsigned char>(c.bad_length >> 8);
  }
  testing::internal::CaptureStdout();
  Add(10);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
  EXPECT_EQ(hdr_->begin, c.begin_after);
  EXPECT_EQ(hdr_->end, c.end_after);
  EXPECT_EQ(hdr_->oldest, c.oldest_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingRepair,
    ::testing::Values(
        RepairCase{"EndTooHigh", 0, 70000, 5, 0xFFFFFFFF, 0, "Invalid pxtr_hdr->end=70000\n", 0, 34,
                   0},
        RepairCase{"BeginTooHigh", 99999, 100, 7, 0xFFFFFFFF, 0, "Invalid pxtr_hdr->begin=99999\n",
                   0, 134, 0},
        RepairCase{"BothHuge", 0xFFFFFFF0u, 0xFFFFFFF0u, 0, 0xFFFFFFFF, 0,
                   "Invalid pxtr_hdr->end=-16\nInvalid pxtr_hdr->begin=-16\n", 0, 34, 0},
        // end just below begin: room must be made, and the length at begin
        // runs past the ring.
        RepairCase{"LengthPastRing", 30000, 29990, 30000, 30000, 0xFFFF,
                   "Invalid pxtr_hdr->begin=30000 + p->length=65535\n", 0, 30024, 0},
        // A length that stays inside the ring is followed, however short:
        // begin steps to 30010, finds a wrap marker there and goes to 0.
        RepairCase{"ShortLengthInsideRing", 30000, 29990, 30000, 30000, 10, "", 0, 30024, 0}),
    [](const testing::TestParamInfo<RepairCase>& info) { return info.param.name; });

TEST(ShadowRing, WrapsAtItsOwnCapacity) {
  auto p = std::make_unique<TRACE_P_HDR>();
  memset(p.get(), 0, sizeof(TRACE_P_HDR));
  std::string text(976, 'p');
  for (int i = 0; i < 40; ++i) {
    xtr_add_entryP_to(p.get(), text.data(), 976, 1, 1, 1, 1);
  }
  // 39 entries fit below 39936; the 40th wraps to 0.
  EXPECT_EQ(p->pbuffer[39000], 0);
  EXPECT_EQ(p->end, 1000u);
  EXPECT_EQ(p->begin, 2000u);
  EXPECT_EQ(WalkRing(p->pbuffer, XTR_P_RING_SIZE, p->begin, p->end).size(), 38u);
  // Out-of-range positions are reset silently.
  p->end = 50000;
  testing::internal::CaptureStdout();
  xtr_add_entryP_to(p.get(), text.data(), 10, 1, 1, 1, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(p->end, 34u);
}

}  // namespace
}  // namespace xtr_test
