// The SDL window of boardsim run --window: one loop on the main thread that
// turns mouse and keys into touch batches and infrared codes, and redraws
// the board's screen and the side panel about sixty times a second.
#include "window/window.h"

#include "interposer.h"

#include <SDL.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "window/panel.h"
#include "window/recorder.h"

namespace boardsim {
namespace {

// The keyboard keys that stand for the remote's; both Enter keys are its Enter.
constexpr std::pair<SDL_Keycode, const char *> kKeyboard[] = {
    {SDLK_UP, "Up"},         {SDLK_DOWN, "Down"},    {SDLK_LEFT, "Left"},
    {SDLK_RIGHT, "Right"},   {SDLK_RETURN, "Enter"}, {SDLK_KP_ENTER, "Enter"},
    {SDLK_ESCAPE, "Escape"}, {SDLK_SPACE, "Space"},  {SDLK_0, "0"},
    {SDLK_1, "1"},           {SDLK_2, "2"},          {SDLK_3, "3"},
    {SDLK_4, "4"},           {SDLK_5, "5"},          {SDLK_6, "6"},
    {SDLK_7, "7"},           {SDLK_8, "8"},          {SDLK_9, "9"},
};

const RemoteKey *remote_key(SDL_Keycode k)
{
    auto kb = std::find_if(std::begin(kKeyboard), std::end(kKeyboard), [k](const auto &b) { return b.first == k; });
    if (kb == std::end(kKeyboard))
        return nullptr;
    auto it = std::find_if(std::begin(kRemoteKeys), std::end(kRemoteKeys),
                           [kb](const RemoteKey &r) { return std::strcmp(r.name, kb->second) == 0; });
    return it == std::end(kRemoteKeys) ? nullptr : it;
}

constexpr int kToneHz = 2000, kRate = 44100;
constexpr int16_t kToneLevel = 3000;

std::string hex_code(const IrCode &c)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X", c[0], c[1], c[2]);
    return text;
}

// The buzzer heard: a square wave over the timeline's on spans, played a
// fixed delay behind the board, so every tone and gap keeps the length the
// program gave it (the delay covers an audio buffer and the log's reading).
struct Sound {
    explicit Sound(const OutputWatch &o) : outputs(o) { }
    const OutputWatch &outputs;
    // Audio thread only:
    unsigned phase = 0;
    double at_ms = -1;  // board time of the next sample rendered
};

constexpr double kSoundDelayMs = 80;

double monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

void sound_callback(void *user, Uint8 *stream, int len)
{
    auto *sound = static_cast<Sound *>(user);
    auto *out = reinterpret_cast<int16_t *>(stream);
    const int count = len / 2;
    constexpr double sample_ms = 1000.0 / kRate;
    // Follows the board's clock: the audio device's own drifts from it.
    const double want = monotonic_ms() - kSoundDelayMs;
    if (sound->at_ms < 0 || std::abs(sound->at_ms - want) > kSoundDelayMs / 2)
        sound->at_ms = want;
    const std::vector<Sample> beeps = sound->outputs.buzzer();
    auto next =
        std::upper_bound(beeps.begin(), beeps.end(), sound->at_ms, [](double t, const Sample &s) { return t < s.ms; });
    bool on = next != beeps.begin() && std::prev(next)->value != 0;
    constexpr unsigned half = kRate / kToneHz / 2;
    for (int i = 0; i < count; ++i, ++sound->phase, sound->at_ms += sample_ms) {
        for (; next != beeps.end() && next->ms <= sound->at_ms; ++next)
            on = next->value != 0;
        out[i] = on ? ((sound->phase / half) % 2 ? kToneLevel : static_cast<int16_t>(-kToneLevel)) : 0;
    }
}

// Whether the program has read every touch sent so far and then found its
// queue empty, seen the way the replay's wait-read sees it: an idle mark
// laid once the queue is drained, removed by the program's next empty read.
// Looked at once a frame while recording, and once more before an input.
class ReadWatch {
public:
    explicit ReadWatch(SimBoard &board) : board_(board), mark_(board.root().touch_file(BOARDSIM_IDLE)) { }

