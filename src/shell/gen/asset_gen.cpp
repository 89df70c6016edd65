// Build-time tool: turns a page build's output folder into the program's asset table.
//   brindlex_asset_gen <dist folder> <output .cpp> <function name>
// Reads <dist>/manifest.json ({"files": [{"path", "type"}, ...]}), compresses every file
// with Brotli and writes a source file defining
//   const brindlex::shell::AssetTable& brindlex::shell::<function name>();
// with the SHA-256 hash source of every script module beside the files, so the content
// security policy follows the script whenever the page is rebuilt.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // with its leading slash
  std::string type;
  std::vector<unsigned char> data;
};

bool fail(const std::string& why) {
  std::cerr << "brindlex_asset_gen: " << why << "\n";
  return false;
}

bool read_all(const fs::path& p, std::vector<unsigned char>& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

std::string type_for(const std::string& path) {
  const auto dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : path.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// Only plain relative paths inside the folder: the table must never name a file outside it.
bool safe_path(const std::string& p) {
  if (p.empty() || p.front() == '/' || p.find('\\') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const auto part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  for (unsigned char c : p)
    if (c < 0x21 || c == '"' || c == 0x7f) return false;
  return true;
}

std::string base64(const unsigned char* d, std::size_t n) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const unsigned v = d[i] << 16 | (i + 1 < n ? d[i + 1] << 8 : 0) | (i + 2 < n ? d[i + 2] : 0);
    out += A[v >> 18 & 63];
    out += A[v >> 12 & 63];
    out += i + 1 < n ? A[v >> 6 & 63] : '=';
    out += i + 2 < n ? A[v & 63] : '=';
  }
  return out;
}

bool hash_source(const std::vector<unsigned char>& data, std::string& out) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return false;
  out = "'sha256-" + base64(md, len) + "'";
  return true;
}

bool compress(const File& f, std::vector<unsigned char>& out) {
  out.resize(BrotliEncoderMaxCompressedSize(f.data.size()) + 16);
  std::size_t n = out.size();
  const auto mode = f.type.starts_with("text/") ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, f.data.size(), f.data.data(), &n,
                             out.data()))
    return false;
  out.resize(n);
  return true;
}

// A C++ string literal of `s`: the inputs are our own manifest's paths and types, but a
// quote or backslash in one must still not break the generated source.
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

bool run(const fs::path& dist, const fs::path& output, const std::string& function) {
  std::vector<unsigned char> raw;
  if (!read_all(dist / "manifest.json", raw)) return fail("cannot read " + (dist / "manifest.json").string());
  nlohmann::json manifest = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
  if (manifest.is_discarded() || !manifest.contains("files") || !manifest["files"].is_array())
    return fail("manifest.json has no file list");

  std::vector<File> files;
  for (const auto& entry : manifest["files"]) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string())
      return fail("a manifest entry has no path");
    const auto rel = entry["path"].get<std::string>();
    if (!safe_path(rel)) return fail("refused path in manifest: " + rel);
    for (const auto& f : files)
      if (f.path == "/" + rel) return fail("path listed twice in manifest: " + rel);
    File f{"/" + rel, entry.contains("type") && entry["type"].is_string() ? entry["type"].get<std::string>() : type_for(rel),
           {}};
    if (!read_all(dist / rel, f.data)) return fail("cannot read " + (dist / rel).string());
    files.push_back(std::move(f));
  }
  if (files.empty()) return fail("manifest.json lists no files");

  std::ostringstream src;
  src << "// Generated by brindlex_asset_gen from " << dist.filename().string() << "; do not edit.\n"
      << "#include \"shell/assets.hpp\"\n\nnamespace {\n\n";
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::vector<unsigned char> z;
    if (!compress(files[i], z)) return fail("brotli failed on " + files[i].path);
    src << "const std::uint8_t file_" << i << "[] = {";
    for (std::size_t k = 0; k < z.size(); ++k) src << (k % 24 == 0 ? "\n" : "") << static_cast<unsigned>(z[k]) << ',';
    src << "\n};\n";
    if (files[i].type.starts_with("text/javascript")) {
      std::string h;
      if (!hash_source(files[i].data, h)) return fail("sha-256 failed");
      hashes.push_back(h);
    }
  }
  src << "\nconst brindlex::shell::Asset files[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    src << "  {" << literal(files[i].path) << ", " << literal(files[i].type) << ", file_" << i << ", "
        << files[i].data.size() << "},\n";
  src << "};\n\nconst std::string_view script_hashes[] = {\n";
  for (const auto& h : hashes) src << "  " << literal(h) << ",\n";
  if (hashes.empty()) src << "  \"\",\n";
  src << "};\n\n}  // namespace\n\nnamespace brindlex::shell {\n\nconst AssetTable& " << function << "() {\n"
      << "  static const AssetTable table{files, std::span<const std::string_view>(script_hashes, "
      << hashes.size() << ")};\n  return table;\n}\n\n}  // namespace brindlex::shell\n";

  // Written beside and renamed, so an interrupted run never leaves half a table behind.
  const auto tmp = output.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out.flush()) return fail("cannot write " + tmp);
  }
  std::error_code ec;
  fs::rename(tmp, output, ec);
  if (ec) return fail("cannot rename " + tmp + ": " + ec.message());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: brindlex_asset_gen <dist folder> <output .cpp> <function name>\n";
    return 2;
  }
  return run(argv[1], argv[2], argv[3]) ? 0 : 1;
}
