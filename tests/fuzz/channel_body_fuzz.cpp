// A bounded mutation loop over the call-body decoder and the argument getters, meant for the
// sanitizer build: seeded with bodies as the page API sends them for the real commands, it
// mutates them for a few seconds and checks, besides the sanitizers' own findings, that
//  - decoding a body read in uneven pieces gives the same outcome as decoding it whole,
//  - a decoded body, encoded again, decodes to the same arguments,
//  - no getter throws.
// usage: varek_fuzz_channel_body [--seconds N] [--seed S] [--corpus DIR]
// A failing input is written to channel-body-crash.bin in the working directory.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "webview/channel/channel.h"

namespace {

using webview::Bytes;
using webview::Json;

std::string g_current;  // the input under test, for the crash file

void save_current() {
  std::FILE* f = std::fopen("channel-body-crash.bin", "wb");
  if (f == nullptr) return;
  std::fwrite(g_current.data(), 1, g_current.size(), f);
  std::fclose(f);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "channel body fuzz: %s (input saved to channel-body-crash.bin)\n", what);
  save_current();
  std::abort();
}

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// Bodies of the calls the workbench page makes, encoded as the page API encodes them.
std::vector<std::string> real_bodies() {
  using webview::encode_call_body;
  return {
      encode_call_body(Json::object(), {}),
      encode_call_body({{"path", "/home/user/案件/2026-民初-1234"}}, {}),
      encode_call_body({{"path", "/home/user/案件/n\xEF\xBF\xBD.txt"}}, {}),
      encode_call_body({{"dir", "/home/user/案件"}, {"name", "办案笔记.txt"}},
                       {{"data", pattern(300)}}),
      encode_call_body({{"dir", "/d"}, {"name", ".env"}}, {{"data", Bytes{}}}),
      encode_call_body({{"defaultName", "案件摘要.txt"}}, {}),
      encode_call_body({{"url", "https://www.court.gov.cn/"}}, {}),
      encode_call_body({{"event", "updater:progress"}, {"handler", 3}}, {}),
      encode_call_body({{"a", {{"b", {1, 2, {{"c", nullptr}}}}}}, {"n", -1.5e300}}, {}),
      encode_call_body({{"x", "y"}}, {{"p", pattern(17)}, {"q", pattern(4)}, {"p", Bytes{1}}}),
  };
}

