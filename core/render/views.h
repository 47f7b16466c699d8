// The view records, one per kind of page, and their conversion to the template value
// tree. Field names are the names the templates use.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "render/template_value.h"

namespace tarn {

struct indexPage {};

struct errorReport {
  errorReport(std::string error = {}, bool unreachable = false, std::string query = {})
      : Error(std::move(error)), Unreachable(unreachable), Query(std::move(query)) {}
  std::string Error;
  // For the project's page: the local database cannot be reached (a plain sentence
  // goes before the client's text), and the visitor's query, kept in the search box.
  bool Unreachable;
  std::string Query;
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
  // For the HTML page only: the snippet as shown (Body with "…" where it cuts a
  // sentence; empty when the description already holds it), whether the snippet
  // repeats the description, and the visitor's words in Title, Description and Snippet.
  // Title and Description stay plain texts; MarkedTitle and MarkedDescription carry
  // the same texts with their marks, so only templates that ask for marks get them.
  std::string Snippet;
  bool DescriptionRepeated = false;
  std::vector<MarkRange> TitleMarks, DescriptionMarks, SnippetMarks;
};

struct PageData {
  std::vector<MySQLResults> DBResults;
  std::string Query;
  std::string Page;
  bool FindMore = false;
  // For the HTML page: "Results 13–24" and the first number shown (empty without
  // results), the previous page's number (empty on the first page and past the end),
  // whether this page lies past the last result, whether page Page holds results, and
  // past the end the last page that does ("1" when that is not known).
  std::string Range;
  std::string Start;
  std::string PrevPage;
  bool PastEnd = false;
  bool NextPage = false;
  std::string LastPage;
  // For the HTML page: the sentence naming the filters that narrowed the search (empty
  // without any), whether the preferences set one of them, and a "!" word of the query
  // that is no known shortcut.
  std::string Filters;
  bool FilterPreferences = false;
  std::string UnknownShortcut;
  bool QueryCut = false;  // the query was longer than is searched, and only its start was
  bool Stopped = false;   // the database stopped the search at its time limit
};

[[nodiscard]] inline TemplateRecord toRecord(const indexPage&) { return {}; }

[[nodiscard]] inline TemplateRecord toRecord(const errorReport& e) {
  return {{{"Error", TemplateValue::of(e.Error)},
           {"Unreachable", TemplateValue::of(e.Unreachable)},
           {"Query", TemplateValue::of(e.Query)}}};
}

[[nodiscard]] inline TemplateRecord toRecord(const surpriseURL& s) {
  return {{{"Url", TemplateValue::of(s.Url)}}};
}

[[nodiscard]] inline TemplateRecord toRecord(const settingsPage& s) {
  return {{{"Worksafe", TemplateValue::of(s.Worksafe)}, {"FilterHTTPS", TemplateValue::of(s.FilterHTTPS)}}};
}

// A text with its marks; a plain text when it has none.
[[nodiscard]] inline TemplateValue textWithMarks(const std::string& text, const std::vector<MarkRange>& marks) {
  return marks.empty() ? TemplateValue::of(text) : TemplateValue::marked(text, marks);
}

[[nodiscard]] inline TemplateRecord toRecord(const MySQLResults& m) {
  return {{{"Id", TemplateValue::of(m.Id)},
           {"Url", TemplateValue::of(m.Url)},
           {"Title", TemplateValue::of(m.Title)},
           {"Description", TemplateValue::of(m.Description)},
           {"Body", TemplateValue::of(m.Body)},
           {"MarkedTitle", textWithMarks(m.Title, m.TitleMarks)},
           {"MarkedDescription", textWithMarks(m.Description, m.DescriptionMarks)},
           {"Snippet", textWithMarks(m.Snippet, m.SnippetMarks)},
           {"DescriptionRepeated", TemplateValue::of(m.DescriptionRepeated)}}};
}

[[nodiscard]] inline TemplateRecord toRecord(const PageData& p) {
  std::vector<TemplateRecord> rows;
  rows.reserve(p.DBResults.size());
  for (const auto& r : p.DBResults) rows.push_back(toRecord(r));
  return {{{"DBResults", TemplateValue::of(std::move(rows))},
           {"Query", TemplateValue::of(p.Query)},
           {"Page", TemplateValue::of(p.Page)},
           {"FindMore", TemplateValue::of(p.FindMore)},
           {"Range", TemplateValue::of(p.Range)},
           {"Start", TemplateValue::of(p.Start)},
           {"PrevPage", TemplateValue::of(p.PrevPage)},
           {"PastEnd", TemplateValue::of(p.PastEnd)},
           {"NextPage", TemplateValue::of(p.NextPage)},
           {"LastPage", TemplateValue::of(p.LastPage)},
           {"Filters", TemplateValue::of(p.Filters)},
           {"FilterPreferences", TemplateValue::of(p.FilterPreferences)},
           {"UnknownShortcut", TemplateValue::of(p.UnknownShortcut)},
           {"QueryCut", TemplateValue::of(p.QueryCut)},
           {"Stopped", TemplateValue::of(p.Stopped)}}};
}

}  // namespace tarn
