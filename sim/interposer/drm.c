/* The simulated DRM card: the KMS requests on dev/dri/card0 answered from
 * the card's description (dev/dri/card0.desc) as a driver would, its dumb
 * buffers laid in the card file itself (so the program's mmap of the card
 * is a plain file mapping), and what it was asked to show recorded in
 * dev/dri/card0.log; each answer traced (BOARDSIM_DEBUG=drm). */
#include "internal.h"

#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

/* The card file's first page takes the flip events a program reads; the
 * dumb buffers lie after it, each on a page of its own. */
#define EVENT_AREA 4096
#define PAGE 4096
#define MAX_CONNECTORS 4
#define MAX_MODES 8
#define MAX_OBJECTS 16
#define MAX_CLIPS 256

/* The card's objects' ids, apart so that a mix-up is refused. */
enum { CRTC_ID = 31, CONNECTOR_BASE = 41, ENCODER_BASE = 51, FB_BASE = 61 };

static const char *const kConnectorTypes[] = {
    "Unknown", "VGA",    "DVI-I", "DVI-D", "DVI-A",   "Composite", "SVIDEO", "LVDS",      "Component", "DIN", "DP",
    "HDMI-A",  "HDMI-B", "TV",    "eDP",   "Virtual", "DSI",       "DPI",    "Writeback", "SPI",       "USB"};

struct card_mode {
    unsigned width, height;
    int preferred;
};

struct card_connector {
    unsigned type, type_id;
    unsigned connection; /* 1 connected, 2 disconnected, 3 unknown */
    int modes;
    struct card_mode mode[MAX_MODES];
};

/* dev/dri/card0.desc, one item a line:
 *   driver NAME
 *   connector TYPE-N STATUS MODE...   MODE is WxH, WxH* the preferred one
 *   dirtyfb yes|no   flip yes|no   dumb yes|no   (yes when left out)
 *   shown FB         the CRTC shows that framebuffer before any program */
struct card_desc {
    char driver[64];
    int connectors;
    struct card_connector connector[MAX_CONNECTORS];
    int dirtyfb, flip, dumb;
    unsigned shown;
};

/* What the card holds while this process uses it; begun again when the
 * card file is another, or a fresh one that holds no buffer yet (a test's
 * new root may get the inode of the one before). */
struct dumb_buffer {
    uint32_t handle, width, height, pitch;
    uint64_t size, offset;
};
struct framebuffer {
    uint32_t id, handle;
};
static struct {
    int known;
    dev_t dev;
    ino64_t ino;
    uint32_t next_handle, next_fb;
    struct dumb_buffer dumb[MAX_OBJECTS];
    struct framebuffer fb[MAX_OBJECTS];
    int master;
    int event_pending;
    uint32_t crtc_fb;
    uint32_t crtc_connector;
    struct drm_mode_modeinfo crtc_mode;
} g_card;

int is_drm_fd(int fd)
{
    return same_root_file(fd, BOARDSIM_DRM);
}

int is_drm_request(unsigned long request)
{
    return _IOC_TYPE(request) == DRM_IOCTL_BASE;
}

static int refuse(int error)
{
    errno = error;
    return -1;
}

static void *user(uint64_t p)
{
    return (void *)(uintptr_t)p;
}

static int yes(const char *word)
{
    return strcmp(word, "no") != 0;
}

static void parse_connector(struct card_desc *d, char *rest)
{
    if (d->connectors == MAX_CONNECTORS)
        return;
    struct card_connector *c = &d->connector[d->connectors++];
    memset(c, 0, sizeof *c);
    char *save = NULL;
    char *name = strtok_r(rest, " \t", &save);
    char *status = strtok_r(NULL, " \t", &save);
    if (name == NULL || status == NULL)
        return;
    char *dash = strrchr(name, '-');
    if (dash != NULL) {
        *dash = '\0';
        c->type_id = (unsigned)atoi(dash + 1);
    }
    for (unsigned i = 0; i < sizeof kConnectorTypes / sizeof kConnectorTypes[0]; i++)
        if (strcmp(name, kConnectorTypes[i]) == 0)
            c->type = i;
    c->connection = strcmp(status, "connected") == 0 ? 1 : strcmp(status, "disconnected") == 0 ? 2 : 3;
    for (char *m; c->modes < MAX_MODES && (m = strtok_r(NULL, " \t", &save)) != NULL;) {
        struct card_mode *mode = &c->mode[c->modes];
        if (sscanf(m, "%ux%u", &mode->width, &mode->height) != 2)
            continue;
        mode->preferred = strchr(m, '*') != NULL;
        c->modes++;
    }
}

