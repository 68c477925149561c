/* The processes of the programs on the board: each dies with whoever started
 * it, and an ARM program that the build machine's shell cannot execute is
 * started again through qemu. */
#include "internal.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

/* A program on the simulated board never outlives whoever started it (the
 * test, boardsim, or the program that ran it through the shell): the programs
 * poll without sleeping, and an orphan would spin on a core for good. */
__attribute__((constructor)) static void die_with_parent(void)
{
    if (board_root() != NULL)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
}

/* An ARM program under qemu-user that starts another through the shell (the
 * desktop's game) gets the build machine's own shell, which cannot execute an
 * ARM binary. When boardsim started the program under qemu-arm it names the
 * command in BOARDSIM_ARM_LAUNCHER, and an exec that fails so here is made
 * again through that command. The environment stays as it is: its LD_PRELOAD
 * names $LIB, so qemu gets this interposer and the ARM program the ARM one. */

static int is_arm32_program(const char *path)
{
    unsigned char h[20];
    int fd = libc()->open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = libc()->read(fd, h, sizeof h);
    libc()->close(fd);
    return n == (ssize_t)sizeof h && memcmp(h, ELFMAG, SELFMAG) == 0 && h[EI_CLASS] == ELFCLASS32 &&
           h[EI_DATA] == ELFDATA2LSB && (h[18] | h[19] << 8) == EM_ARM;
}

EXPORTED int execve(const char *path, char *const argv[], char *const envp[])
{
    int rc = libc()->execve(path, argv, envp);
    const char *launcher = getenv("BOARDSIM_ARM_LAUNCHER");
    if (errno != ENOEXEC || launcher == NULL || board_root() == NULL || !is_arm32_program(path))
        return rc;
    char words[1024];
    size_t argc = 0;
    while (argv[argc] != NULL)
        argc++;
    if (strlen(launcher) >= sizeof words || argc > 4096) {
        errno = ENOEXEC;
        return rc;
    }
    strcpy(words, launcher);
    char *args[16 + argc + 2];
    size_t n = 0;
    char *state = NULL;
    for (char *w = strtok_r(words, " ", &state); w != NULL && n < 16; w = strtok_r(NULL, " ", &state))
        args[n++] = w;
    if (n == 0) {
        errno = ENOEXEC;
        return rc;
    }
    args[n++] = (char *)path;
    for (size_t i = 1; i <= argc; i++)
        args[n++] = argv[i]; /* the last is the terminating NULL */
    return libc()->execve(args[0], args, envp);
}
