#pragma once
// The page built from web/ at build time (target brindlex_web_assets).
#include "shell/assets.hpp"

namespace brindlex::shell {
const AssetTable& web_assets();
}
