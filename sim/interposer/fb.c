/* The framebuffer's requests (FBIOGET_VSCREENINFO, FBIOPUT_VSCREENINFO,
 * FBIOGET_FSCREENINFO, FBIOPAN_DISPLAY), answered from dev/fb0.geom as the
 * driver would, with the pans and format requests recorded beside it and
 * each answer traced (BOARDSIM_DEBUG=fb). */
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int is_fb_fd(int fd)
{
    return same_root_file(fd, BOARDSIM_FB);
}

static int request_fails(const char *word)
{
    char text[256];
    return read_root_text(BOARDSIM_FB_FAIL, text, sizeof text) >= 0 && strstr(text, word) != NULL;
}

enum put_answer { PUT_ACCEPT, PUT_REFUSE, PUT_IGNORE };

struct geometry {
    unsigned xres, yres, line_length, smem_len;
    unsigned bits_per_pixel, red, green, blue;
    /* 0: the colour's length follows the depth (5-6-5 at 16 bits, 8 above) */
    unsigned red_length, green_length, blue_length;
    enum put_answer put;
};

/* A whole unsigned number and nothing after it. */
static int read_unsigned(const char *word, unsigned *out)
{
    char *end;
    errno = 0;
    const unsigned long v = strtoul(word, &end, 10);
    if (end == word || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul || word[0] == '-')
        return -1;
    *out = (unsigned)v;
    return 0;
}

/* A colour: its offset, or "OFFSET/LENGTH" for a length the depth does not
 * imply (5-5-5 at 16 bits, say). */
static int read_channel(char *word, unsigned *offset, unsigned *length)
{
    char *slash = strchr(word, '/');
    *length = 0;
    if (slash == NULL)
        return read_unsigned(word, offset);
    *slash = '\0';
    if (read_unsigned(word, offset) != 0 || read_unsigned(slash + 1, length) != 0)
        return -1;
    return *length >= 1 && *length <= 32 ? 0 : -1;
}

/* Four fields are the whole geometry of a 32-bit XRGB display; four more give
 * another format, and a last word how a request to change it is met. */
static int read_geometry(struct geometry *g)
{
    char text[256];
    if (read_root_text(BOARDSIM_FB_GEOM, text, sizeof text) < 0)
        return -1;
    memset(g, 0, sizeof *g);
    g->bits_per_pixel = 32;
    g->red = 16;
    g->green = 8;
    g->blue = 0;
    g->put = PUT_ACCEPT;
    /* Words past the ninth are not read, as before the lengths came. */
    char *words[9], *save = NULL;
    int n = 0;
    for (char *w = strtok_r(text, " \t\n", &save); w != NULL && n < 9; w = strtok_r(NULL, " \t\n", &save))
        words[n++] = w;
    if (n != 4 && n != 8 && n != 9)
        return -1;
    unsigned *const fields[] = {&g->xres, &g->yres, &g->line_length, &g->smem_len, &g->bits_per_pixel};
    for (int i = 0; i < 5 && i < n; ++i)
        if (read_unsigned(words[i], fields[i]) != 0)
            return -1;
    if (n >= 8 && (read_channel(words[5], &g->red, &g->red_length) != 0 ||
                   read_channel(words[6], &g->green, &g->green_length) != 0 ||
                   read_channel(words[7], &g->blue, &g->blue_length) != 0))
        return -1;
    if (n < 9 || strcmp(words[8], "accept") == 0)
        g->put = PUT_ACCEPT;
    else if (strcmp(words[8], "refuse") == 0)
        g->put = PUT_REFUSE;
    else if (strcmp(words[8], "ignore") == 0)
        g->put = PUT_IGNORE;
    else
        return -1;
    return 0;
}

/* One colour as read_channel takes it, a length only where one was given. */
static void format_channel(char *out, size_t size, unsigned offset, unsigned length)
{
    if (length != 0)
        snprintf(out, size, "%u/%u", offset, length);
    else
        snprintf(out, size, "%u", offset);
}

/* Renamed into place, so the simulator or a second process reading the file
 * meanwhile sees the old geometry or the new one, never half a line. */
