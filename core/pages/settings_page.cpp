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

// Appends the fields of one url-encoded text; false with error on a malformed one.
bool parseUrlEncoded(std::string_view text, FormFields& fields, std::string& error) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      error = "invalid semicolon separator in form";
      return false;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!decodeStrict(pair.substr(0, eq), key, error)) return false;
    if (eq != std::string_view::npos && !decodeStrict(pair.substr(eq + 1), value, error)) return false;
    fields[key].push_back(std::move(value));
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

std::optional<FormFields> readForm(const Request& r, std::string& error) {
  FormFields fields;
  if (r.bodyTooLarge) {
    error = "form body too large";
    return std::nullopt;
  }
  if (isUrlEncodedBody(r) && !parseUrlEncoded(r.body, fields, error)) return std::nullopt;
  if (!parseUrlEncoded(r.rawQuery, fields, error)) return std::nullopt;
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
  auto form = readForm(r, error);
  if (!form) return renderError(w, error, 400);
  bool worksafebox = fieldOn(*form, "worksafe");
  bool agreecheck = fieldOn(*form, "agree");
  bool agreesubmit = fieldOn(*form, "agreesubmit");
  bool httpsbox = fieldOn(*form, "filterHTTPS");

  // The preferences written, which the page after saving names.
  bool wsOn = true, httpsOn = httpsbox;
  bool needsAgreement = false;
  if (agreecheck) {
    // The confirmation keeps the HTTPS choice stored one step earlier.
    wsOn = false;
    httpsOn = filterHTTPS;
  } else if (!worksafebox && !agreesubmit) {
    // Switching work-safe filtering off needs the confirmation page first.
    wsOn = !worksafewasoff;
    needsAgreement = !worksafewasoff;
  }
  writePreferences(w, wsOn, httpsOn);
  if (needsAgreement) return render(w, "coreassets/settings/agree.html", indexPage{});
  render(w, "coreassets/settings/gohome.html", settingsPage{wsOn, httpsOn});
}

}  // namespace tarn
