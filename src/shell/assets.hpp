#pragma once
// The web page carried inside the program: a table made at build time from the page
// build's output (see gen/asset_gen.cpp), each file stored as a Brotli stream and looked
// up by its exact path. Nothing here touches GTK; the URI scheme handler serves what
// serve_asset answers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace brindlex::shell {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/app-<hash>.js"
  std::string_view content_type;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // bytes once decompressed
};

struct AssetTable {
  std::span<const Asset> files;
  // Hash sources ('sha256-<base64>') of every script module in the table.
  std::span<const std::string_view> script_hashes;
};

// The page's policy before the table's script hashes are added, from the policy file of the
// page's source (web/content-security-policy.txt). The page reaches the native side only
// through the script-message channel, which is no network connection, so it opens none.
extern const std::string_view CONTENT_SECURITY_POLICY;

const Asset* find_asset(const AssetTable& table, std::string_view path);

// The file's bytes; an error when the stream is damaged or its length is not the recorded one.
vantor::Result<std::vector<std::uint8_t>, std::string> decompress(const Asset& asset);

// `policy` with the table's script hashes added to its script-src directive.
std::string policy_with_hashes(std::string_view policy, const AssetTable& table);

struct AssetResponse {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// The answer to a request for `path` on our own origin ("/" means "/index.html").
AssetResponse serve_asset(const AssetTable& table, std::string_view path);

}  // namespace brindlex::shell
