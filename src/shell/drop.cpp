// text/uri-list (RFC 2483) as sent by file managers: one URI per line, '#' lines are
// comments. Only local files reach the program, each exactly as named on disk.
#include <glib.h>

#include "shell/shell.hpp"

namespace brindlex::shell {

DroppedPaths paths_from_uri_list(std::string_view uri_list) {
  DroppedPaths out;
  const std::string text(uri_list);  // GLib wants it NUL-terminated
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** u = uris; u && *u; ++u) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    const bool local = path && (!host || g_strcmp0(host, "localhost") == 0);
    if (local)
      out.paths.emplace_back(path);
    else
      ++out.refused;
    g_free(host);
    g_free(path);
  }
  g_strfreev(uris);
  return out;
}

}  // namespace brindlex::shell
