// Cost of the operations on the client's send and receive paths: building a
// request, copying a message by value (as the input queue does) and turning a
// request into its failure reply.

#include <benchmark/benchmark.h>

#include "hs_message.h"
#include "message.h"

namespace {

void BM_BuildRegisterRequest(benchmark::State& state) {
  HsMessage m;
  uint64_t stamp = 0;
  for (auto _ : state) {
    m.hsRegisterRequest(REG_ZUL_REQUEST, 0x01010101, ++stamp);
    benchmark::DoNotOptimize(m.payload);
  }
}
BENCHMARK(BM_BuildRegisterRequest);

void BM_BuildCspPassThrough(benchmark::State& state) {
  Message m;
  for (auto _ : state) {
    m.cspPollRequest();
    m.hsCspPassThroughRequest(8, static_cast<uint16_t>(m.payload_len));
    benchmark::DoNotOptimize(m.header);
  }
}
BENCHMARK(BM_BuildCspPassThrough);

void BM_CopyMessage(benchmark::State& state) {
  HsMessage src;
  src.hsQueryRemoteVportRequest(QUERY_REMOTE_BPAS_REQUEST, 0x0A0B0C0D);
  for (auto _ : state) {
    HsMessage copy(src);
    benchmark::DoNotOptimize(copy.payload);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof(HsMessage)));
}
BENCHMARK(BM_CopyMessage);

void BM_FailMessage(benchmark::State& state) {
  const uint8_t majors[] = {HS_QUERY, HS_REGISTER, HS_VSERIAL, HS_BPA_PASS_THROUGH};
  HsMessage m;
  size_t i = 0;
  for (auto _ : state) {
    m.header[4] = majors[i++ & 3];
    m.header[5] = QUERY_VEK_MTMS_REQUEST;
    m.hsFailMessage(HS_BAD_VPORT);
    benchmark::DoNotOptimize(m.payload);
  }
}
BENCHMARK(BM_FailMessage);

}  // namespace

BENCHMARK_MAIN();
