#pragma once
// The domain-separation labels of pairing. Every device must use these exact bytes:
// changing one makes this build unable to pair with any other. Each label is the
// prefix, the protocol major in decimal, a blank and the purpose word; only the
// rendezvous label is built at run time, because it carries the major it is asked for.
#include <string_view>

namespace vantor::pairing::labels {

constexpr std::string_view PREFIX = "vantor/pair";
constexpr std::string_view PAIR_PROOF = "vantor/pair1 pair-proof";
constexpr std::string_view CAP_PROOF = "vantor/pair1 cap-proof";
constexpr std::string_view SAS_COMMIT = "vantor/pair1 sas-commit";
constexpr std::string_view SAS = "vantor/pair1 sas";
constexpr std::string_view RENDEZVOUS_SUFFIX = " pair-rendezvous";

static_assert(PREFIX.size() == 11 && RENDEZVOUS_SUFFIX.size() == 16);
static_assert(PAIR_PROOF.size() == 23 && CAP_PROOF.size() == 22 && SAS_COMMIT.size() == 23 && SAS.size() == 16);

}  // namespace vantor::pairing::labels
