/* Shared between the interposer's files: the next definition of a wrapped
 * C library function (the sanitizer's interceptor or libc itself). */
#ifndef BOARDSIM_INTERPOSER_H
#define BOARDSIM_INTERPOSER_H

#ifdef __cplusplus
extern "C" {
#endif

void *boardsim_real(const char *name);

#ifdef __cplusplus
}
#endif

#endif