    // A touch batch was written: a read seen before it counts no more.
    void sent()
    {
        std::error_code ec;
        if (laid_)
            std::filesystem::remove(mark_, ec);
        laid_ = read_ = waited_ = false;
    }
    // Whether everything sent has been read, looking once.
    bool poll()
    {
        if (read_)
            return true;
        if (!laid_) {
            if (!board_.wait_touch_consumed(Millis(0)))
                return false;
            std::ofstream mark(mark_);
            laid_ = true;
        }
        read_ = !std::filesystem::exists(mark_);
        return read_;
    }
    // Before the next input: whether the program had read the touches by
    // now. Once it has taken them all it reads its empty queue again within
    // milliseconds, so the window waits for that, at most once a batch and
    // for a second (a program that has stopped reading its touches).
    bool read_by_now()
    {
        if (poll() || !laid_ || waited_)
            return read_;
        waited_ = true;
        return wait_for([&] { return poll(); }, Millis(1000));
    }

private:
    SimBoard &board_;
    std::string mark_;
    bool laid_ = false, read_ = false, waited_ = false;
};

struct SdlDeleter {
    void operator()(SDL_Window *w) const { SDL_DestroyWindow(w); }
    void operator()(SDL_Renderer *r) const { SDL_DestroyRenderer(r); }
    void operator()(SDL_Texture *t) const { SDL_DestroyTexture(t); }
};

std::string no_display(const std::string &why)
{
    return "no display for the window (" + why + "); without --window the board is driven from the terminal";
}

// SDL itself, shut down on every way out. Only a display someone looks at
// will do: without one SDL falls back to its offscreen driver, and boardsim
// would wait for a window nobody can see or close. SDL_VIDEODRIVER, when
// set, still chooses.
struct SdlSession {
    SdlSession()
    {
        std::string displays;  // what was tried, for the message
        if (const char *forced = std::getenv("SDL_VIDEODRIVER"); forced == nullptr || *forced == '\0') {
            std::string drivers;
            for (const auto &[var, driver] : {std::pair{"DISPLAY", "x11"}, std::pair{"WAYLAND_DISPLAY", "wayland"}})
                if (const char *v = std::getenv(var); v != nullptr && *v != '\0') {
                    drivers += (drivers.empty() ? "" : ",") + std::string(driver);
                    displays += (displays.empty() ? "" : " or ") + std::string(var) + "=" + v;
                }
            if (drivers.empty())
                throw std::runtime_error(no_display("$DISPLAY and $WAYLAND_DISPLAY are unset"));
            // Only those: after a display that fails SDL would try the rest,
            // Wayland printing a line of its own and the offscreen driver
            // opening where nobody sees it.
            SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
        }
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            const std::string error = SDL_GetError();
            SDL_Quit();
            throw std::runtime_error(
                no_display("SDL cannot open " + (displays.empty() ? "its video driver" : displays) + ": " + error));
        }
    }
    ~SdlSession() { SDL_Quit(); }
};

// Where there is no sound device, ALSA prints a handful of lines of its own
// to standard error as SDL opens the default one, before boardsim's single
// line about it. Its error handler is the way to quiet it. SDL loads
// libasound at run time, so the handler is set in the same library, loaded
// the same way: no build dependency, and nothing done where ALSA is missing.
void quiet_alsa_errors(const char *, int, const char *, int, const char *, ...)
{ }

void quiet_alsa()
{
    using Handler = void (*)(const char *, int, const char *, int, const char *, ...);
    // Never unloaded, so the handler stays set while SDL's own load comes and goes.
    static void *const alsa = SDL_LoadObject("libasound.so.2");
    if (alsa == nullptr) {
        SDL_ClearError();
        return;
    }
    if (auto set = reinterpret_cast<int (*)(Handler)>(SDL_LoadFunction(alsa, "snd_lib_error_set_handler")))
        set(quiet_alsa_errors);
}

