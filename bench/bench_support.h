// What both benchmark programs measure against: the loader's own file read,
// its read+memcpy limit, and the bytes a drawing call writes, with the block
// fill and copy of exactly those bytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Bytes = std::unique_ptr<unsigned char, FreeDeleter>;

// Makes the compiler assume that p's memory is read and written here, so the
// work that produced it is kept.
inline void keep(const void *p)
{
    asm volatile("" : : "r"(p) : "memory");
}

// The file as the loader reads it: one size query, one buffer, one read.
// Throws when the file cannot be read whole.
Bytes read_whole(const char *path, size_t *size);

struct Picture {
    std::string label;  // e.g. "24-bit 800x480"
    std::string path;
    int w = 0, h = 0;
    size_t pixel_off = 0, pixel_bytes = 0;
};

// The picture's size and where its pixel array lies, from its header.
Picture describe(const std::string &label, const std::string &path);

// The loader's limit: the same read, the Image allocated, and one block copy
// of the file's pixel bytes into it.
void read_and_copy(const Picture &p);

// One bmp_load of the file, its pixels then released.
void load_once(const char *path);

struct Span {
    size_t off, len;  // bytes from fb_map
};
using Spans = std::vector<Span>;

// Every word that draw changes on a screen of either of two sentinel words,
// as runs of consecutive bytes of the mapping; the screen is cleared after.
Spans footprint(const std::function<void()> &draw);
size_t span_bytes(const Spans &spans);

// The fill and the copy of exactly those bytes, one call per run; a copy of
// one run reads from the start of src, of several from their own offsets in
// src (a screen-sized buffer).
void memset_spans(const Spans &spans);
void memcpy_spans(const Spans &spans, const unsigned char *src);
// A screen's worth of source bytes for the copy baselines.
std::vector<unsigned char> &copy_source();

// The library prints a line per picture it loads: standard output goes to
// /dev/null from here on, and the returned stream (null on failure) is the
// original one, for the table.
FILE *divert_stdout();
