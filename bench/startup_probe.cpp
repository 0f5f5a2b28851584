// Starts a program and reports how long it takes until the screen shows its content:
// the first moment at least MIN_PIXELS pixels of the root window are the page's lime
// (#b6ff5c, within a small tolerance). Prints the milliseconds, or "timeout".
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

int lime_pixels(GdkWindow* root) {
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (shot == nullptr) return 0;
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  int count = 0;
  // Every second pixel of every second row is enough to see a button or a page.
  for (int y = 0; y < height; y += 2) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; x += 2) {
      const guchar* p = row + x * channels;
      if (std::abs(p[0] - 0xb6) < 14 && std::abs(p[1] - 0xff) < 14 && std::abs(p[2] - 0x5c) < 14) ++count;
    }
  }
  g_object_unref(shot);
  return count * 4;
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
  for (;;) {
    const long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (lime_pixels(root) >= min_pixels) {
      found = elapsed;
      break;
    }
    if (elapsed > timeout_ms || waitpid(child, nullptr, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-child, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(-child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (found < 0) {
    std::printf("timeout\n");
    return 1;
  }
  std::printf("%ld\n", found);
  return 0;
}
