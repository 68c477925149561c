// What both benchmark programs measure against (see bench_support.h).
#include "bench_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "device.h"
#include "fb_peek.h"

namespace {

// Supplies the reference costs that drawing and loading are measured against. Loading references
// reread a BMP and block-copy its pixel bytes at the offsets describe took from the header.
// Drawing references start with footprint, which runs a draw on the mapped screen and records the
// byte runs it changed; memset_spans and memcpy_spans then write those runs. The framebuffer must
// already be mapped before any screen function runs.
unsigned char *fb_bytes()
{
    return reinterpret_cast<unsigned char *>(fb_state().map);
}

}  // namespace

Bytes read_whole(const char *path, size_t *size)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot open ") + path);
    struct stat st { };
    fstat(fd, &st);
    *size = size_t(st.st_size);
    Bytes buf(static_cast<unsigned char *>(std::malloc(*size)));
    const ssize_t got = read(fd, buf.get(), *size);
    // Closed before the length check, so the throw below leaks no descriptor.
    close(fd);
    if (got != st.st_size)
        throw std::runtime_error(std::string("short read of ") + path);
    return buf;
}

Picture describe(const std::string &label, const std::string &path)
{
    size_t size = 0;
    Bytes f = read_whole(path.c_str(), &size);
    auto le32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, f.get() + at, 4);
        return v;
    };
    Picture p{label, path};
    p.w = int(le32(18));
    p.h = int(le32(22));
    // The bit count is a 16-bit field; the mask drops the two bytes of the next field read with
    // it.
    const size_t bits = le32(28) & 0xFFFF;
    p.pixel_off = le32(10);
    // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3 words, 12
    // bytes.
    p.pixel_bytes = (size_t(p.w) * bits + 31) / 32 * 4 * size_t(p.h);
    return p;
}

void read_and_copy(const Picture &p)
{
    size_t size = 0;
    Bytes f = read_whole(p.path.c_str(), &size);
    Bytes image(static_cast<unsigned char *>(std::malloc(size_t(p.w) * size_t(p.h) * 4)));
    std::memcpy(image.get(), f.get() + p.pixel_off, p.pixel_bytes);
    keep(image.get());
}

void load_once(const char *path)
{
    int w = 0, h = 0;
    uint32_t *px = bmp_load(path, &w, &h);
    keep(px);
    std::free(px);
}

Spans footprint(const std::function<void()> &draw)
{
    uint32_t *const screen = fb_state().map;
    const size_t words = fb_state().map_len / 4;
    std::vector<bool> touched(words, false);
    // A word drawn in one sentinel's own value goes unnoticed in that pass but shows in the other.
    // draw runs twice, so state it advances moves two steps.
    for (uint32_t sentinel : {0x5A17C3E1u, 0xA5E83C1Eu}) {
        std::fill_n(screen, words, sentinel);
        draw();
        for (size_t i = 0; i < words; ++i)
            if (screen[i] != sentinel)
                touched[i] = true;
    }
    fb_clear();
    Spans spans;
    for (size_t i = 0; i < words;) {
        if (!touched[i]) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < words && touched[j])
            ++j;
        // Word indexes become bytes: words 5 to 7 give offset 20, length 12.
        spans.push_back({4 * i, 4 * (j - i)});
        i = j;
    }
    return spans;
}

size_t span_bytes(const Spans &spans)
{
    size_t n = 0;
    for (const Span &s : spans)
        n += s.len;
    return n;
}

void memset_spans(const Spans &spans)
{
    unsigned char *const screen = fb_bytes();
    for (const Span &s : spans)
        std::memset(screen + s.off, 0x3C, s.len);
    keep(screen);
}

std::vector<unsigned char> &copy_source()
{
    // Sized once, at the first call; a screen mapped later does not resize it.
    static std::vector<unsigned char> src(fb_state().map_len, 0x77);
    return src;
}

void memcpy_spans(const Spans &spans, const unsigned char *src)
{
    const bool from_start = spans.size() == 1;
    unsigned char *const screen = fb_bytes();
    for (const Span &s : spans)
        std::memcpy(screen + s.off, src + (from_start ? 0 : s.off), s.len);
    keep(screen);
}

FILE *divert_stdout()
{
    // Duplicated before dup2 replaces descriptor 1, or the original output would be lost.
    FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    const int null_fd = open("/dev/null", O_WRONLY);
    if (!out || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
        return nullptr;
    close(null_fd);
    return out;
}
