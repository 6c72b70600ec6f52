// The agent's API document, the Swagger UI viewer that shows it and the
// operator's status page, all compiled into the binary, so /ostrel/swagger/
// and /agent/ui/ need no file on the host.
//
//   if (const docs::File* f = docs::FindSwaggerFile("index.html")) {
//     reply(200, f->content_type, f->body);
//   } else {
//     reply(404, "text/plain; charset=utf-8", "404 page not found");
//   }
//
// The viewer's index.html loads the relative address "doc.json", the API
// document (OpenAPI 2.0) of every route under /agent. Everything returned
// refers to static storage and is valid for the life of the process; all
// functions are safe to call from any thread.
#pragma once

#include <string_view>

namespace ostrel::docs {

struct File {
  std::string_view body;
  std::string_view content_type;  // the Content-Type header to answer with
};

// `name` is the path after "/ostrel/swagger/": "index.html", "doc.json",
// "swagger-ui.css", "swagger-ui-bundle.js", ... Null for any other name,
// including "" and names with a leading slash or a directory.
const File* FindSwaggerFile(std::string_view name);

// `name` is the path after "/agent/ui/": "index.html", "ui.css" or "ui.js",
// the status page, which reads its data from /agent/status/* with the
// operator token the person gives it. Null for any other name.
const File* FindUiFile(std::string_view name);

// The API document, as served under the name "doc.json".
std::string_view DocJson();

}  // namespace ostrel::docs
