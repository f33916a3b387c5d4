// The JSON interface's OpenAPI description (src/web/openapi.json, built into
// the binary) and the page that renders it with the vendored viewer. Both
// work offline: nothing is fetched from anywhere but this server.
#include <string>
#include <string_view>

#include "web/handlers/handlers.h"

namespace ferrix::embedded {
std::string_view OpenAPIDocument();
}

namespace ferrix::web::handlers {
namespace {

// Scripts and styles are files of our own: the page keeps the strict policy.
constexpr std::string_view kDocsPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ferrix API</title>
<link rel="icon" href="/static/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/static/vendor/swagger-ui/swagger-ui.css">
</head>
<body>
<div id="api-docs"></div>
<script src="/static/vendor/swagger-ui/swagger-ui-bundle.js"></script>
<script src="/static/js/api-docs.js"></script>
</body>
</html>
)html";

}  // namespace

void Handlers::HandleAPIOpenAPI(http::Context& c) {
  c.JsonText(200, std::string(embedded::OpenAPIDocument()));
}

void Handlers::HandleAPIDocs(http::Context& c) { c.Html(200, std::string(kDocsPage)); }

}  // namespace ferrix::web::handlers