static void read_desc(struct card_desc *d)
{
    memset(d, 0, sizeof *d);
    strcpy(d->driver, "boardsim");
    d->dirtyfb = d->flip = d->dumb = 1;
    char text[4096];
    if (read_root_text(BOARDSIM_DRM_DESC, text, sizeof text) < 0)
        return;
    char *save = NULL;
    for (char *line = strtok_r(text, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
        char word[16], value[64];
        int used = 0;
        if (sscanf(line, "%15s %n", word, &used) != 1)
            continue;
        if (strcmp(word, "connector") == 0) {
            parse_connector(d, line + used);
            continue;
        }
        if (sscanf(line + used, "%63s", value) != 1)
            continue;
        if (strcmp(word, "driver") == 0)
            snprintf(d->driver, sizeof d->driver, "%s", value);
        else if (strcmp(word, "dirtyfb") == 0)
            d->dirtyfb = yes(value);
        else if (strcmp(word, "flip") == 0)
            d->flip = yes(value);
        else if (strcmp(word, "dumb") == 0)
            d->dumb = yes(value);
        else if (strcmp(word, "shown") == 0)
            d->shown = (unsigned)atoi(value);
    }
}

static void fill_mode(struct drm_mode_modeinfo *m, const struct card_mode *mode)
{
    memset(m, 0, sizeof *m);
    m->hdisplay = m->hsync_start = m->hsync_end = m->htotal = (uint16_t)mode->width;
    m->vdisplay = m->vsync_start = m->vsync_end = m->vtotal = (uint16_t)mode->height;
    m->vrefresh = 60;
    m->clock = mode->width * mode->height * 60 / 1000;
    m->type = DRM_MODE_TYPE_DRIVER | (mode->preferred ? DRM_MODE_TYPE_PREFERRED : 0);
    snprintf(m->name, sizeof m->name, "%ux%u", mode->width, mode->height);
}

/* One line appended to dev/dri/card0.log, and traced. */
__attribute__((format(printf, 1, 2))) static void note(const char *format, ...)
{
    char text[128], path[4096];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text - 1, format, ap);
    va_end(ap);
    if (n < 0 || root_file(BOARDSIM_DRM_LOG, path, sizeof path) != 0)
        return;
    if (n > (int)sizeof text - 2)
        n = (int)sizeof text - 2;
    trace(TRACE_DRM, "drm: %s", text);
    text[n++] = '\n';
    int fd = libc()->open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (libc()->write(fd, text, (size_t)n) != n) {
        /* a lost note only shows as a missing record */
    }
    libc()->close(fd);
}

/* The largest handle and framebuffer id the card's records name: another
 * process (the desktop before its game) may have made buffers on this card
 * already, and a card's ids name one object each, so a new process's ids go
 * on after them (one handle space for all, so the records stay readable). */
static void ids_after_records(uint32_t *handle, uint32_t *fb)
{
    char path[4096];
    if (root_file(BOARDSIM_DRM_LOG, path, sizeof path) != 0)
        return;
    const int fd = libc()->open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[8192], line[160];
    size_t len = 0;
    for (ssize_t n; (n = libc()->read(fd, buf, sizeof buf)) > 0;)
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != '\n') {
                if (len < sizeof line - 1)
                    line[len++] = buf[i];
                continue;
            }
            line[len] = '\0';
            len = 0;
            unsigned v = 0;
            if (sscanf(line, "dumb %u ", &v) == 1 && v >= *handle)
                *handle = v + 1;
            else if (sscanf(line, "addfb %u ", &v) == 1 && v >= *fb)
                *fb = v + 1;
        }
    libc()->close(fd);
}

