// grant_token: SipHash-1-3 under a per-thread random key.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "folder_bridge/dispatch.h"

namespace folder_bridge {

namespace {

// b must lie between 1 and 63, since a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Reads n bytes, lowest first; n may be 0, which gives 0, but not more than 8.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

// Bytes from the eighth on are written as zero, because shifting a 64-bit value by 64 or more is
// undefined. The value 0x0102 in 4 bytes becomes 02 01 00 00.
void put_le(std::uint8_t* out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0;
}

struct Seed {
  std::uint64_t k0 = 0, k1 = 0;
  Seed() {
    std::uint8_t buf[16];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop runs
    // until all 16 are there.
    while (got < sizeof buf) {
      ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Without the system's random source the tokens would be guessable.
        std::fprintf(stderr, "getrandom failed: errno %d\n", errno);
        std::abort();
      }
      got += static_cast<std::size_t>(n);
    }
    k0 = load_le(buf, 8);
    k1 = load_le(buf + 8, 8);
  }
};

// Hashes 28 bytes: the index, the time in nanoseconds and the process id. The seed is drawn on a
// thread's first call and belongs to that thread, so it needs no lock.
std::uint64_t token_half(std::uint64_t index) {
  thread_local Seed seed;
  std::uint8_t input[8 + 16 + 4];
  put_le(input, index, 8);
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A 128-bit count whose upper half is zero for the next few hundred years.
  put_le(input + 8, ns > 0 ? static_cast<std::uint64_t>(ns) : 0, 16);
  put_le(input + 24, static_cast<std::uint32_t>(::getpid()), 4);
  std::uint64_t h = siphash(1, 3, seed.k0, seed.k1, input);
  ++seed.k0;  // wraps; no two values on this thread share a key
  return h;
}

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // Whole 8-byte blocks only: 28 bytes give 24 here and leave 4 for the last block.
  std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_le(data.data() + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= m;
  }
  // The last block holds the 0 to 7 remaining bytes and the length in its top byte. It is mixed in
  // even when nothing remains, so inputs differing only in trailing zero bytes still give
  // different blocks.
  std::uint64_t last =
      load_le(data.data() + full, data.size() - full) | (std::uint64_t(data.size() & 0xFF) << 56);
  s.v3 ^= last;
  for (int r = 0; r < c; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  for (int r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string grant_token() {
  std::uint64_t first = token_half(0);
  std::uint64_t second = token_half(1);
  char buf[33];
  // Zero padding keeps each half at 16 digits, so the token always has 32; the 33rd byte is for
  // the terminator.
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(second));
  return std::string(buf, 32);
}

}  // namespace folder_bridge