class Window {
public:
    Window(SimBoard &board, const WindowOptions &o);
    ~Window();
    int run();

private:
    void say(const std::string &line) const
    {
        if (opt_.say)
            opt_.say(line);
    }
    void fit_scale();
    void print_keys() const;
    void open_audio();
    void handle(const SDL_Event &e);
    void key(SDL_Keycode k);
    void sync_touches(Recorder::Clock::time_point at);
    std::optional<std::array<int, 2>> screen_point(int wx, int wy, bool clamp) const;
    void refresh();
    void screenshot();

    SimBoard &board_;
    WindowOptions opt_;
    std::ofstream record_file_;
    std::unique_ptr<Recorder> recorder_;
    ReadWatch read_watch_;
    SdlSession sdl_;
    std::unique_ptr<SDL_Window, SdlDeleter> window_;
    std::unique_ptr<SDL_Renderer, SdlDeleter> renderer_;
    std::unique_ptr<SDL_Texture, SdlDeleter> texture_;
    SDL_AudioDeviceID audio_ = 0;
    Sound sound_;
    Canvas canvas_;
    std::vector<KeyMapLine> keys_;
    Recorder::Clock::time_point keys_read_;
    bool running_ = true, touching_ = false, exit_seen_ = false;
    std::array<int, 2> last_touch_{};
};

Window::Window(SimBoard &board, const WindowOptions &o)
      : board_(board), opt_(o), read_watch_(board), sound_(board.outputs())
{
    canvas_ = make_canvas(static_cast<int>(board.screen().width()), static_cast<int>(board.screen().height()));
    fit_scale();
    if (!o.record.empty()) {
        record_file_.open(o.record, std::ios::trunc);
        if (!record_file_)
            throw std::runtime_error("cannot write " + o.record);
    }
    if (o.start)
        o.start();
    // The recording's clock starts with the program, before SDL takes its time.
    if (record_file_.is_open())
        recorder_ = std::make_unique<Recorder>(record_file_, o.program, Recorder::Clock::now(), o.workdir);
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
    const std::string title = "boardsim: " + o.program;
    window_.reset(SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                   canvas_.width() * opt_.scale, canvas_.h * opt_.scale, 0));
    if (window_)
        renderer_.reset(SDL_CreateRenderer(window_.get(), -1, SDL_RENDERER_SOFTWARE));
    if (renderer_)
        texture_.reset(SDL_CreateTexture(renderer_.get(), SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                         canvas_.width(), canvas_.h));
    if (!texture_)
        throw std::runtime_error(std::string("no window: ") + SDL_GetError());
    SDL_SetTextureBlendMode(texture_.get(), SDL_BLENDMODE_NONE);
    open_audio();
    keys_ = key_map(opt_.workdir);
    keys_read_ = Recorder::Clock::now();
    print_keys();
}

// A window larger than the display would show part of the board, perhaps
// without its panel: the largest scale that fits the display's usable area
// (the one the centred window opens on) is used instead.
void Window::fit_scale()
{
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0)
        return;
    int fit = opt_.scale;
    while (fit > 1 && (canvas_.width() * fit > usable.w || canvas_.h * fit > usable.h))
        --fit;
    if (fit == opt_.scale)
        return;
    say("boardsim: --scale " + std::to_string(opt_.scale) + " does not fit the " + std::to_string(usable.w) + "x" +
        std::to_string(usable.h) + " display; using " + std::to_string(fit));
    opt_.scale = fit;
}

Window::~Window()
{
    if (audio_ != 0)
        SDL_CloseAudioDevice(audio_);
}

