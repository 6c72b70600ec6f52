#include "docs/docs.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/entity/server_agent.h"

namespace ostrel::docs {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kEnvelopeRef = "#/definitions/ResponseFormatter";

// Each call returns its own copy, so a test may index it with the operator[] that inserts missing
// keys. Malformed JSON throws, which fails the calling test.
ordered_json ParseDoc() { return ordered_json::parse(DocJson()); }

// Every route under /agent, with the record its JSON body carries ("" for
// none). The two placeholders that answer an empty body are marked.
struct Route {
  std::string method;
  std::string path;
  // The bare definition name; DescribesEachRoute puts "#/definitions/" in front of it.
  std::string body;
  // When set, DescribesEachRoute expects a lone 200 response with no schema and no "produces".
  bool empty_answer = false;
};

const std::vector<Route>& AgentRoutes() {
  static const std::vector<Route> routes = {
      {"post", "/agent/upload/lldp", "LLDPInfo"},
      {"post", "/agent/upload/dhcpip", "DhcpIPInfo"},
      {"post", "/agent/upload/result", "CleanResult"},
      {"post", "/agent/upload/reinstall", "ReinstallResult"},
      {"post", "/agent/upload/installinfo", "LLDPInfoInstall"},
      {"post", "/agent/upload/install", "InstallResult"},
      {"post", "/agent/upload/init", "InitResult"},
      {"post", "/agent/upload/deliver", "DeliverResult"},
      {"post", "/agent/proxy/fwupdate", "", true},
      {"post", "/agent/proxy/nicorder", "", true},
      {"post", "/agent/proxy/pmmgr", ""},
      {"get", "/agent/proxy/kelvo/{table_name}", ""},
      {"post", "/agent/proxy/", "GeneralProxyRequest"},
      {"get", "/agent/db", ""},
      {"post", "/agent/db", "ServerInfo"},
      {"put", "/agent/db", "ServerInfo"},
      {"delete", "/agent/db", "ServerInfo"},
      {"get", "/agent/status/summary", ""},
      {"get", "/agent/status/servers", ""},
      {"get", "/agent/manage/healthz", ""},
      {"get", "/agent/manage/ready", ""},
      {"get", "/agent/manage/role", ""},
  };
  return routes;
}

// The group a route belongs to: the path segment after /agent/.
std::string GroupOf(const std::string& path) {
  // Drops seven characters without looking at them, so the path must start with "/agent/".
  // "/agent/proxy/kelvo/{table_name}" gives "proxy"; "/agent/db" has no further slash, so find
  // returns npos and the whole rest, "db", is kept.
  std::string rest = path.substr(std::string_view("/agent/").size());
  return rest.substr(0, rest.find('/'));
}

// True when `schema` is the reply envelope, alone or refined by allOf.
bool IsEnvelope(const ordered_json& schema) {
  if (schema.value("$ref", "") == kEnvelopeRef) return true;
  // Tested before the lookup below, because operator[] on a const value must not be given a
  // missing key.
  if (!schema.contains("allOf")) return false;
  for (const ordered_json& part : schema["allOf"]) {
    if (part.value("$ref", "") == kEnvelopeRef) return true;
  }
  return false;
}

TEST(DocsJsonTest, IsSwagger2WithEmptyInfoAndHost) {
  ordered_json doc = ParseDoc();
  EXPECT_EQ(doc["swagger"], "2.0");
  // ordered_json compares objects as sequences, so the three keys must also stand in this order.
  EXPECT_EQ(doc["info"], ordered_json({{"title", ""}, {"description", ""}, {"version", ""}}));
  // A missing key would come back as null, which differs from "" and from an empty array, so these
  // keys must be present as well as empty.
  EXPECT_EQ(doc["host"], "");
  EXPECT_EQ(doc["basePath"], "");
  EXPECT_EQ(doc["schemes"], ordered_json::array());
}

TEST(DocsJsonTest, ListsExactlyTheAgentRoutes) {
  ordered_json doc = ParseDoc();
  std::set<std::pair<std::string, std::string>> want;
  for (const Route& r : AgentRoutes()) want.insert({r.method, r.path});
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& [path, ops] : doc["paths"].items()) {
    // Everything under a path counts as a method, so a "parameters" entry shared by a whole path
    // would show up here as an unexpected route.
    for (const auto& [method, op] : ops.items()) got.insert({method, path});
  }
  EXPECT_EQ(got, want);
}