/* DRM master is the card's, not a process's: dev/dri/card0.master holds the
 * pid of the process that has it. A process takes it at its first request
 * when no live process holds it, as a card's first opener does; one that
 * ended gives it up, as its close would. */
static pid_t master_pid(void)
{
    char path[4096], text[32] = {0};
    if (root_file(BOARDSIM_DRM_MASTER, path, sizeof path) != 0)
        return 0;
    const int fd = libc()->open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t n = libc()->read(fd, text, sizeof text - 1);
    libc()->close(fd);
    const pid_t pid = n > 0 ? (pid_t)atol(text) : 0;
    return pid > 0 && (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) ? pid : 0;
}

static int set_master_pid(pid_t pid)
{
    char path[4096], text[32];
    if (root_file(BOARDSIM_DRM_MASTER, path, sizeof path) != 0)
        return -1;
    if (pid == 0)
        return unlink(path);
    const int fd = libc()->open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const int n = snprintf(text, sizeof text, "%ld\n", (long)pid);
    const int ok = libc()->write(fd, text, (size_t)n) == n;
    libc()->close(fd);
    return ok ? 0 : -1;
}

static void begin_card(int fd, const struct card_desc *d)
{
    struct stat64 st;
    if (fstat64(fd, &st) != 0 ||
        (g_card.known && st.st_dev == g_card.dev && st.st_ino == g_card.ino && st.st_size > EVENT_AREA))
        return;
    memset(&g_card, 0, sizeof g_card);
    g_card.known = 1;
    g_card.dev = st.st_dev;
    g_card.ino = st.st_ino;
    g_card.next_handle = 1;
    g_card.next_fb = FB_BASE;
    ids_after_records(&g_card.next_handle, &g_card.next_fb);
    const pid_t holder = master_pid();
    g_card.master = holder == 0 || holder == getpid();
    if (holder == 0)
        set_master_pid(getpid());
    g_card.crtc_fb = d->shown;
    if (d->shown != 0 && d->connectors > 0 && d->connector[0].modes > 0)
        fill_mode(&g_card.crtc_mode, &d->connector[0].mode[0]);
}

static struct dumb_buffer *find_dumb(uint32_t handle)
{
    for (int i = 0; i < MAX_OBJECTS; i++)
        if (handle != 0 && g_card.dumb[i].handle == handle)
            return &g_card.dumb[i];
    return NULL;
}

static struct framebuffer *find_fb(uint32_t id)
{
    for (int i = 0; i < MAX_OBJECTS; i++)
        if (id != 0 && g_card.fb[i].id == id)
            return &g_card.fb[i];
    return NULL;
}

/* ---- the requests ------------------------------------------------------ */

static int version_field(char *to, __kernel_size_t *len, const char *value)
{
    const size_t n = strlen(value);
    if (to != NULL && *len > 0)
        memcpy(to, value, n < *len ? n : *len);
    *len = n;
    return 0;
}

static int get_version(const struct card_desc *d, struct drm_version *v)
{
    v->version_major = 1;
    v->version_minor = 0;
    v->version_patchlevel = 0;
    version_field(v->name, &v->name_len, d->driver);
    version_field(v->date, &v->date_len, "0");
    return version_field(v->desc, &v->desc_len, "boardsim card");
}

static int get_cap(const struct card_desc *d, struct drm_get_cap *cap)
{
    if (cap->capability != DRM_CAP_DUMB_BUFFER)
        return refuse(EINVAL);
    cap->value = (uint64_t)d->dumb;
    return 0;
}

/* As the kernel does: a list is copied only when its room holds it all, and
 * every count is set to the list's length. */
