/*
 * Looks up embedded files by exact name. The first call builds a table that pairs each body with a
 * content type chosen by the name's suffix; later calls scan the same table. Results point into
 * it, which works because it isn't changed once built.
 */
#include "docs/docs.h"

#include <algorithm>
#include <string>
#include <vector>

#include "docs/embedded.h"

namespace ostrel::docs {
namespace {

struct Entry {
  std::string_view name;
  File file;
};

// Matches the end of the name, case included: "doc.json" is not taken for ".js", and "A.PNG" gets
// the fallback type.
std::string_view ContentTypeOf(std::string_view name) {
  struct Type {
    std::string_view suffix;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},        {".js", "application/javascript"},
      {".css", "text/css; charset=utf-8"},          {".png", "image/png"},
      {".json", "application/json; charset=utf-8"},
  };
  for (const Type& t : kTypes) {
    if (name.ends_with(t.suffix)) return t.content_type;
  }
  return "application/octet-stream";
}

const std::vector<Entry>& Entries() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    for (const internal::EmbeddedFile& f : internal::EmbeddedFiles()) {
      out.push_back({f.name, {*f.body, ContentTypeOf(f.name)}});
    }
    return out;
  }();
  return entries;
}

const File* Find(std::string_view name) {
  const std::vector<Entry>& entries = Entries();
  auto it = std::find_if(entries.begin(), entries.end(),
                         [name](const Entry& e) { return e.name == name; });
  return it == entries.end() ? nullptr : &it->file;
}

}  // namespace

const File* FindSwaggerFile(std::string_view name) {
  // The status page's files are embedded as "ui/<name>".
  if (name.find('/') != std::string_view::npos) return nullptr;
  return Find(name);
}

const File* FindUiFile(std::string_view name) {
  // Names are one level deep, so "a/b" is refused before the prefix is added; "ui.css" is looked
  // up as "ui/ui.css".
  if (name.empty() || name.find('/') != std::string_view::npos) return nullptr;
  std::string key = "ui/";
  key += name;
  return Find(key);
}

std::string_view DocJson() {
  static const std::string_view doc = FindSwaggerFile("doc.json")->body;
  return doc;
}

}  // namespace ostrel::docs
