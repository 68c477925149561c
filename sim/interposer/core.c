/* The interposer's own voice and lookups: the next definition of a wrapped
 * function, and the lines it tells on the program's standard error, those
 * of BOARDSIM_DEBUG's tracing among them. */
#include "internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

void *boardsim_real(const char *name)
{
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn == NULL)
        fn = dlsym(RTLD_DEFAULT, name);
    return fn;
}

/* What the interposer has to tell goes to the program's standard error as
 * "boardsim: TEXT", one line in one system call (past our own write wrapper).
 * say_text formats nothing, so a signal handler's record may be traced. */
void say_text(const char *text, size_t n)
{
    static const char tag[] = "boardsim: ";
    char line[600];
    if (n > sizeof line - sizeof tag)
        n = sizeof line - sizeof tag;
    memcpy(line, tag, sizeof tag - 1);
    memcpy(line + sizeof tag - 1, text, n);
    n += sizeof tag - 1;
    if (line[n - 1] != '\n')
        line[n++] = '\n';
    const int saved = errno;
    if (syscall(SYS_write, 2, line, n) < 0) {
        /* nothing to do: there is no other place to say it */
    }
    errno = saved;
}

static void say_v(const char *format, va_list ap)
{
    char text[512];
    int n = vsnprintf(text, sizeof text, format, ap);
    if (n > 0)
        say_text(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    say_v(format, ap);
    va_end(ap);
}

/* With BOARDSIM_DEBUG set (to anything but 0), every board path sent to the
 * root, every hand-off of a held batch (or why it waits) and every record
 * written to outputs.log is also told, one line each. Read once at load, so a
 * record written by a signal handler only tests the flag; a record's trace is
 * the record itself. */
int trace_on;

__attribute__((constructor)) static void read_trace_switch(void)
{
    const char *v = getenv("BOARDSIM_DEBUG");
    trace_on = v != NULL && v[0] != '\0' && strcmp(v, "0") != 0;
}

void trace(const char *format, ...)
{
    if (!trace_on)
        return;
    va_list ap;
    va_start(ap, format);
    say_v(format, ap);
    va_end(ap);
}
