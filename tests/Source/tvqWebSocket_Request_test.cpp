// The first request read from plain text, without a socket: what kind of
// request it is, and how the opening handshake is parsed, refused or
// answered.
#include "tvqWebSocket_Request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>

namespace {

using ::testing::ElementsAre;
using namespace std::string_literals;

// The name the sample request's offer should land on: the offer reads "chat,
// dataset.tvq.tickerhall", chat is not in kAccepted, so the first accepted name in the client's
// order is this one.
const std::string kDataset = "dataset.tvq.tickerhall";
// The server's sub-protocols, as the program lists them.
const std::string kAccepted = "dataset.tvq.tickerhall,tvq.tickerhall";

// ---------------------------------------------------------------- lines and header values

TEST(RequestLines, SplitAtEitherLineBreakWithoutTheirCarriageReturns) {
  // Both "\r\n" and a bare "\n" end a line and neither leaves a carriage return behind; the blank
  // line that closes the headers stays as an empty element, and text after the last break ("body")
  // comes back as a line of its own even without a terminator.
  EXPECT_THAT(tvqSplitRequestLines("GET / HTTP/1.1\r\nHost: h\nX: 1\r\n\r\nbody"),
              ElementsAre("GET / HTTP/1.1", "Host: h", "X: 1", "", "body"));
  // Empty input gives no lines at all, not one empty line, so a caller must check for emptiness
  // before taking the front line.
  EXPECT_THAT(tvqSplitRequestLines(""), ElementsAre());
}

// Both lines name the header in different letter cases; the search keeps to the list's order and
// stops at its first match.
TEST(RequestLines, AHeaderValueIsTheFirstLineWithTheNameInAnyLetterCase) {
  const std::vector<std::string> lines = {"POST /x HTTP/1.1", "content-length: 5", "Content-Length: 7"};
  // The name passed in includes ": ", so what comes back is the text after it: "5" from the
  // lower-case line that comes first, not "7".
  EXPECT_EQ(tvqHeaderValue(lines, "Content-Length: "), "5");
  // An absent header gives an empty string, which a caller cannot tell apart from a header whose
  // value is empty.
  EXPECT_EQ(tvqHeaderValue(lines, "Host: "), "");
}

// ---------------------------------------------------------------- kinds

const char* KindName(TtvqRequestKind aKind) {
  // Turns the enum into text so that a failing EXPECT_STREQ prints a readable kind instead of a
  // bare number.
  switch (aKind) {
    case rkUnknown: return "unknown";
    case rkAuthSession: return "auth session";
    case rkUpgrade: return "upgrade";
    case rkXHRPost: return "XHR post";
    case rkFallBack: return "fallback";
    case rkProtocolPost: return "protocol post";
    case rkFile: return "file";
    case rkAuthInfo: return "auth info";
    case rkOperations: return "operations";
  }
  // Reached only by a value that matches none of the cases; "?" still gives EXPECT_STREQ a string
  // to compare.
  return "?";
}

// The rest of an RFC 6455 upgrade, up to and including the blank line; each case puts its own
// request line in front, to see which kind wins when an upgrade is also present.
const std::string kUpgradeHeaders =
    "Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// One row of the kind table: a name for the trace, the raw request, and the kind and transport the
// intake should give it.
struct TKindCase {
  std::string name, request;
  TtvqRequestKind kind;
  TwsTransport transport;
};

// The first kind that matches wins; the transport is what the intake marks.
TEST(RequestKind, FirstMatchWinsInTheIntakesOrder) {
  // In this order: a GET upgrade needs a version on its request line, an XHR post wins over
  // upgrade headers, a policy request must be the tag alone, an event stream needs Accept to be
  // only that type and comes before protocol posts and files, and a file target with a query, HEAD
  // or POST is unknown.
  for (const TKindCase& c : {
           // The auth-session path is tested before the upgrade, so an upgrade aimed at it still
           // comes back as an auth session, with no transport marked.
           TKindCase{"auth session, even as an upgrade", "GET /tvq/req/auth/session/x HTTP/1.1\r\n" + kUpgradeHeaders,
                     rkAuthSession, trpUndefined},
           TKindCase{"auth session in other letters", "get /TVQ/REQ/Auth/Session/x HTTP/1.1\r\n\r\n", rkAuthSession,
                     trpUndefined},
           TKindCase{"upgrade", "GET /chat HTTP/1.1\r\n" + kUpgradeHeaders, rkUpgrade, trpUndefined},
           TKindCase{"upgrade in other letters", "get /chat http/1.1\r\nUPGRADE: WebSocket\r\n\r\n", rkUpgrade,
                     trpUndefined},
           TKindCase{"upgrade without a version", "GET /chat\r\n" + kUpgradeHeaders, rkUnknown, trpUndefined},
           TKindCase{"upgrade of a POST", "POST /chat HTTP/1.1\r\n" + kUpgradeHeaders, rkUnknown, trpUndefined},
           TKindCase{"XHR post", "POST /tvq/xhr/0123 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", rkXHRPost, trpHTTP},
           TKindCase{"XHR post with an upgrade line", "POST /tvq/xhr/0123 HTTP/1.1\r\n" + kUpgradeHeaders, rkXHRPost,
                     trpHTTP},
           TKindCase{"policy request", "<policy-file-request/>", rkFallBack, trpFlash},
           TKindCase{"policy request with more after it", std::string("<policy-file-request/>\0", 23), rkUnknown,
                     trpUndefined},
           TKindCase{"event stream", "GET /x HTTP/1.1\r\naccept: TEXT/EVENT-STREAM\r\n\r\n", rkFallBack, trpSSE},
           TKindCase{"event stream among other types", "GET /x HTTP/1.1\r\nAccept: text/event-stream, */*\r\n\r\n",
                     rkUnknown, trpUndefined},
           TKindCase{"event stream before a protocol post",
                     "POST /tvq/protocol/p/x HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", rkFallBack, trpSSE},
           TKindCase{"event stream of a script", "GET /a.js HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", rkFallBack,
                     trpSSE},
           TKindCase{"protocol post", "POST /tvq/protocol/p/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", rkProtocolPost,
                     trpHTTP},
           TKindCase{"script", "GET /a.js HTTP/1.1\r\n\r\n", rkFile, trpHTTP},
           TKindCase{"script with a query", "GET /a.js?x=1 HTTP/1.1\r\n\r\n", rkUnknown, trpUndefined},
           TKindCase{"HEAD of a page", "HEAD /a.html HTTP/1.1\r\n\r\n", rkUnknown, trpUndefined},
           TKindCase{"POST of a page", "POST /a.html HTTP/1.1\r\n\r\n", rkUnknown, trpUndefined},
           TKindCase{"root without an index page", "GET / HTTP/1.1\r\n\r\n", rkUnknown, trpUndefined},
           TKindCase{"anything else", "hello", rkUnknown, trpUndefined},
       }) {
    SCOPED_TRACE(c.name);
    // Default options: no index page is set, which is why "GET /" falls through to unknown in the
    // table.
    const TtvqRequest request = tvqClassifyRequest(c.request, {});
    EXPECT_STREQ(KindName(request.Kind), KindName(c.kind));
    EXPECT_EQ(request.Transport, c.transport);
    // Among these rows only a file request sets TransportIfUndefined; the others either mark no
    // transport or mark it outright.
    EXPECT_EQ(request.TransportIfUndefined, c.kind == rkFile);
    // Whatever the kind, the intake keeps every line of the request exactly as the splitter gives
    // them.
    EXPECT_EQ(request.Lines, tvqSplitRequestLines(c.request));
    // None of these rows is a Hixie-76 upgrade, and that is the only request that gets a buffered
    // body.
    EXPECT_FALSE(request.Body.has_value());
  }
}

// The monitoring paths: exact, GET only, a query ignored; an upgrade to
// one of them is still an upgrade. Off on this listener they are still
// recognised, to be answered 404 rather than left to the application.
TEST(RequestKind, TheOperationsPathsAndWhereTheyAreServed) {
  // Each row gives the kind and the monitoring path the request should get with the operations
  // switch both on and off.
  const struct {
    std::string request;
    TtvqRequestKind kind;
    TtvqOperationsPath path;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", rkOperations, oppMetrics},
      {"GET /metrics?name[]=up HTTP/1.1\r\n\r\n", rkOperations, oppMetrics},
      {"GET /healthz HTTP/1.0\r\n\r\n", rkOperations, oppHealth},
      {"GET /readyz HTTP/1.1\r\nAccept: */*\r\n\r\n", rkOperations, oppReady},
      {"GET /metrics/x HTTP/1.1\r\n\r\n", rkUnknown, oppNone},
      {"GET /Metrics HTTP/1.1\r\n\r\n", rkUnknown, oppNone},
      {"GET /metrics\r\n\r\n", rkUnknown, oppNone},
      {"POST /metrics HTTP/1.1\r\n\r\n", rkUnknown, oppNone},
      {"HEAD /healthz HTTP/1.1\r\n\r\n", rkUnknown, oppNone},
      {"GET /metrics HTTP/1.1\r\n" + kUpgradeHeaders, rkUpgrade, oppNone},
  };
  // The last row is an upgrade to /metrics: it stays an upgrade, and its Operations field stays
  // oppNone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The kind and the path must be the same whether the paths are served on this listener or not;
    // only OperationsHere follows the switch.
    for (const bool here : {true, false}) {
      TtvqRequestOptions options;
      // Off means the request is still recognised, so the server can answer 404 itself rather than
      // pass the path on.
      options.OperationsPaths = here;
      const TtvqRequest request = tvqClassifyRequest(c.request, options);
      EXPECT_STREQ(KindName(request.Kind), KindName(c.kind));
      EXPECT_EQ(request.Operations, c.path);
      // OperationsHere and the HTTP transport are checked only for the rows that really are
      // operations requests.
      if (c.kind == rkOperations) {
        EXPECT_EQ(request.OperationsHere, here);
        EXPECT_EQ(request.Transport, trpHTTP);
      }
    }
  }
}

