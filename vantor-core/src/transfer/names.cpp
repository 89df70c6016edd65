#include "transfer/names.hpp"

#include <algorithm>

#include "util/encoding.hpp"
#include "util/unicode.hpp"

namespace vantor::transfer::fs {
namespace {

bool replaced(char32_t c) {
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
    case 0x061c: case 0x2060: case 0xfeff:
      return true;
    default: break;
  }
  return (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void trim_trailing_dots_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// Stem and extension at the last dot, unless that dot is the first character.
std::pair<std::string_view, std::string_view> split_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// The longest prefix of at most n bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return s.substr(0, n);
}

bool is_reserved_device(std::string_view name) {
  std::string base(split_ext(name).first);
  base = base.substr(0, base.find('.'));
  trim_trailing_dots_spaces(base);
  for (auto& ch : base)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  static constexpr std::string_view FIXED[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(std::begin(FIXED), std::end(FIXED), base) != std::end(FIXED)) return true;
  if (base.size() < 4 || !(base.starts_with("COM") || base.starts_with("LPT"))) return false;
  const std::string_view tail = std::string_view(base).substr(3);
  if (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') return true;
  return tail == "\u00b9" || tail == "\u00b2" || tail == "\u00b3";
}

// Keeps at most 32 bytes of the extension and cuts the stem so that the name fits.
void cut_to_length(std::string& name) {
  if (name.size() <= MAX_NAME_BYTES) return;
  auto [stem, ext] = split_ext(name);
  ext = cut_utf8(ext, 32);
  stem = cut_utf8(stem, MAX_NAME_BYTES - ext.size());
  std::string cut = std::string(stem) + std::string(ext);
  trim_trailing_dots_spaces(cut);
  name = cut.empty() ? "file" : std::move(cut);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  // Bytes that are not UTF-8 become "_" first, so one of them cannot keep the rest
  // of the name from being normalised.
  std::string valid;
  valid.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    if (unicode::next_code_point(name, i)) {
      valid.append(name.substr(at, i - at));
    } else {
      valid += '_';
      i = at + 1;
    }
  }
  const auto nfc = unicode::to_nfc(valid);
  const std::string_view src = nfc ? std::string_view(*nfc) : std::string_view(valid);
  std::string out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size();) {
    const std::size_t at = i;
    const auto c = unicode::next_code_point(src, i);
    if (!c) break;  // cannot happen: src is valid UTF-8
    if (replaced(*c)) {
      out += '_';
    } else {
      out.append(src.substr(at, i - at));
    }
  }
  const auto first = out.find_first_not_of(' ');
  out = first == std::string::npos ? std::string() : out.substr(first);
  trim_trailing_dots_spaces(out);
  if (out.empty()) return "file";
  if (out.starts_with(STAGING_PREFIX)) out.insert(out.begin(), '_');
  cut_to_length(out);
  // Judged on the name as cut: the cut can leave a device name before what is left of
  // the extension. The mark may make the name too long again; the second cut keeps it.
  if (is_reserved_device(out)) {
    out.insert(out.begin(), '_');
    cut_to_length(out);
  }
  return out;
}

std::string final_name_candidate(std::string_view name, std::uint32_t n) {
  if (n == 0) return std::string(name);
  const auto [stem, ext] = split_ext(name);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

std::string staging_name(const std::array<std::uint8_t, 16>& part_id, StagingKind kind) {
  return std::string(STAGING_PREFIX) + hex_encode(part_id) + (kind == StagingKind::part ? ".part" : ".copy");
}

std::string parent_or_dot(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool cancel_code_ends_as_cancelled(std::uint32_t code) noexcept {
  return code == 204 || code == 205 || code == 300 || code == 303;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace vantor::transfer::fs
