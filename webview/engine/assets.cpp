// Serving the embedded asset table: lookup with fall-backs, then Brotli decoding per request.
#include "webview/engine/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "os/handle.h"

namespace webview {

namespace {

// Nothing when the data is not one complete Brotli stream.
std::optional<std::string> brotli_decompress(std::string_view input) {
  os::Handle<BrotliDecoderState, BrotliDecoderDestroyInstance> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::size_t avail_in = input.size();
  std::uint8_t chunk[16384];
  for (;;) {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what was embedded.
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input is already given
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

const Asset* find(const std::vector<Asset>& assets, std::string_view key) {
  auto it =
      std::find_if(assets.begin(), assets.end(), [key](const Asset& a) { return a.key == key; });
  return it == assets.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> lookup_asset(const std::vector<Asset>& assets, std::string_view path) {
  std::string key = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  const Asset* asset = find(assets, key);
  if (asset == nullptr) asset = find(assets, key + ".html");
  if (asset == nullptr) asset = find(assets, key + "/index.html");
  if (asset == nullptr) asset = find(assets, "/index.html");
  if (asset == nullptr) return std::nullopt;
  return brotli_decompress(asset->brotli_bytes);
}

}  // namespace webview
