#pragma once

// How the server reads a request off the wire, shared with the fuzz target so
// that both use the same parser settings. Includes Beast: only for files of
// this library and the fuzz target.

#include <boost/beast/http.hpp>

#include "http/context.h"
#include "http/server.h"

namespace ferrix::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The largest header block a server accepts, whatever its options say: Beast
// stores one field in at most 64 KiB and throws beyond, so the parser must
// refuse the block (431) before any field can get that long.
inline constexpr uint64_t kMaxHeaderBlock = 60 << 10;

// Header limit (min(max_header_bytes, kMaxHeaderBlock)); bodies unlimited here
// (the server applies the route's limit while reading).
void ConfigureParser(RequestParser& parser, const ServerOptions& options);

// Method, target, version and header fields of a parsed header; *has_host
// tells whether a Host field came.
void CopyHeader(const RequestParser::value_type& req, RequestData& data, bool* has_host);

// The status line and header block of an answer, byte for byte as Beast's
// serializer wrote them (see server.cpp); date is used when the handlers set
// no Date. Throws std::length_error for a field Beast could not hold.
std::string ResponseHead(const ResponseData& r, bool keep_alive, bool http10,
                         std::string_view date);

}  // namespace ferrix::http
