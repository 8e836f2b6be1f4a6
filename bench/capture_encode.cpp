// Whole-pipeline benchmark: capture + convert + encode of a private Xvfb screen showing fixed
// content (static desktop, scrolling text, full motion), beside ffmpeg doing the same work.
//
//   capture_encode [--seconds N] [--sizes 1280x720,1920x1080] [--contents static,text,motion]
//
// Every figure comes from one run on this machine; nothing is asserted. A painter process (this
// program re-run with --paint) draws the content at 30 Hz while the pipeline reads the screen.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/x11.hpp"
#include "encoder/openh264.hpp"
#include "support/xvfb_screens.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using pelmor::testing::ScreenSpec;
using pelmor::testing::XvfbScreens;

// The painter, the paced loop, the encoder settings and ffmpeg's -framerate and -g share this
// rate, so the pipelines stay comparable when it changes.
constexpr unsigned kFps = 30;

// This clock sums the CPU time of every thread in the process, so work done on encoder threads
// counts and a stage's CPU time can exceed its wall time.
double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// User + system CPU seconds of another process, from /proc.
double other_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The second field is the program name in parentheses, which may itself hold blanks or ')', so
  // parsing starts after the last ')'. In "7 (a b) S 1", close + 2 lands on the S. A vanished
  // process gives an empty text and the result 0.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // Ticks become seconds: at 100 ticks per second, 250 ticks are 2.5 s. Differences between two
  // readings therefore move in 10 ms steps, too coarse for single frames but fine over a run.
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------------------------------------
// The painter (its own process).

struct Painter {
  xcb_connection_t* c;
  xcb_window_t root;
  xcb_gcontext_t gc;
  unsigned w, h;

  explicit Painter(const char* display) {
    c = xcb_connect(display, nullptr);
    // xcb_connect returns an object even on failure, so the error has to be asked for before the
    // setup data is read.
    if (xcb_connection_has_error(c)) std::exit(3);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    root = s->root;
    w = s->width_in_pixels;
    h = s->height_in_pixels;
    gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, root, 0, nullptr);
  }
  // The foreground stays in the graphics context until the next change. fill() changes it too, so
  // text drawn after a fill needs its own colour() first.
  void colour(std::uint32_t rgb) { xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb); }
  void fill(int x, int y, unsigned fw, unsigned fh, std::uint32_t rgb) {
    colour(rgb);
    const xcb_rectangle_t r{std::int16_t(x), std::int16_t(y), std::uint16_t(fw), std::uint16_t(fh)};
    xcb_poly_fill_rectangle(c, root, gc, 1, &r);
  }
  // xcb buffers requests and the server answers in order, so once this reply is back the drawing
  // sent before it has been processed. The reply is malloc'ed and freed here; free also accepts
  // the null of a failed call.
  void sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

std::string text_line(std::mt19937& rng) {
  static const char* words[] = {"capture", "encoder", "frame", "desktop", "session", "viewer", "pixel",
                                "keyframe", "bitrate", "stream", "support", "remote", "window", "input"};
  std::string line;
  // Whole words are appended until 150 characters are reached. The longest word has 8 and the
  // longest separator 2, so a line ends between 150 and 159 characters, within the one-byte length
  // of an X text request.
  while (line.size() < 150) {
    line += words[rng() % std::size(words)];
    line += rng() % 5 == 0 ? ". " : " ";
  }
  return line;
}

void paint_desktop(Painter& p, std::mt19937& rng, xcb_font_t font) {
  // The gradient adds 0 to 63 to the green byte in bands of 8 rows. On a 720-row screen, y = 360
  // gives 32, so 0x203050 becomes 0x205050. Green peaks at 0x6F and cannot carry into red.
  for (unsigned y = 0; y < p.h; y += 8) p.fill(0, int(y), p.w, 8, 0x203050 + ((y * 64 / p.h) << 8));
  const std::uint32_t colours[] = {0xF0F0F0, 0xE8E8F0, 0xFFFFFF};
  for (int i = 0; i < 3; ++i) {
    // Three overlapping windows step right by a quarter of the screen: at 1280 wide x is 60, 380
    // and 700. The last one is 640 wide and runs past the edge, where the server clips it.
    const int x = 60 + i * int(p.w) / 4, y = 50 + i * 60;
    const unsigned ww = p.w / 2, wh = p.h / 2;
    p.fill(x, y, ww, 28, 0x3060A0);
    p.fill(x, y + 28, ww, wh, colours[i]);
    p.colour(0x101010);
    for (unsigned line = 0; line + 16 < wh; line += 16) {
      // The text is cut to one character per 7 pixels of window width, 91 characters for a
      // 640-pixel window.
      const std::string t = text_line(rng).substr(0, ww / 7);
      xcb_image_text_8(p.c, std::uint8_t(t.size()), p.root, p.gc, std::int16_t(x + 8),
                       std::int16_t(y + 44 + int(line)), t.c_str());
    }
  }
  (void)font;
}

