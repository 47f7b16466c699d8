/*
 * Yields default form fields for every request, never nullopt, and writes no settings response.
 */
#include "settings_page.h"

namespace tarn {

std::optional<FormFields> readForm(const Request&, std::string&) { return FormFields{}; }
void settings(ResponseWriter&, const Request&) {}

}  // namespace tarn
