// The screen against its picture: still pictures, the comparison, the diff,
// and the pictures written in update mode.
#include "model/screen_check.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace boardsim {
namespace {

namespace fs = std::filesystem;

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%06X", v);
    return buf;
}

// Hands each still picture that satisfies the probes to done until it
// returns true or the limit passes; whether it did. Between tries the program
// runs a moment of varying length, so the stops do not lock onto one phase of
// a program that redraws in a loop.
template <class Done>
bool watch(const StillPicture &still, Millis limit, const std::vector<Probe> &probes, Done done)
{
    std::minstd_rand pause(1);
    const auto deadline = std::chrono::steady_clock::now() + limit * wait_scale();
    for (;;) {
        if (auto pic = still(probes); pic && done(std::move(*pic)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100 + pause() % 900));
    }
}

// A picture that satisfies the probes; without probes, two in a row that are
// the same (the screen has settled). A name written before in this process
// must get the same picture again, so two scenarios that show one screen
// agree on it.
std::optional<std::string> write_screen(const StillPicture &still, Millis limit, const fs::path &path,
                                        const std::vector<Probe> &probes)
{
#ifndef BOARDSIM_HAVE_PNG
    return "pictures are written by a build with libpng, like the screenshots: not " + path.string();
#endif
    std::optional<Picture> before;
    Picture pic;
    const bool settled = watch(still, limit, probes, [&](Picture next) {
        pic = std::move(next);
        if (!probes.empty() || (before && *before == pic))
            return true;
        before = pic;
        return false;
    });
    if (!settled)
        return "the screen never held still for " + path.filename().string();
    static std::mutex mutex;
    static std::map<fs::path, Picture> written;
    std::lock_guard lock(mutex);
    const auto [it, fresh] = written.emplace(path, pic);
    if (!fresh)
        return it->second == pic ? std::nullopt
                                 : std::optional<std::string>(path.filename().string() +
                                                              " differs from the picture of the same name before");
    const fs::path tmp = path.string() + ".tmp";
    write_png(tmp, pic);
    fs::rename(tmp, path);
    return std::nullopt;
}

}  // namespace

Difference difference(const Picture &a, const Picture &b)
{
    Difference d;
    d.x0 = a.width;
    d.y0 = a.height;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.at(x, y) != b.at(x, y)) {
                ++d.pixels;
                d.x0 = std::min(d.x0, x);
                d.y0 = std::min(d.y0, y);
                d.x1 = std::max(d.x1, x);
                d.y1 = std::max(d.y1, y);
            }
    return d;
}

Picture diff_picture(const Picture &actual, const Picture &golden)
{
    Picture d = actual;
    for (size_t i = 0; i < d.rgb.size(); ++i)
        d.rgb[i] = actual.rgb[i] != golden.rgb[i] ? 0xFF00FF : (actual.rgb[i] >> 2) & 0x3F3F3F;
    return d;
}

std::optional<std::string> mismatch(const StillPicture &still, Millis limit, const std::string &name,
                                    const Picture &golden, const std::vector<Probe> &probes, const fs::path &out,
                                    const std::string &stem)
{
    std::optional<Picture> qualified;
    const bool matched = watch(still, limit, probes, [&](Picture pic) {
        qualified = std::move(pic);
        return *qualified == golden;
    });
    if (matched)
        return std::nullopt;
    // With no picture that satisfied the probes, the screen as it is.
    const Picture actual = qualified ? *qualified : *still({});
    fs::create_directories(out);
    const fs::path actual_path = out / (stem + ".actual.png");
    write_png(actual_path, actual);
    std::ostringstream msg;
    msg << "the screen does not match " << name << "\n  actual " << actual_path.string();
    if (!qualified)
        for (const Probe &p : probes)
            if (!holds(actual, p))
                msg << "\n  (no picture held every expect-pixel above it: in this one pixel " << p.x << "," << p.y
                    << " is " << hex(actual.at(p.x, p.y)) << ", not " << hex(p.rgb) << ")";
    if (actual.width != golden.width || actual.height != golden.height) {
        msg << "\n  size " << actual.width << "x" << actual.height << ", golden " << golden.width << "x"
            << golden.height;
    } else {
        const Difference d = difference(actual, golden);
        const fs::path diff_path = out / (stem + ".diff.png");
        write_png(diff_path, diff_picture(actual, golden));
        msg << "\n  diff   " << diff_path.string() << "\n  " << d.pixels << " pixels differ, within x " << d.x0 << ".."
            << d.x1 << ", y " << d.y0 << ".." << d.y1;
    }
    return msg.str();
}

std::optional<std::string> check_screen(const StillPicture &still, Millis limit, const ScreenOptions &options,
                                        const std::string &name, const std::vector<Probe> &probes)
{
    const fs::path path = options.pictures / name;
    if (options.update)
        return write_screen(still, limit, path, probes);
    if (!fs::exists(path))
        return "no picture " + path.string() + " (written in update mode)";
    const std::string stem =
        (options.stem.empty() ? std::string() : options.stem + "-") + fs::path(name).stem().string();
    return mismatch(still, limit, name, read_png(path), probes, options.out, stem);
}

}  // namespace boardsim
