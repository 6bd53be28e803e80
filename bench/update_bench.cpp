// The updater against the command-line tools, in one run, as ratios:
//   1. verify + unpack + swap of a package, against `b2sum` + `tar xzf` of the same file;
//   2. the download from a loopback file server (sendfile, as a real one serves a package),
//      against `curl -o /dev/null`, the two interleaved round by round in alternating order;
//   3. the cost of the progress events of that download, for a few chunk sizes.
// Each figure is the median of an odd number of rounds (at least 5), with its spread.
// usage: update_bench [package MiB = 200] [rounds = 7]
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/handle.h"
#include "self_update/install.h"
#include "self_update/minisign.h"
#include "self_update/self_update.h"
#include "self_update/updater.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

std::string base64(const std::string& bytes) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                 (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += std::string{k[(v >> 18) & 63], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += std::string{k[(v >> 18) & 63], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// A bundle of `mib` MiB: the executable and files of half-compressible data, like a real app.
void write_package(const fs::path& file, std::size_t mib) {
  os::Handle<archive, archive_write_free> owner(archive_write_new());
  archive* a = owner.get();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, file.c_str());
  auto add = [&](const std::string& path, const std::string& data, int type, unsigned mode) {
    os::Handle<archive_entry, archive_entry_free> entry(archive_entry_new());
    archive_entry* e = entry.get();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, mode);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
  };
  add("Varek.app/", "", AE_IFDIR, 0755);
  add("Varek.app/Contents/", "", AE_IFDIR, 0755);
  add("Varek.app/Contents/MacOS/", "", AE_IFDIR, 0755);
  add("Varek.app/Contents/Resources/", "", AE_IFDIR, 0755);
  add("Varek.app/Contents/MacOS/varek", read_file("/proc/self/exe"), AE_IFREG, 0755);
  add("Varek.app/Contents/Resources/version.txt", "2.0.0\n", AE_IFREG, 0644);
  std::mt19937_64 rng(42);
  const std::size_t file_size = 4u << 20;
  // The data compresses to about 55 %: unpack enough of it for a package of `mib` MiB.
  for (std::size_t i = 0; i < mib * 9 / 20; ++i) {
    std::string data(file_size, '\0');
    for (std::size_t j = 0; j < data.size(); j += 8) {
      const std::uint64_t v = rng();
      // Half of each 64-byte line random, half repeated: compresses to about 55 %.
      std::memcpy(&data[j], (j / 32) % 2 == 0 ? static_cast<const void*>(&v) : "varek-ab", 8);
    }
    add("Varek.app/Contents/Resources/data-" + std::to_string(i) + ".bin", data, AE_IFREG, 0644);
  }
  archive_write_close(a);
}

// The middle one of an odd number of values, and their spread.
struct Summary {
  double median, low, high;
};
Summary summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Serves one file to every GET on 127.0.0.1, with sendfile: the server costs next to nothing,
// so the figure is the client's.
class FileServer {
 public:
  explicit FileServer(const fs::path& file) : size_(fs::file_size(file)), path_(file) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("file server");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }
  void answer(int client) const {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
    if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    const int file = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    while (file >= 0 && static_cast<std::uintmax_t>(offset) < size_)
      if (::sendfile(client, file, &offset, size_ - static_cast<std::uintmax_t>(offset)) <= 0)
        break;
    if (file >= 0) ::close(file);
  }

  std::uintmax_t size_;
  fs::path path_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 200;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 7;
  // A median is a middle round: an odd number of them, and enough that one outlier cannot be it.
  if (rounds < 5 || rounds % 2 == 0) {
    rounds = std::max(5, rounds | 1);
    std::printf("rounds: %d (an odd number, at least 5)\n", rounds);
  }
  const fs::path dir =
      fs::temp_directory_path() / ("varek-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  const fs::path pkg = dir / "Varek.app.tar.gz";
  write_package(pkg, mib);
  if (sh("minisign -G -W -p '" + (dir / "k.pub").string() + "' -s '" + (dir / "k.sec").string() +
         "' >/dev/null && minisign -S -s '" + (dir / "k.sec").string() + "' -m '" + pkg.string() +
         "' -t version:2.0.0 >/dev/null") != 0) {
    std::fprintf(stderr, "minisign failed\n");
    return 1;
  }
  const std::string pubkey = base64(read_file(dir / "k.pub"));
  const std::string signature = base64(read_file(pkg.string() + ".minisig"));
  std::printf("package: %.1f MiB (%zu MiB unpacked)\n", fs::file_size(pkg) / 1048576.0, mib);

  // 1. verify + unpack + swap against b2sum + tar xzf.
  std::vector<double> install_ratio;
  for (int r = 0; r < rounds; ++r) {
    const fs::path ref = dir / "ref";
    fs::create_directories(ref);
    auto t0 = Clock::now();
    sh("b2sum '" + pkg.string() + "' >/dev/null && tar xzf '" + pkg.string() + "' -C '" +
       ref.string() + "'");
    const double reference = seconds_since(t0);
    fs::remove_all(ref);

    const fs::path apps = dir / "apps";
    fs::create_directories(apps / "Varek.app/Contents/MacOS");
    t0 = Clock::now();
    const std::string bytes = read_file(pkg);
    std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size());
    auto ok = self_update::verify_package({pubkey, signature, "2.0.0", false}, span);
    if (ok) {
      auto done = self_update::install_package(span, apps / "Varek.app", {"2.0.0", signature},
                                               self_update::default_seams());
      if (!done) ok = std::unexpected(done.error());
    }
    const double ours = seconds_since(t0);
    if (!ok) {
      std::fprintf(stderr, "install failed: %s\n", ok.error().c_str());
      return 1;
    }
    fs::remove_all(apps);
    install_ratio.push_back(ours / reference);
    std::printf("install round %d: ours %.2f s, b2sum + tar xzf %.2f s, ratio %.2f\n", r + 1, ours,
                reference, ours / reference);
  }

  // 2. and 3. the download, against curl, and with the progress events' work per chunk.
  FileServer server(pkg);
  const std::string url = server.url();
  webview::UpdaterConfig settings;
  settings.endpoints = {url};
  settings.dangerous_insecure_transport_protocol = true;
  double event_seconds = 0;  // time spent making the events, in the last download
  auto download = [&](std::size_t chunk, bool events, std::size_t* count) {
    event_seconds = 0;
    self_update::UpdateLimits limits;
    limits.chunk_size = chunk;
    auto u = self_update::build_updater(settings, "1.0.0", "/opt/Varek.app/Contents/MacOS/varek",
                                        limits);
    self_update::Release rel;
    rel.url = url;
    std::uint64_t downloaded = 0;
    std::vector<std::string> posted;  // what the emit hands to the UI thread
    auto t0 = Clock::now();
    auto d = self_update::download(*u, rel, [&](std::size_t n, std::optional<std::uint64_t> total) {
      downloaded += n;
      if (!events) return;
      const auto e0 = Clock::now();
      posted.push_back(self_update::progress_json(downloaded, total).dump());
      event_seconds += seconds_since(e0);
    });
    const double t = seconds_since(t0);
    if (!d) std::fprintf(stderr, "download failed: %s\n", d.error().c_str());
    if (count != nullptr) *count = posted.size();
    return t;
  };
  std::vector<double> download_ratio;
  // Both read the package from the page cache: one unmeasured download first.
  sh("curl -s -o /dev/null '" + url + "'");
  for (int r = 0; r < rounds; ++r) {
    double curl = 0, curl_memory = 0, ours = 0;
    auto run_curl = [&] {
      auto t0 = Clock::now();
      sh("curl -s -o /dev/null '" + url + "'");
      curl = seconds_since(t0);
      // curl keeping the bytes in memory too (a file in /dev/shm), as the updater must.
      t0 = Clock::now();
      sh("curl -s -o /dev/shm/varek-update-bench.bin '" + url + "'");
      curl_memory = seconds_since(t0);
      std::remove("/dev/shm/varek-update-bench.bin");
    };
    // Alternating order: neither side always runs on the machine the other one just warmed.
    if (r % 2 == 0) run_curl();
    ours = download(self_update::UpdateLimits{}.chunk_size, true, nullptr);
    if (r % 2 == 1) run_curl();
    download_ratio.push_back(curl / ours);
    std::printf(
        "download round %d: ours %.3f s, curl -o /dev/null %.3f s (ratio %.2f), "
        "curl -o /dev/shm %.3f s (ratio %.2f)\n",
        r + 1, ours, curl, curl / ours, curl_memory, curl_memory / ours);
  }
  for (std::size_t chunk : {16u * 1024, 64u * 1024, 256u * 1024, 1024u * 1024}) {
    std::vector<double> cost;
    std::size_t events = 0;
    // The events' own work (payload, JSON text, hand-over), timed inside the download.
    for (int r = 0; r < rounds; ++r) {
      const double whole = download(chunk, true, &events);
      cost.push_back(event_seconds / whole * 100);
    }
    const Summary c = summary(cost);
    std::printf(
        "progress events, chunk %zu KiB: %zu events, %.2f %% of the download's time "
        "(%.2f-%.2f)\n",
        chunk / 1024, events, c.median, c.low, c.high);
  }
  const Summary install = summary(install_ratio);
  const Summary dl = summary(download_ratio);
  std::printf(
      "median of %d rounds: install ratio %.2f (%.2f-%.2f, target <= 1.2), download throughput "
      "ratio %.2f (%.2f-%.2f, target >= 0.95)\n",
      rounds, install.median, install.low, install.high, dl.median, dl.low, dl.high);
  return 0;
}
