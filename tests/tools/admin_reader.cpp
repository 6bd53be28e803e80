// Reads one administrator-step message from standard input with the limits given as arguments
// (stall and total, in milliseconds) and says how the read ended: the unit tests run it under an
// address-space limit, which the test binary itself, with all its libraries, cannot start under.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "self_update/admin_step.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: admin_reader STALL_MS TOTAL_MS < message\n", stderr);
    return 2;
  }
  self_update::AdminLimits limits;
  limits.stall = std::chrono::milliseconds(std::atoll(argv[1]));
  limits.total = std::chrono::milliseconds(std::atoll(argv[2]));
  auto message = self_update::read_admin_message(0, limits);
  if (!message) {
    std::printf("refused: %s\n", message.error().c_str());
    return 1;
  }
  std::printf("read %zu\n", message->package.size());
  return 0;
}