static int get_resources(const struct card_desc *d, struct drm_mode_card_res *r)
{
    if (r->count_crtcs >= 1 && r->crtc_id_ptr != 0)
        ((uint32_t *)user(r->crtc_id_ptr))[0] = CRTC_ID;
    if (r->count_connectors >= (uint32_t)d->connectors && r->connector_id_ptr != 0)
        for (int i = 0; i < d->connectors; i++)
            ((uint32_t *)user(r->connector_id_ptr))[i] = CONNECTOR_BASE + (uint32_t)i;
    if (r->count_encoders >= (uint32_t)d->connectors && r->encoder_id_ptr != 0)
        for (int i = 0; i < d->connectors; i++)
            ((uint32_t *)user(r->encoder_id_ptr))[i] = ENCODER_BASE + (uint32_t)i;
    r->count_fbs = 0;
    r->count_crtcs = 1;
    r->count_connectors = (uint32_t)d->connectors;
    r->count_encoders = (uint32_t)d->connectors;
    r->min_width = r->min_height = 0;
    r->max_width = r->max_height = 8192;
    return 0;
}

static int get_connector(const struct card_desc *d, struct drm_mode_get_connector *c)
{
    const int i = (int)c->connector_id - CONNECTOR_BASE;
    if (i < 0 || i >= d->connectors)
        return refuse(ENOENT);
    const struct card_connector *k = &d->connector[i];
    if (c->count_modes >= (uint32_t)k->modes && c->modes_ptr != 0)
        for (int m = 0; m < k->modes; m++)
            fill_mode((struct drm_mode_modeinfo *)user(c->modes_ptr) + m, &k->mode[m]);
    if (c->count_encoders >= 1 && c->encoders_ptr != 0)
        ((uint32_t *)user(c->encoders_ptr))[0] = ENCODER_BASE + (uint32_t)i;
    c->count_modes = (uint32_t)k->modes;
    c->count_encoders = 1;
    c->count_props = 0;
    c->encoder_id = g_card.crtc_connector == c->connector_id ? ENCODER_BASE + (uint32_t)i : 0;
    c->connector_type = k->type;
    c->connector_type_id = k->type_id;
    c->connection = k->connection;
    c->mm_width = c->mm_height = 0;
    c->subpixel = 0;
    return 0;
}

static int get_encoder(const struct card_desc *d, struct drm_mode_get_encoder *e)
{
    const int i = (int)e->encoder_id - ENCODER_BASE;
    if (i < 0 || i >= d->connectors)
        return refuse(ENOENT);
    e->encoder_type = DRM_MODE_ENCODER_VIRTUAL;
    e->crtc_id = g_card.crtc_connector == CONNECTOR_BASE + (uint32_t)i ? CRTC_ID : 0;
    e->possible_crtcs = 1;
    e->possible_clones = 0;
    return 0;
}

static int get_crtc(struct drm_mode_crtc *c)
{
    if (c->crtc_id != CRTC_ID)
        return refuse(ENOENT);
    c->fb_id = g_card.crtc_fb;
    c->x = c->y = 0;
    c->gamma_size = 0;
    c->mode_valid = g_card.crtc_fb != 0;
    c->mode = g_card.crtc_mode;
    return 0;
}

static int set_crtc(const struct card_desc *d, struct drm_mode_crtc *c)
{
    if (!g_card.master)
        return refuse(EACCES);
    if (c->crtc_id != CRTC_ID || (c->fb_id != 0 && c->fb_id != d->shown && find_fb(c->fb_id) == NULL))
        return refuse(EINVAL);
    if (c->count_connectors != 1 || c->set_connectors_ptr == 0)
        return refuse(EINVAL);
    const uint32_t connector = *(const uint32_t *)user(c->set_connectors_ptr);
    if (connector < CONNECTOR_BASE || connector >= CONNECTOR_BASE + (uint32_t)d->connectors || !c->mode_valid)
        return refuse(EINVAL);
    g_card.crtc_fb = c->fb_id;
    g_card.crtc_connector = connector;
    g_card.crtc_mode = c->mode;
    note("setcrtc %u %ux%u connector %u", c->fb_id, c->mode.hdisplay, c->mode.vdisplay, connector);
    return 0;
}

