/*
 * Turns the command line, and an optional TOML settings file, into a TParsedOptions. Each option
 * is registered once on a CLI11 parser with its range or format check; TTomlSettings converts the
 * file into the items CLI11 would read from its own files, so the file's settings pass the same
 * checks. After the parse, the string choices are mapped to their enums and the TLS options are
 * checked against each other. Help, version and every parse error are returned as Exit with
 * Output, or Error and ExitCode 2, and are not thrown, so the caller decides how to print and
 * exit.
 */
#include "Options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <sstream>
#include <toml++/toml.h>

#include "tvqWebSocket_Classes.h"

#ifndef TICKERHALL_VERSION
// The version reported by --version when the build does not define one.
#define TICKERHALL_VERSION "0.0.0"
#endif

std::string tvqProgramVersion() { return TICKERHALL_VERSION; }

namespace {

// The settings file: TOML read by toml++, handed to the command-line parser
// as the items it would have read from its own files, so that both go
// through the same options, checks and conversions, and the command line
// wins. A table's keys take its name as a prefix ([tls] cert: --tls-cert).
class TTomlSettings : public CLI::Config {
 public:
  // Writing settings out is left to CLI11's own TOML formatter; only reading is done here.
  std::string to_config(const CLI::App* aApp, bool aDefaults, bool aDescriptions, std::string aPrefix) const override {
    return CLI::ConfigTOML().to_config(aApp, aDefaults, aDescriptions, std::move(aPrefix));
  }

  std::vector<CLI::ConfigItem> from_config(std::istream& aInput) const override {
    toml::table table;
    try {
      // A TOML syntax error is rethrown as CLI::ConfigError with its line and column, so it
      // reaches the ParseError handler in tvqParseOptions, which puts the file name in front.
      table = toml::parse(aInput);
    } catch (const toml::parse_error& e) {
      std::ostringstream where;
      where << "line " << e.source().begin.line << ", column " << e.source().begin.column << ": " << e.description();
      throw CLI::ConfigError(where.str());
    }
    std::vector<CLI::ConfigItem> items;
    Collect(table, "", items);
    return items;
  }

 private:
  // Gives one leaf value as text, for CLI11 to convert as it would a command-line word. A float is
  // written with the stream's default precision of six significant digits, so 0.1234567 becomes
  // "0.123457". Any other kind of node, such as a date or a table inside an array, throws a
  // ConfigError that names the key.
  static std::string Scalar(const toml::node& aNode, const std::string& aKey) {
    if (const auto* text = aNode.as_string()) return text->get();
    if (const auto* number = aNode.as_integer()) return std::to_string(number->get());
    if (const auto* flag = aNode.as_boolean()) return flag->get() ? "true" : "false";
    if (const auto* real = aNode.as_floating_point()) {
      std::ostringstream out;
      out << real->get();
      return out.str();
    }
    throw CLI::ConfigError(aKey + ": takes a string, a number, true or false, or a list of them");
  }

  // Flattens nested tables by joining names with "-", so [tls] cert becomes "tls-cert" and [a.b] c
  // becomes "a-b-c". An array becomes one item with several inputs, the same as an option repeated
  // on the command line (--listen twice).
  static void Collect(const toml::table& aTable, const std::string& aPrefix, std::vector<CLI::ConfigItem>& aItems) {
    for (const auto& [key, node] : aTable) {
      const std::string name = aPrefix + std::string(key.str());
      if (const auto* table = node.as_table()) {
        Collect(*table, name + "-", aItems);
        continue;
      }
      CLI::ConfigItem item;
      item.name = name;
      if (const auto* list = node.as_array()) {
        for (const toml::node& element : *list) item.inputs.push_back(Scalar(element, name));
      } else {
        item.inputs.push_back(Scalar(node, name));
      }
      aItems.push_back(std::move(item));
    }
  }
};

// A numeric IPv4 or IPv6 address (brackets around IPv6 allowed), as the
// listener takes it; the text of the error otherwise.
std::string CheckAddress(std::string& aAddress) {
  // The brackets are stripped in place, so the caller keeps the bare address: "[::1]" becomes
  // "::1". The size test leaves "[]" alone, and it then fails the check below.
  if (aAddress.size() > 2 && aAddress.front() == '[' && aAddress.back() == ']')
    aAddress = aAddress.substr(1, aAddress.size() - 2);
  // A buffer sized for IPv6 also holds an IPv4 address. Only the return values are used; the
  // converted bytes are not.
  unsigned char buffer[sizeof(in6_addr)];
  // inet_pton returns 1 only for a complete numeric address, so host names such as "localhost" are
  // refused here.
  if (inet_pton(AF_INET, aAddress.c_str(), buffer) == 1 || inet_pton(AF_INET6, aAddress.c_str(), buffer) == 1)
    return {};
  return "'" + aAddress + "' is not a numeric IPv4 or IPv6 address (for example 127.0.0.1 or ::1)";
}

}  // namespace

