// Linked into the benchmark build only: a 10 ms GLib timeout on the UI thread's main context.
// Every gap between two of its ticks longer than 15 ms is printed on standard output as
// "ui-gap <monotonic µs at the late tick> <gap µs>", so a benchmark can find the UI thread's
// longest stall within any stretch of time on the same clock.
#include <glib.h>

#include <cstdio>

namespace {

constexpr guint kTickMs = 10;
constexpr gint64 kReportAboveUs = 15000;

gint64 last_tick = 0;

gboolean tick(gpointer) {
  gint64 now = g_get_monotonic_time();
  if (last_tick != 0 && now - last_tick > kReportAboveUs) {
    std::printf("ui-gap %lld %lld\n", static_cast<long long>(now),
                static_cast<long long>(now - last_tick));
    std::fflush(stdout);
  }
  last_tick = now;
  return G_SOURCE_CONTINUE;
}

// Attached before main runs; the UI thread iterates the default context from its first loop on.
struct Start {
  Start() { g_timeout_add(kTickMs, tick, nullptr); }
} start;

}  // namespace
