// The HTTP server on the loopback address (internal to the server package).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

struct mg_connection;

namespace vandrel::server {

// True for a Host header naming this machine's loopback: localhost, 127.0.0.1 or [::1], with or
// without a port. Anything else may be a page that rebound its own name to this address.
bool IsLoopbackHost(std::string_view host);

// True when the host of an Origin header ("http://host:port") equals the Host header, without
// regard to ASCII case.
bool SameOrigin(std::string_view origin, std::string_view host);

// True when the request's path is exactly `path`: the server also hands paths below a handler's
// own, and paths that differ in case, to that handler.
bool AtExactPath(const mg_connection* conn, std::string_view path);

// Answers 403 and returns true unless the request comes from this machine's loopback name and,
// when it names an origin, from a page of this server: a page elsewhere must not act on the
// user's behalf.
bool RefuseForeignCaller(mg_connection* conn);

// Answers 403 and returns true when a browser says the request comes from another site
// (Sec-Fetch-Site "cross-site" or "same-site", such as another port of localhost): a page
// elsewhere must not embed stored content and learn of it. Requests without the header (other
// programs, a typed address) pass.
bool RefuseForeignEmbedder(mg_connection* conn);

// True when an If-None-Match header (one tag, a list, weak tags, "*") names etag, weakly
// compared.
bool MatchesAnyTag(std::string_view header, std::string_view etag);

// Answers with the status and its reason as a plain text, and closes the connection.
void AnswerPlain(mg_connection* conn, int status, std::string_view reason);

// How a stored file is served: a type browsers only show (pictures, sound, video, PDF), plain
// text for anything that is text (HTML, SVG and XML included), else a download.
struct ServedType {
  std::string mime;
  bool download = false;
};
ServedType ServedTypeOf(const std::string& path);

// The part of a stored file one Range header asks for: the whole file (no header, several
// ranges, a malformed one, or an If-Range naming another validator than etag), one part of it
// (its end cut to the file's), or nothing the file has (416). An empty file is always whole.
struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
};
ByteRange RequestedRange(const char* header, const char* if_range, const std::string& etag,
                         uint64_t size);

// The handlers of "/file/<id>" (the object's current content) and "/render/<id>" (a large
// picture of it).
int FileHandler(mg_connection* conn, void* cbdata);
int RenderHandler(mg_connection* conn, void* cbdata);
// The handler of "/text/<id>": the text read from the object's current content as UTF-8 plain
// text, 204 when it has none (yet), 404 for an unknown id or a link. X-Text-Pages lists where
// each page after the first begins, in UTF-16 code units of the text.
int TextHandler(mg_connection* conn, void* cbdata);

// The file that "/thumbs/" + name answers with: the thumbnail, or the placeholder image when
// the name has no thumbnail or would lead out of the thumbnails folder.
std::string ThumbnailFile(std::string_view name);

// Starts serving on 127.0.0.1:port (0: a port the system chooses) and returns the port in use.
util::Result<int> HttpStart(int port);

// Stops serving, waiting at most `deadline_ms` for requests in progress; false when the server
// had not stopped by then.
bool HttpStop(int deadline_ms);

// The handler of "/upload".
int UploadHandler(mg_connection* conn, void* cbdata);

// Whether the server runs.
bool HttpRunning();

}  // namespace vandrel::server
