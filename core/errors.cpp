/*
 * Turns an exception into display text, preferring a LocalizedError's own description over what().
 */
#include "core/errors.h"

namespace brimvale {

std::string localizedDescription(const std::exception& error) {
  if (const auto* localized = dynamic_cast<const LocalizedError*>(&error))
    return localized->errorDescription();
  return error.what();
}

std::string localizedDescription(const std::exception_ptr& error) {
  try {
    // A null pointer skips the rethrow and ends at the fallback text.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return localizedDescription(e);
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace brimvale
