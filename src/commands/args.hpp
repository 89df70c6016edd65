#pragma once
// Reading a command's named arguments from the page's argument object. A refusal is the
// JSON string the page gets instead of a command error object (the page tells the two
// apart by the object's "error" member): it names the key, the command and the reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/readers.hpp"
#include "util/result.hpp"

namespace brindlex::commands {

using Json = nlohmann::ordered_json;
template <class T>
using Arg = vantor::Result<T, Json>;

class Args {
 public:
  // A payload that is not an object counts as an object without keys; a byte body is
  // refused by every reader.
  Args(std::string_view command, const Json& payload) : command_(command), payload_(payload) {}
  Args(std::string_view, const Json&&) = delete;  // it keeps a reference

  Arg<std::string> text(std::string_view key) const;
  Arg<std::optional<std::string>> opt_text(std::string_view key) const;
  Arg<bool> boolean(std::string_view key) const;
  Arg<std::optional<bool>> opt_boolean(std::string_view key) const;
  Arg<std::uint32_t> u32(std::string_view key) const;
  Arg<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Arg<std::vector<std::string>> texts(std::string_view key) const;
  Arg<records::TransferDirection> direction(std::string_view key) const;
  Arg<std::optional<records::TransferDirection>> opt_direction(std::string_view key) const;
  Arg<records::DismissKind> kind(std::string_view key) const;
  Arg<records::PolicyChange> policy(std::string_view key) const;
  Arg<records::SettingsPatch> patch(std::string_view key) const;

 private:
  template <class F>
  auto required(std::string_view key, F read) const -> Arg<typename std::invoke_result_t<F, const Json&>::value_type>;
  template <class F>
  auto optional(std::string_view key, F read) const
      -> Arg<std::optional<typename std::invoke_result_t<F, const Json&>::value_type>>;
  const Json* find(std::string_view key) const;
  Json refuse(std::string_view key, const std::string& reason) const;

  std::string_view command_;
  const Json& payload_;
};

// The rejection for a state the set-up hook has not registered yet.
Json state_missing(std::string_view param, std::string_view command);
// The rejection for a name that is no command.
Json command_not_found(std::string_view name);

}  // namespace brindlex::commands
