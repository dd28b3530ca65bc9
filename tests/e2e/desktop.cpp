/*
 * Runs an X server and a tray host as child processes and drives them through command-line X
 * tools. The constructor starts Xvfb first, because the tray host and later tool calls need the
 * display number it reports. Screenshots and window listings are the captured output of a shell
 * command; a screenshot is then decoded into plain RGB rows that can be searched for a colour.
 * Child processes are started by spawn and must be handed to end, which stops and reaps them.
 */
#include "desktop.hpp"

#include "support/eventually.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace e2e {

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string file = dirs.substr(start, end - start) + "/" + program;
    if (::access(file.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts a program with its output discarded; `keep_fd` stays open in the child.
int spawn(const std::vector<std::string>& args, const std::string& display, int keep_fd = -1) {
  int pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Drops inherited descriptors, such as the read end of the constructor's pipe.
    for (int fd = 3; fd < 256; ++fd)
      if (fd != keep_fd) ::close(fd);
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> argv;
    // execvp wants writable strings, so argv points into a copy that must live until the exec.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Asks politely, polls 100 times at 20 ms (about 2 seconds), then kills and waits, so no zombie is
// left.
void end(int pid) {
  // Covers a child that was never started: kill with -1 would signal every process the caller may
  // signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(20000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The cast to unsigned char prevents sign extension of bytes from 0x80 up. The caller ensures that
// four bytes exist at the offset.
std::uint32_t be32(const std::string& d, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Gives the position of the lowest set bit: 0xff00 gives 8. A zero mask gives 0 instead of looping
// forever.
int shift_of(std::uint32_t mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// A TrueColor ZPixmap dump from xwd, 24 or 32 bits a pixel (xwd packs the
// pixels in 24 bits once windows of other depths are on the screen).
std::optional<Screenshot> parse_xwd(const std::string& d) {
  if (d.size() < 100) return std::nullopt;
  std::uint32_t header = be32(d, 0), format = be32(d, 8), width = be32(d, 16), height = be32(d, 20);
  std::uint32_t byte_order = be32(d, 28), bpp = be32(d, 44), line = be32(d, 48);
  std::uint32_t red = be32(d, 56), green = be32(d, 60), blue = be32(d, 64), ncolors = be32(d, 76);
  if (format != 2 || (bpp != 24 && bpp != 32) || width > 10000 || height > 10000) return std::nullopt;
  const std::uint32_t bytes = bpp / 8;
  // Pixels follow the header and a colour map of 12 bytes an entry: a 107-byte header with 256
  // colours puts them at 107 + 3072 = 3179.
  std::size_t pixels = header + static_cast<std::size_t>(ncolors) * 12;
  if (d.size() < pixels + static_cast<std::size_t>(line) * height) return std::nullopt;
  Screenshot s;
  s.width = static_cast<int>(width);
  s.height = static_cast<int>(height);
  s.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows are line bytes apart, which can exceed width * bytes when rows are padded.
      std::size_t at = pixels + static_cast<std::size_t>(y) * line + x * bytes;
      std::uint32_t v = 0;
      for (std::uint32_t i = 0; i < bytes; ++i) {
        std::uint32_t byte = static_cast<unsigned char>(d[at + i]);
        // For 24-bit bytes 11 22 33, order 0 gives 0x332211 and any other order 0x112233.
        v |= byte_order == 0 ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));
      }
      unsigned char* out = &s.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      out[0] = static_cast<unsigned char>((v & red) >> shift_of(red));
      out[1] = static_cast<unsigned char>((v & green) >> shift_of(green));
      out[2] = static_cast<unsigned char>((v & blue) >> shift_of(blue));
    }
  }
  return s;
}

}  // namespace

std::vector<std::string> missing_desktop_programs() {
  std::vector<std::string> out;
  for (const char* p : {"Xvfb", "trayer", "xwd", "xwininfo", "xdotool"})
    if (!on_path(p)) out.push_back(p);
  return out;
}

Screenshot::Match Screenshot::find(int r, int g, int b, int tolerance) const {
  Match m;
  // The box starts inside out, so the first match sets all four edges.
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      if (std::abs(p[0] - r) > tolerance || std::abs(p[1] - g) > tolerance || std::abs(p[2] - b) > tolerance)
        continue;
      ++m.count;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  // Without a match the centre stays 0,0, so callers must check count. Matches at x 10 and 21 give
  // 15, which need not be a matching pixel itself.
  if (m.count) {
    m.x = (x0 + x1) / 2;
    m.y = (y0 + y1) / 2;
  }
  return m;
}

bool Screenshot::save_ppm(const std::string& path) const {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  return static_cast<bool>(out);
}

Desktop::Desktop() {
  // Xvfb picks a free display number and writes it to the pipe.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The child inherits the pipe under the same number, so the -displayfd argument and keep_fd must
  // agree.
  xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "480x160x24", "-nolisten", "tcp"}, "",
                fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of file means that Xvfb closed its end, so waiting longer is pointless.
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Without the newline the number may be cut short, such as "1" of "10".
  if (number.find('\n') == std::string::npos) {
    // A throwing constructor runs no destructor, so children are ended here.
    end(xvfb_);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  // The tray host, started again once should its panel not show up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Does nothing on the first attempt; on the second it stops the earlier host.
    end(trayer_);
    trayer_ = spawn({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "40",
                     "--SetDockType", "false", "--transparent", "false"},
                    display_);
    if (cvg::testing::eventually([this] { return window_tree().find("\"panel\"") != std::string::npos; }, 15.0,
                                 std::chrono::milliseconds(100)))
      return;
  }
  end(trayer_);
  end(xvfb_);
  throw std::runtime_error("the tray host did not start on " + display_);
}

Desktop::~Desktop() {
  // The tray host goes first, while its display still exists.
  end(trayer_);
  end(xvfb_);
}

// X tools print window names through the locale's character set: under the C
// locale xwininfo cannot print a UTF-8 title at all. Every tool runs under
// C.UTF-8 (present on every Debian), whatever the caller's locale.
std::string Desktop::tool_env() const { return "LC_ALL=C.UTF-8 LANG=C.UTF-8 DISPLAY=" + display_ + " "; }

std::string Desktop::run(const std::string& command) const {
  std::string cmd = tool_env() + command;
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  // The exit status is dropped: a failed command shows only as empty or partial output, which
  // parse_xwd rejects.
  return out;
}

std::optional<Screenshot> Desktop::screenshot() const { return parse_xwd(run("xwd -root -silent 2>/dev/null")); }

std::string Desktop::window_tree() const { return run("xwininfo -root -tree 2>/dev/null"); }

bool Desktop::xdotool(const std::string& args) const {
  // The shell splits args, so callers quote what must stay together.
  std::string cmd = tool_env() + "xdotool " + args + " >/dev/null 2>&1";
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace e2e
