// The LTTng-UST tracepoint the trace bench compares an unselected entry
// with: one integer field, like the entry's one "%d".
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER zul_bench

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "lttng_tp.h"

#if !defined(ZUL_BENCH_TRACE_LTTNG_TP_H_) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define ZUL_BENCH_TRACE_LTTNG_TP_H_

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(zul_bench, detail, LTTNG_UST_TP_ARGS(int, value),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int, value, value)))

#endif  // ZUL_BENCH_TRACE_LTTNG_TP_H_

#include <lttng/tracepoint-event.h>
