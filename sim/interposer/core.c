/* The bottom of the interposer: the table of the C library's own functions
 * that every wrapper and every call of the library's own goes through, and
 * the lines it tells on the program's standard error, BOARDSIM_DEBUG's
 * tracing among them. It calls nothing else of the library. */
#include "internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* ---- the real functions --------------------------------------------------- */

static struct libc_functions g_libc;
static int g_libc_resolved;

static void *next_definition(const char *name)
{
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn == NULL)
        fn = dlsym(RTLD_DEFAULT, name);
    return fn;
}

/* dlsym may allocate, so the whole table is looked up at the first call,
 * long before a device write or a sleep in a handler needs it. Two threads
 * that race here store the same addresses. */
const struct libc_functions *libc(void)
{
    if (!__atomic_load_n(&g_libc_resolved, __ATOMIC_ACQUIRE)) {
#define LIBC_RESOLVE(name, type) g_libc.name = (type)next_definition(#name);
        LIBC_FUNCTIONS(LIBC_RESOLVE)
#undef LIBC_RESOLVE
        __atomic_store_n(&g_libc_resolved, 1, __ATOMIC_RELEASE);
    }
    return &g_libc;
}

/* ---- lines on standard error ----------------------------------------------- */

/* What the interposer has to tell goes to the program's standard error as
 * "boardsim: TEXT", one line in one system call (past the write of the table
 * too, so a sanitizer's interceptor never sees it). say_text formats
 * nothing, so a signal handler's record may be traced. */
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

/* ---- tracing ----------------------------------------------------------------- */

/* BOARDSIM_DEBUG names the categories to tell, "paths,handoff,records,fb,drm" or
 * any of them; a value that names none (1, yes) tells them all, and 0 or
 * nothing none. Read once at load, so a record written by a signal handler
 * only tests a flag; a record's trace is the record itself. */
static const struct {
    const char *name;
    enum trace_category category;
} kTraceCategories[] = {
    {"paths", TRACE_PATHS}, {"handoff", TRACE_HANDOFF}, {"records", TRACE_RECORDS},
    {"fb", TRACE_FB},       {"drm", TRACE_DRM},
};
static const unsigned kAllCategories = TRACE_PATHS | TRACE_HANDOFF | TRACE_RECORDS | TRACE_FB | TRACE_DRM;

static unsigned g_traced;

/* The category a word names, or 0. */
static unsigned category_named(const char *word, size_t n)
{
    for (size_t i = 0; i < sizeof kTraceCategories / sizeof kTraceCategories[0]; i++)
        if (strlen(kTraceCategories[i].name) == n && strncmp(word, kTraceCategories[i].name, n) == 0)
            return kTraceCategories[i].category;
    return 0;
}

static unsigned categories_of(const char *value)
{
    if (value == NULL || value[0] == '\0' || strcmp(value, "0") == 0)
        return 0;
    unsigned named = 0;
    for (const char *word = value; *word != '\0';) {
        const size_t n = strcspn(word, ",");
        named |= category_named(word, n);
        word += n + (word[n] == ',');
    }
    return named != 0 ? named : kAllCategories;
}

__attribute__((constructor)) static void read_trace_switch(void)
{
    g_traced = categories_of(getenv("BOARDSIM_DEBUG"));
}

int tracing(enum trace_category category)
{
    return (g_traced & (unsigned)category) != 0;
}

void trace(enum trace_category category, const char *format, ...)
{
    if (!tracing(category))
        return;
    va_list ap;
    va_start(ap, format);
    say_v(format, ap);
    va_end(ap);
}
