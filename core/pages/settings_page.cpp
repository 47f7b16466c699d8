#include "pages/settings_page.h"

#include "base/ascii.h"
#include "pages/page_render.h"
#include "pages/preferences.h"
#include "render/views.h"

namespace tarn {
namespace {

// The fields the page reads; no other field is kept.
[[nodiscard]] bool isFormName(std::string_view key) {
  return key == "worksafe" || key == "filterHTTPS" || key == "agree" || key == "agreesubmit";
}

bool isUrlEncodedBody(const Request& r) {
  auto type = r.header("Content-Type");
  if (!type) return false;
  std::string_view t = *type;
  t = t.substr(0, t.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return equalsIgnoringAsciiCase(t, "application/x-www-form-urlencoded");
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
  // Only the first of each of the four names is kept, and the pairs of body and query
  // together are bounded, so a large form costs no more than a small one.
  const PairBounds bounds{kMaxFormFields, isFormName, true};
  size_t pairs = 0;
  if (isUrlEncodedBody(r) && !readUrlEncoded(r.body, BadPair::Refuse, fields, error, bounds, &pairs, &tooLarge))
    return std::nullopt;
  if (!readUrlEncoded(r.rawQuery, BadPair::Refuse, fields, error, bounds, &pairs, &tooLarge)) return std::nullopt;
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
  if (!form) return renderError(w, error, tooLarge ? 413 : 400);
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