TEST(DocsJsonTest, DescribesEachRoute) {
  ordered_json doc = ParseDoc();
  for (const Route& r : AgentRoutes()) {
    SCOPED_TRACE(r.method + " " + r.path);
    // A missing path or method is inserted as null, which the ASSERT below then turns into a
    // failure for this route.
    const ordered_json& op = doc["paths"][r.path][r.method];
    ASSERT_TRUE(op.is_object());
    EXPECT_FALSE(op.value("summary", "").empty());
    EXPECT_EQ(op["tags"], ordered_json::array({GroupOf(r.path)}));

    // Stays empty when there is no body parameter or its schema has no $ref, which is what a route
    // with an empty `body` must show. For InitResult it becomes "#/definitions/InitResult".
    std::string body_ref;
    for (const ordered_json& p : op.value("parameters", ordered_json::array())) {
      if (p["in"] == "body") body_ref = p["schema"].value("$ref", "");
    }
    EXPECT_EQ(body_ref, r.body.empty() ? "" : "#/definitions/" + r.body);
    if (!r.body.empty()) {
      EXPECT_EQ(op["consumes"], ordered_json::array({"application/json"}));
    }

    const ordered_json& responses = op["responses"];
    if (r.empty_answer) {
      // The placeholders answer HTTP 200 with no body at all.
      EXPECT_EQ(responses.size(), 1u);
      EXPECT_FALSE(responses["200"].contains("schema"));
      EXPECT_FALSE(op.contains("produces"));
      // The checks below want "produces" and a 500 response, which these routes don't have.
      continue;
    }
    EXPECT_EQ(op["produces"], ordered_json::array({"application/json"}));
    for (const char* code : {"200", "500"}) {
      // An ASSERT, since the next line indexes a const object and needs the key to exist.
      ASSERT_TRUE(responses.contains(code)) << code;
      EXPECT_TRUE(IsEnvelope(responses[code]["schema"])) << code;
    }
    // The upload routes, and only they, refuse peers outside the upload
    // networks.
    const bool upload = GroupOf(r.path) == "upload";
    ASSERT_EQ(responses.contains("403"), upload);
    if (upload) {
      EXPECT_TRUE(IsEnvelope(responses["403"]["schema"]));
      EXPECT_NE(responses["403"].value("description", "").find("source address not allowed"),
                std::string::npos);
    }
  }
}

TEST(DocsJsonTest, DescribesTheQueryAndPathParameters) {
  ordered_json doc = ParseDoc();
  std::map<std::string, std::string> db_params;
  for (const ordered_json& p : doc["paths"]["/agent/db"]["get"]["parameters"]) {
    db_params[p["name"]] = p["in"];
    // In Swagger an absent "required" means false, so both filters may be left out of a request.
    EXPECT_FALSE(p.value("required", false)) << p["name"];
  }
  EXPECT_EQ(db_params, (std::map<std::string, std::string>{{"ip", "query"}, {"sn", "query"}}));

  const ordered_json& table =
      doc["paths"]["/agent/proxy/kelvo/{table_name}"]["get"]["parameters"].at(0);
  EXPECT_EQ(table["name"], "table_name");
  EXPECT_EQ(table["in"], "path");
  // Swagger 2.0 demands this of every path parameter; leaving it out would make the document
  // invalid.
  EXPECT_EQ(table["required"], true);
}

TEST(DocsJsonTest, EnvelopeHasMetaAndData) {
  // Held by value: the parsed document is a temporary that ends with this statement, and a
  // reference into it would dangle.
  ordered_json defs = ParseDoc()["definitions"];
  const ordered_json& props = defs["ResponseFormatter"]["properties"];
  EXPECT_EQ(props["meta"]["$ref"], "#/definitions/Meta");
  EXPECT_TRUE(props.contains("data"));
  EXPECT_EQ(defs["Meta"]["properties"]["code"]["type"], "integer");
  EXPECT_EQ(defs["Meta"]["properties"]["message"]["type"], "string");
}

