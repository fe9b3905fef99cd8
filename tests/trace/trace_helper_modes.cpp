// Helper modes of the trace test binary. When XTR_TEST_HELPER is set the
// binary runs one mode before the test framework starts and exits: a process
// that has never armed the facility, for the tests that need one.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vobdtrac.h"

namespace {

int ModeArm() {
  xtr_trace("HELPER T: armed by helper");
  printf("armed=%d running=%d\n", xtr_get_hdr() != nullptr ? 1 : 0, xtr_was_trace_running());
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
    int rc = 2;
    if (m == "arm") rc = ModeArm();
    if (m == "first_arm_threads") rc = ModeFirstArmThreads();
    fflush(stdout);
    _exit(rc);
  }
} helperRunner;

}  // namespace
