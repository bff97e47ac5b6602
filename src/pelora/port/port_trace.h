/* SPDX-License-Identifier: Apache-2.0 */
// Diagnostic traces on standard output: the POSIX table's connection set-up
// and error notes, the HTTP/2 layer's frame and header traces, the HTTP
// client's request heads and the SDK log's own notices. All of them pass
// through here, so that one process-wide switch (vuro_sysdep_set_stdout_trace)
// silences them; the texts are unchanged. Each call's output is flushed
// whole, so a trace line never splits another stream's line when stdout and
// stderr share a pipe.
#ifndef PORT_TRACE_H
#define PORT_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// printf to standard output when the traces are on.
void port_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// puts (the text and a newline) when the traces are on.
void port_trace_puts(const char *text);
// Whether the traces are on (to skip building a trace's text).
int port_trace_on(void);

#ifdef __cplusplus
}
#endif

#endif  // PORT_TRACE_H