// The Swagger type a definition gives to a JSON value of the record.
std::string SchemaType(const ordered_json& schema) {
  // Times get a type name of their own, so that they can be told from plain strings when compared
  // with JsonType.
  if (schema.value("format", "") == "date-time") return "date-time";
  return schema.value("type", "");
}
std::string JsonType(const ordered_json& value) {
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer()) return "integer";
  if (value.is_array()) return "array";
  if (value.is_string()) {
    // Times are the only strings shaped like 0001-01-01T00:00:00Z.
    const std::string& s = value.get_ref<const std::string&>();
    // "0001-01-01T00:00:00Z" has 20 characters, with '-' at index 4 and 'T' at index 10. The
    // length is tested first, which keeps both indexes in range.
    return s.size() >= 20 && s[4] == '-' && s[10] == 'T' ? "date-time" : "string";
  }
  // Gives "number" for a fraction, "object" or "null". A null value fits no Swagger type, so a
  // record compared here needs its optional fields filled.
  return value.type_name();
}

// Compares a definition with the JSON that the record's own encoder writes:
// the same keys in the same order, each with a matching type.
void ExpectDefinitionMatches(const ordered_json& defs, const std::string& name,
                             const ordered_json& encoded) {
  SCOPED_TRACE(name);
  const ordered_json& props = defs[name]["properties"];
  std::vector<std::string> want, got;
  for (const auto& [key, value] : encoded.items()) want.push_back(key);
  for (const auto& [key, schema] : props.items()) got.push_back(key);
  // Stops here on a difference, because the loop below looks up each encoded key in the const
  // `props`.
  ASSERT_EQ(got, want);
  for (const auto& [key, value] : encoded.items()) {
    EXPECT_EQ(SchemaType(props[key]), JsonType(value)) << key;
    if (value.is_number_integer()) {
      EXPECT_EQ(props[key]["format"], "int64") << key;
    }
  }
}

TEST(DocsJsonTest, ServerRecordsMatchTheirEncoding) {
  entity::ServerInfo rec;
  // Gives each optional list one default element, so that the encoded arrays have an element 0
  // whose keys can be compared below.
  rec.ports_info.emplace().emplace_back();
  rec.eth_info.emplace().emplace_back();
  rec.nic_order.emplace().emplace_back();
  ordered_json encoded = ordered_json::parse(entity::EncodeJson(rec));
  ordered_json defs = ParseDoc()["definitions"];

  ExpectDefinitionMatches(defs, "ServerInfo", encoded);
  ExpectDefinitionMatches(defs, "PortInfo", encoded["ports_info"][0]);
  ExpectDefinitionMatches(defs, "EthInfo", encoded["eth_info"][0]);
  ExpectDefinitionMatches(defs, "NicOrder", encoded["nic_order"][0]);
  // The comparison above sees only that the field is an array; the definition of its elements has
  // to be checked separately.
  EXPECT_EQ(defs["ServerInfo"]["properties"]["ports_info"]["items"]["$ref"],
            "#/definitions/PortInfo");
  EXPECT_EQ(defs["ServerInfo"]["properties"]["eth_info"]["items"]["$ref"], "#/definitions/EthInfo");
  EXPECT_EQ(defs["ServerInfo"]["properties"]["nic_order"]["items"]["$ref"],
            "#/definitions/NicOrder");
}