// One row of the file table: the request line, and the file kind, names and content type the
// classifier should fill in.
struct TFileCase {
  std::string requestLine;
  TtvqFileKind kind;
  std::string names, contentType;
};

// The rows cover the index page with or without a query, the last path segment taken as the name
// with its letter case kept, content types by extension, and targets that name no file.
TEST(RequestKind, WhichFileAGetNames) {
  TtvqRequestOptions options;
  // With an index page set, "/" and "/?..." resolve to it; without one, "/" is unknown, as in the
  // kind table.
  options.IndexPage = "wsquotes.html";
  // The content type for every script row, charset included; pages get "text/html" and style
  // sheets "text/css".
  const std::string js = "text/javascript; charset=utf-8";
  for (const TFileCase& c : {
           // The request line must carry a version, "//x" and "index.htm" are not files, and the
           // movie and the icon have kinds of their own with no names and no content type.
           TFileCase{"GET / HTTP/1.1", fkIndexPage, "wsquotes.html", "text/html"},
           TFileCase{"GET /? HTTP/1.1", fkIndexPage, "wsquotes.html", "text/html"},
           TFileCase{"GET /?host=a&port=1 HTTP/1.1", fkIndexPage, "wsquotes.html", "text/html"},
           TFileCase{"GET /tvqWebSockets.js HTTP/1.1", fkFiles, "tvqWebSockets.js", js},
           TFileCase{"GET /any/deeper/path/x.js HTTP/1.1", fkFiles, "x.js", js},
           TFileCase{"GET /X.JS HTTP/1.1", fkFiles, "X.JS", js},
           TFileCase{"GET /dataset.tvq.tickerhall.html HTTP/1.1", fkFiles, "dataset.tvq.tickerhall.html", "text/html"},
           TFileCase{"GET /style/site.css HTTP/1.1", fkFiles, "site.css", "text/css"},
           TFileCase{"GET /x.js", fkNone, "", ""},  // no version after the target
           TFileCase{"GET //x HTTP/1.1", fkNone, "", ""},
           TFileCase{"GET /index.htm HTTP/1.1", fkNone, "", ""},
           TFileCase{"GET /flash/WebSocketMain.swf HTTP/1.1", fkFlashMovie, "", ""},
           TFileCase{"GET /favicon.ico HTTP/1.1", fkFavicon, "", ""},
       }) {
    // The request line is traced, since it is the only thing that differs between rows.
    SCOPED_TRACE(c.requestLine);
    // Each row gets the same Host header and blank line, so only the request line varies.
    const TtvqRequest request = tvqClassifyRequest(c.requestLine + "\r\nHost: h\r\n\r\n", options);
    // A request is a file request exactly when its file kind is something other than fkNone.
    EXPECT_EQ(request.Kind, c.kind == fkNone ? rkUnknown : rkFile);
    EXPECT_EQ(request.File.Kind, c.kind);
    EXPECT_EQ(request.File.Names, c.names);
    EXPECT_EQ(request.File.ContentType, c.contentType);
  }
}

// The fallbacks' scripts come before the base script, and only for its exact name.
TEST(RequestKind, TheBaseScriptCarriesTheScriptsOfTheFallbacksThatAreOn) {
  // One row: which fallbacks are on, the request line, and the comma list of names the request
  // should resolve to.
  struct Case {
    bool flash, eventStream;
    std::string requestLine, names;
  };
  // The extra scripts come in a fixed order (event source, then the other fallback, then the base
  // script), and an upper-case spelling of the base name or another script gets no extras.
  for (const Case& c : {
           Case{false, false, "GET /tvqWebSockets.js HTTP/1.1", "tvqWebSockets.js"},
           Case{true, false, "GET /tvqWebSockets.js HTTP/1.1", "tvqWebSocketsFlash.js,tvqWebSockets.js"},
           Case{false, true, "GET /tvqWebSockets.js HTTP/1.1", "tvqWebSocketsEventSource.js,tvqWebSockets.js"},
           Case{true, true, "GET /tvqWebSockets.js HTTP/1.1",
                "tvqWebSocketsEventSource.js,tvqWebSocketsFlash.js,tvqWebSockets.js"},
           Case{true, true, "GET /TVQWEBSOCKETS.JS HTTP/1.1", "TVQWEBSOCKETS.JS"},
           Case{true, true, "GET /other.js HTTP/1.1", "other.js"},
       }) {
    // The trace names the switches that are on as well as the request line, since several rows
    // share a line.
    SCOPED_TRACE(c.requestLine + (c.flash ? " flash" : "") + (c.eventStream ? " event stream" : ""));
    TtvqRequestOptions options;
    // The first fallback switch, which adds its script in front of the base script only for the
    // exact base name.
    options.FlashFallBack = c.flash;
    // The second switch; with both on, its script comes first, ahead of the other fallback's
    // script and the base script.
    options.EventStreamFallBack = c.eventStream;
    EXPECT_EQ(tvqClassifyRequest(c.requestLine + "\r\n\r\n", options).File.Names, c.names);
  }
}