/* A new buffer lies after the card file's end, which grows to hold it. */
static int create_dumb(int fd, const struct card_desc *d, struct drm_mode_create_dumb *c)
{
    if (!d->dumb)
        return refuse(ENOSYS);
    if (c->bpp != 32 || c->width == 0 || c->height == 0 || c->width > 8192 || c->height > 8192)
        return refuse(EINVAL);
    struct dumb_buffer *b = NULL;
    for (int i = 0; b == NULL && i < MAX_OBJECTS; i++)
        if (g_card.dumb[i].handle == 0)
            b = &g_card.dumb[i];
    struct stat64 st;
    if (b == NULL || fstat64(fd, &st) != 0)
        return refuse(ENOMEM);
    /* Rows a little longer than the pixels, as many drivers align them. */
    const uint32_t pitch = (c->width * 4 + 255) / 256 * 256;
    const uint64_t size = ((uint64_t)pitch * c->height + PAGE - 1) / PAGE * PAGE;
    uint64_t offset = ((uint64_t)st.st_size + PAGE - 1) / PAGE * PAGE;
    if (offset < EVENT_AREA)
        offset = EVENT_AREA;
    if (ftruncate64(fd, (off64_t)(offset + size)) != 0)
        return refuse(ENOMEM);
    b->handle = g_card.next_handle++;
    b->width = c->width;
    b->height = c->height;
    b->pitch = pitch;
    b->size = size;
    b->offset = offset;
    c->handle = b->handle;
    c->pitch = pitch;
    c->size = size;
    note("dumb %u %ux%u pitch %u offset %llu", b->handle, b->width, b->height, pitch, (unsigned long long)offset);
    return 0;
}

static int map_dumb(struct drm_mode_map_dumb *m)
{
    const struct dumb_buffer *b = find_dumb(m->handle);
    if (b == NULL)
        return refuse(ENOENT);
    m->offset = b->offset;
    return 0;
}

static int destroy_dumb(struct drm_mode_destroy_dumb *m)
{
    struct dumb_buffer *b = find_dumb(m->handle);
    if (b == NULL)
        return refuse(ENOENT);
    note("destroy %u", b->handle);
    memset(b, 0, sizeof *b);
    return 0;
}

static int add_fb(struct drm_mode_fb_cmd *f)
{
    const struct dumb_buffer *b = find_dumb(f->handle);
    if (b == NULL)
        return refuse(ENOENT);
    if (f->bpp != 32 || f->depth != 24 || f->width > b->width || f->height > b->height || f->pitch < f->width * 4 ||
        (uint64_t)f->pitch * f->height > b->size)
        return refuse(EINVAL);
    struct framebuffer *fb = NULL;
    for (int i = 0; fb == NULL && i < MAX_OBJECTS; i++)
        if (g_card.fb[i].id == 0)
            fb = &g_card.fb[i];
    if (fb == NULL)
        return refuse(ENOMEM);
    fb->id = g_card.next_fb++;
    fb->handle = f->handle;
    f->fb_id = fb->id;
    note("addfb %u dumb %u", fb->id, fb->handle);
    return 0;
}

static int remove_fb(uint32_t *id)
{
    struct framebuffer *fb = find_fb(*id);
    if (fb == NULL)
        return refuse(ENOENT);
    note("rmfb %u", fb->id);
    if (g_card.crtc_fb == fb->id)
        g_card.crtc_fb = 0;
    memset(fb, 0, sizeof *fb);
    return 0;
}

static int dirty_fb(const struct card_desc *d, struct drm_mode_fb_dirty_cmd *c)
{
    if (find_fb(c->fb_id) == NULL)
        return refuse(ENOENT);
    if (!d->dirtyfb) {
        note("dirty %u refused", c->fb_id);
        return refuse(ENOSYS);
    }
    if (!g_card.master)
        return refuse(EACCES);
    if (c->num_clips > MAX_CLIPS)
        return refuse(EINVAL);
    if (c->num_clips == 0)
        note("dirty %u all", c->fb_id);
    const struct drm_clip_rect *clips = user(c->clips_ptr);
    for (uint32_t i = 0; i < c->num_clips; i++)
        note("dirty %u %u %u %u %u", c->fb_id, clips[i].x1, clips[i].y1, clips[i].x2, clips[i].y2);
    return 0;
}

