// Starts a program and reports how long it takes until the screen shows its content:
// the first moment at least MIN_PIXELS pixels of the root window are the page's lime
// (#b6ff5c, within a small tolerance). Prints the milliseconds, or "timeout", then the
// number of screens seen before that on which most of the display was white (a window
// drawn white before its page).
//   startup_probe MIN_PIXELS TIMEOUT_MS PROGRAM [ARGS...]
// The program runs in its own process group, which is ended when the probe is done.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

struct Screen {
  int lime = 0;
  int white = 0;
  int total = 0;
};

Screen screen_read(GdkWindow* root) {
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  Screen seen;
  if (shot == nullptr) return seen;
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  // Every second pixel of every second row is enough to see a button or a page.
  for (int y = 0; y < height; y += 2) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; x += 2) {
      const guchar* p = row + x * channels;
      if (std::abs(p[0] - 0xb6) < 14 && std::abs(p[1] - 0xff) < 14 && std::abs(p[2] - 0x5c) < 14) seen.lime += 4;
      if (p[0] > 240 && p[1] > 240 && p[2] > 240) seen.white += 4;
      seen.total += 4;
    }
  }
  g_object_unref(shot);
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: startup_probe MIN_PIXELS TIMEOUT_MS PROGRAM [ARGS...]\n");
    return 2;
  }
  const int min_pixels = std::atoi(argv[1]);
  const int timeout_ms = std::atoi(argv[2]);
  int no_args = 0;
  gtk_init(&no_args, nullptr);
  GdkWindow* root = gdk_get_default_root_window();

  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  setpgid(child, child);
  long found = -1;
  int white_screens = 0;
  for (;;) {
    const long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const Screen seen = screen_read(root);
    if (seen.lime >= min_pixels) {
      found = elapsed;
      break;
    }
    if (seen.white * 2 > seen.total) ++white_screens;
    if (elapsed > timeout_ms || waitpid(child, nullptr, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-child, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(-child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (found < 0) {
    std::printf("timeout %d\n", white_screens);
    return 1;
  }
  std::printf("%ld %d\n", found, white_screens);
  return 0;
}
