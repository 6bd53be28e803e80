// Measures, from outside, how long a program takes from exec until one pixel of its window
// shows a given colour: forks, execs the program in a process group of its own, polls the
// pixel of the program's top-level windows (found by _NET_WM_PID) about every millisecond, and
// prints "painted <ms>". Then ends the program (SIGTERM, SIGKILL to its group after 10 s).
//
// usage: paint_probe X Y RRGGBB TOLERANCE TIMEOUT_MS PROGRAM [ARGS...]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A window can vanish or be unmapped between the query and the read.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

long pid_of(Display* dpy, Window w, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && count == 1 && format == 32)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  return pid;
}

bool shows(Display* dpy, Window root, pid_t pid, Atom pid_atom, int x, int y, unsigned rgb,
           int tolerance) {
  Window r = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &r, &parent, &children, &n)) return false;
  bool hit = false;
  for (unsigned i = 0; i < n && !hit; ++i) {
    if (pid_of(dpy, children[i], pid_atom) != pid) continue;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
    if (x >= a.width || y >= a.height) continue;
    XImage* img = XGetImage(dpy, children[i], x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) continue;
    unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    auto near = [tolerance](unsigned long a8, unsigned b8) {
      return std::abs(static_cast<int>(a8) - static_cast<int>(b8)) <= tolerance;
    };
    hit = near((p >> 16) & 0xFF, (rgb >> 16) & 0xFF) && near((p >> 8) & 0xFF, (rgb >> 8) & 0xFF) &&
          near(p & 0xFF, rgb & 0xFF);
  }
  if (children != nullptr) XFree(children);
  return hit;
}

void end_program(pid_t pid) {
  kill(pid, SIGTERM);
  double deadline = now_ms() + 10000;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (now_ms() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(5000);
  }
  // Whatever the program started in its group and left behind.
  kill(-pid, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: paint_probe X Y RRGGBB TOLERANCE TIMEOUT_MS PROGRAM [ARGS...]\n");
    return 2;
  }
  int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  unsigned rgb = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 16));
  int tolerance = std::atoi(argv[4]);
  double timeout = std::atof(argv[5]);
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "paint_probe: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(dpy);

  double t0 = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execvp(argv[6], argv + 6);
    std::perror("paint_probe: exec");
    _exit(127);
  }
  setpgid(pid, pid);
  int rc = 1;
  for (;;) {
    if (shows(dpy, root, pid, pid_atom, x, y, rgb, tolerance)) {
      std::printf("painted %.3f\n", now_ms() - t0);
      rc = 0;
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "paint_probe: the program ended before painting\n");
      kill(-pid, SIGKILL);
      return 1;
    }
    if (now_ms() - t0 > timeout) {
      std::fprintf(stderr, "paint_probe: not painted within %.0f ms\n", timeout);
      break;
    }
    usleep(1000);
  }
  std::fflush(stdout);
  end_program(pid);
  XCloseDisplay(dpy);
  return rc;
}
