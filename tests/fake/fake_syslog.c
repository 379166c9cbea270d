/* Replaces the C library's syslog functions in a test executable: every
   line is formatted and captured by the fake instead of being sent. The
   _FORTIFY_SOURCE variants are replaced too, since a fortified build of the
   code under test calls those. */
#undef _FORTIFY_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

void orva_fake_record_syslog(int priority, const char* text);

void vsyslog(int priority, const char* format, va_list args) {
  char line[2048];
  vsnprintf(line, sizeof(line), format, args);
  orva_fake_record_syslog(priority, line);
}

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

void __vsyslog_chk(int priority, int flag, const char* format, va_list args);
void __syslog_chk(int priority, int flag, const char* format, ...);

void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
  (void)flag;
  vsyslog(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
  va_list args;
  (void)flag;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}
