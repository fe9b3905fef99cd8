// Helper modes of the trace test binary. When XTR_TEST_HELPER is set the
// binary runs one mode before the test framework starts and exits: a process
// that has never armed the facility, for the tests that need one.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>

#include "trace_test_util.h"
#include "vobdtrac.h"

namespace {

int ModeArm() {
  xtr_trace("HELPER T: armed by helper");
  printf("armed=%d running=%d\n", xtr_get_hdr() != nullptr ? 1 : 0, xtr_was_trace_running());
  return 0;
}

// Each call tries to arm again; reports how many attachments the segment has.
int ModeArmTwiceAttachCount() {
  xtr_trace("HELPER T: first try");
  xtr_trace("HELPER T: second try");
  int id = shmget(XTR_SHM_KEY, 0, 0);
  shmid_ds ds;
  if (id == -1 || shmctl(id, IPC_STAT, &ds) != 0) return 3;
  printf("attached=%lu\n", static_cast<unsigned long>(ds.shm_nattch));
  return 0;
}

// Like a launcher: trace, then become another program without flushing.
int ModeArmThenExec() {
  xtr_trace("HELPER T: before exec");
  execl("/bin/true", "true", static_cast<char*>(nullptr));
  return 127;
}

// One call of each reader: each tries to arm once.
int ModeReadersUnarmed() {
  char buf[256];
  int rc = -5;
  unsigned fetched = 0;
  int results[4];
  results[0] = xtr_fetch(buf, 1, sizeof(buf), &fetched, &rc);
  results[1] = xtr_fetch_pid_tid(buf, sizeof(buf), 0, 0, 0, &rc);
  results[2] = xtr_fetch_pid(buf, sizeof(buf), &rc);
  results[3] = xtr_fetch_tid(buf, sizeof(buf), &rc);
  printf("|%d %d %d %d rc=%d\n", results[0], results[1], results[2], results[3], rc);
  return 0;
}

constexpr int kFirstArmThreads = 8;
pthread_barrier_t barrier;

void* FirstArmThread(void*) {
  pthread_barrier_wait(&barrier);
  xtr_trace("HELPER T: first arming from a thread");
  return nullptr;
}

// Several threads make the process's very first trace call at once.
int ModeFirstArmThreads() {
  pthread_barrier_init(&barrier, nullptr, kFirstArmThreads);
  pthread_t threads[kFirstArmThreads];
  for (auto& t : threads) pthread_create(&t, nullptr, FirstArmThread, nullptr);
  for (auto& t : threads) pthread_join(t, nullptr);
  char buf[65536];
  int rc = 0;
  xtr_fetch_pid(buf, sizeof(buf), &rc);
  int lines = 0;
  for (size_t i = 0; i < sizeof(buf) && buf[i] != 0; i += strlen(buf + i) + 1) ++lines;
  printf("armed=%d shadow=%d\n", xtr_get_hdr() != nullptr ? 1 : 0, lines);
  return 0;
}

struct HelperRunner {
  HelperRunner() {
    const char* mode = getenv("XTR_TEST_HELPER");
    if (!mode) return;
    std::string m(mode);
    int rc = xtr_test::GuardMode(m);
    if (rc < 0) rc = 2;
    if (m == "arm") rc = ModeArm();
    if (m == "first_arm_threads") rc = ModeFirstArmThreads();
    if (m == "arm_twice_attach_count") rc = ModeArmTwiceAttachCount();
    if (m == "arm_then_exec") rc = ModeArmThenExec();
    if (m == "readers_unarmed") rc = ModeReadersUnarmed();
    fflush(stdout);
    _exit(rc);
  }
} helperRunner;

}  // namespace
