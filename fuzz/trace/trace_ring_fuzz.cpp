// Insertion from an arbitrary starting header. The input becomes the header
// and ring bytes (from offset 16 on) of a heap copy, so AddressSanitizer sees
// any access outside it; the same bytes are then put into this namespace's
// segment and the writer and readers run over it. Nothing may crash and
// nothing may be touched outside the header or the shadow ring.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "vobdtrac.h"

namespace {

constexpr size_t kKeep = offsetof(TRACE_HDR, uBufferLock) + 4;  // eye-catcher and lock id

void Silence() {
  // The repair messages on standard output would only slow the fuzzer.
  int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) dup2(fd, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    Silence();
    arm_trace();
    return true;
  }();
  (void)init;
  if (size < 4) return 0;
  const unsigned text_len = (data[0] | (data[1] << 8)) % 700;
  const bool small_positions = data[2] & 1;
  data += 3;
  size -= 3;

  auto hdr = std::make_unique<TRACE_HDR>();
  memset(hdr.get(), 0, sizeof(TRACE_HDR));
  size_t n = size < sizeof(TRACE_HDR) - kKeep ? size : sizeof(TRACE_HDR) - kKeep;
  memcpy(reinterpret_cast<unsigned char*>(hdr.get()) + kKeep, data, n);
  if (small_positions) {
    hdr->begin %= XTR_RING_SIZE + 3;
    hdr->end %= XTR_RING_SIZE + 3;
    hdr->oldest %= XTR_RING_SIZE + 3;
  }
  hdr->cont = 0;  // no event posts from the fuzzer

  static char text[1024];
  memset(text, 'f', sizeof(text));
  for (int i = 0; i < 3; ++i) {
    xtr_add_entry_to(hdr.get(), text, static_cast<unsigned short>(text_len), 1, 2, 3, 4);
  }

  auto phdr = std::make_unique<TRACE_P_HDR>();
  memset(phdr.get(), 0, sizeof(TRACE_P_HDR));
  size_t pn = size < sizeof(TRACE_P_HDR) ? size : sizeof(TRACE_P_HDR);
  memcpy(phdr.get(), data, pn);
  if (small_positions) {
    phdr->begin %= XTR_P_RING_SIZE + 3;
    phdr->end %= XTR_P_RING_SIZE + 3;
  }
  xtr_add_entryP_to(phdr.get(), text, static_cast<unsigned short>(text_len), 1, 2, 3, 4);

  // The same header in the live segment, under the writer and the readers.
  TRACE_HDR* live = xtr_get_hdr();
  if (live) {
    memcpy(reinterpret_cast<unsigned char*>(live) + kKeep,
           reinterpret_cast<unsigned char*>(hdr.get()) + kKeep, sizeof(TRACE_HDR) - kKeep);
    live->cont = 0;
    live->priority = 0;
    xtr_trace("XFUZZ  T: entry over a fuzzed header");
    xtr_trace("XFUZZ  F: %d %s", 7, "x");
    static char out[4096];
    int rc;
    unsigned fetched;
    xtr_fetch_pid_tid(out, sizeof(out), 0, 0, 0, &rc);
    xtr_fetch(out, 1, sizeof(out), &fetched, &rc);
    xtr_build_control_information();
  }
  return 0;
}