TEST(DocsJsonTest, UploadRecordsUseTheScriptsKeys) {
  // The keys the upload scripts send, spelled as they send them.
  const std::map<std::string, std::vector<std::string>> records = {
      {"LLDPInfo", {"ip", "sn", "ipmi", "port_info"}},
      {"DhcpIPInfo", {"ip", "sn", "dhcp_ip"}},
      {"CleanResult", {"ip", "sn", "result", "info"}},
      {"LLDPInfoInstall",
       {"MachineType", "MEM", "IPMI", "NicOrder", "EthInfo", "DISKNUM", "InstallType", "SN", "IP",
        "Manufacture"}},
      {"InstallResult", {"ip", "sn", "task_id", "status", "info", "Result", "code"}},
      {"ReinstallResult", {"ip", "sn", "result", "info"}},
      {"InitResult", {"ip", "sn", "task_id", "status", "result", "code", "info"}},
      {"DeliverResult", {"ip", "sn", "task_id", "status", "result", "code", "info"}},
      {"GeneralProxyRequest", {"method", "url", "body", "header"}},
      {"HealthInfo", {"build_date", "commit", "compiler", "time", "under_processing", "version"}},
  };
  ordered_json defs = ParseDoc()["definitions"];
  for (const auto& [name, keys] : records) {
    SCOPED_TRACE(name);
    std::vector<std::string> got;
    for (const auto& [key, schema] : defs[name]["properties"].items()) {
      got.push_back(key);
      // These names must be 64-bit integers in whichever record they occur. For the other keys
      // this loop checks only spelling and order.
      if (key == "task_id" || key == "code" || key == "under_processing") {
        EXPECT_EQ(schema["type"], "integer") << key;
        EXPECT_EQ(schema["format"], "int64") << key;
      }
    }
    // Order and case both count: InstallResult has "Result" after "info", while InitResult has
    // "result" before "code".
    EXPECT_EQ(got, keys);
  }
  // The element definitions are the same ones that ServerRecordsMatchTheirEncoding holds against
  // the encoder.
  EXPECT_EQ(defs["LLDPInfo"]["properties"]["port_info"]["items"]["$ref"], "#/definitions/PortInfo");
  EXPECT_EQ(defs["LLDPInfoInstall"]["properties"]["NicOrder"]["items"]["$ref"],
            "#/definitions/NicOrder");
  EXPECT_EQ(defs["LLDPInfoInstall"]["properties"]["EthInfo"]["items"]["$ref"],
            "#/definitions/EthInfo");
}

// Follows the chain a browser takes: the page names the initializer, the initializer names
// doc.json, and that name must yield the same bytes as DocJson().
TEST(DocsSwaggerFileTest, ServesTheViewerOnTheDocument) {
  const File* index = FindSwaggerFile("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("swagger-initializer.js"), std::string_view::npos);

  const File* init = FindSwaggerFile("swagger-initializer.js");
  ASSERT_NE(init, nullptr);
  EXPECT_NE(init->body.find("url: \"doc.json\""), std::string_view::npos);

  const File* doc = FindSwaggerFile("doc.json");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->body, DocJson());
  EXPECT_EQ(doc->content_type, "application/json; charset=utf-8");
}

TEST(DocsSwaggerFileTest, EveryFileThePageLoadsIsServed) {
  struct Case {
    std::string_view name;
    std::string_view content_type;
  };
  for (const Case& c : {
           Case{"swagger-ui.css", "text/css; charset=utf-8"},
           Case{"index.css", "text/css; charset=utf-8"},
           Case{"swagger-ui-bundle.js", "application/javascript"},
           Case{"swagger-ui-standalone-preset.js", "application/javascript"},
           Case{"swagger-initializer.js", "application/javascript"},
           Case{"favicon-16x16.png", "image/png"},
           Case{"favicon-32x32.png", "image/png"},
       }) {
    SCOPED_TRACE(c.name);
    const File* f = FindSwaggerFile(c.name);
    // An ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->content_type, c.content_type);
    EXPECT_FALSE(f->body.empty());
    // index.html names each file relative to itself.
    EXPECT_NE(FindSwaggerFile("index.html")->body.find(c.name), std::string_view::npos);
  }
  // The bundle is the viewer itself, well over a megabyte.
  EXPECT_GT(FindSwaggerFile("swagger-ui-bundle.js")->body.size(), 1'000'000u);
  // Binary files come through whole, past their NUL bytes.
  std::string_view png = FindSwaggerFile("favicon-16x16.png")->body;
  // The length is given explicitly so that the literal is compared as exactly eight raw bytes.
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // A PNG ends with the IEND chunk's type and checksum. The first NUL comes right after the
  // eight-byte signature, so a body cut there would pass the check above and fail this one.
  EXPECT_EQ(png.substr(png.size() - 8), std::string_view("IEND\xae\x42\x60\x82", 8));
}

// Names with a slash are turned away before the lookup; the rest fail because the comparison is
// exact and minds case. No path is normalised, so "./index.html" doesn't reach index.html.
TEST(DocsSwaggerFileTest, OtherNamesAreNotFound) {
  for (std::string_view name :
       {"other", "", "/index.html", "./index.html", "index.htm", "Index.html", "doc.json/",
        "swagger-ui-bundle.js.map", "oauth2-redirect.html", "sub/index.html"}) {
    EXPECT_EQ(FindSwaggerFile(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace ostrel::docs