void Window::open_audio()
{
    SDL_AudioSpec want{}, have{};
    want.freq = kRate;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 1024;
    want.callback = sound_callback;
    want.userdata = &sound_;
    quiet_alsa();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0)
        audio_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (audio_ == 0) {
        say(std::string("boardsim: no sound (") + SDL_GetError() +
            "); the buzzer is only shown (SDL_AUDIODRIVER=dummy silences this)");
        return;
    }
    SDL_PauseAudioDevice(audio_, 0);
}

void Window::print_keys() const
{
    say("boardsim: window " + std::to_string(canvas_.width() * opt_.scale) + "x" +
        std::to_string(canvas_.h * opt_.scale) + "; the mouse is the finger, the keyboard the remote:");
    for (const KeyMapLine &k : keys_)
        say("  " + k.key + " -> ir " + hex_code(k.code) + (k.board.empty() ? "" : " (learned as " + k.board + ")"));
    say("  F12 -> screenshot of the screen (boardsim-shot-NNN.png)");
    if (recorder_) {
        say("  P -> record expect-pixel of the point under the mouse");
        say("  L -> record wait-line of the last line printed");
        say("boardsim: recording to " + opt_.record);
    }
}

// Window pixels to screen pixels; off the screen: nothing, or the nearest
// edge point while a finger is down (a drag that leaves the screen).
std::optional<std::array<int, 2>> Window::screen_point(int wx, int wy, bool clamp) const
{
    int x = wx / opt_.scale, y = wy / opt_.scale;
    if (clamp) {
        x = std::clamp(x, 0, canvas_.screen_w - 1);
        y = std::clamp(y, 0, canvas_.h - 1);
    }
    if (wx < 0 || wy < 0 || x >= canvas_.screen_w || y >= canvas_.h)
        return std::nullopt;
    return std::array<int, 2>{x, y};
}

void Window::handle(const SDL_Event &e)
{
    const auto now = Recorder::Clock::now();
    switch (e.type) {
    case SDL_QUIT:
        running_ = false;
        break;
    case SDL_MOUSEBUTTONDOWN:
        if (e.button.button != SDL_BUTTON_LEFT || touching_)
            break;
        if (auto p = screen_point(e.button.x, e.button.y, false)) {
            touching_ = true;
            last_touch_ = *p;
            sync_touches(now);
            board_.press((*p)[0], (*p)[1]);
            read_watch_.sent();
            if (recorder_)
                recorder_->press((*p)[0], (*p)[1], now);
        }
        break;
    case SDL_MOUSEMOTION:
        if (auto p = touching_ ? screen_point(e.motion.x, e.motion.y, true) : std::nullopt; p && *p != last_touch_) {
            last_touch_ = *p;
            board_.move((*p)[0], (*p)[1]);
            read_watch_.sent();
            if (recorder_)
                recorder_->move((*p)[0], (*p)[1], now);
        }
        break;
    case SDL_MOUSEBUTTONUP:
        if (e.button.button != SDL_BUTTON_LEFT || !touching_)
            break;
        touching_ = false;
        board_.release();
        read_watch_.sent();
        if (recorder_)
            recorder_->release(now);
        break;
    case SDL_KEYDOWN:
        if (e.key.repeat == 0)
            key(e.key.keysym.sym);
        break;
    default:
        break;
    }
}

