// The view records, one per kind of page, and their conversion to the template value
// tree. Field names are the names the templates use.
#pragma once

#include <string>
#include <vector>

#include "render/template_value.h"

namespace tarn {

struct indexPage {};

struct errorReport {
  std::string Error;
};

struct surpriseURL {
  std::string Url;
};

struct settingsPage {
  bool Worksafe = false;
  bool FilterHTTPS = false;
};

struct MySQLResults {
  std::string Id, Url, Title, Description, Body;
};

struct PageData {
  std::vector<MySQLResults> DBResults;
  std::string Query;
  std::string Page;
  bool FindMore = false;
  bool QueryCut = false;  // the query was longer than is searched, and only its start was
};

inline TemplateRecord toRecord(const indexPage&) { return {}; }

inline TemplateRecord toRecord(const errorReport& e) {
  return {{{"Error", TemplateValue::of(e.Error)}}};
}

inline TemplateRecord toRecord(const surpriseURL& s) {
  return {{{"Url", TemplateValue::of(s.Url)}}};
}

inline TemplateRecord toRecord(const settingsPage& s) {
  return {{{"Worksafe", TemplateValue::of(s.Worksafe)}, {"FilterHTTPS", TemplateValue::of(s.FilterHTTPS)}}};
}

inline TemplateRecord toRecord(const MySQLResults& m) {
  return {{{"Id", TemplateValue::of(m.Id)},
           {"Url", TemplateValue::of(m.Url)},
           {"Title", TemplateValue::of(m.Title)},
           {"Description", TemplateValue::of(m.Description)},
           {"Body", TemplateValue::of(m.Body)}}};
}

inline TemplateRecord toRecord(const PageData& p) {
  std::vector<TemplateRecord> rows;
  rows.reserve(p.DBResults.size());
  for (const auto& r : p.DBResults) rows.push_back(toRecord(r));
  return {{{"DBResults", TemplateValue::of(std::move(rows))},
           {"Query", TemplateValue::of(p.Query)},
           {"Page", TemplateValue::of(p.Page)},
           {"FindMore", TemplateValue::of(p.FindMore)},
           {"QueryCut", TemplateValue::of(p.QueryCut)}}};
}

}  // namespace tarn