// A comma list names each file once, where it first came, however often the request repeats it; more distinct
// files than the limit refuse the request, so a short request cannot ask for a large answer.
TEST(RequestKind, AFileListNamesEachFileOnceAndAtMostTheLimit) {
  // One row: a name, the request line, the file limit, and the file kind and names expected.
  struct Case {
    std::string name, requestLine;
    int limit;
    TtvqFileKind kind;
    std::string names;
  };
  // Forty names each followed by a comma, then one more before the version, 41 entries of one file
  // in all.
  std::string repeated = "GET /";
  for (int i = 0; i < 40; ++i) repeated += "tvq.tickerhall.js,";
  repeated += "tvq.tickerhall.js HTTP/1.1";
  // "seventeen" lists f0.js to f16.js, "sixteen" lists f0.js to f15.js, and sixteenNames is the
  // comma list expected back for sixteen, with no method and no version.
  std::string seventeen = "GET /", sixteen = "GET /", sixteenNames;
  for (int i = 0; i < 17; ++i) {
    const std::string file = "f" + std::to_string(i) + ".js";
    // Each name but the last gets a comma; the last gets the version instead, so i = 16 ends the
    // line with "f16.js HTTP/1.1".
    seventeen += file + (i < 16 ? "," : " HTTP/1.1");
    // For sixteen the last name is f15.js, so i = 15 closes the request line and adds no comma to
    // sixteenNames.
    if (i < 16) {
      sixteen += file + (i < 15 ? "," : " HTTP/1.1");
      sixteenNames += file + (i < 15 ? "," : "");
    }
  }
  // Repeats are dropped whatever their letter case, keeping the first spelling
  // ("a.js,b.js,A.JS,b.js,c.js" gives "a.js,b.js,c.js"); empty names are skipped; the limit counts
  // distinct names only, four entries with three distinct refusing under 2; and a limit of 0 means
  // none.
  for (const Case& c : {
           Case{"one file 41 times", repeated, 16, fkFiles, "tvq.tickerhall.js"},
           Case{"repeats in another letter case", "GET /a.js,b.js,A.JS,b.js,c.js HTTP/1.1", 16, fkFiles,
                "a.js,b.js,c.js"},
           Case{"empty names left out", "GET /a.css,,a.css,b.css HTTP/1.1", 16, fkFiles, "a.css,b.css"},
           Case{"pages too", "GET /x.html,y.html,x.html HTTP/1.1", 2, fkFiles, "x.html,y.html"},
           Case{"as many as the limit", sixteen, 16, fkFiles, sixteenNames},
           Case{"one more than the limit", seventeen, 16, fkTooManyFiles, ""},
           Case{"three distinct among repeats, limit 2", "GET /a.js,a.js,b.js,c.js HTTP/1.1", 2, fkTooManyFiles, ""},
           Case{"no limit", seventeen, 0, fkFiles, sixteenNames + ",f16.js"},
       }) {
    // The row's name identifies it in the trace, since several rows share a request line.
    SCOPED_TRACE(c.name);
    TtvqRequestOptions options;
    // The limit this row is classified under; 0 switches the check off.
    options.MaxFilesPerRequest = c.limit;
    const TtvqRequest request = tvqClassifyRequest(c.requestLine + "\r\nHost: h\r\n\r\n", options);
    // A list over the limit is still a file request; the refusal is carried in the file kind, not
    // the request kind.
    EXPECT_EQ(request.Kind, rkFile);
    EXPECT_EQ(request.File.Kind, c.kind);
    EXPECT_EQ(request.File.Names, c.names);
    // Whether refused or served, a file request marks the connection's transport as HTTP.
    EXPECT_EQ(request.Transport, trpHTTP);
  }
}

// The fallbacks' scripts count among the base script's files.
TEST(RequestKind, TheFallbacksScriptsCountAgainstTheFileLimit) {
  // Both fallbacks on, so the base script resolves to three names, and the limit counts all three.
  TtvqRequestOptions options;
  options.FlashFallBack = options.EventStreamFallBack = true;
  options.MaxFilesPerRequest = 2;
  // Two is one short of the three names, so the request is refused as too many files.
  EXPECT_EQ(tvqClassifyRequest("GET /tvqWebSockets.js HTTP/1.1\r\n\r\n", options).File.Kind, fkTooManyFiles);
  // Three fits exactly, and the names come back in the fallbacks' order ahead of the base script.
  options.MaxFilesPerRequest = 3;
  // The same request line now resolves to all three names in order.
  EXPECT_EQ(tvqClassifyRequest("GET /tvqWebSockets.js HTTP/1.1\r\n\r\n", options).File.Names,
            "tvqWebSocketsEventSource.js,tvqWebSocketsFlash.js,tvqWebSockets.js");
}

// A request for a kind of file that is switched off is not answered as a
// file, yet it still marks the connection's transport as HTTP.
TEST(RequestKind, ASwitchedOffFileGoesOnAsUnknownMarkedHTTP) {
  // One row: the request line and the two switches; each row turns off only the switch that covers
  // its file.
  struct Case {
    std::string requestLine;
    bool html, javascript;
  };
  // The index page, a page and a style sheet all follow the HTML switch; a script follows the
  // JavaScript switch.
  for (const Case& c : {Case{"GET / HTTP/1.1", false, true}, Case{"GET /a.html HTTP/1.1", false, true},
                        Case{"GET /a.css HTTP/1.1", false, true}, Case{"GET /a.js HTTP/1.1", true, false}}) {
    // The request line identifies the row in the trace.
    SCOPED_TRACE(c.requestLine);
    // The index page is set so that "GET /" would be a file if HTML were on.
    TtvqRequestOptions options;
    // Naming the index page makes "/" a file request in principle, so only the switch turns it
    // away.
    options.IndexPage = "wsquotes.html";
    // When false, pages, the index page and style sheets are turned away.
    options.HTMLFiles = c.html;
    // When false, scripts are turned away.
    options.JavascriptFiles = c.javascript;
    // Each row is only its request line and a blank line.
    const TtvqRequest request = tvqClassifyRequest(c.requestLine + "\r\n\r\n", options);
    // A switched-off file is left to whatever handles unknown requests.
    EXPECT_EQ(request.Kind, rkUnknown);
    // The file kind is cleared as well, so nothing downstream tries to serve it.
    EXPECT_EQ(request.File.Kind, fkNone);
    // Transport is still HTTP, since the request was clearly a plain HTTP GET.
    EXPECT_EQ(request.Transport, trpHTTP);
    // Set as for a file request, so the HTTP mark is taken only if no transport was marked before.
    EXPECT_TRUE(request.TransportIfUndefined);
  }
}