TParsedOptions tvqParseOptions(const std::string& aProgram, const std::vector<std::string>& aArguments) {
  TParsedOptions parsed;
  TProgramOptions& options = parsed.Options;

  CLI::App app("Tickerhall: a live table of stock quotes for web browsers over WebSocket.", aProgram);
  // With this formatter, --config reads TOML through TTomlSettings instead of CLI11's own format.
  app.config_formatter(std::make_shared<TTomlSettings>());
  // A key in the file that names no option is an error, not ignored. The ParseError handler below
  // rewrites CLI11's message for it.
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.set_version_flag("--version", aProgram + " " + tvqProgramVersion());
  app.get_formatter()->column_width(28);

  // Each setting: one line here, and the file takes it too.
  app.set_config("--config", "", "Read the settings from this TOML file; the command line wins")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""));
  // The defaults quoted in the help texts are whatever TProgramOptions starts with; this code sets
  // none of them.
  app.add_option("--port", options.Port, "TCP port to listen on (default 5413)")
      ->type_name("N")
      ->check(CLI::Range(1, 65535).description(""));
  // allow_extra_args(false) makes each --listen take exactly one address, so several addresses
  // need the flag repeated. The transform stores the address without its brackets.
  app.add_option("--listen", options.Listen,
                 "Local address to listen on; repeat for several (default: every IPv4 and IPv6 address)")
      ->type_name("ADDR")
      ->allow_extra_args(false)
      ->transform(
          [](std::string aAddress) {
            if (const std::string error = CheckAddress(aAddress); !error.empty()) throw CLI::ValidationError(error);
            return aAddress;
          },
          "", "ADDR");
  app.add_flag("--quiet", options.Quiet, "Log no client activity (errors are still reported)");
  // Parsed as text and mapped to TLogFormat after the parse. The check ignores case, so "JSON"
  // passes it too.
  std::string logFormat = "text";
  app.add_option("--log-format", logFormat, "Log lines as timestamped text (default), or as one JSON object a line")
      ->type_name("text|json")
      ->check(CLI::IsMember({"text", "json"}, CLI::ignore_case).description(""));

  // A number within [aLow, aHigh]; the limits below are all of this kind.
  const auto number = [&app](const char* aName, auto& aValue, const char* aType, std::uint64_t aLow,
                             std::uint64_t aHigh, const char* aText) {
    // Registers a numeric option checked against [aLow, aHigh]. The type of aValue decides the
    // conversion, and the empty description keeps the range out of the help text.
    return app.add_option(aName, aValue, aText)->type_name(aType)->check(CLI::Range(aLow, aHigh).description(""));
  };
  // 2^40, that is 1099511627776 bytes: the upper limit of the byte budgets.
  constexpr std::uint64_t kManyBytes = std::uint64_t{1} << 40;

  // ---- traffic budgets (per connection, and over all connections)
  TTrafficLimits& traffic = options.Traffic;
  // The traffic budgets start at 1, so 0 is refused for them, unlike the connection limits below,
  // where 0 has a meaning.
  number("--max-message-size", traffic.MaxMessageSize, "BYTES", 1, kManyBytes,
         "Largest message a client may send, in bytes; past it the client is closed (default 1048576)");
  number("--max-messages-per-second", traffic.MaxMessagesPerSecond, "N", 1, 1000000,
         "Messages a second one client may send, bursts of twice as many; past it it is closed (default 100)");
  number("--max-input-rate", traffic.MaxInputRate, "BYTES", 1, kManyBytes,
         "Bytes a second one client may send, bursts of twice as many; past it it is closed (default 1048576)");
  number("--max-backlog", traffic.MaxBacklog, "BYTES", 1, kManyBytes,
         "Bytes waiting for one client before it is dropped as a slow consumer (default 8388608)");
  number("--max-output-total", traffic.MaxOutputTotal, "BYTES", 1, kManyBytes,
         "Bytes waiting for all clients together; past it the largest backlogs are dropped (default 268435456)");
  number("--write-timeout", traffic.WriteTimeout, "SECONDS", 1, 86400,
         "Seconds a client may leave its backlog unread before it is dropped (default 30)");

  // ---- connections: how many, from one address, how long a silent one and
  // a started frame are waited for
  TConnectionLimits& connections = options.Connections;
  number("--max-connections", connections.MaxConnections, "N", 0, 2147483647,
         "Connections in all; more are closed at once (default 0: as many as the descriptor limit allows)");
  number("--max-connections-per-address", connections.MaxConnectionsPerAddress, "N", 0, 2147483647,
         "Connections one address may hold; more are closed at once (default 256; 0: no limit)");
  // With the default of 60, the ping goes out after 30 seconds of silence and the client has the
  // other 30 to answer it.
  number("--idle-timeout", connections.IdleTimeout, "SECONDS", 0, 86400,
         "Close a connection that sent nothing, not even the answer to the ping sent after half of it, "
         "for this long (default 60; 0: never)")
      ->check(CLI::Validator(
          [](std::string& aValue) -> std::string {
            // Compares the raw text, so only the exact word "1" is refused. It would leave half a
            // second for the ping's answer.
            return aValue == "1" ? "1 leaves no time to answer the ping: 0 (never) or at least 2" : "";
          },
          ""));
  number("--frame-timeout", connections.FrameTimeout, "SECONDS", 0, 86400,
         "Close a connection whose started frame or message is not complete within this long "
         "(default 30; 0: no limit)");

  // ---- access control: who may connect and who may edit
  TAccessOptions& access = options.Access;
  app.add_option("--allow-origin", access.AllowOrigins,
                 "Origin whose pages may connect (wildcards * and ?); repeat for several; '*': any page "
                 "(default: the server's own addresses, host name and localhost, with its port)")
      ->type_name("PATTERN")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& aPattern) {
            // One pattern must be one word: the server's OriginsAllowed is a comma-separated list,
            // so a comma inside a pattern would split it in two.
            return aPattern.empty() || aPattern.find_first_of(", \t") != std::string::npos
                       ? "an origin pattern is one word without commas, for example https://quotes.example.com"
                       : std::string();
          },
          "", ""));
  app.add_option("--users", access.UsersFile, "The users who may log in: name:hash:role a line, role viewer or editor")
      ->type_name("FILE");
  // Stays empty when --anonymous is not given. None of the mappings after the parse then applies,
  // and access.Anonymous keeps its default.
  std::string anonymous;
  app.add_option("--anonymous", anonymous,
                 "What a client that does not log in may do (default: editor without --users, viewer with)")
      ->type_name("none|viewer|editor")
      ->check(CLI::IsMember({"none", "viewer", "editor"}).description(""));
  app.add_flag("--read-only", access.ReadOnly, "No client may change the table (the quotes still move)");
  // Text "on" or "off", turned into access.ClientPublish after the parse.
  std::string clientPublish = "on";
  app.add_option("--client-publish", clientPublish,
                 "Whether clients may publish and broadcast to the others (default on)")
      ->type_name("on|off")
      ->check(CLI::IsMember({"on", "off"}).description(""));
  app.add_flag("--hash-password", options.HashPassword,
               "Read a password on standard input, print its hash for the users file, and exit");
  // ---- HTTP files: a request names a comma list of files; each is sent once
  number("--max-files-per-request", options.MaxFilesPerRequest, "N", 0, 2147483647,
         "Most distinct files one HTTP request may name; more are refused with 400 (default 16, 0: no limit)");
  // ---- the graceful stop
  number("--drain-seconds", options.DrainSeconds, "SECONDS", 0, 3600,
         "On a stop, how long to wait for the clients told to reconnect (1001 Going Away) to leave before "
         "dropping the rest (default 5; 0: drop them at once)");
  app.add_flag("--reuse-port", options.ReusePort,
               "Share the port with another program started with --reuse-port (SO_REUSEPORT): a new "
               "version takes over while this one drains; without it a taken port is an error");

  // ---- protocol state and the table: what one client can make the server
  // hold (0: no limit)
  TProtocolLimits& limits = options.Protocol;
  // A count: type N, from 0 to the largest int.
  const auto count = [&number](const char* aName, auto& aValue, const char* aText) {
    number(aName, aValue, "N", 0, 2147483647, aText);
  };
  count("--max-rows", limits.MaxRows, "Rows clients' new records may fill the quote table to (default 10000)");
  count("--max-channels-per-connection", limits.MaxChannelsPerConnection,
        "Channels one connection may subscribe to (default 256)");
  count("--max-channels", limits.MaxChannels, "Distinct channel names in the server (default 10000)");
  count("--max-names-per-request", limits.MaxNamesPerRequest, "Channel names in one request (default 64)");
  count("--max-retained-per-channel", limits.MaxRetainedPerChannel,
        "Retained publications kept per channel, the oldest dropped first (default 16)");
  number("--max-retained-bytes", limits.MaxRetainedBytes, "BYTES", 0, kManyBytes,
         "Bytes of retained publications over all channels (default 4194304)");
  number("--retained-expiry", limits.RetainedExpiry, "SECONDS", 0, 2147483647,
         "Seconds a retained publication is kept (default 3600)");
  count("--max-pending-calls", limits.MaxPendingCalls, "Unanswered calls per connection (default 64)");
  count("--max-held-qos", limits.MaxHeldQoS, "QoS level 2 messages held per connection (default 64)");
  count("--max-transactions", limits.MaxTransactions, "Open transactions per connection (default 16)");
  number("--max-transaction-size", limits.MaxTransactionSize, "BYTES", 0, kManyBytes,
         "Bytes one transaction may hold (default 1048576)");

  // ---- TLS: a certificate and its key, both or neither; the port that
  // speaks TLS beside the plain one. The files are read when the server is
  // set up (TfrmServer::SetTLS), which says what is wrong with them.
  TTLSOptions& tls = options.TLS;
  app.add_option("--tls-cert", tls.CertFile,
                 "Speak TLS (https, wss) with this certificate, PEM; a chain in it is sent whole. Needs --tls-key")
      ->type_name("FILE");
  app.add_option("--tls-key", tls.KeyFile, "The private key of --tls-cert, PEM")->type_name("FILE");
  number("--tls-port", tls.Port, "N", 1, 65535,
         "TCP port that speaks TLS beside the plain --port (default: none; with --tls-cert alone --port speaks TLS)");

  // ---- operations: the listener of /metrics, /healthz and /readyz.
  app.add_option("--metrics-listen", options.MetricsAddress,
                 "Serve /metrics, /healthz and /readyz on this address and port only (IPv6 as [::1]:9100); "
                 "default: on --port")
      ->type_name("ADDR:PORT")
      ->transform(
          [&options](std::string aValue) {
            // The port is taken after the last colon, so the colons of an IPv6 address stay in the
            // address part: "[::1]:9100" gives "[::1]" and "9100". An unbracketed "::1:9100"
            // leaves an address with colons and no brackets, and is refused below.
            const std::size_t colon = aValue.rfind(':');
            const std::string port = colon == std::string::npos ? std::string() : aValue.substr(colon + 1);
            std::string address = colon == std::string::npos ? aValue : aValue.substr(0, colon);
            const bool bracketed = address.size() > 2 && address.front() == '[' && address.back() == ']';
            if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
                std::stoi(port) < 1 || std::stoi(port) > 65535)
              throw CLI::ValidationError("'" + aValue + "' is not ADDR:PORT with a port from 1 to 65535");
            if (address.find(':') != std::string::npos && !bracketed)
              throw CLI::ValidationError("'" + aValue + "': an IPv6 address goes in brackets, as [::1]:9100");
            if (const std::string error = CheckAddress(address); !error.empty()) throw CLI::ValidationError(error);
            // The port is stored here, as a side effect of the transform. The returned bare
            // address becomes the option's value.
            options.MetricsPort = std::stoi(port);
            return address;
          },
          "", "ADDR:PORT");

  // CLI11 takes a C argv. The pointers point into aProgram and aArguments, which outlive the
  // parse, and the first one is the program name, as CLI11 expects.
  std::vector<const char*> argv{aProgram.c_str()};
  for (const std::string& argument : aArguments) argv.push_back(argument.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
    // ConfigFile is set only when --config was actually given.
    if (const CLI::Option* config = app.get_config_ptr(); config && config->count() > 0)
      options.ConfigFile = config->as<std::string>();
    options.LogFormat = tvqSameText(logFormat, "json") ? TLogFormat::Json : TLogFormat::Text;
    if (anonymous == "none") access.Anonymous = TAccessRole::None;
    if (anonymous == "viewer") access.Anonymous = TAccessRole::Viewer;
    if (anonymous == "editor") access.Anonymous = TAccessRole::Editor;
    access.ClientPublish = clientPublish == "on";
    // Exactly one of the two set is an error naming the one that is missing; neither set means no
    // TLS.
    if (tls.CertFile.empty() != tls.KeyFile.empty())
      throw CLI::ValidationError(std::string("--tls-cert and --tls-key go together: ") +
                                 (tls.KeyFile.empty() ? "--tls-key" : "--tls-cert") + " is missing");
    if (tls.Port != 0 && tls.CertFile.empty())
      throw CLI::ValidationError("--tls-port needs --tls-cert and --tls-key");
    // tls.Port 0 stands for "no TLS port"; the options above then make --port speak TLS when a
    // certificate is given.
    if (tls.Port != 0 && tls.Port == options.Port)
      throw CLI::ValidationError("--tls-port " + std::to_string(tls.Port) +
                                 " is the plain --port too: give TLS a port of its own, or leave --tls-port out "
                                 "for TLS on --port");
  } catch (const CLI::CallForHelp&) {
    // Help and version end the program with the default exit code and their text as Output, not as
    // an error.
    parsed.Exit = true;
    parsed.Output = app.help();
  } catch (const CLI::CallForVersion& e) {
    parsed.Exit = true;
    parsed.Output = std::string(e.what()) + "\n";
  } catch (const CLI::ParseError& e) {
    parsed.Exit = true;
    parsed.ExitCode = 2;
    std::string text = e.what();
    // A settings file's fault names the file.
    if (dynamic_cast<const CLI::ConfigError*>(&e)) {
      // CLI11's message for an unknown key in the file starts with this prefix; it is rewritten
      // into a plainer message.
      const std::string unknown = "INI was not able to parse ";
      if (text.rfind(unknown, 0) == 0) text = "unknown setting '" + text.substr(unknown.size()) + "'";
      const CLI::Option* config = app.get_config_ptr();
      // Puts the settings file's path in front, so the user knows the fault is in the file and not
      // on the command line.
      if (config && config->count() > 0) text = config->as<std::string>() + ": " + text;
    }
    // Every parse error ends the same way: the program name, the reason, and a pointer to --help.
    parsed.Error = aProgram + ": " + text + "\nRun '" + aProgram + " --help' for the options.\n";
  }
  return parsed;
}

TParsedOptions tvqParseOptions(int argc, const char* const* argv) {
  // argc can be 0 or argv[0] null; the fallback name is then used in the messages.
  std::string program = argc > 0 && argv[0] ? argv[0] : "tickerhall";
  // When the path has no '/', rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
  // "/usr/bin/tickerhall" gives "tickerhall".
  program = program.substr(program.rfind('/') + 1);
  // The arguments start after argv[0], when there is one.
  return tvqParseOptions(program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