// It has no way out of its loop once painting starts; main ends it with SIGTERM. The fixed seed
// makes the words the same in every run, so the pipelines see equal content.
int paint_main(const char* display, const std::string& content) {
  Painter p(display);
  std::mt19937 rng(42);
  const xcb_font_t font = xcb_generate_id(p.c);
  xcb_open_font(p.c, font, 5, "fixed");
  // The server reads these values in ascending order of the mask bits, background before font,
  // whatever order the mask is written in.
  const std::uint32_t gc_values[] = {0xFFFFFF, font};
  xcb_change_gc(p.c, p.gc, XCB_GC_BACKGROUND | XCB_GC_FONT, gc_values);
  paint_desktop(p, rng, font);
  p.sync();

  // Full motion: a plasma texture twice as wide as the screen, shown at a sliding offset.
  std::vector<std::uint32_t> texture;
  if (content == "motion") {
    // With rows of 2 * w pixels, a window of w pixels starting at any offset below w stays inside
    // its row.
    texture.resize(std::size_t{p.w} * 2 * p.h);
    for (unsigned y = 0; y < p.h; ++y) {
      for (unsigned x = 0; x < 2 * p.w; ++x) {
        const double v = std::sin(x * 0.031) + std::sin(y * 0.043) + std::sin((x + y) * 0.017);
        // Three waves are summed, then each channel is 127 + 120 * sin(...), which stays between 7
        // and 247: it never goes negative and fits its byte without spilling into the next
        // channel.
        const auto r = std::uint32_t(127 + 120 * std::sin(v * 2.1));
        const auto g = std::uint32_t(127 + 120 * std::sin(v * 2.7 + 1));
        const auto b = std::uint32_t(127 + 120 * std::sin(v * 3.3 + 2));
        texture[std::size_t{y} * 2 * p.w + x] = (r << 16) | (g << 8) | b;
      }
    }
  }
  std::vector<std::uint32_t> band;
  // At 1920 pixels wide a band is 1920 * 32 * 4 = 245,760 bytes, against a core limit of 65,535
  // four-byte units, or 262,140 bytes. The size grows with the screen width.
  const unsigned band_rows = 32;  // one PutImage stays below the core request limit

  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (unsigned frame = 0;; ++frame) {
    if (content == "text") {
      // A terminal-like area scrolls up 4 pixels a frame; a new line appears every 4 frames.
      const int top = 40, height = int(p.h) - 80, left = 40, width = int(p.w) - 80;
      // The server copies its own pixels, so no image data crosses the connection. The bottom 4
      // rows keep their old content after the copy and are cleared by the fill that follows.
      xcb_copy_area(p.c, p.root, p.root, p.gc, std::int16_t(left), std::int16_t(top + 4), std::int16_t(left),
                    std::int16_t(top), std::uint16_t(width), std::uint16_t(height - 4));
      p.fill(left, top + height - 4, unsigned(width), 4, 0xFFFFFF);
      // Four frames of 4 pixels make room for one 16-pixel line, so the previous line has just
      // moved clear when this strip is cleared and written. A different scroll step must keep that
      // product at 16.
      if (frame % 4 == 0) {
        p.fill(left, top + height - 16, unsigned(width), 16, 0xFFFFFF);
        p.colour(0x000000);
        const std::string t = text_line(rng).substr(0, std::size_t(width / 6));
        xcb_image_text_8(p.c, std::uint8_t(std::min<std::size_t>(t.size(), 255)), p.root, p.gc,
                         std::int16_t(left + 4), std::int16_t(top + height - 4), t.c_str());
      }
    } else if (content == "motion") {
      // The picture slides 6 pixels a frame and jumps back on wrapping: at 1280 wide, frame 213
      // has offset 1278 and frame 214 has offset 4.
      const unsigned offset = (frame * 6) % p.w;
      band.resize(std::size_t{p.w} * band_rows);
      for (unsigned y0 = 0; y0 < p.h; y0 += band_rows) {
        // The last band is shorter when the height is no multiple of 32: 16 rows at 720, 24 rows
        // at 1080.
        const unsigned rows = std::min(band_rows, p.h - y0);
        // PutImage expects rows packed at the screen width, while texture rows are twice as long,
        // so the visible part of each row is gathered into the band first.
        for (unsigned r = 0; r < rows; ++r) {
          std::memcpy(band.data() + std::size_t{r} * p.w, texture.data() + std::size_t{y0 + r} * 2 * p.w + offset,
                      std::size_t{p.w} * 4);
        }
        xcb_put_image(p.c, XCB_IMAGE_FORMAT_Z_PIXMAP, p.root, p.gc, std::uint16_t(p.w), std::uint16_t(rows), 0,
                      std::int16_t(y0), 0, 24, std::uint32_t(std::size_t{p.w} * rows * 4),
                      reinterpret_cast<const std::uint8_t*>(band.data()));
      }
    }
    // Waiting once per frame flushes the requests and keeps the painter from queueing frames
    // faster than the server draws them.
    p.sync();
    // Deadlines are absolute, so painting time does not lower the rate, and a deadline already
    // past returns at once. One step is 33,333,333 ns, so at most one second needs carrying.
    next.tv_nsec += 1000000000L / kFps;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_sec += 1;
      next.tv_nsec -= 1000000000L;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// The measuring side.

pid_t spawn(std::vector<std::string> args, const std::string& out_path = "/dev/null") {
  // argv points into the strings of args, which is taken by value and so outlives the exec in the
  // child. execv needs the closing null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::fopen(out_path.c_str(), "w");
    if (out) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    execv(argv[0], argv.data());
    // execv takes the name as a path, which suits the painter's absolute one; execvp then searches
    // PATH, which finds a bare "ffmpeg". If both fail, _exit leaves without flushing the stdio
    // buffers copied from the parent, which would print table rows twice.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Wall times are kept per frame because percentiles need the samples; CPU time is just summed and
// reported as a mean.
struct Stage {
  std::vector<double> wall_ms;
  double cpu_s = 0;
  void add(double ms, double cpu) {
    wall_ms.push_back(ms);
    cpu_s += cpu;
  }
  // p is a fraction from 0 to 1. Sorting works on a copy, and the index is truncated: 180 samples
  // at 0.5 give element 90. The min keeps p = 1 on the last element.
  double pct(double p) const {
    if (wall_ms.empty()) return 0;
    auto v = wall_ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
  }
  double cpu_ms_per_frame() const { return wall_ms.empty() ? 0 : cpu_s * 1000 / double(wall_ms.size()); }
};

struct Run {
  unsigned frames = 0;
  double wall_s = 0;
  double cpu_s = 0;    // this process (capture + convert + encode, with the encoder's threads)
  double xcpu_s = 0;   // the X server while it served the run
  std::uint64_t bytes = 0;
  Stage capture, convert, encode;
};

// Our pipeline: capture + encode per tick (paced at 30 fps, or as fast as it goes). The conversion
// happens inside encode; it is timed again on its own on the same frame to show its share.
Run run_ours(pid_t server, double seconds, bool paced, std::uint32_t bitrate_kbps) {
  pelmor::X11ScreenReader reader;
  reader.set_start_time(Clock::now());
  if (auto r = reader.connect(); !r.ok()) {
    std::fprintf(stderr, "connect: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  pelmor::OpenH264Encoder encoder;
  (void)encoder.configure(pelmor::EncoderParams{reader.width(), reader.height(), kFps, bitrate_kbps, 2});
  // I420 holds a full-size luma plane and two quarter-size chroma planes, 3/2 bytes per pixel:
  // 1,382,400 bytes at 1280x720. Allocating once keeps that cost out of the timings.
  std::vector<std::uint8_t> i420(std::size_t{reader.width()} * reader.height() * 3 / 2);

  Run run;
  // This is read after connecting and configuring, so the X server's share of the setup is not
  // charged to the frames.
  const double x0 = other_cpu_s(server);
  const auto start = Clock::now();
  auto next = start;
  const auto period = std::chrono::microseconds(1000000 / kFps);
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    if (paced) {
      std::this_thread::sleep_until(next);
      next += period;
      if (next < Clock::now()) next = Clock::now();  // late: no burst of catch-up frames
    }
    // The clocks are read after the pacing sleep, so waiting enters no stage. t1/c1 close capture
    // and open encode, and t2/c2 do the same for encode and the separate conversion.
    double c0 = process_cpu_s();
    auto t0 = Clock::now();
    auto frame = reader.capture();
    auto t1 = Clock::now();
    double c1 = process_cpu_s();
    if (!frame.ok()) {
      std::fprintf(stderr, "capture: %s\n", frame.error().display().c_str());
      std::exit(1);
    }
    auto encoded = encoder.encode(*frame, run.frames == 0);
    auto t2 = Clock::now();
    double c2 = process_cpu_s();
    if (!encoded.ok()) {
      std::fprintf(stderr, "encode: %s\n", encoded.error().display().c_str());
      std::exit(1);
    }
    for (const auto& e : *encoded) run.bytes += e.data->size();
    // I420 halves the chroma in both directions, so odd sizes are rounded down to even, 1281 to
    // 1280. The stride stays the frame's real row length.
    pelmor::bgra_to_i420(frame->data.data(), frame->width & ~1u, frame->height & ~1u, frame->stride, i420.data());
    auto t3 = Clock::now();
    double c3 = process_cpu_s();
    using ms = std::chrono::duration<double, std::milli>;
    run.capture.add(ms(t1 - t0).count(), c1 - c0);
    run.encode.add(ms(t2 - t1).count(), c2 - c1);
    run.convert.add(ms(t3 - t2).count(), c3 - c2);
    // The sum stops at c2 so that the repeated conversion is not charged twice; encode already
    // contains one.
    run.cpu_s += (c2 - c0);
    ++run.frames;
  }
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  run.xcpu_s = other_cpu_s(server) - x0;
  return run;
}

struct FfmpegRun {
  unsigned frames = 0;
  double wall_s = 0, cpu_s = 0, xcpu_s = 0;
  std::uint64_t bytes = 0;
};

// Runs ffmpeg to its end as a child and takes CPU time from the kernel, frames from its log and
// bytes from its output file. Without encode, the frames are grabbed, converted to yuv420p and
// dropped by the null muxer, which shows the cost before libx264.
FfmpegRun run_ffmpeg(const std::string& display, pid_t server, unsigned w, unsigned h, double seconds, std::uint32_t bitrate_kbps,
                     bool encode, const std::filesystem::path& scratch) {
  const std::string out = (scratch / (encode ? "ffmpeg.h264" : "ffmpeg.yuv")).string();
  const std::string log = (scratch / "ffmpeg.log").string();
  const std::string rate = std::to_string(bitrate_kbps) + "k";
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "x11grab", "-framerate",
                                   std::to_string(kFps), "-video_size", std::to_string(w) + "x" + std::to_string(h),
                                   "-i", display + ".0", "-t", std::to_string(seconds), "-pix_fmt", "yuv420p"};
  if (encode) {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", rate,
                             "-maxrate", rate, "-bufsize", rate, "-g", std::to_string(2 * kFps), "-f", "h264", out});
  } else {
    args.insert(args.end(), {"-c:v", "rawvideo", "-f", "null", "-"});
  }
  FfmpegRun run;
  const double x0 = other_cpu_s(server);
  const auto start = Clock::now();
  const pid_t pid = spawn(args, log);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, threads included. RUSAGE_CHILDREN would also add up
  // painters and earlier ffmpeg runs.
  wait4(pid, &status, 0, &usage);
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  run.xcpu_s = other_cpu_s(server) - x0;
  run.cpu_s = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6 + double(usage.ru_stime.tv_sec) +
              double(usage.ru_stime.tv_usec) * 1e-6;
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The last "frame=  N" of the progress lines.
  for (auto at = text.rfind("frame="); at != std::string::npos;) {
    run.frames = unsigned(std::strtoul(text.c_str() + at + 6, nullptr, 10));
    break;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ffmpeg failed:\n%s\n", text.c_str());
  }
  if (encode) run.bytes = std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0;
  return run;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // This comes before option parsing because the painter child is started with exactly these three
  // arguments.
  if (argc == 4 && std::string(argv[1]) == "--paint") return paint_main(argv[2], argv[3]);

  double seconds = 6;
  std::vector<std::string> sizes = {"1280x720", "1920x1080"};
  std::vector<std::string> contents = {"static", "text", "motion"};
  // Options are read in pairs: an unknown key is skipped together with its value, and a last key
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (key == "--sizes") sizes = split(argv[i + 1]);
    else if (key == "--contents") contents = split(argv[i + 1]);
  }
  // The link names the running binary itself, so starting the painter does not depend on argv[0]
  // or the working directory.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto scratch = std::filesystem::temp_directory_path() / ("capture_encode." + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);

  std::printf("capture + convert + encode, %u fps target, %.0f s per run, %u CPUs\n\n", kFps, seconds,
              std::thread::hardware_concurrency());
  std::printf("| size | content | pipeline | fps (paced) | max fps | capture p50/p95 ms | convert p50/p95 ms | "
              "encode p50/p95 ms | CPU ms/frame (capture, convert, encode) | X server CPU ms/frame | frames per "
              "CPU-s (own / incl. X) | bitrate kbps (target) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& size : sizes) {
    unsigned w = 0, h = 0;
    std::sscanf(size.c_str(), "%ux%u", &w, &h);
    const std::uint32_t kbps = w * h >= 1920u * 1080u ? 4000 : 2000;
    XvfbScreens server({ScreenSpec{w, h, 24}});
    // run_ours passes no display name to its reader, unlike the painter and ffmpeg, which get
    // server.name(), so it relies on this default.
    server.make_default();
    for (const auto& content : contents) {
      const pid_t painter = spawn({self, "--paint", server.name(), content});
      // The motion painter computes its texture before the first moving frame, over 4 million
      // pixels with six sines each at 1920x1080, hence the longer wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(content == "motion" ? 1500 : 500));

      // The four runs follow one another so they do not compete for the CPU. The painter draws
      // throughout, so its load on the X server is part of every X server figure.
      const Run paced = run_ours(server.pid(), seconds, true, kbps);
      const Run flat_out = run_ours(server.pid(), std::min(seconds, 3.0), false, kbps);
      const FfmpegRun ff = run_ffmpeg(server.name(), server.pid(), w, h, seconds, kbps, true, scratch);
      const FfmpegRun ff_raw = run_ffmpeg(server.name(), server.pid(), w, h, seconds, kbps, false, scratch);
      kill(painter, SIGTERM);
      // Reaping the painter also makes sure it is gone before the next one draws on the same
      // screen. The new one covers the whole root first, so no old content remains.
      waitpid(painter, nullptr, 0);

      const double fps = paced.frames / paced.wall_s;
      // Max fps comes from the unpaced run, the other figures from the paced one. Bitrate is bytes
      // * 8 / seconds / 1000: 1,500,000 bytes in 6 s are 2000 kbps.
      std::printf("| %s | %s | ours: OpenH264 | %.1f | %.1f | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.2f, "
                  "%.2f, %.2f | %.2f | %.0f / %.0f | %.0f (%u) |\n",
                  size.c_str(), content.c_str(), fps, flat_out.frames / flat_out.wall_s, paced.capture.pct(0.5),
                  paced.capture.pct(0.95), paced.convert.pct(0.5), paced.convert.pct(0.95), paced.encode.pct(0.5),
                  paced.encode.pct(0.95), paced.capture.cpu_ms_per_frame(), paced.convert.cpu_ms_per_frame(),
                  paced.encode.cpu_ms_per_frame(), paced.xcpu_s * 1000 / paced.frames, paced.frames / paced.cpu_s,
                  paced.frames / (paced.cpu_s + paced.xcpu_s), paced.bytes * 8 / paced.wall_s / 1000, kbps);
      // The max(1u, ...) keeps the per-frame figures finite when ffmpeg reported no frames.
      std::printf("| %s | %s | ffmpeg x11grab + libx264 ultrafast | %.1f | | | | | %.2f (whole process) | %.2f | "
                  "%.0f / %.0f | %.0f (%u) |\n",
                  size.c_str(), content.c_str(), ff.frames / ff.wall_s, ff.cpu_s * 1000 / std::max(1u, ff.frames),
                  ff.xcpu_s * 1000 / std::max(1u, ff.frames), ff.frames / ff.cpu_s, ff.frames / (ff.cpu_s + ff.xcpu_s),
                  ff.bytes * 8 / ff.wall_s / 1000, kbps);
      std::printf("| %s | %s | ffmpeg x11grab + yuv420p, no encode | %.1f | | | | | %.2f (whole process) | %.2f | "
                  "%.0f / %.0f | |\n",
                  size.c_str(), content.c_str(), ff_raw.frames / ff_raw.wall_s,
                  ff_raw.cpu_s * 1000 / std::max(1u, ff_raw.frames), ff_raw.xcpu_s * 1000 / std::max(1u, ff_raw.frames),
                  ff_raw.frames / ff_raw.cpu_s, ff_raw.frames / (ff_raw.cpu_s + ff_raw.xcpu_s));
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