// ---------------------------------------------------------------- what an upgrade leaves buffered

const std::string kHixieHeaders =
    "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
    "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com";

// A body is buffered only when both numbered keys and the blank line are present; Lines then holds
// the headers without the blank line or body, otherwise it holds every split line.
TEST(RequestUpgrade, OnlyAHixie76BodyStaysBufferedAndLeavesTheLines) {
  // One row: the raw request, the body the intake should buffer (nullopt for none), and how many
  // lines it keeps.
  struct Case {
    std::string name, request;
    std::optional<std::string> body;
    std::size_t lines;
  };
  // A complete RFC 6455 upgrade, used below with frame bytes after it, which must not become a
  // body.
  const std::string rfc = "GET /chat HTTP/1.1\r\n" + kUpgradeHeaders;
  // The body is the eight bytes after the blank line, and anything past them is not part of it; a
  // blank line with no bytes yet gives an empty body, not nullopt; bare line feeds work with four
  // header lines; a single numbered key or an RFC request keeps all its lines, blank and trailing
  // text included.
  for (const Case& c : {
           Case{"Hixie-76 body", kHixieHeaders + "\r\n\r\n^n:ds[4U", "^n:ds[4U", 7},
           Case{"more than the body", kHixieHeaders + "\r\n\r\n^n:ds[4U\x00hi\xFF"s, "^n:ds[4U", 7},
           Case{"body not come yet", kHixieHeaders + "\r\n\r\n", "", 7},
           Case{"bare line feeds", tvqSplitRequestLines(kHixieHeaders).front() + "\nUpgrade: websocket\n"
                                   "Sec-WebSocket-Key1: 1 2\nSec-WebSocket-Key2: 3 4\n\nABCDEFGH",
                "ABCDEFGH", 4},
           Case{"no blank line", kHixieHeaders + "\r\n", std::nullopt, 7},
           Case{"one numbered key only", "GET /d HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key1: 1 2\r\n\r\nABCD",
                std::nullopt, 5},
           Case{"RFC 6455 with bytes after it", rfc + "\x81\x80", std::nullopt, 7},
       }) {
    // The row's name identifies it, since several rows share the same headers.
    SCOPED_TRACE(c.name);
    // Default options are enough here: only the upgrade's lines and body are checked.
    const TtvqRequest request = tvqClassifyRequest(c.request, {});
    // Every row must still be an upgrade; the assertion stops the row before the body checks if
    // not.
    ASSERT_EQ(request.Kind, rkUpgrade);
    // nullopt when no body is kept at all; an empty string when a Hixie-76 body is expected but
    // has not arrived yet.
    EXPECT_EQ(request.Body, c.body);
    // Seven for the Hixie-76 headers without their blank line; the RFC row gets seven from its
    // five headers, the blank line and the frame bytes.
    EXPECT_EQ(request.Lines.size(), c.lines);
  }
}

// ---------------------------------------------------------------- the handshake

// The RFC 6455 sample request, one header a line.
std::vector<std::string> SampleRequest() {
  // The list ends with an empty line for the blank line, which With needs in order to add a header
  // before it.
  return {"GET /chat HTTP/1.1",
          "Host: server.example.com",
          "Upgrade: websocket",
          "Connection: Upgrade",
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
          "Origin: http://example.com",
          "Sec-WebSocket-Protocol: chat, dataset.tvq.tickerhall",
          "Sec-WebSocket-Version: 13",
          ""};
}

// The Hixie-76 draft's example request (its body is "^n:ds[4U").
std::vector<std::string> HixieRequest() { return tvqSplitRequestLines(kHixieHeaders + "\r\n\r\n"); }

// aLines with the header named aName replaced by aLine, or removed when aLine
// is empty; added before the blank line when no line has that name.
std::vector<std::string> With(std::vector<std::string> aLines, const std::string& aName, const std::string& aLine) {
  // Matches by prefix and in the case given, so "Origin" finds the existing Origin line and "GET"
  // finds the request line.
  const auto named = [&](const std::string& l) { return l.rfind(aName, 0) == 0; };
  // Only the first line with that prefix is changed or removed.
  const auto it = std::find_if(aLines.begin(), aLines.end(), named);
  // Inserting before end() - 1 puts a new header just ahead of the final blank line; this assumes
  // the list is not empty.
  if (it == aLines.end())
    aLines.insert(aLines.end() - 1, aLine);
  else if (aLine.empty())
    aLines.erase(it);
  else
    *it = aLine;
  // The edited copy; the list passed in is taken by value, so the caller's lines stay as they
  // were.
  return aLines;
}

// The lower-case Origin name and the upper-case Extensions name must be read like the rest.
TEST(Handshake, ParsesEveryFieldWhateverTheLetterCaseOfTheNames) {
  // A fresh handshake record, filled in by the parser below.
  TtvqWSHandShakeServer h;
  // Origin is rewritten with a lower-case name; the Extensions header is new, so With adds it
  // before the blank line.
  tvqParseHandshake(With(With(SampleRequest(), "Origin", "origin: http://example.com"), "Sec-WebSocket-Extensions",
                         "SEC-WEBSOCKET-EXTENSIONS: permessage-deflate"),
                    h);
  // One flag per header the parser recognised, each set here because every header is present.
  EXPECT_TRUE(h.IsGET && h.IsUpgrade && h.IsConnection && h.IsHost && h.IsKey && h.IsOrigin && h.IsProtocols &&
              h.IsVersion && h.IsExtensions);
  // The numbered keys belong to Hixie-76 requests only, so they stay unset here.
  EXPECT_FALSE(h.IsKey1 || h.IsKey2);
  // The target of the request line, without the method or the version.
  EXPECT_EQ(h.Get, "/chat");
  // Each value is the text after the name and its ": ", whatever the name's letter case.
  EXPECT_EQ(h.Host, "server.example.com");
  // The key is kept as written; checking its length is left to the answer.
  EXPECT_EQ(h.Key, "dGhlIHNhbXBsZSBub25jZQ==");
  // The value is kept though its header name was written in lower case.
  EXPECT_EQ(h.Origin, "http://example.com");
  // The offered list is kept as one string, blanks included; splitting it is left to the answer.
  EXPECT_EQ(h.Protocols, "chat, dataset.tvq.tickerhall");
  // The version is kept as text; the answer decides which versions to accept.
  EXPECT_EQ(h.Version, "13");
  // The upper-case header name was recognised as well.
  EXPECT_EQ(h.Extensions, "permessage-deflate");
  // Only a request with the Hixie-76 numbered keys has a body to wait for.
  EXPECT_FALSE(tvqHandshakeHasBody(h));
}

// A refusal as the connection meets it: thrown by the parser, or returned
// by the answer; its error text and the HTTP status it is answered with.
struct TRefusal {
  // The exception text or the answer's Error, compared in full.
  std::string error;
  // Zero stands for accepted, so a default TRefusal is an accepted request.
  int status = 0;
  // Defaulted equality compares both members, so EXPECT_EQ checks the text and the status
  // together.
  bool operator==(const TRefusal&) const = default;
};

