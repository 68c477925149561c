// The peer decoders the loader is measured against: SDL2's BMP loader with a
// conversion to ARGB8888, and stb_image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Loads the file and returns its pixels as 0xAARRGGBB words, top row first
// (empty on failure), for checking against bmp_load.
std::vector<uint32_t> sdl_pixels(const std::string &path);
std::vector<uint32_t> stb_pixels(const std::string &path);
// One timed load as a program would do it: decode, then release everything.
void sdl_load_once(const char *path);
void stb_load_once(const char *path);
