// Access control: the users file, passwords, the server's own origins, the
// slowing down of failed logins (units), and over real sockets the program's
// window logic refusing foreign pages, logins and edits as its settings say.
#include "Access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fServer.h"
#include "tvqText.h"
#include "tvqWebSocket_Request.h"
#include "../support/JsonRpcTexts.h"
#include "../support/LoopbackClient.h"
#include "../support/TakenPort.h"
#include "../support/WebSocketFrames.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::milliseconds;

// ---------------------------------------------------------------- the users file

TEST(UsersFile, ReadsNamesHashesAndRolesSkippingCommentsAndBlankLines) {
  const auto users = tvqParseUsers(
      "# who may log in\n\n  alice:$y$j9T$salt$hash:editor  \r\nbob.b@x-y_z:$6$salt$hash:viewer\n", "users");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].Name, "alice");
  EXPECT_EQ(users[0].Hash, "$y$j9T$salt$hash");
  EXPECT_EQ(users[0].Role, TAccessRole::Editor);
  EXPECT_EQ(users[1].Name, "bob.b@x-y_z");
  EXPECT_EQ(users[1].Role, TAccessRole::Viewer);
}

TEST(UsersFile, ABadLineStopsWithTheFileAndLineNumber) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"alice", "users.txt:1: expected name:hash:role"},
      {"alice:$y$x$y$z", "users.txt:1: expected name:hash:role"},
      {"# ok\nalice:$y$j9T$s$h:admin", "users.txt:2: the role must be viewer or editor, not 'admin'"},
      {"alice:secret:editor", "users.txt:1: 'alice' has no password hash (make one with --hash-password)"},
      {"alice::editor", "users.txt:1: 'alice' has no password hash (make one with --hash-password)"},
      {":$y$j9T$s$h:editor", "users.txt:1: the user name may hold only letters, digits and . _ @ -"},
      {"al ice:$y$j9T$s$h:editor", "users.txt:1: the user name may hold only letters, digits and . _ @ -"},
      {"a\nalice:$y$j9T$s$h:editor", "users.txt:1: expected name:hash:role"},
      {"alice:$y$j9T$s$h:editor\n\nalice:$y$j9T$t$h:viewer", "users.txt:3: 'alice' is named twice"},
  };
  for (const auto& c : cases) {
    try {
      tvqParseUsers(c.text, "users.txt");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
  EXPECT_THROW(tvqReadUsersFile("/nonexistent/users"), std::runtime_error);
}

// ---------------------------------------------------------------- passwords

TEST(Passwords, AYescryptHashChecksItsPasswordOnly) {
  const std::string hash = tvqHashPassword("correct horse");
  EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;
  EXPECT_NE(tvqHashPassword("correct horse"), hash);  // a fresh salt each time
  EXPECT_TRUE(tvqCheckPassword(hash, "correct horse"));
  for (const char* wrong : {"correct horsE", "correct horse ", "", "correct"})
    EXPECT_FALSE(tvqCheckPassword(hash, wrong)) << wrong;
  EXPECT_FALSE(tvqCheckPassword("$y$broken", "correct horse"));
  EXPECT_FALSE(tvqCheckPassword("", ""));
}

TEST(Passwords, ALoginGetsTheUsersRoleOnlyWithTheRightPassword) {
  const std::vector<TAccessUser> users = {{"ed", tvqHashPassword("pw-ed"), TAccessRole::Editor},
                                          {"vi", tvqHashPassword("pw-vi"), TAccessRole::Viewer}};
  const struct {
    const char *user, *password;
    TAccessRole role;
  } cases[] = {
      {"ed", "pw-ed", TAccessRole::Editor}, {"vi", "pw-vi", TAccessRole::Viewer}, {"ed", "pw-vi", TAccessRole::None},
      {"vi", "", TAccessRole::None},        {"nobody", "pw-ed", TAccessRole::None}, {"ED", "pw-ed", TAccessRole::None},
  };
  for (const auto& c : cases) EXPECT_EQ(tvqLoginRole(users, c.user, c.password), c.role) << c.user << " " << c.password;
}

TEST(Passwords, HashPasswordCommandPrintsAHashOfTheLineRead) {
  std::istringstream input("s3cret\n");
  std::ostringstream output, error;
  EXPECT_EQ(tvqHashPasswordCommand(input, output, error), 0);
  std::string hash = output.str();
  ASSERT_FALSE(hash.empty());
  hash.pop_back();
  EXPECT_TRUE(tvqCheckPassword(hash, "s3cret"));
  std::istringstream none("");
  EXPECT_EQ(tvqHashPasswordCommand(none, output, error), 2);
  EXPECT_THAT(error.str(), HasSubstr("standard input"));
}

// ---------------------------------------------------------------- origins

std::string Joined(const std::vector<std::string>& aOrigins) {
  std::string text;
  for (const std::string& o : aOrigins) text += (text.empty() ? "" : ",") + o;
  return text;
}

TEST(OwnOrigins, EveryAddressListenedOnLocalhostAndTheHostNameWithThePort) {
  EXPECT_THAT(tvqOwnOrigins(8080, {"192.0.2.7"}, {"10.0.0.1"}, "quotes"),
              ElementsAre("http://192.0.2.7:8080", "https://192.0.2.7:8080", "http://localhost:8080",
                          "https://localhost:8080", "http://127.0.0.1:8080", "https://127.0.0.1:8080",
                          "http://[::1]:8080", "https://[::1]:8080", "http://quotes:8080", "https://quotes:8080"));
  // The any-address: every interface's address, IPv6 in brackets and
  // without its zone; each host once.
  EXPECT_THAT(tvqOwnOrigins(5000, {}, {"127.0.0.1", "10.1.2.3", "fe80::1%eth0", "::1"}, ""),
              ElementsAre("http://127.0.0.1:5000", "https://127.0.0.1:5000", "http://10.1.2.3:5000",
                          "https://10.1.2.3:5000", "http://[fe80::1]:5000", "https://[fe80::1]:5000",
                          "http://[::1]:5000", "https://[::1]:5000", "http://localhost:5000",
                          "https://localhost:5000"));
  EXPECT_EQ(tvqOwnOrigins(5000, {"::"}, {"10.1.2.3"}, ""), tvqOwnOrigins(5000, {}, {"10.1.2.3"}, ""));
  // The default ports may be left out, as browsers do.
  const auto web = tvqOwnOrigins(80, {"127.0.0.1"}, {}, "");
  EXPECT_THAT(web, ::testing::Contains("http://127.0.0.1"));
  EXPECT_THAT(web, ::testing::Not(::testing::Contains("https://127.0.0.1")));
  EXPECT_THAT(tvqOwnOrigins(443, {"127.0.0.1"}, {}, ""), ::testing::Contains("https://127.0.0.1"));
  EXPECT_FALSE(tvqInterfaceAddresses().empty());  // at least the loopback
}

// The list as the handshake uses it: the server's own pages pass, any other
// origin gets 403; a request without Origin (not a browser) passes.
TEST(OwnOrigins, TheHandshakeLetsOwnPagesInAndRefusesOthersWith403) {
  const std::string allowed = Joined(tvqOwnOrigins(8080, {"192.0.2.7"}, {}, "quotes"));
  const struct {
    const char* origin;
    bool accepted;
  } cases[] = {
      {"http://192.0.2.7:8080", true},   {"https://192.0.2.7:8080", true},  {"http://localhost:8080", true},
      {"HTTP://LOCALHOST:8080", true},   {"http://[::1]:8080", true},       {"http://quotes:8080", true},
      {"", true},                        {"http://evil.example", false},    {"http://localhost:8081", false},
      {"http://localhost", false},       {"http://192.0.2.7:80800", false}, {"http://192.0.2.7:8080.evil", false},
      {"null", false},                   {"http://localhost:8080@evil", false},
  };
  for (const auto& c : cases) {
    TtvqWSHandShakeServer h;
    h.Key = "dGhlIHNhbXBsZSBub25jZQ==";
    h.IsKey = true;
    h.Origin = c.origin;
    const TtvqHandshakeAnswer answer = tvqAnswerHandshake(h, "", allowed);
    EXPECT_EQ(answer.Accepted, c.accepted) << c.origin;
    if (!c.accepted) {
      EXPECT_EQ(answer.Status, 403) << c.origin;
      EXPECT_EQ(answer.Error, std::string("Origin ") + c.origin + " not allowed");
    }
  }
}

// ---------------------------------------------------------------- failed logins

TEST(LoginThrottle, EachFailureDoublesTheWaitUpTo8SecondsAndASuccessForgets) {
  TLoginThrottle throttle;
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(static_cast<long>(throttle.Delay("192.0.2.1").count()));
    throttle.Failed("192.0.2.1");
  }
  EXPECT_THAT(waits, ElementsAre(0, 250, 500, 1000, 2000, 4000, 8000, 8000));
  EXPECT_EQ(throttle.Delay("192.0.2.2").count(), 0);  // per address
  throttle.Succeeded("192.0.2.1");
  EXPECT_EQ(throttle.Delay("192.0.2.1").count(), 0);
}

