#include "pages/settings_page.h"

#include "pages/preferences.h"
#include "pages/page_render.h"
#include "render/views.h"

namespace tarn {
namespace {

// Strict url-decoding: "+" is a blank and a malformed escape makes the form unreadable.
bool decodeStrict(std::string_view in, std::string& out, std::string& error) {
  if (percentDecode(in, true, out)) return true;
  error = "invalid URL escape in form field \"" + std::string(in.substr(0, 64)) + "\"";
  return false;
}

// The fields the page reads; no other field is kept.
bool isFormName(std::string_view key) {
  return key == "worksafe" || key == "filterHTTPS" || key == "agree" || key == "agreesubmit";
}

// Appends the fields of one url-encoded text; false with error on a malformed one or
// when the pairs of the whole form pass kMaxFormFields (`pairs` counts them).
bool parseUrlEncoded(std::string_view text, FormFields& fields, size_t& pairs, std::string& error,
                     bool& tooLarge) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      error = "invalid semicolon separator in form";
      return false;
    }
    if (pair.empty()) continue;
    if (++pairs > kMaxFormFields) {
      error = "form has more than " + std::to_string(kMaxFormFields) + " fields";
      tooLarge = true;
      return false;
    }
    size_t eq = pair.find('=');
    std::string key, value;
    if (!decodeStrict(pair.substr(0, eq), key, error)) return false;
    if (eq != std::string_view::npos && !decodeStrict(pair.substr(eq + 1), value, error)) return false;
    if (isFormName(key) && !fields.count(key)) fields[key].push_back(std::move(value));
  }
  return true;
}

bool isUrlEncodedBody(const Request& r) {
  auto type = r.header("Content-Type");
  if (!type) return false;
  std::string_view t = *type;
  t = t.substr(0, t.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string lower(t);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/x-www-form-urlencoded";
}

bool fieldOn(const FormFields& form, const std::string& name) {
  auto it = form.find(name);
  return it != form.end() && !it->second.empty() && it->second.front() == "on";
}

}  // namespace

std::optional<FormFields> readForm(const Request& r, std::string& error, bool& tooLarge) {
  FormFields fields;
  tooLarge = false;
  if (r.bodyTooLarge) {
    error = "form body too large";
    tooLarge = true;
    return std::nullopt;
  }
  size_t pairs = 0;
  if (isUrlEncodedBody(r) && !parseUrlEncoded(r.body, fields, pairs, error, tooLarge)) return std::nullopt;
  if (!parseUrlEncoded(r.rawQuery, fields, pairs, error, tooLarge)) return std::nullopt;
  return fields;
}

void settings(ResponseWriter& w, const Request& r) {
  auto [worksafe, filterHTTPS] = readPreferences(r);
  bool worksafewasoff = !worksafe;
  if (r.method != "POST") {
    render(w, "coreassets/settings/settings.html", settingsPage{worksafe, filterHTTPS});
    return;
  }
  std::string error;
  bool tooLarge = false;
  auto form = readForm(r, error, tooLarge);
  if (!form) {
    if (tooLarge) w.writeHeader(413);
    render(w, "coreassets/error.html", errorReport{error});
    return;
  }
  bool worksafebox = fieldOn(*form, "worksafe");
  bool agreecheck = fieldOn(*form, "agree");
  bool agreesubmit = fieldOn(*form, "agreesubmit");
  bool httpsbox = fieldOn(*form, "filterHTTPS");

  const char* page = "coreassets/settings/gohome.html";
  if (agreecheck) {
    // The confirmation keeps the HTTPS choice stored one step earlier.
    writePreferences(w, false, filterHTTPS);
  } else if (worksafebox || agreesubmit) {
    writePreferences(w, true, httpsbox);
  } else if (!worksafewasoff) {
    // Switching work-safe filtering off needs the confirmation page first.
    writePreferences(w, true, httpsbox);
    page = "coreassets/settings/agree.html";
  } else {
    writePreferences(w, false, httpsbox);
  }
  render(w, page, indexPage{});
}

}  // namespace tarn
