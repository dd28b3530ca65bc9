// A throw-away X desktop for the tray tests: a virtual screen (Xvfb) with a
// system-tray host (trayer), screenshots of it, and pointer and keyboard
// input through xdotool.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The programs a Desktop needs that are not on the search path (empty when
// all are there).
std::vector<std::string> missing_desktop_programs();

struct Screenshot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // rows top to bottom, 3 bytes a pixel

  // Pixels within `tolerance` of the colour in each channel: their count and
  // the centre of their bounding box.
  struct Match {
    int count = 0;
    int x = 0, y = 0;
  };
  Match find(int r, int g, int b, int tolerance) const;
  // Writes a binary PPM image.
  bool save_ppm(const std::string& path) const;
};

class Desktop {
 public:
  // Starts the screen and the tray host; throws std::runtime_error when
  // either does not come up in time.
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  std::optional<Screenshot> screenshot() const;
  // The window tree (xwininfo -root -tree), names included.
  std::string window_tree() const;
  // Runs xdotool with these arguments; true when it succeeded.
  bool xdotool(const std::string& args) const;

 private:
  std::string tool_env() const;
  std::string run(const std::string& command) const;
  int xvfb_ = -1, trayer_ = -1;
  std::string display_;
};

}  // namespace e2e