std::vector<std::string> load_corpus(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

void put_le32(std::string& s, std::uint32_t v) {
  if (s.size() < 4) s.resize(4);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string mutate(std::string s, const std::vector<std::string>& pool, Rng& rng) {
  static const char* const kTokens[] = {"{",
                                        "}",
                                        "[",
                                        "]",
                                        "\"",
                                        ",",
                                        ":",
                                        "null",
                                        "-0",
                                        "1e999",
                                        "\\u0000",
                                        "\\ud800",
                                        "18446744073709551616",
                                        "\"bytes\"",
                                        "[[\"data\",4294967296]]"};
  int rounds = 1 + static_cast<int>(rng.below(4));
  for (int r = 0; r < rounds; ++r) {
    switch (rng.below(9)) {
      case 0:  // flip a bit
        if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
      case 1: {  // an interesting byte
        static const char kBytes[] = {0, '\x7f', '\x80', '\xff', '"', '\\', '0', '9'};
        if (!s.empty()) s[rng.below(s.size())] = kBytes[rng.below(sizeof kBytes)];
        break;
      }
      case 2:  // remove a run
        if (!s.empty()) {
          std::size_t at = rng.below(s.size());
          s.erase(at, rng.below(std::min<std::size_t>(16, s.size() - at) + 1));
        }
        break;
      case 3:  // duplicate a run
        if (!s.empty() && s.size() < 65536) {
          std::size_t at = rng.below(s.size());
          std::string run = s.substr(at, rng.below(64) + 1);
          s.insert(rng.below(s.size() + 1), run);
        }
        break;
      case 4:  // a JSON token
        if (s.size() < 65536) {
          const char* t = kTokens[rng.below(std::size(kTokens))];
          s.insert(rng.below(s.size() + 1), t);
        }
        break;
      case 5: {  // the header length: off by a little, or extreme
        std::uint32_t len = 0;
        for (int i = 3; i >= 0 && s.size() >= 4; --i)
          len = (len << 8) | static_cast<std::uint8_t>(s[static_cast<std::size_t>(i)]);
        static const std::uint32_t kLens[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
        std::uint32_t v = rng.below(2) == 0 ? len + static_cast<std::uint32_t>(rng.below(5)) - 2
                                            : kLens[rng.below(std::size(kLens))];
        put_le32(s, v);
        break;
      }
      case 6:  // splice with another body
        if (!pool.empty()) {
          const std::string& other = pool[rng.below(pool.size())];
          std::size_t cut = rng.below(s.size() + 1);
          s = s.substr(0, cut) + other.substr(rng.below(other.size() + 1));
        }
        break;
      case 7:  // trailing bytes
        s.append(rng.below(8) + 1, static_cast<char>(rng.next()));
        break;
      default:  // a digit changed, which moves declared part lengths
        for (std::size_t tries = 0; tries < 8 && !s.empty(); ++tries) {
          std::size_t at = rng.below(s.size());
          if (s[at] >= '0' && s[at] <= '9') {
            s[at] = static_cast<char>('0' + rng.below(10));
            break;
          }
        }
        break;
    }
  }
  return s;
}

// The getters the commands use, over every key present and a few that are not.
void read_arguments(webview::Args& args) {
  std::vector<std::string> keys = {"path", "dir", "name", "data", "defaultName", "url", ""};
  if (args.raw().is_object())
    for (const auto& [k, v] : args.raw().items()) keys.push_back(k);
  for (const auto& k : keys) {
    (void)args.has(k);
    (void)args.string("cmd", k);
    (void)args.json("cmd", k);
    (void)args.bytes("cmd", k);
  }
  webview::Args taken = args;
  for (const auto& k : keys) {
    (void)taken.take_string("cmd", k);
    (void)taken.take_json("cmd", k);
    (void)taken.typed_part(k);
  }
  for (const auto& k : keys) (void)args.take_bytes("cmd", k);
}

std::string outcome(const std::expected<webview::Args, std::string>& r) {
  if (!r) return "error: " + r.error();
  return r->raw().dump(-1, ' ', false, Json::error_handler_t::replace);
}

void check(const std::string& body, Rng& rng) {
  g_current = body;
  auto whole = webview::decode_call_body(body);

  std::size_t at = 0;
  std::uint64_t piece_seed = rng.next();
  auto pieces = webview::read_call_body([&](char* buf, std::size_t n) -> std::ptrdiff_t {
    piece_seed = piece_seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::size_t k = std::min({n, body.size() - at, static_cast<std::size_t>(piece_seed >> 58) + 1});
    std::memcpy(buf, body.data() + at, k);
    at += k;
    return static_cast<std::ptrdiff_t>(k);
  });
  if (outcome(whole) != outcome(pieces)) fail("reading in pieces changed the outcome");
  if (!whole) return;

  // Encoded again, the JSON arguments decode to themselves.
  try {
    std::string again = webview::encode_call_body(whole->raw(), {});
    auto redecoded = webview::decode_call_body(again);
    if (!redecoded || redecoded->raw() != whole->raw()) fail("re-encoding changed the arguments");
  } catch (const Json::exception&) {
    // Strings that are not UTF-8 cannot be encoded by the page either.
  }
  try {
    read_arguments(*whole);
  } catch (...) {
    fail("an argument getter threw");
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::filesystem::path corpus;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--corpus") corpus = argv[i + 1];
  }
  if (seed == 0) seed = 1;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(save_current);
#endif

  std::vector<std::string> pool = real_bodies();
  if (!corpus.empty())
    for (auto& body : load_corpus(corpus)) pool.push_back(std::move(body));

  Rng rng{seed};
  for (const auto& body : pool) check(body, rng);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 256; ++i, ++runs) {
      std::string body = mutate(pool[rng.below(pool.size())], pool, rng);
      check(body, rng);
      // Bodies that decode are worth mutating further; keep the pool small.
      if (webview::decode_call_body(body) && pool.size() < 4096) pool.push_back(std::move(body));
    }
  }
  std::printf("channel body fuzz: %ld inputs, seed %llu, pool %zu\n# pass 1\n", runs,
              static_cast<unsigned long long>(seed), pool.size());
  return 0;
}
