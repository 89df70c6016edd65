/*
 * Answers page requests from the in-memory table. serve_asset finds the path, decompresses the
 * match anew on each request, and turns a miss into 404 and a decoding error into 500, both with
 * an empty body. policy_with_hashes works apart from that path and reads only the table's script
 * hashes.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace brindlex::shell {

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  for (const auto& a : table.files)
    if (a.path == path) return &a;
  return nullptr;
}

vantor::Result<std::vector<std::uint8_t>, std::string> decompress(const Asset& asset) {
  // One byte more than recorded: a stream that decodes longer than its record shows up
  // as a size mismatch instead of as a truncated file.
  std::vector<std::uint8_t> out(asset.size + 1);
  // Goes in as the buffer's capacity, comes back as the bytes written. For a recorded size of 10,
  // an 11-byte result fails the size check and a 12-byte one fails in the decoder.
  std::size_t got = out.size();
  const auto rc = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &got, out.data());
  if (rc != BROTLI_DECODER_RESULT_SUCCESS) return vantor::unexpected(std::string("damaged brotli stream"));
  if (got != asset.size) return vantor::unexpected(std::string("decompressed size differs from the table"));
  out.resize(got);
  return out;
}

std::string policy_with_hashes(std::string_view policy, const AssetTable& table) {
  std::string out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string directive(policy.substr(start, end - start));
    const auto first = directive.find_first_not_of(' ');
    // The space ending the 11-character match keeps script-src-elem from getting the hashes.
    if (first != std::string::npos && directive.compare(first, 11, "script-src ") == 0)
      for (auto h : table.script_hashes) directive.append(" ").append(h);
    out += directive;
    // After a trailing ';' start equals the size, so one more round adds an empty directive and
    // ends here.
    if (end == policy.size()) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = find_asset(table, path);
  if (!asset) return AssetResponse{404, "Not Found", "text/plain; charset=utf-8", {}};
  auto body = decompress(*asset);
  if (!body) return AssetResponse{500, "Internal Server Error", "text/plain; charset=utf-8", {}};
  return AssetResponse{200, "OK", std::string(asset->content_type), std::move(*body)};
}

}  // namespace brindlex::shell