static void write_geometry(const struct geometry *g)
{
    static const char *const words[] = {"accept", "refuse", "ignore"};
    char path[4096], tmp[4096], text[256], red[24], green[24], blue[24];
    if (root_file(BOARDSIM_FB_GEOM, path, sizeof path) != 0 ||
        snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp)
        return;
    format_channel(red, sizeof red, g->red, g->red_length);
    format_channel(green, sizeof green, g->green, g->green_length);
    format_channel(blue, sizeof blue, g->blue, g->blue_length);
    int n = snprintf(text, sizeof text, "%u %u %u %u %u %s %s %s %s\n", g->xres, g->yres, g->line_length, g->smem_len,
                     g->bits_per_pixel, red, green, blue, words[g->put]);
    int fd = libc()->open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    int whole = libc()->write(fd, text, (size_t)n) == n;
    libc()->close(fd);
    if (whole)
        rename(tmp, path);
}

/* The screen memory grows with a deeper format, as a driver would allocate
 * it; it never shrinks, since the program may still have it mapped. */
static void grow_screen_memory(unsigned length)
{
    char path[4096];
    if (root_file(BOARDSIM_FB, path, sizeof path) != 0)
        return;
    int fd = libc()->open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat64 st;
    if (fstat64(fd, &st) == 0 && st.st_size < (off64_t)length && ftruncate64(fd, (off64_t)length) != 0) {
        /* the request still answers; reads past the file's end fault as on a short mapping */
    }
    libc()->close(fd);
}

/* Each request is noted before it is answered, so a test sees what was asked
 * even when the driver refuses it. */
static void note_put(const struct fb_var_screeninfo *v)
{
    char path[4096], text[64];
    if (root_file(BOARDSIM_FB_PUTS, path, sizeof path) != 0)
        return;
    int n =
        snprintf(text, sizeof text, "%u %u %u %u\n", v->bits_per_pixel, v->red.offset, v->green.offset, v->blue.offset);
    int fd = libc()->open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (libc()->write(fd, text, (size_t)n) != n) {
        /* a lost note only shows as a missing request */
    }
    libc()->close(fd);
}

struct pan_state {
    unsigned xoffset, yoffset, pans;
};

static void read_pan(struct pan_state *p)
{
    char text[128];
    p->xoffset = p->yoffset = p->pans = 0;
    if (read_root_text(BOARDSIM_FB_PAN, text, sizeof text) >= 0)
        sscanf(text, "%u %u %u", &p->xoffset, &p->yoffset, &p->pans);
}

/* Rewritten in place with one write of a fixed-width record, so a reader
 * never sees a half-written one. */
static void write_pan(const struct pan_state *p)
{
    char path[4096], text[64];
    if (root_file(BOARDSIM_FB_PAN, path, sizeof path) != 0)
        return;
    int n = snprintf(text, sizeof text, "%10u %10u %10u\n", p->xoffset, p->yoffset, p->pans);
    int fd = libc()->open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (libc()->pwrite(fd, text, (size_t)n, 0) != n) {
        /* nothing to do: the simulator reads the last whole record */
    }
    libc()->close(fd);
}

/* The channel lengths follow the depth unless the geometry gives them: 5-6-5
 * at 16 bits, 8 each above. */
static void fill_var(const struct geometry *g, struct fb_var_screeninfo *v)
{
    struct pan_state p;
    read_pan(&p);
    memset(v, 0, sizeof *v);
    v->xres = g->xres;
    v->yres = g->yres;
    v->xres_virtual = g->xres;
    v->yres_virtual = g->line_length ? g->smem_len / g->line_length : g->yres;
    v->xoffset = p.xoffset;
    v->yoffset = p.yoffset;
    v->bits_per_pixel = g->bits_per_pixel;
    const int deep = g->bits_per_pixel >= 24;
    v->red.offset = g->red;
    v->red.length = g->red_length ? g->red_length : deep ? 8 : 5;
    v->green.offset = g->green;
    v->green.length = g->green_length ? g->green_length : deep ? 8 : 6;
    v->blue.offset = g->blue;
    v->blue.length = g->blue_length ? g->blue_length : deep ? 8 : 5;
    if (g->bits_per_pixel == 32) {
        v->transp.offset = 24;
        v->transp.length = 8;
    }
}

/* A driver that switches takes the request's depth and colour offsets at its
 * resolution (the programs ask for the one they were given) and lays the
 * lines out anew for the depth. A test request (FB_ACTIVATE_TEST) is answered
 * with the mode that would be set, and changes nothing: it is not noted, and
 * the geometry file stays. */