// ---------------------------------------------------------------- over sockets

// A WebSocket client with the request line and Origin of its choice.
class Client {
 public:
  Client(int aPort, const std::string& aTarget, const std::string& aOrigin,
         const std::string& aProtocol = "dataset.tvq.tickerhall")
      : FClient(aPort) {
    std::string request = "GET " + aTarget +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Protocol: " +
                          aProtocol + "\r\n";
    if (!aOrigin.empty()) request += "Origin: " + aOrigin + "\r\n";
    FClient.Send(request + "\r\n");
    Response = FClient.ReceiveUntil("\r\n\r\n");
  }
  bool Upgraded() const { return Response.rfind("HTTP/1.1 101 ", 0) == 0; }
  void SendText(const std::string& aText) const { FClient.Send(test::ClientFrame(0x81, aText)); }
  // The next frame: its first header byte and payload; empty when none came.
  std::pair<int, std::string> Next(milliseconds aTimeout = std::chrono::seconds(10)) {
    const std::string header = FClient.Receive(2, aTimeout);
    if (header.size() < 2) return {0, {}};
    std::uint64_t length = static_cast<std::uint8_t>(header[1]) & 0x7F;
    if (length >= 126) {
      const std::string extended = FClient.Receive(length == 126 ? 2 : 8, aTimeout);
      length = 0;
      for (char c : extended) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    return {static_cast<std::uint8_t>(header[0]), FClient.Receive(static_cast<std::size_t>(length), aTimeout)};
  }
  std::string NextText(milliseconds aTimeout = std::chrono::seconds(10)) { return Next(aTimeout).second; }
  // Past the dataset connect sequence: session, field list, 20 records
  // between their start and end.
  void SkipConnectSequence() {
    for (int i = 0; i < 24; ++i) NextText();
  }
  std::string Response;

 private:
  test::LoopbackClient FClient;
};

// The window logic with access settings, on a port of its own (the default
// origins name the port, so it is known before the start).
class Access : public ::testing::Test {
 protected:
  Access() : port(FreePort()), frmServer(loop, Sink(), Sink(), port, {"127.0.0.1"}) {
    main = std::thread([this] { loop.Run(); });
    EXPECT_TRUE(test::WaitUntil([&] { return loop.Running(); }));
    // A write to a client that has left fails on the main thread: the
    // window shows it and goes on.
    loop.OnException = [this](std::exception_ptr e) { frmServer.ShowError(e); };
    folder = std::filesystem::temp_directory_path() / ("tickerhall-access-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
  }
  ~Access() override {
    loop.Synchronize([this] { frmServer.Run(&TfrmServer::btnStopClick); });
    loop.Quit();
    main.join();
    std::filesystem::remove_all(folder);
  }
  static int FreePort() { return test::TTakenPort().port; }
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& aLine) {
      std::lock_guard guard(lock);
      log.push_back(aLine);
    };
  }
  void Start(const std::function<void(TAccessOptions&)>& aSet = {}) {
    TAccessOptions aAccess;
    if (aSet) aSet(aAccess);
    loop.Synchronize([&] {
      frmServer.SetAccess(aAccess);
      frmServer.FormCreate();
      frmServer.SetTimer1Enabled(false);  // the prices stay still unless a test moves them
    });
  }
  std::string UsersFile() {
    const std::string path = (folder / "users").string();
    std::ofstream(path) << "ed:" << tvqHashPassword("pw ed/1%") << ":editor\nvi:" << tvqHashPassword("pw-vi")
                        << ":viewer\n";
    return path;
  }
  std::string Own() { return "http://127.0.0.1:" + std::to_string(port); }
  std::string Last(int aId) {
    std::string text;
    loop.Synchronize([&] {
      TDataSet& table = frmServer.DMQuotes().cdsQuotes;
      if (table.Locate("ID", Variant(aId))) text = table.FieldByName("LAST").AsString();
    });
    return text;
  }
  int Records() {
    int count = 0;
    loop.Synchronize([&] { count = frmServer.DMQuotes().cdsQuotes.RecordCount(); });
    return count;
  }

