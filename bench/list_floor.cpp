// The floor of a folder listing: readdir, one lstat per entry (fstatat relative to the folder),
// a sort by the names' bytes, and the listing's records written as JSON text by a hand loop.
// Prints {"entries", "loop_ms", "loop_and_json_ms", "json_bytes"}, medians over the rounds
// (after one round that is not counted).
//
// usage: list_floor FOLDER [ROUNDS]
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/listing.h"

namespace {

using bench::PlainEntry;

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::vector<PlainEntry> list(const char* folder) {
  std::vector<PlainEntry> entries = bench::read_plain_entries(folder);
  std::sort(entries.begin(), entries.end(), bench::by_name);
  return entries;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: list_floor FOLDER [ROUNDS]\n");
    return 2;
  }
  // One round for a caller that takes its rounds interleaved with others; else an odd number.
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (rounds < 1 || rounds % 2 == 0) {
    std::fprintf(stderr, "list_floor: ROUNDS must be odd\n");
    return 2;
  }
  std::vector<double> loop, both;
  std::size_t count = 0, bytes = 0;
  // One round first that is not counted: the app it is measured against is a warm process, its
  // allocator's pages already mapped.
  for (int i = -1; i < rounds; ++i) {
    double t0 = now_ms();
    auto entries = list(argv[1]);
    double t1 = now_ms();
    std::string json = bench::encode_plain_entries(entries, argv[1]);
    double t2 = now_ms();
    if (i < 0) continue;
    loop.push_back(t1 - t0);
    both.push_back(t2 - t0);
    count = entries.size();
    bytes = json.size();
  }
  std::printf("{\"entries\":%zu,\"loop_ms\":%.3f,\"loop_and_json_ms\":%.3f,\"json_bytes\":%zu}\n",
              count, median(loop), median(both), bytes);
  return 0;
}