static int put_var(struct geometry *g, struct fb_var_screeninfo *v)
{
    const int test = (v->activate & FB_ACTIVATE_MASK) == FB_ACTIVATE_TEST;
    if (!test)
        note_put(v);
    if (g->put == PUT_REFUSE || v->bits_per_pixel == 0 || v->bits_per_pixel > 32) {
        errno = EINVAL;
        return -1;
    }
    if (g->put == PUT_ACCEPT && test) {
        struct geometry would = *g;
        would.bits_per_pixel = v->bits_per_pixel;
        would.red = v->red.offset;
        would.green = v->green.offset;
        would.blue = v->blue.offset;
        would.red_length = would.green_length = would.blue_length = 0;
        fill_var(&would, v);
        return 0;
    }
    if (g->put == PUT_ACCEPT) {
        const unsigned pages = g->line_length && g->yres ? g->smem_len / g->line_length / g->yres : 1;
        g->bits_per_pixel = v->bits_per_pixel;
        g->red = v->red.offset;
        g->green = v->green.offset;
        g->blue = v->blue.offset;
        /* the new depth's own lengths, as the switch to it is asked for */
        g->red_length = g->green_length = g->blue_length = 0;
        g->line_length = (g->xres * g->bits_per_pixel + 7) / 8;
        const unsigned needed = g->line_length * g->yres * (pages ? pages : 1);
        if (needed > g->smem_len)
            g->smem_len = needed;
        grow_screen_memory(g->smem_len);
        write_geometry(g);
    }
    /* The kernel hands back the mode as the driver set it. */
    fill_var(g, v);
    return 0;
}

/* Each request's answer: 0, or -1 with errno set. */
static int answer_request(unsigned long request, void *arg)
{
    struct geometry g;
    if (read_geometry(&g) != 0) {
        errno = EIO;
        return -1;
    }
    if (request == FBIOGET_VSCREENINFO) {
        if (request_fails("vscreeninfo")) {
            errno = EIO;
            return -1;
        }
        fill_var(&g, arg);
        return 0;
    }
    if (request == FBIOPUT_VSCREENINFO)
        return put_var(&g, arg);
    if (request == FBIOGET_FSCREENINFO) {
        if (request_fails("fscreeninfo")) {
            errno = EIO;
            return -1;
        }
        struct fb_fix_screeninfo *f = arg;
        memset(f, 0, sizeof *f);
        memcpy(f->id, "boardsim", 8);
        f->smem_len = g.smem_len;
        f->line_length = g.line_length;
        f->type = FB_TYPE_PACKED_PIXELS;
        f->visual = FB_VISUAL_TRUECOLOR;
        return 0;
    }
    /* FBIOPAN_DISPLAY */
    if (request_fails("pan")) {
        errno = EIO;
        return -1;
    }
    const struct fb_var_screeninfo *v = arg;
    struct pan_state p;
    read_pan(&p);
    p.xoffset = v->xoffset;
    p.yoffset = v->yoffset;
    p.pans++;
    write_pan(&p);
    return 0;
}

static const char *request_name(unsigned long request)
{
    return request == FBIOGET_VSCREENINFO   ? "FBIOGET_VSCREENINFO"
           : request == FBIOPUT_VSCREENINFO ? "FBIOPUT_VSCREENINFO"
           : request == FBIOGET_FSCREENINFO ? "FBIOGET_FSCREENINFO"
                                            : "FBIOPAN_DISPLAY";
}

/* The request as answered, one line: what the program was told. */
static void trace_request(unsigned long request, const void *arg, int rc)
{
    const struct fb_var_screeninfo *v = arg;
    const struct fb_fix_screeninfo *f = arg;
    if (!tracing(TRACE_FB))
        return;
    if (rc != 0)
        trace(TRACE_FB, "%s: %s", request_name(request), strerror(errno));
    else if (request == FBIOGET_FSCREENINFO)
        trace(TRACE_FB, "%s: line_length %u smem_len %u", request_name(request), f->line_length, f->smem_len);
    else if (request == FBIOPAN_DISPLAY)
        trace(TRACE_FB, "%s: %u %u", request_name(request), v->xoffset, v->yoffset);
    else
        trace(TRACE_FB, "%s: %ux%u %u bits (%u %u %u) at %u %u", request_name(request), v->xres, v->yres,
              v->bits_per_pixel, v->red.offset, v->green.offset, v->blue.offset, v->xoffset, v->yoffset);
}

int fb_request(unsigned long request, void *arg)
{
    const int rc = answer_request(request, arg);
    const int saved = errno;
    trace_request(request, arg, rc);
    errno = saved;
    return rc;
}

int is_fb_request(unsigned long request)
{
    return request == FBIOGET_VSCREENINFO || request == FBIOPUT_VSCREENINFO || request == FBIOGET_FSCREENINFO ||
           request == FBIOPAN_DISPLAY;
}