/* The flip completes at once: its event is laid at the start of the card
 * file, where the descriptor is moved to, so the program's read of the card
 * returns it. A second flip before that read is busy, as on a real card. */
static int page_flip(int fd, const struct card_desc *d, struct drm_mode_crtc_page_flip *f)
{
    if (!d->flip)
        return refuse(EINVAL);
    if (!g_card.master)
        return refuse(EACCES);
    if (f->crtc_id != CRTC_ID || find_fb(f->fb_id) == NULL || g_card.crtc_fb == 0)
        return refuse(EINVAL);
    if (g_card.event_pending && lseek64(fd, 0, SEEK_CUR) < (off64_t)sizeof(struct drm_event_vblank))
        return refuse(EBUSY);
    g_card.crtc_fb = f->fb_id;
    note("flip %u", f->fb_id);
    if ((f->flags & DRM_MODE_PAGE_FLIP_EVENT) == 0)
        return 0;
    struct drm_event_vblank e;
    memset(&e, 0, sizeof e);
    e.base.type = DRM_EVENT_FLIP_COMPLETE;
    e.base.length = sizeof e;
    e.user_data = f->user_data;
    e.crtc_id = CRTC_ID;
    if (libc()->pwrite64(fd, &e, sizeof e, 0) != (ssize_t)sizeof e || lseek64(fd, 0, SEEK_SET) != 0)
        return refuse(EIO);
    g_card.event_pending = 1;
    return 0;
}

static int master(int take)
{
    if (!take && !g_card.master)
        return refuse(EINVAL);
    const pid_t holder = master_pid();
    if (take && holder != 0 && holder != getpid()) {
        note("setmaster refused");
        return refuse(EINVAL);
    }
    set_master_pid(take ? getpid() : 0);
    g_card.master = take;
    note(take ? "setmaster" : "dropmaster");
    return 0;
}

int drm_request(int fd, unsigned long request, void *arg)
{
    struct card_desc d;
    read_desc(&d);
    begin_card(fd, &d);
    trace(TRACE_DRM, "drm: request 0x%lx", request);
    if (request == DRM_IOCTL_SET_MASTER || request == DRM_IOCTL_DROP_MASTER)
        return master(request == DRM_IOCTL_SET_MASTER);
    if (arg == NULL)
        return refuse(EFAULT);
    switch (request) {
    case DRM_IOCTL_VERSION:
        return get_version(&d, arg);
    case DRM_IOCTL_GET_CAP:
        return get_cap(&d, arg);
    case DRM_IOCTL_MODE_GETRESOURCES:
        return get_resources(&d, arg);
    case DRM_IOCTL_MODE_GETCONNECTOR:
        return get_connector(&d, arg);
    case DRM_IOCTL_MODE_GETENCODER:
        return get_encoder(&d, arg);
    case DRM_IOCTL_MODE_GETCRTC:
        return get_crtc(arg);
    case DRM_IOCTL_MODE_SETCRTC:
        return set_crtc(&d, arg);
    case DRM_IOCTL_MODE_CREATE_DUMB:
        return create_dumb(fd, &d, arg);
    case DRM_IOCTL_MODE_MAP_DUMB:
        return map_dumb(arg);
    case DRM_IOCTL_MODE_DESTROY_DUMB:
        return destroy_dumb(arg);
    case DRM_IOCTL_MODE_ADDFB:
        return add_fb(arg);
    case DRM_IOCTL_MODE_RMFB:
        return remove_fb(arg);
    case DRM_IOCTL_MODE_DIRTYFB:
        return dirty_fb(&d, arg);
    case DRM_IOCTL_MODE_PAGE_FLIP:
        return page_flip(fd, &d, arg);
    default:
        return refuse(EINVAL);
    }
}
