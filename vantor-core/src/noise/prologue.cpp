/*
 * Builds nine bytes: for major 1 and XX, VANTOR then 00 01 01; any other pattern counts as IK.
 */
#include "noise/prologue.hpp"

#include <string_view>

namespace vantor::noise {

Bytes prologue(std::uint8_t major, fw::PatternKind pattern) {
  constexpr std::string_view NAME = "VANTOR";
  Bytes out(NAME.begin(), NAME.end());
  out.push_back(0x00);
  out.push_back(major);
  out.push_back(pattern == fw::PatternKind::XX ? PROLOGUE_XX : PROLOGUE_IK);
  return out;
}

}  // namespace vantor::noise
