/*
 * Hands text back unchanged and builds value-initialised statements, whatever search or outcome is
 * passed.
 */
#include "statements.h"

namespace tarn {

// The copy owns its bytes, so it may outlive the view.
std::string collapseApostrophes(std::string_view s) { return std::string(s); }
std::string quoteIdentifier(std::string_view name) { return std::string(name); }

Statement replicaIdStatement(std::string_view, std::string_view, std::string_view, const SearchQuery&) {
  return {};
}

Statement localStatement(const SearchQuery&, const FanoutOutcome&, std::string_view, std::string_view) {
  return {};
}

}  // namespace tarn
