/*
 * Checks the compressed asset table, the script hashes that join the content security policy, the
 * parsing of dropped URI lists and the exit codes of the asset generator. Expected bytes and
 * hashes are worked out at run time from the files under the test page, so the table is held
 * against its sources. Case tables run in loops under SCOPED_TRACE, which puts the failing case's
 * name in the report. With BRINDLEX_HAVE_WEB_ASSETS, the same functions also run on the program's
 * own page, and its policy is compared with the output of a Node script.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/assets.hpp"
#include "shell/shell.hpp"
#ifdef BRINDLEX_HAVE_WEB_ASSETS
#include "shell/web_assets.hpp"
#endif

namespace brindlex::shell {
const AssetTable& test_assets();

namespace {
namespace fs = std::filesystem;
const fs::path PAGE = fs::path(VANTOR_SOURCE_ROOT) / "src/tests/shell/page";

// A file that cannot be opened reads as an empty string, so a wrong path shows up as a failed
// comparison, not as an error here. Binary mode keeps line endings as they are on disk.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string text_of(const AssetResponse& r) { return {r.body.begin(), r.body.end()}; }

std::string hash_source(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  // A SHA-256 digest of 32 bytes becomes 44 Base64 characters. The buffer also has to hold the
  // terminating NUL that EVP_EncodeBlock writes but leaves out of the count it returns.
  const int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

struct ServeCase {
  const char* path;
  const char* file;  // under the test page; nullptr: not in the table
  const char* type;
};

// Lookups are exact: a path differing in case, or one that would reach a real entry only after
// resolving "..", is a 404. "/" is the one alias, for the index page.
const ServeCase serve_cases[] = {
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/assets/test.js", "assets/test.js", "text/javascript; charset=utf-8"},
    {"/assets/frame.html", "assets/frame.html", "text/html; charset=utf-8"},  // type from its extension
    {"/assets/style.css", "assets/style.css", "text/css; charset=utf-8"},
    {"/assets/missing.js", nullptr, nullptr},
    {"/Index.html", nullptr, nullptr},
    {"/manifest.json", nullptr, nullptr},
    {"/assets/../index.html", nullptr, nullptr},
};

TEST(AssetTable, ServesDecompressedFilesWithTheirTypes) {
  for (const auto& c : serve_cases) {
    SCOPED_TRACE(c.path);
    const auto r = serve_asset(test_assets(), c.path);
    if (!c.file) {
      EXPECT_EQ(r.status, 404);
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(text_of(r), read_file(PAGE / c.file));
  }
}

TEST(AssetTable, StoresCompressedStreams) {
  const Asset* a = find_asset(test_assets(), "/assets/test.js");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, read_file(PAGE / "assets/test.js").size());
  // The comparison is strict, so the test script must be long enough for Brotli to shrink it; a
  // very short file can come out larger than it went in.
  EXPECT_LT(a->brotli.size(), a->size);
}

TEST(AssetTable, CarriesTheHashOfEveryScript) {
  const auto& hashes = test_assets().script_hashes;
  // Count and order are both fixed: test.js first, then frame.js.
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0], hash_source(read_file(PAGE / "assets/test.js")));
  EXPECT_EQ(hashes[1], hash_source(read_file(PAGE / "assets/frame.js")));
}

TEST(AssetTable, DamagedOrMisrecordedStreamsAreErrors) {
  const Asset* a = find_asset(test_assets(), "/index.html");
  ASSERT_NE(a, nullptr);
  Asset wrong_size = *a;
  // The recorded size is tried on both sides of the truth: for 100 bytes, first 99, then 99 + 2 =
  // 101. A stream must decompress to exactly its recorded size.
  wrong_size.size -= 1;
  EXPECT_FALSE(decompress(wrong_size));
  wrong_size.size += 2;
  EXPECT_FALSE(decompress(wrong_size));
  Asset cut = *a;
  // Half of the stream is a view into the table's own bytes, so nothing is copied. Served from a
  // table, such an asset is found but cannot be unpacked, which gives 500 and not 404.
  cut.brotli = a->brotli.first(a->brotli.size() / 2);
  EXPECT_FALSE(decompress(cut));
  const Asset broken_table[] = {cut};
  EXPECT_EQ(serve_asset(AssetTable{broken_table, {}}, "/index.html").status, 500);
}

TEST(Policy, HashesJoinOnlyScriptSrc) {
  const std::string_view hashes[] = {"'sha256-A'", "'sha256-B'"};
  const AssetTable table{{}, hashes};
  EXPECT_EQ(policy_with_hashes(CONTENT_SECURITY_POLICY, table),
            "default-src 'none'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self'; img-src 'self'; "
            "font-src 'self'; connect-src 'none'");
  // A policy without script-src comes back unchanged; the hashes are not added to default-src in
  // its place.
  EXPECT_EQ(policy_with_hashes("default-src 'none'", table), "default-src 'none'");
}

#ifdef BRINDLEX_HAVE_WEB_ASSETS
TEST(WebAssets, DocumentNamesHashedFilesOfTheTable) {
  const auto index = serve_asset(web_assets(), "/index.html");
  ASSERT_EQ(index.status, 200);
  const std::string html = text_of(index);
  int scripts = 0;
  for (const auto& a : web_assets().files) {
    // The entry page keeps a fixed name, so the hyphen check does not apply to it.
    if (a.path == "/index.html") continue;
    // Content-hashed names: a rebuilt page never meets a stale cached copy.
    EXPECT_NE(a.path.find('-'), std::string_view::npos) << a.path;
    // The leading slash is dropped, so "/assets/x-1.js" is found whether the page refers to it as
    // "/assets/x-1.js" or "./assets/x-1.js".
    EXPECT_NE(html.find(std::string(a.path.substr(1))), std::string::npos) << a.path;
    const auto r = serve_asset(web_assets(), a.path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), a.size);
    if (a.content_type.starts_with("text/javascript")) {
      ++scripts;
      // Index 0 is right only while the page has a single script, which the count after the loop
      // checks.
      EXPECT_EQ(web_assets().script_hashes[0], hash_source(text_of(r)));
    }
  }
  EXPECT_EQ(scripts, 1);
}

// The page's browser tests serve it under the policy their server works out for a page
// build; for the build the program carries, that is the program's policy to the byte.
TEST(WebAssets, BrowserTestsServeTheProgramsPolicy) {
  // The process id keeps test runs going on at the same time from overwriting each other's output.
  const fs::path out = fs::temp_directory_path() / ("brindlex-policy-" + std::to_string(::getpid()));
  const fs::path server = fs::path(VANTOR_SOURCE_ROOT) / "web/test/browser/server.mjs";
  const std::string cmd =
      std::string("'") + BRINDLEX_NODE + "' '" + server.string() + "' '" + BRINDLEX_WEB_DIST + "' > '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string served = read_file(out);
  fs::remove(out);
  // The script ends its output with a newline that is not part of the policy, so it is checked for
  // and removed before the exact comparison.
  ASSERT_TRUE(served.ends_with('\n')) << served;
  served.pop_back();
  EXPECT_EQ(served, policy_with_hashes(CONTENT_SECURITY_POLICY, web_assets()));
}
#endif

// `refused` counts listed entries that do not name a local file; comment lines and an empty list
// add nothing to it.
struct DropCase {
  const char* name;
  const char* list;
  std::vector<std::string> paths;
  std::size_t refused;
};

// Paths are compared as decoded bytes, so %C3%BC must become the two bytes C3 BC. In a new case,
// mind that a \x escape swallows any hex digits after it: a name going on with a to f needs the
// literal split there.
const DropCase drop_cases[] = {
    {"two local files, CRLF lines", "file:///tmp/a.txt\r\nfile:///home/u/My%20File.pdf\r\n",
     {"/tmp/a.txt", "/home/u/My File.pdf"}, 0},
    {"comment lines are skipped", "# from a file manager\r\nfile:///tmp/a\r\n", {"/tmp/a"}, 0},
    {"localhost is this host", "file://localhost/tmp/a\r\n", {"/tmp/a"}, 0},
    {"UTF-8 name", "file:///tmp/%C3%BC.txt\r\n", {"/tmp/\xC3\xBC.txt"}, 0},
    {"names that are not UTF-8 are kept as they are", "file:///tmp/bad%FF%FEname.txt\r\nfile:///tmp/dir%FFname/inside.txt\r\nfile:///tmp/ok\r\n",
     {"/tmp/bad\xFF\xFEname.txt", "/tmp/dir\xFFname/inside.txt", "/tmp/ok"}, 0},
    {"another host", "file://server/share/a\r\n", {}, 1},
    {"not a file", "https://example.com/a.txt\r\n", {}, 1},
    {"empty", "", {}, 0},
};

TEST(DroppedPaths, OnlyLocalFiles) {
  for (const auto& c : drop_cases) {
    SCOPED_TRACE(c.name);
    const auto got = paths_from_uri_list(c.list);
    EXPECT_EQ(got.paths, c.paths);
    EXPECT_EQ(got.refused, c.refused);
  }
}

// The generator refuses a manifest that would put anything outside the page folder
// into the program, and a folder it cannot read.
TEST(AssetGenerator, RefusesBadInput) {
  const fs::path dir = fs::temp_directory_path() / ("brindlex-gen-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the generator starts.
  std::ofstream(dir / "a.js") << "1";
  const fs::path gen = fs::path(VANTOR_BINARY_DIR) / "src/brindlex_asset_gen";
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: none written
    int want;
  };
  // The good case shows that the folder and a.js are acceptable, which leaves the manifest as the
  // reason for each refusal after it.
  const Case cases[] = {
      {"good", R"({"files":[{"path":"a.js"}]})", 0},
      {"no manifest", nullptr, 1},
      {"parent path", R"({"files":[{"path":"../a.js"}]})", 1},
      {"absolute path", R"({"files":[{"path":"/etc/passwd"}]})", 1},
      {"missing file", R"({"files":[{"path":"b.js"}]})", 1},
      {"no list", R"({"entry":"a.js"})", 1},
      {"a path twice", R"({"files":[{"path":"a.js"},{"path":"a.js"}]})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, "no manifest" would find the one written for the case before it. Removing a
    // file that does not exist is no error.
    fs::remove(dir / "manifest.json");
    if (c.manifest) std::ofstream(dir / "manifest.json") << c.manifest;
    const std::string cmd = gen.string() + " " + dir.string() + " " + (dir / "out.cpp").string() + " t 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code. A run that did not exit normally
    // becomes -1, which no case expects.
    EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, c.want);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindlex::shell