  int port;
  TtvqEventLoop loop;
  std::thread main;
  std::mutex lock;
  std::vector<std::string> log;
  std::filesystem::path folder;
  TfrmServer frmServer;
};

TEST_F(Access, AForeignPageGets403WhileOwnPagesAndNonBrowsersConnect) {
  Start();
  const struct {
    std::string origin;
    bool upgraded;
  } cases[] = {{"http://evil.example", false}, {"http://127.0.0.1:1", false}, {"", true}, {Own(), true},
               {"http://localhost:" + std::to_string(port), true}};
  for (const auto& c : cases) {
    Client client(port, "/", c.origin);
    EXPECT_EQ(client.Upgraded(), c.upgraded) << c.origin << "\n" << client.Response;
    if (c.upgraded) client.SkipConnectSequence();
    if (!c.upgraded) {
      EXPECT_EQ(client.Response.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << client.Response;
    }
  }
}

// A post acts for a connection (XHR) or a sub-protocol: a foreign page may
// not post either.
TEST_F(Access, AForeignPagesPostsGet403) {
  Start();
  for (const char* target : {"/tvq/xhr/0123456789ABCDEF0123456789ABCDEF", "/tvq/protocol/dataset.tvq.tickerhall/x"}) {
    test::LoopbackClient post(port);
    post.Send(std::string("POST ") + target +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n\r\nhi");
    const std::string answer = post.ReceiveUntilClose();
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << target << "\n" << answer;
  }
}

TEST_F(Access, AllowOriginNamesThePagesAndAStarLetsAnyIn) {
  Start([](TAccessOptions& a) { a.AllowOrigins = {"https://quotes.example.com", "http://*.example.org"}; });
  for (const char* origin : {"https://quotes.example.com", "http://a.example.org"}) {
    Client client(port, "/", origin);
    EXPECT_TRUE(client.Upgraded()) << origin;
    client.SkipConnectSequence();
  }
  EXPECT_FALSE(Client(port, "/", Own()).Upgraded());  // the list replaces the default
  EXPECT_FALSE(Client(port, "/", "http://example.com").Upgraded());
}

TEST_F(Access, AStarRestoresTheOpenServer) {
  Start([](TAccessOptions& a) { a.AllowOrigins = {"*"}; });
  Client client(port, "/", "http://evil.example");
  EXPECT_TRUE(client.Upgraded());
  client.SkipConnectSequence();
}

// Each login as the server answers it: an editor edits, a viewer (and anyone
// under --read-only) gets the "not allowed" error with nothing applied; a bad
// login is closed with 1008 before any data; the page learns what it may do.
TEST_F(Access, LoginsGiveRolesAndRefusedOnesAreClosedWith1008) {
  Start([this](TAccessOptions& a) {
    a.UsersFile = UsersFile();
    a.Anonymous = TAccessRole::None;
  });
  const struct {
    const char* target;
    const char* reason;  // empty: logged in
  } refused[] = {
      {"/", "Login required"},
      {"/tvq/auth/url/ed/wrong", "Authentication failed"},
      {"/tvq/auth/url/nobody/pw-vi", "Authentication failed"},
      {"/tvq/auth/url/vi/pw-vi%zz", "Authentication failed"},
  };
  for (const auto& c : refused) {
    Client client(port, c.target, Own());
    ASSERT_TRUE(client.Upgraded()) << client.Response;
    const auto [b0, payload] = client.Next();
    EXPECT_EQ(b0, 0x88) << c.target;  // a close frame first, and no data
    EXPECT_EQ(payload, std::string("\x03\xF0", 2) + c.reason) << c.target;
  }
  EXPECT_EQ(frmServer.Status().Clients, 0);

  Client editor(port, "/tvq/auth/url/ed/pw%20ed%2F1%25", Own());
  Client viewer(port, "/tvq/auth/url/vi/pw-vi", Own());
  editor.SkipConnectSequence();
  viewer.SkipConnectSequence();
  editor.SendText(R"({"jsonrpc":"2.0","method":"tvq@access","id":"a"})");
  EXPECT_THAT(editor.NextText(), HasSubstr("tvq@acknowledgment"));
  EXPECT_EQ(editor.NextText(),
            R"({"jsonrpc":"2.0","result":{"method":"tvq@access","user":"ed","edit":true,"publish":true},"id":"a"})");
  viewer.SendText(R"({"jsonrpc":"2.0","method":"tvq@access"})");
  EXPECT_THAT(viewer.NextText(), HasSubstr(R"("user":"vi","edit":false)"));

  viewer.SendText(R"({"jsonrpc":"2.0","method":"tvq@subscribe","params":{"channel":"tvq@dataset@update"}})");
  EXPECT_THAT(viewer.NextText(), HasSubstr("tvq@subscribe"));
  const std::string before = Last(3);
  const char* edits[] = {"tvq@dataset@update", "tvq@dataset@new", "tvq@dataset@delete"};
  for (const char* channel : edits) {
    std::string text = test::ClientRecord(channel, R"({"ID":3,"NAME":"x","LAST":"1,00"})");
    text.insert(text.size() - 1, R"(,"id":"e1")");
    viewer.SendText(text);
    EXPECT_EQ(viewer.NextText(),
              R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Not allowed: read-only access"},"id":"e1"})")
        << channel;
  }
  // Without an id: no answer, and nothing done either.
  viewer.SendText(test::ClientRecord("tvq@dataset@delete", R"({"ID":4})"));
  EXPECT_EQ(Last(3), before);
  EXPECT_EQ(Records(), 20);

  editor.SendText(test::ClientRecord("tvq@dataset@update", R"({"ID":3,"LAST":"4321,00"})"));
  EXPECT_THAT(viewer.NextText(), HasSubstr(R"("ID":3)"));  // the editor's edit, the first the viewer gets
  EXPECT_EQ(Last(3), "4321");
}

TEST_F(Access, ReadOnlyRefusesEveryEditAndClientPublishOffEveryPublish) {
  Start([](TAccessOptions& a) {
    a.ReadOnly = true;
    a.ClientPublish = false;
  });
  Client client(port, "/", Own());
  client.SkipConnectSequence();
  const std::string before = Last(5);
  const std::string refusal = R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Not allowed: read-only access"},"id":"x"})";
  const std::string requests[] = {
      R"({"jsonrpc":"2.0","result":{"method":"tvq@dataset","channel":"tvq@dataset@update","dataset":{"ID":5,"LAST":"1,00"}},"id":"x"})",
      R"({"jsonrpc":"2.0","method":"tvq@publish","params":{"channel":"c","message":"m","queue":"queueLevel2"},"id":"x"})",
      R"({"jsonrpc":"2.0","method":"tvq@broadcast","params":{"channel":"","message":"m"},"id":"x"})",
  };
  for (const std::string& request : requests) {
    client.SendText(request);
    EXPECT_EQ(client.NextText(), refusal) << request;
  }
  // A transaction holds nothing refused: its commit applies nothing.
  client.SendText(R"({"jsonrpc":"2.0","method":"tvq@transaction","params":{"channel":""}})");
  client.SendText(requests[0]);
  EXPECT_EQ(client.NextText(), refusal);
  client.SendText(R"({"jsonrpc":"2.0","method":"tvq@commit","params":{"channel":""}})");
  // The ticker still moves the table; the client's price never lands.
  loop.Synchronize([this] {
    for (int i = 0; i < 40; ++i) frmServer.Timer1Timer();
  });
  EXPECT_NE(Last(5), "1");
  client.SendText(R"({"jsonrpc":"2.0","method":"tvq@access","id":"q"})");
  std::string answer;
  while ((answer = client.NextText(milliseconds(3000))).find("tvq@access") == std::string::npos && !answer.empty()) {
  }
  EXPECT_THAT(answer, HasSubstr(R"("edit":false,"publish":false)"));
}

// GET /tvq/auth/info tells a page what the server asks before it connects.
TEST_F(Access, AuthInfoSaysWhetherALoginIsAskedFor) {
  const struct {
    bool users;
    std::optional<TAccessRole> anonymous;
    bool readOnly;
    const char* info;
  } cases[] = {
      {false, std::nullopt, false, R"({"login":"none","role":"editor"})"},
      {false, std::nullopt, true, R"({"login":"none","role":"viewer"})"},
      {true, std::nullopt, false, R"({"login":"optional","role":"viewer"})"},
      {true, TAccessRole::Editor, false, R"({"login":"optional","role":"editor"})"},
      {true, TAccessRole::None, false, R"({"login":"required","role":"none"})"},
  };
  for (const auto& c : cases) {
    TAccessOptions access;
    if (c.users) access.UsersFile = UsersFile();
    access.Anonymous = c.anonymous;
    access.ReadOnly = c.readOnly;
    loop.Synchronize([&] { frmServer.SetAccess(access); });
    EXPECT_EQ(frmServer.WSServer.Options.AuthInfo, c.info);
  }
  Start([this](TAccessOptions& a) { a.UsersFile = UsersFile(); });
  test::LoopbackClient http(port);
  http.Send("GET /tvq/auth/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string answer = http.ReceiveUntilClose();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_THAT(answer, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n{\"login\":\"optional\",\"role\":\"viewer\"}"));
}

// Failed logins from one address wait longer each time, on their own
// threads: a right login afterwards still gets in.
TEST_F(Access, FailedLoginsAreSlowedAndLoggedWithoutThePassword) {
  Start([this](TAccessOptions& a) { a.UsersFile = UsersFile(); });
  for (int i = 0; i < 3; ++i) {
    Client client(port, "/tvq/auth/url/vi/guess" + std::to_string(i), Own());
    EXPECT_EQ(client.Next().first, 0x88);
  }
  // The fourth waits 1 s before it is answered (at least; the machine may be slow).
  const auto started = std::chrono::steady_clock::now();
  Client client(port, "/tvq/auth/url/vi/guess3", Own());
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(900));
  EXPECT_TRUE(test::WaitUntil([&] {
    std::lock_guard guard(lock);
    return std::count(log.begin(), log.end(), "Login failed: vi from 127.0.0.1") == 4;
  }));
  std::lock_guard guard(lock);
  for (const std::string& line : log) EXPECT_THAT(line, ::testing::Not(HasSubstr("guess")));
}

}  // namespace