// Runs a request through the same two steps the connection does: the parser first, then the answer
// with the kAccepted protocols and the allowed origins.
TRefusal RefusalOf(const std::vector<std::string>& aLines, const std::string& aOrigins = "") {
  // A fresh record for each call, so no flag from an earlier request carries over.
  TtvqWSHandShakeServer h;
  // Only the parser can throw here; the answer reports a refusal in its return value instead.
  try {
    tvqParseHandshake(aLines, h);
  } catch (const TtvqWSException& e) {
    // Every refusal thrown by the parser is answered with 400.
    return {e.what(), 400};
  }
  // aOrigins empty means any origin is allowed, as the origin tests show.
  const TtvqHandshakeAnswer answer = tvqAnswerHandshake(h, kAccepted, aOrigins);
  // An accepted answer maps to the default TRefusal, whatever else it carries.
  return answer.Accepted ? TRefusal{} : TRefusal{answer.Error, answer.Status};
}

// Used by gtest when an EXPECT_EQ on TRefusal fails, printing "accepted" or the status and the
// text.
void PrintTo(const TRefusal& aRefusal, std::ostream* aOut) {
  *aOut << (aRefusal.status ? std::to_string(aRefusal.status) + " " + aRefusal.error : "accepted");
}

// Each row edits one header of the sample request; a row with an empty line removes that header.
TEST(Handshake, EachRefusalWithItsTextAndStatus) {
  // One row: a name, the header to edit, its new line, and the refusal expected.
  struct Case {
    std::string name, header, line;
    TRefusal refusal;
  };
  // A default TRefusal, the result for an accepted request.
  const TRefusal accepted;
  // A key is refused unless it decodes to 16 bytes: "AAAAAAAAAAA=" is 12 characters with one pad
  // and decodes to 8, and 24 characters with one pad decode to 17.
  const TRefusal badKey{"Error Decoding Header: WebSocket-Key", 400};
  // In order: HTTP/1.0 is refused on the request line; the Upgrade value matches in any case;
  // Upgrade may sit among other Connection tokens; blanks after the key or the version are
  // trimmed; version 8 and no version are accepted while 99 gets 426; unoffered protocols are
  // listed one per line in the error; and no protocol header at all is accepted.
  for (const Case& c : {
           Case{"HTTP/1.0", "GET", "GET /chat HTTP/1.0", {"Error Decoding Header: GET", 400}},
           Case{"another upgrade", "Upgrade", "Upgrade: h2c", {"Error Decoding Header: WebSocket", 400}},
           Case{"upgrade in other letters", "Upgrade", "upgrade: WEBSOCKET", accepted},
           Case{"connection without upgrade", "Connection", "Connection: keep-alive",
                {"Error Decoding Header: Upgrade", 400}},
           Case{"connection among others", "Connection", "Connection: keep-alive, Upgrade", accepted},
           Case{"no key", "Sec-WebSocket-Key", "", badKey},
           Case{"key of 8 bytes", "Sec-WebSocket-Key", "Sec-WebSocket-Key: AAAAAAAAAAA=", badKey},
           Case{"key of 17 bytes", "Sec-WebSocket-Key", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=", badKey},
           Case{"key not base64", "Sec-WebSocket-Key", "Sec-WebSocket-Key: ????????????????????????", badKey},
           Case{"key with blanks after it", "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ== \t",
                accepted},
           Case{"unknown version", "Sec-WebSocket-Version", "Sec-WebSocket-Version: 99",
                {"Error Decoding Header: WebSocket Version", 426}},
           Case{"version 8", "Sec-WebSocket-Version", "Sec-WebSocket-Version: 8", accepted},
           Case{"version with a blank after it", "Sec-WebSocket-Version", "Sec-WebSocket-Version: 13 ", accepted},
           Case{"no version", "Sec-WebSocket-Version", "", accepted},
           Case{"protocols not offered", "Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: chat, superchat",
                {"Error Protocol: chat\nsuperchat\n not supported.", 400}},
           Case{"only blanks between commas", "Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol:  , ",
                {"Error Protocol:  not supported.", 400}},
           Case{"a blank after a comma", "Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: chat, tvq.tickerhall",
                accepted},
           Case{"no protocol", "Sec-WebSocket-Protocol", "", accepted},
       }) {
    // The row's name identifies it, since several rows edit the same header.
    SCOPED_TRACE(c.name);
    // Each row is checked with no allowed origins, so only the edited header can cause a refusal.
    EXPECT_EQ(RefusalOf(With(SampleRequest(), c.header, c.line)), c.refusal);
  }
}

// A control character (a tab aside) in the request line or in a header value the server keeps refuses the request:
// the Hixie-76 answer copies Host, Origin and the target into its own header lines, and nothing the client wrote may
// start a line there. A line feed already ends a line, so what follows it is a header of its own, never a value.
TEST(Handshake, AControlCharacterInAKeptValueRefusesTheRequest) {
  // One row: a name, the header to edit, its new line, and the refusal expected.
  struct Case {
    std::string name, header, line;
    TRefusal refusal;
  };
  // A default TRefusal, expected for the tab and the UTF-8 rows.
  const TRefusal accepted;
  // The refusals for a bad Host or Origin value, both 400 and each naming its header.
  const TRefusal badHost{"Error Decoding Header: Host", 400}, badOrigin{"Error Decoding Header: Origin", 400};
  // Every row is run against both framings, since both copy values from the request.
  for (const auto& request : {SampleRequest(), HixieRequest()}) {
    // The Hixie request is told apart by its first line, which the sample request does not share.
    const bool hixie = request.front() == "GET /demo HTTP/1.1";
    // CR, NUL, escape and DEL are refused in each header and name that header in the error; a tab
    // and the bytes of UTF-8 text pass, so the check is limited to ASCII control characters and
    // DEL.
    for (const Case& c : {
             Case{"bare CR in Host", "Host", "Host: a.example\rSet-Cookie: x=1", badHost},
             Case{"CR at the end of Host", "Host", "Host: a.example\r", badHost},
             Case{"NUL in Host", "Host", "Host: a\0b"s, badHost},
             Case{"escape in Host", "Host", "Host: a\x1b[2Jb", badHost},
             Case{"DEL in Host", "Host", "Host: a\x7f", badHost},
             Case{"bare CR in Origin", "Origin", "Origin: http://a\rX-Injected: 1", badOrigin},
             Case{"vertical tab in Origin", "Origin", "Origin: http://a\vb", badOrigin},
             Case{"CR in the target", "GET", "GET /demo\rX-Injected: 1 HTTP/1.1", {"Error Decoding Header: GET", 400}},
             Case{"CR in the protocols", "Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: tvq.tickerhall\r",
                  {"Error Decoding Header: WebSocket-Protocol", 400}},
             Case{"CR in the extensions", "Sec-WebSocket-Extensions", "Sec-WebSocket-Extensions: x\ry",
                  {"Error Decoding Header: WebSocket-Extensions", 400}},
             Case{"tab in Origin", "Origin", "Origin: http://a\tb", accepted},
             Case{"UTF-8 in Host", "Host", "Host: b\xC3\xBC" "cher.example", accepted},
         }) {
      // The trace names the framing as well as the row, since each row runs twice.
      SCOPED_TRACE(std::string(hixie ? "Hixie-76: " : "RFC 6455: ") + c.name);
      // The Hixie request has no protocol or extensions header, so With adds one before the blank
      // line.
      EXPECT_EQ(RefusalOf(With(request, c.header, c.line)), c.refusal);
    }
  }
}

// What an accepted Hixie-76 answer copies from the request holds no control character, whatever came around it.
TEST(Handshake, TheHixie76AnswerCarriesNoLineTheClientWrote) {
  // Both values split into a Host line and a separate "X-Injected: 1" line, whichever line break
  // they use.
  for (const std::string& host : {"Host: a.example\nX-Injected: 1"s, "Host: a.example\r\nX-Injected: 1"s}) {
    // The raw Host text identifies the row in the trace.
    SCOPED_TRACE(host);
    // A fresh record for each row, so nothing from the first row carries over.
    TtvqWSHandShakeServer h;
    // The Hixie-76 request, which has the Host header at index 1 for the lines below.
    std::vector<std::string> lines = HixieRequest();
    // Index 1 is "Host: example.com" in the Hixie request.
    lines.erase(lines.begin() + 1);  // the Host line, replaced by the split text below
    // Split as the intake would, so "X-Injected: 1" arrives as a header line of its own.
    const std::vector<std::string> split = tvqSplitRequestLines(host);
    // The split lines go back where the Host line was, the Host line first.
    lines.insert(lines.begin() + 1, split.begin(), split.end());
    // The parser sees an unknown header, not part of Host, and does not refuse it.
    tvqParseHandshake(lines, h);
    // No allowed origins, so Origin cannot cause a refusal here.
    const TtvqHandshakeAnswer answer = tvqAnswerHandshake(h, kAccepted, "");
    // The extra header is ignored rather than refused, so the answer goes on to be written.
    ASSERT_TRUE(answer.Accepted) << answer.Error;
    // Every line of the answer, including those built from Host, Origin and the target.
    for (const std::string& l : answer.Lines) {
      // No answer line may contain a line break.
      EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
      // The injected header must not appear anywhere in the answer.
      EXPECT_EQ(l.find("X-Injected"), std::string::npos) << l;
    }
    EXPECT_EQ(answer.Lines.at(4), "Sec-WebSocket-Location: ws://a.example/demo");
  }
}

// The parser stops at the refusing line: what came before it is kept (the
// connection's URL is its Get), nothing after it is read.
TEST(Handshake, ARefusingLineKeepsWhatCameBeforeIt) {
  // A fresh record, so the flags checked below can only have come from this one request.
  TtvqWSHandShakeServer h;
  // "Connection: close" has no Upgrade token, so the parser throws at that line.
  EXPECT_THROW(tvqParseHandshake(With(SampleRequest(), "Connection", "Connection: close"), h), TtvqWSException);
  // The target is kept for the connection even though the request was refused.
  EXPECT_EQ(h.Get, "/chat");
  // Host and Upgrade come before Connection in the sample, and Connection's own flag is set before
  // its value is checked.
  EXPECT_TRUE(h.IsHost && h.IsUpgrade && h.IsConnection);
  // The key line comes after Connection and is never reached.
  EXPECT_FALSE(h.IsKey);
}

// A foreign page is forbidden (403), not a malformed request.
TEST(Handshake, OriginsOutsideTheAllowedPatternsAreRefused) {
  // One row: the Origin value, the comma list of allowed patterns, and whether it is accepted.
  struct Case {
    std::string origin, allowed;
    bool accepted;
  };
  // Patterns use "*" as a wildcard and match in any letter case; an empty pattern list allows
  // every origin, and a request with no Origin header passes even when a list is set.
  for (const Case& c : {Case{"http://trusted.host", "http://trusted.*,https://*.example.org", true},
                        Case{"https://app.example.org", "http://trusted.*,https://*.example.org", true},
                        Case{"HTTP://TRUSTED.HOST", "http://trusted.*", true},
                        Case{"http://example.com", "http://trusted.*,https://*.example.org", false},
                        Case{"http://example.com", "", true},
                        Case{"", "http://trusted.*", true}}) {
    // Origin and pattern list together identify the row in the trace.
    SCOPED_TRACE(c.origin + " in " + c.allowed);
    // An empty origin removes the header, so the last row has none.
    const std::string line = c.origin.empty() ? "" : "Origin: " + c.origin;
    // Only the Origin line of the sample request changes.
    const std::vector<std::string> lines = With(SampleRequest(), "Origin", line);
    // A refused origin is 403 and named in the text as the request gave it.
    const TRefusal expected = c.accepted ? TRefusal{} : TRefusal{"Origin " + c.origin + " not allowed", 403};
    // The allowed list goes to the answer, which decides origins after the parser has accepted the
    // request.
    EXPECT_EQ(RefusalOf(lines, c.allowed), expected);
  }
}

// The connection keeps what was decided before a refusal (its framing, its
// chosen sub-protocol): the error reaches the components by that protocol.
TEST(Handshake, ARefusalCarriesWhatWasDecidedBeforeIt) {
  // One row: the edit, the allowed origins, and the framing and protocol the refused answer should
  // still carry.
  struct Case {
    std::string name, header, line, origins;
    std::optional<TwsSpecification> specification;
    std::optional<std::string> protocol;
  };
  // A missing key decides nothing; a bad key or refused protocol leaves the RFC 6455 framing with
  // no protocol; a refused origin keeps the chosen protocol, or "" when none was offered, which
  // differs from nullopt.
  for (const Case& c : {
           Case{"no key", "Sec-WebSocket-Key", "", "", std::nullopt, std::nullopt},
           Case{"bad key", "Sec-WebSocket-Key", "Sec-WebSocket-Key: x", "", spRFC6455, std::nullopt},
           Case{"protocol", "Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: chat", "", spRFC6455, std::nullopt},
           Case{"origin", "Origin", "Origin: http://elsewhere", "http://example.com", spRFC6455, kDataset},
           Case{"origin without a protocol", "Sec-WebSocket-Protocol", "", "http://elsewhere", spRFC6455, ""},
       }) {
    // The row's name identifies it in the trace.
    SCOPED_TRACE(c.name);
    // A fresh record for each row.
    TtvqWSHandShakeServer h;
    // Not wrapped in a try: none of these edits makes the parser throw; the key's length is
    // checked by the answer.
    tvqParseHandshake(With(SampleRequest(), c.header, c.line), h);
    // Each row is meant to be refused by the answer, whether by its key, protocols or origin.
    const TtvqHandshakeAnswer answer = tvqAnswerHandshake(h, kAccepted, c.origins);
    // Every row is a refusal, decided in the answer.
    EXPECT_FALSE(answer.Accepted);
    // nullopt when the refusal came before the framing was chosen.
    EXPECT_EQ(answer.Specification, c.specification);
    // Empty string and nullopt differ here: "" means no protocol was offered, nullopt that none
    // was chosen.
    EXPECT_EQ(answer.Protocol, c.protocol);
    // A refused answer writes no lines; the connection answers with its status instead.
    EXPECT_TRUE(answer.Lines.empty());
  }
}

// The whole accepted answer, line by line, for the sample request and for the same request without
// a protocol.
TEST(Handshake, AnswersTheRFC6455SampleRequest) {
  // A fresh record.
  TtvqWSHandShakeServer h;
  // The sample request parses without a refusal.
  tvqParseHandshake(SampleRequest(), h);
  // The allowed list is exactly the request's Origin, so the origin check passes.
  const TtvqHandshakeAnswer answer = tvqAnswerHandshake(h, kAccepted, "http://example.com");
  // The answer's error is printed if it refuses.
  ASSERT_TRUE(answer.Accepted) << answer.Error;
  // A Sec-WebSocket-Key request chooses the RFC 6455 framing.
  EXPECT_EQ(answer.Specification, spRFC6455);
  // The first accepted name in the client's order.
  EXPECT_EQ(answer.Protocol, kDataset);
  // The protocol line comes between Connection and Accept, and the Server line ends the answer.
  EXPECT_THAT(answer.Lines, ElementsAre("HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                                        "Sec-WebSocket-Protocol: dataset.tvq.tickerhall",
                                        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
                                        "Server: tvqWebSockets 4.4.6"));
  // The Accept value depends only on the key, so the function gives the same value on its own.
  EXPECT_EQ(tvqWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  // The same request with its protocol header removed.
  TtvqWSHandShakeServer noProtocol;
  // With an empty line, With deletes the header.
  tvqParseHandshake(With(SampleRequest(), "Sec-WebSocket-Protocol", ""), noProtocol);
  // With no protocol offered, the answer has no protocol line and the Accept line moves up to
  // index 3.
  EXPECT_THAT(tvqAnswerHandshake(noProtocol, kAccepted, "").Lines,
              ElementsAre("HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "Server: tvqWebSockets 4.4.6"));
}

// The first offered name the server accepts is chosen, written as the
// client wrote it; the server's own order does not count.
TEST(Handshake, TheClientsOrderAndLetterCaseChooseTheProtocol) {
  // One row: the client's offer, the server's accepted list, and the name expected back.
  struct Case {
    std::string offered, accepted, chosen;
  };
  // Names match in any letter case and with blanks around them trimmed, and the name is returned
  // in the client's spelling; the server's list may have a blank after its comma.
  for (const Case& c : {Case{"dataset.tvq.tickerhall", kAccepted, kDataset},
                        Case{"tvq.tickerhall,dataset.tvq.tickerhall", kAccepted, "tvq.tickerhall"},
                        Case{"chat, DATASET.tvq.tickerhall ,tvq.tickerhall", kAccepted, "DATASET.tvq.tickerhall"},
                        Case{"Tvq.Tickerhall", "dataset.tvq.tickerhall, tvq.tickerhall", "Tvq.Tickerhall"}}) {
    // Offer and accepted list together identify the row.
    SCOPED_TRACE(c.offered + " / " + c.accepted);
    // A fresh record.
    TtvqWSHandShakeServer h;
    // Only the protocol header of the sample changes.
    tvqParseHandshake(With(SampleRequest(), "Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: " + c.offered), h);
    // No allowed origins, so only the protocol choice is tested.
    const TtvqHandshakeAnswer answer = tvqAnswerHandshake(h, c.accepted, "");
    // Every row must be accepted.
    ASSERT_TRUE(answer.Accepted) << answer.Error;
    // The chosen name, spelled as in the client's offer.
    EXPECT_EQ(answer.Protocol, c.chosen);
    // Index 3 is the protocol line, written with the same spelling as Protocol.
    EXPECT_EQ(answer.Lines.at(3), "Sec-WebSocket-Protocol: " + c.chosen);
  }
}

// The Hixie-76 answer and its challenge, with and without an offered protocol.
TEST(Handshake, AnswersTheHixie76DraftsExample) {
  // A fresh record.
  TtvqWSHandShakeServer h;
  // The draft's example request, parsed like any other.
  tvqParseHandshake(HixieRequest(), h);
  // Both numbered keys are present, so the eight-byte body must be read before answering.
  ASSERT_TRUE(tvqHandshakeHasBody(h));
  // The body that follows the example headers.
  tvqRecordKey3(h, "^n:ds[4U");
  // The body is kept as two upper-case hex digits per byte, 8 bytes giving 16 digits.
  EXPECT_EQ(h.Key3, "5E6E3A64735B3455");
  // No allowed origins, so only the framing is tested.
  const TtvqHandshakeAnswer answer = tvqAnswerHandshake(h, kAccepted, "");
  // The answer's error is printed if it refuses.
  ASSERT_TRUE(answer.Accepted) << answer.Error;
  // Numbered keys choose the Hixie-76 framing.
  EXPECT_EQ(answer.Specification, spHixie76);
  // Origin and Location are copied from the request, and with no protocol offered the protocol
  // line reads "*".
  EXPECT_THAT(answer.Lines, ElementsAre("HTTP/1.1 101 WebSocket Protocol Handshake", "Upgrade: WebSocket",
                                        "Connection: Upgrade", "Sec-WebSocket-Origin: http://example.com",
                                        "Sec-WebSocket-Location: ws://example.com/demo", "Sec-WebSocket-Protocol: *",
                                        "Server: tvqWebSockets 4.4.6"));
  // The challenge is computed from the two numbered keys and the raw body.
  EXPECT_EQ(tvqHixie76Challenge(h.Key1, h.Key2, "^n:ds[4U"), "8jKS'y:G*Co,Wxa-");

  // A second Hixie request that offers a protocol.
  TtvqWSHandShakeServer withProtocol;
  // The protocol header is added before the blank line.
  tvqParseHandshake(With(HixieRequest(), "Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: tvq.tickerhall"),
                    withProtocol);
  // Index 5 now echoes the accepted name instead of "*".
  EXPECT_EQ(tvqAnswerHandshake(withProtocol, kAccepted, "").Lines.at(5),
            "Sec-WebSocket-Protocol: tvq.tickerhall");
}

// A numbered key without blanks does not refuse the answer: its error comes
// from the challenge, which the connection writes after OnHandshake has seen
// the lines.
TEST(Handshake, AHixie76KeyWithoutBlanksFailsAtTheChallenge) {
  // One row: a name, the header to edit, and its new line.
  struct Case {
    std::string name, header, line;
  };
  // A key with no blanks, and a missing second key, both leave the answer accepted.
  for (const Case& c : {Case{"first key without blanks", "Sec-WebSocket-Key1", "Sec-WebSocket-Key1: 12345"},
                        Case{"no second key", "Sec-WebSocket-Key2", ""}}) {
    // The row's name identifies it.
    SCOPED_TRACE(c.name);
    // A fresh record.
    TtvqWSHandShakeServer h;
    // Neither edit makes the parser throw.
    tvqParseHandshake(With(HixieRequest(), c.header, c.line), h);
    // The answer is built before the challenge is computed.
    const TtvqHandshakeAnswer answer = tvqAnswerHandshake(h, kAccepted, "");
    // The keys are not checked while the answer is built.
    EXPECT_TRUE(answer.Accepted);
    // The answer still has all seven lines.
    EXPECT_EQ(answer.Lines.size(), 7u);
    // The challenge is where a bad numbered key turns into an error.
    try {
      // The same body as the draft's example.
      tvqHixie76Challenge(h.Key1, h.Key2, "^n:ds[4U");
      // Reached only if the challenge did not throw.
      ADD_FAILURE() << "no error from the challenge";
    } catch (const TtvqWSException& e) {
      // The same error text for both rows.
      EXPECT_STREQ(e.what(), "Error decoding sec-webSocket-key.");
    }
  }
}

// When the intake has a whole first request: an HTTP request at its blank
// line and its body, whatever is still missing is waited for; anything else
// is left to the quiet window.
TEST(FirstRequestState, AnHTTPRequestEndsAtItsBlankLineAndBody) {
  // Four header lines and the blank line; both numbered keys are present, so eight body bytes must
  // follow.
  const std::string hixie = "GET /d HTTP/1.1\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\n\r\n";
  // Content-Length 5, so five body bytes must follow the blank line.
  const std::string post = "POST /tvq/xhr/g HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  // One row: the text gathered so far and the state expected for it.
  const struct {
    std::string gathered;
    TtvqRequestState state;
  } cases[] = {
      {"", rsIncomplete},
      {"G", rsIncomplete},
      {"GET /chat HT", rsIncomplete},
      {"GET /chat HTTP/1.1\r\nHost: h\r\n", rsIncomplete},
      {"GET /chat HTTP/1.1\r\nHost: h\r\n\r\n", rsComplete},
      {"GET /chat HTTP/1.1\nHost: h\n\n", rsComplete},
      {hixie, rsIncomplete},
      {hixie + "1234567", rsIncomplete},
      {hixie + "12345678", rsComplete},
      {post + "abcd", rsIncomplete},
      {post + "abcde", rsComplete},
      {"POST /x HTTP/1.1\r\nContent-Length: 99999\r\n\r\n", rsComplete},  // past the largest body: refused when read
      {"POST /x HTTP/1.1\r\nContent-Length: many\r\n\r\n", rsComplete},
      {"<policy-file-request/>", rsUnframed},
      {std::string("\x81\x85", 2), rsUnframed},
      {"get / HTTP/1.1\r\n", rsUnframed},
      {"GET /\r\n", rsUnframed},  // no version: not a request this server waits on
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", rsUnframed},
  };
  // 16384 is the largest body waited for; the 99999 row is past it and counts as complete, left to
  // be refused when read, as a non-numeric length is; lower-case "get", a request line without a
  // version, or a run of capitals that is no method are unframed.
  for (const auto& c : cases) EXPECT_EQ(tvqFirstRequestState(c.gathered, 16384), c.state) << c.gathered;
}

// ---------------------------------------------------------------- logins

// The login path of a request target, its segments percent-decoded.
TEST(Login, TheTargetsLoginPathGivesUserAndPassword) {
  // One row: the target, whether a login path is given and valid, and the user and password
  // expected.
  struct Case {
    std::string target;
    bool given, valid;
    std::string user, password;
  };
  // The user is the segment after "/tvq/auth/url/" and the password the next one, anywhere in the
  // path; later segments and the query are ignored; segments are percent-decoded, UTF-8 kept; an
  // empty user, a non-hex or cut-off escape, or a lone "%" make it invalid; a target without a
  // login path counts as valid.
  for (const Case& c : {
           Case{"/", false, true, "", ""},
           Case{"/chat?user=a", false, true, "", ""},
           Case{"/tvq/auth/url/alice/secret", true, true, "alice", "secret"},
           Case{"/tvq/auth/url/alice/", true, true, "alice", ""},
           Case{"/tvq/auth/url/alice", true, true, "alice", ""},
           Case{"/quotes/tvq/auth/url/alice/pw/dataset.tvq.tickerhall", true, true, "alice", "pw"},
           Case{"/tvq/auth/url/al%20ice/p%2Fw%25%3F%23", true, true, "al ice", "p/w%?#"},
           Case{"/tvq/auth/url/alice/pw?x=1", true, true, "alice", "pw"},
           Case{"/tvq/auth/url/alice/%C3%A9t%C3%A9", true, true, "alice", "\xC3\xA9t\xC3\xA9"},
           Case{"/tvq/auth/url//pw", true, false, "", ""},
           Case{"/tvq/auth/url/alice/%zz", true, false, "", ""},
           Case{"/tvq/auth/url/alice/%4", true, false, "", ""},
           Case{"/tvq/auth/url/%/pw", true, false, "", ""},
           Case{"/x?/tvq/auth/url/alice/pw", false, true, "", ""},  // in the query, not the path
       }) {
    // The target identifies the row in the trace.
    SCOPED_TRACE(c.target);
    // Only the target is read, never the request's headers.
    const TtvqLogin login = tvqLoginOfTarget(c.target);
    // True when the path holds "/tvq/auth/url/", whether or not what follows is valid.
    EXPECT_EQ(login.Given, c.given);
    // An invalid login clears User and Password.
    EXPECT_EQ(login.Valid, c.valid);
    // The user after percent-decoding.
    EXPECT_EQ(login.User, c.user);
    // Missing or empty passwords both come back as "".
    EXPECT_EQ(login.Password, c.password);
  }
}

// A target may be logged only with its password hidden.
TEST(Login, ALoggedTargetHidesThePassword) {
  // One row: the target and the form it should be logged in.
  struct Case {
    std::string target, logged;
  };
  // The password segment becomes "***" even when empty, and the rest of the path and the query are
  // kept; with no password segment, or "?pw" in the query, the target is logged as given.
  for (const Case& c : {
           Case{"/", "/"},
           Case{"/tvq/auth/url/alice/secret", "/tvq/auth/url/alice/***"},
           Case{"/tvq/auth/url/alice/", "/tvq/auth/url/alice/***"},
           Case{"/tvq/auth/url/alice", "/tvq/auth/url/alice"},
           Case{"/p/tvq/auth/url/alice/s%2Fe/sub?q=1", "/p/tvq/auth/url/alice/***/sub?q=1"},
           Case{"/tvq/auth/url/alice?pw", "/tvq/auth/url/alice?pw"},
       }) {
    // The raw target is printed on failure.
    EXPECT_EQ(tvqTargetForLog(c.target), c.logged) << c.target;
  }
}

// "GET /tvq/auth/info" is its own kind only while the server answers it.
TEST(RequestKind, AuthInfoWhenTheServerAnswersIt) {
  // The switch that makes the server answer this path.
  TtvqRequestOptions options;
  // On, so the exact path is classified as its own kind.
  options.AuthInfo = true;
  // The exact path with GET.
  EXPECT_EQ(tvqClassifyRequest("GET /tvq/auth/info HTTP/1.1\r\nHost: h\r\n\r\n", options).Kind, rkAuthInfo);
  // A query after the path is allowed.
  EXPECT_EQ(tvqClassifyRequest("GET /tvq/auth/info?t=1 HTTP/1.1\r\n\r\n", options).Kind, rkAuthInfo);
  // A longer final segment does not match.
  EXPECT_EQ(tvqClassifyRequest("GET /tvq/auth/infos HTTP/1.1\r\n\r\n", options).Kind, rkUnknown);
  // Only GET is recognised on this path.
  EXPECT_EQ(tvqClassifyRequest("POST /tvq/auth/info HTTP/1.1\r\n\r\n", options).Kind, rkUnknown);
  // Switched off, the same request is no longer its own kind.
  options.AuthInfo = false;
  // It is left as unknown, like any other request no kind claims.
  EXPECT_EQ(tvqClassifyRequest("GET /tvq/auth/info HTTP/1.1\r\n\r\n", options).Kind, rkUnknown);
}

}  // namespace
