// The settings form reader: which fields are stored and where its bounds lie.
#include <gtest/gtest.h>

#include <string>

#include "pages/settings_page.h"

namespace tarn {
namespace {

// Builds a form request as readForm meets it: the body is marked as url-encoded, and the query
// string travels apart in rawQuery, because fields may come from either.
Request post(std::string body, std::string query = "") {
  Request r;
  r.method = "POST";
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = std::move(body);
  r.rawQuery = std::move(query);
  return r;
}

TEST(ReadForm, StoresTheFirstValueOfTheFourFieldsOnly) {
  std::string error;
  // Starts as true so that the check below proves readForm clears it on success.
  bool tooLarge = true;
  auto form = readForm(post("agree=x&agree=on&other=1&worksafe=on", "worksafe=off&filterHTTPS=on"), error, tooLarge);
  ASSERT_TRUE(form) << error;
  EXPECT_FALSE(tooLarge);
  // The body is read before the query string, so worksafe=on beats worksafe=off, while
  // filterHTTPS, absent from the body, comes from the query. The second agree and the unknown
  // field "other" leave no trace.
  FormFields expected{{"agree", {"x"}}, {"worksafe", {"on"}}, {"filterHTTPS", {"on"}}};
  EXPECT_EQ(*form, expected);
}

TEST(ReadForm, TooManyFieldsOrTooLargeABodyIsUnreadableAndTooLarge) {
  // pairs(3) gives "a=0&a=1&a=2": n fields with no stray separator, so the count meets the bound
  // exactly.
  auto pairs = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.append(i ? "&a=" : "a=").append(std::to_string(i));
    return s;
  };
  struct Case {
    const char* name;
    Request r;
    bool readable;
    bool tooLarge;
  } cases[] = {
      {"the bound in the body", post(pairs(kMaxFormFields)), true, false},
      {"one past it in the body", post(pairs(kMaxFormFields + 1)), false, true},
      {"the body and the query string together", post(pairs(kMaxFormFields), "b=1"), false, true},
      {"empty pairs are no fields", post(std::string(10000, '&') + pairs(kMaxFormFields)), true, false},
      {"a malformed escape is unreadable, not too large", post("agree=%zz"), false, false},
      {"a body the server dropped", [] {
         Request r = post("");
         // The body is empty here, so the flag alone has to cause the refusal.
         r.bodyTooLarge = true;
         return r;
       }(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    bool tooLarge = false;
    auto form = readForm(c.r, error, tooLarge);
    EXPECT_EQ(form.has_value(), c.readable) << error;
    EXPECT_EQ(tooLarge, c.tooLarge);
    if (!form) {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
}  // namespace tarn
