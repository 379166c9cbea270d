/* The _FORTIFY_SOURCE variants are replaced too: a fortified build of the
   module calls those instead. */
#undef _FORTIFY_SOURCE
#include "bench/syslog_counter.h"

#include <stdarg.h>
#include <syslog.h>

/* A plain counter with no lock, so it is exact while one thread at a time logs. */
static long lines;

long orva_bench_syslog_lines(void) { return lines; }

void vsyslog(int priority, const char* format, va_list args) {
  (void)priority;
  (void)format;
  (void)args;
  ++lines;
}

void syslog(int priority, const char* format, ...) {
  (void)priority;
  (void)format;
  ++lines;
}

/* Declared here because, with _FORTIFY_SOURCE undefined, <syslog.h> does not declare them. */
void __vsyslog_chk(int priority, int flag, const char* format, va_list args);
void __syslog_chk(int priority, int flag, const char* format, ...);

void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
  (void)flag;
  /* vsyslog() does the counting; adding to the counter here as well would count the line twice. */
  vsyslog(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
  (void)priority;
  (void)flag;
  (void)format;
  ++lines;
}