void Window::key(SDL_Keycode k)
{
    const auto now = Recorder::Clock::now();
    if (k == SDLK_F12) {
        screenshot();
        return;
    }
    if (k == SDLK_p || k == SDLK_l) {
        if (!recorder_) {
            say("[not recording: start with --record FILE]");
        } else if (k == SDLK_l) {
            const std::string line = board_.program().last_line(Stream::out);
            if (line.empty())
                say("[record: no line printed yet]");
            recorder_->wait_line(line, now);
            if (!line.empty())
                say("[record: wait-line " + line + "]");
        } else {
            int wx = 0, wy = 0;
            SDL_GetMouseState(&wx, &wy);
            if (auto p = screen_point(wx, wy, false)) {
                const uint32_t rgb = board_.pixel((*p)[0], (*p)[1]) & 0xFFFFFF;
                recorder_->expect_pixel((*p)[0], (*p)[1], rgb, now);
                char text[64];
                std::snprintf(text, sizeof text, "[record: expect-pixel %d %d 0x%06X]", (*p)[0], (*p)[1], rgb);
                say(text);
            } else {
                say("[record: the mouse is not over the screen]");
            }
        }
        return;
    }
    const RemoteKey *r = remote_key(k);
    if (r == nullptr)
        return;
    sync_touches(now);
    board_.ir_bytes({r->code.begin(), r->code.end()});
    if (recorder_)
        recorder_->ir(r->code, now);
    say("[remote " + std::string(r->name) + ": " + hex_code(r->code) + "]");
}

// Before a press or a remote key: when the program had read the touches
// before it, the replay waits for that as well, so its input reaches the
// program in the session's order on a machine of any speed (a key sent
// before the touches were read would find the program elsewhere).
void Window::sync_touches(Recorder::Clock::time_point at)
{
    if (recorder_ && recorder_->touches_unread() && read_watch_.read_by_now())
        recorder_->wait_read(at);
}

void Window::screenshot()
{
    for (int n = 1; n < 1000; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "boardsim-shot-%03d.png", n);
        if (std::filesystem::exists(name))
            continue;
        board_.screenshot(name);
        say(std::string("[screenshot ") + name + "]");
        return;
    }
    say("[screenshot: no free name]");
}

void Window::refresh()
{
    PanelState s;
    for (int n = 1; n <= 5; ++n)
        s.leds[n - 1] = board_.outputs().led_on(n);
    const auto beeps = board_.outputs().buzzer();
    s.buzzer = !beeps.empty() && beeps.back().value != 0;
    s.frames = split_tx_frames(board_.tx_bytes());
    s.recording = recorder_ != nullptr;
    // The program learns codes while it runs (its Learn page): the map is read again every second.
    if (const auto now = Recorder::Clock::now(); now - keys_read_ >= std::chrono::seconds(1)) {
        keys_ = key_map(opt_.workdir);
        keys_read_ = now;
    }
    s.keys = keys_;
    if (recorder_ && recorder_->touches_unread())
        read_watch_.poll();
    if (!exit_seen_) {
        if (auto st = board_.exit_status(Millis(0))) {
            exit_seen_ = true;
            say("[exit " + std::to_string(*st) + "]");
            if (recorder_)
                recorder_->expect_exit(*st, Recorder::Clock::now());
            const std::string title = "boardsim: " + opt_.program + " (exited " + std::to_string(*st) + ")";
            SDL_SetWindowTitle(window_.get(), title.c_str());
        }
    }
    copy_screen(board_.root().path(), canvas_);
    draw_panel(canvas_, s);
    SDL_UpdateTexture(texture_.get(), nullptr, canvas_.pixels.data(), canvas_.width() * 4);
    SDL_RenderClear(renderer_.get());
    SDL_RenderCopy(renderer_.get(), texture_.get(), nullptr, nullptr);
    SDL_RenderPresent(renderer_.get());
}

int Window::run()
{
    while (running_) {
        SDL_Event e;
        if (SDL_WaitEventTimeout(&e, 15) != 0) {
            try {
                do
                    handle(e);
                while (running_ && SDL_PollEvent(&e) != 0);
            } catch (const std::exception &ex) {
                say(std::string("[failed: ") + ex.what() + "]");
            }
        }
        refresh();
    }
    if (recorder_)
        recorder_->finish(Recorder::Clock::now());
    if (!exit_seen_)
        board_.stop();
    return 0;
}

}  // namespace

int run_window(SimBoard &board, const WindowOptions &options)
{
    if (options.scale < 1 || options.scale > 8)
        throw std::runtime_error("the scale must be 1 to 8");
    Window w(board, options);
    return w.run();
}

}  // namespace boardsim
