/*
 * Collects the verbs in one map ordered by name, built on first use so registrations may run in
 * any order.
 */
#include "cmd/ctl/cli.h"

namespace brimvale::ctl {

namespace {
std::map<std::string_view, Verb>& registry() {
  static std::map<std::string_view, Verb> verbs;
  return verbs;
}
}  // namespace

VerbRegistration::VerbRegistration(Verb verb) {
  registry().emplace(verb.name, verb);
}

const std::map<std::string_view, Verb>& verbs() {
  return registry();
}

}  // namespace brimvale::ctl
