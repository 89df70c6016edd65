#pragma once
// Start at logon: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/me.brindlex.desktop.desktop,
// whose Exec line starts this program with --autostart. Blocking file work: run it on
// the blocking pool.
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/env.hpp"
#include "util/result.hpp"

namespace brindlex::desktop::autostart {

// The one failure the page tells apart from success; the cause is not shown.
struct Failed {};

// <config home>/autostart/me.brindlex.desktop.desktop
vantor::Result<std::filesystem::path, Failed> entry_path(const Env& env);

// `exe` as one quoted argument of an Exec key: inside double quotes, with `"`, `` ` ``,
// `$` and `\` escaped by a backslash, `%` doubled, and the backslashes of that escaping
// escaped again for the key's string value. None when the path cannot be written
// there at all (not UTF-8, a control character, or empty).
std::optional<std::string> quote_exec_arg(std::string_view exe);

// The whole entry for the given program path; none when the path cannot be quoted.
std::optional<std::string> entry_text(std::string_view exe);

// Whether the entry exists and holds an Exec line. A missing file or folder is false.
vantor::Result<bool, Failed> read(const Env& env);

// Writes the entry durably (temporary sibling, flushed, renamed, folder flushed) for
// `exe`, or removes it; removing an entry that is not there succeeds.
vantor::Result<void, Failed> write(const Env& env, bool enabled, const std::filesystem::path& exe);

// This program's own path, from /proc/self/exe.
vantor::Result<std::filesystem::path, Failed> running_executable();

}  // namespace brindlex::desktop::autostart
