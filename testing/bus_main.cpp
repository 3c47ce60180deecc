// orn-bus: a command-line client of the corvel bus, for tests, scripts and the demo.
//
//   orn-bus --socket PATH [--name NAME] [--timeout SECS] call TARGET METHOD [PARAMS_JSON]
//   orn-bus --socket PATH subscribe TOPIC... [--count N] [--duration SECS]
//   orn-bus --socket PATH publish TOPIC PAYLOAD_JSON
//   orn-bus start-frame INITIAL_JSON > frame
//
// PATH is a UNIX socket when it holds a '/' or names an existing socket, else HOST:PORT. JSON given
// on the command line travels as MessagePack; what comes back is printed as JSON (a text that is
// not MessagePack, such as a log line, as a JSON string, anything else in hex), one line per reply
// or publication. Parameters a service refuses without a text are explained by what its `info`
// says the method takes. Exit codes: 0 done, 1 the bus or the called method failed,
// 2 the command line is wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "testing/bus_text.h"

namespace {

using orn::rt::Clock;
using orn::rt::Duration;

constexpr std::string_view kUsage = R"(usage: orn-bus [options] COMMAND ...
commands:
  call TARGET METHOD [PARAMS_JSON]  call METHOD of the client TARGET; prints the reply as JSON
                                    (PARAMS_JSON or PAYLOAD_JSON may be 0x and hex bytes)
  subscribe TOPIC...                print each publication as: topic sender payload-JSON
                                    (a log line as a JSON string)
  publish TOPIC PAYLOAD_JSON        publish the JSON's value as MessagePack
  start-frame INITIAL_JSON          write a service's start frame to standard output
options:
  -s, --socket PATH     the broker's socket, required on the bus: a UNIX socket when PATH holds a
                        '/' (./bus.ipc, /opt/orn/var/bus.ipc) or names an existing socket;
                        anything else is HOST:PORT for TCP
  -n, --name NAME       the client name to register (default orn-bus.<pid>)
  -t, --timeout SECS    bound of the connection, of each operation and of a call (default 5)
  -c, --count N         subscribe: exit after N publications (exit 1 when --duration ends first)
  -d, --duration SECS   subscribe: exit after this time
)";

struct Options {
  std::string socket;
  std::string name = "orn-bus." + std::to_string(::getpid());
  Duration timeout = std::chrono::seconds(5);
  uint64_t count = 0;  // 0: no limit
  std::optional<Duration> duration;
  std::vector<std::string> args;  // the command and its arguments
  bool help = false;
};

// A command-line mistake: its message goes out with the usage text, and the exit code is 2.
using Checked = tl::expected<void, std::string>;
template <class T>
using Parsed = tl::expected<T, std::string>;

void print_line(std::FILE* f, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);  // one line at a time, also into a pipe or a file
}

int fail_with(std::string_view what) {
  print_line(stderr, fmt::format("orn-bus: {}", what));
  return 1;
}

// An error's message alone (its kind says nothing more on a command line).
std::string text_of(const orn::Error& e) { return e.message.value_or(e.display()); }

int usage_error(std::string_view what) {
  print_line(stderr, fmt::format("orn-bus: {}", what));
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

Parsed<Duration> seconds_option(std::string_view opt, const std::string& text) {
  char* end = nullptr;
  const double secs = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(secs) || secs <= 0 ||
      secs > 1e9) {
    return tl::unexpected(
        fmt::format("{} wants a positive number of seconds, not \"{}\"", opt, text));
  }
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

Parsed<uint64_t> count_option(std::string_view opt, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ||
      end != text.c_str() + text.size() || errno != 0 || n == 0) {
    return tl::unexpected(fmt::format("{} wants a positive whole number, not \"{}\"", opt, text));
  }
  return n;
}

bool is_option(std::string_view arg, std::string_view brief, std::string_view full) {
  return arg == brief || arg == full;
}

// Options may stand anywhere; "--" ends them. A negative number is a value (publish T -1).
Parsed<Options> parse_options(int argc, char** argv) {
  Options o;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool number =
        arg.size() > 1 && (std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.');
    if (options_end || arg.size() < 2 || arg[0] != '-' || number) {
      o.args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (is_option(arg, "-h", "--help")) {
      o.help = true;
      return o;
    }
    const bool known = is_option(arg, "-s", "--socket") || is_option(arg, "-n", "--name") ||
                       is_option(arg, "-t", "--timeout") || is_option(arg, "-c", "--count") ||
                       is_option(arg, "-d", "--duration");
    if (!known) return tl::unexpected("unknown option " + arg);
    if (i + 1 >= argc) return tl::unexpected(arg + " needs a value");
    const std::string value = argv[++i];
    if (is_option(arg, "-s", "--socket")) {
      o.socket = value;
    } else if (is_option(arg, "-n", "--name")) {
      if (value.empty()) return tl::unexpected(std::string("the client name must not be empty"));
      o.name = value;
    } else if (is_option(arg, "-t", "--timeout")) {
      auto d = seconds_option(arg, value);
      if (!d) return tl::unexpected(d.error());
      o.timeout = *d;
    } else if (is_option(arg, "-c", "--count")) {
      auto n = count_option(arg, value);
      if (!n) return tl::unexpected(n.error());
      o.count = *n;
    } else {
      auto d = seconds_option(arg, value);
      if (!d) return tl::unexpected(d.error());
      o.duration = *d;
    }
  }
  return o;
}

// Requests that reach orn-bus are answered "method not found"; publications to it are dropped.
class NoHandlers : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    orn::RpcError unknown{orn::error_code(orn::ErrorKind::MethodNotFound), std::nullopt};
    co_return tl::unexpected(std::move(unknown));
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
};

// The broker's address as the bus client takes it: a path with a '/', or one that names an
// existing socket, is a UNIX socket, given absolute (the client takes as a socket only a path that
// starts with '/' or ends in .sock, .socket or .ipc) and otherwise as written, so that a ".." after
// a link leads where it leads the kernel; anything else as it is (HOST:PORT).
std::string bus_address(const std::string& socket) {
  struct stat st {};
  const bool unix_socket = socket.find('/') != std::string::npos ||
                           (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
  if (!unix_socket || socket.starts_with('/')) return socket;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(socket, ec);
  return ec ? socket : absolute.string();
}

asio::awaitable<orn::Result<std::unique_ptr<corvel::IpcClient>>> connect(const Options& o) {
  corvel::IpcConfig config;
  config.path = bus_address(o.socket);
  config.name = o.name;
  config.timeout = o.timeout;
  auto client = co_await corvel::IpcClient::connect(config);
  if (!client) {
    co_return orn::fail(orn::Error::failed(
        fmt::format("cannot connect to the bus at {}: {}", o.socket, client.error().display())));
  }
  co_return std::move(*client);
}

// Waits for the broker's acknowledgement of one operation, within the timeout.
asio::awaitable<orn::Result<void>> acknowledged(corvel::BusResult<corvel::DeliveryConfirm> sent,
                                                Duration timeout, std::string_view what) {
  if (!sent)
    co_return orn::fail(orn::Error::failed(fmt::format("{}: {}", what, sent.error().display())));
  if (!*sent) co_return orn::Result<void>();
  auto ack = co_await orn::rt::with_timeout(timeout, (*sent)->recv());
  if (!ack)
    co_return orn::fail(orn::Error::failed(fmt::format("{}: no acknowledgement in time", what)));
  if (!*ack)
    co_return orn::fail(orn::Error::failed(fmt::format("{}: the connection closed", what)));
  if (!**ack) {
    co_return orn::fail(orn::Error::failed(fmt::format("{}: {}", what, (**ack).error().display())));
  }
  co_return orn::Result<void>();
}

asio::awaitable<int> run_call(const Options& o, const std::string& target,
                              const std::string& method, const orn::bus_cli::Bytes& params) {
  auto client = co_await connect(o);
  if (!client) co_return fail_with(text_of(client.error()));
  auto rpc = corvel::RpcClient::create(co_await asio::this_coro::executor, std::move(*client),
                                       std::make_shared<NoHandlers>());
  corvel::BusPayload body(params);
  auto reply =
      co_await rpc->call(target, method, std::move(body), corvel::QoS::Processed, o.timeout);
  std::string why;
  if (!reply) {
    why = orn::bus_cli::rpc_error_text(reply.error());
    // Parameters refused without a word: what the service's description says the method takes.
    const auto& e = reply.error();
    if (e.code == orn::error_code(orn::ErrorKind::InvalidParameter) &&
        (!e.data || e.data->empty())) {
      auto info = co_await rpc->call(target, "info", corvel::BusPayload(), corvel::QoS::Processed,
                                     o.timeout);
      if (info) {
        if (auto takes = orn::bus_cli::method_params_text(info->payload(), method)) {
          why += ": " + *takes;
        }
      }
    }
  }
  co_await rpc->shutdown();
  if (!reply) co_return fail_with(fmt::format("call {} {}: {}", target, method, why));
  const std::string text = orn::bus_cli::payload_text(reply->payload());
  if (!text.empty()) print_line(stdout, text);
  co_return 0;
}

asio::awaitable<int> run_publish(const Options& o, const std::string& topic,
                                 const orn::bus_cli::Bytes& payload) {
  auto client = co_await connect(o);
  if (!client) co_return fail_with(text_of(client.error()));
  corvel::BusPayload body(payload);
  auto sent = co_await (*client)->publish(topic, std::move(body), corvel::QoS::Processed);
  const std::string what = "publish " + topic;
  auto done = co_await acknowledged(std::move(sent), o.timeout, what);
  if (!done) co_return fail_with(text_of(done.error()));
  co_return 0;
}

asio::awaitable<int> run_subscribe(const Options& o, std::vector<std::string> topics) {
  const auto until = o.duration ? std::optional(Clock::now() + *o.duration) : std::nullopt;
  // Declared before the client so that it goes after it: a publication arriving while the
  // subscriber leaves must find the channel open, not end the reader with an error line.
  std::optional<corvel::FrameReceiver> frames;
  auto client = co_await connect(o);
  if (!client) co_return fail_with(text_of(client.error()));
  frames = (*client)->take_event_channel();
  auto sent = co_await (*client)->subscribe_bulk(topics, corvel::QoS::Processed);
  auto done = co_await acknowledged(std::move(sent), o.timeout, "subscribe");
  if (!done) co_return fail_with(text_of(done.error()));
  // Scripts wait for this line before they make anything publish.
  print_line(stderr, fmt::format("orn-bus: subscribed to {}", fmt::join(topics, " ")));

  uint64_t seen = 0;
  while (o.count == 0 || seen < o.count) {
    std::optional<corvel::FramePtr> frame;
    if (until) {
      const auto left = *until - Clock::now();
      if (left <= Duration::zero()) break;
      auto got = co_await orn::rt::with_timeout(left, frames->recv());
      if (!got) break;  // the duration has passed
      frame = std::move(*got);
    } else {
      frame = co_await frames->recv();
    }
    if (!frame) co_return fail_with("the bus connection was lost");
    const auto topic = (*frame)->topic();
    if (!topic) continue;  // calls and broadcasts are no publications
    const std::string text = orn::bus_cli::payload_text((*frame)->payload());
    print_line(stdout, text.empty() ? fmt::format("{} {}", *topic, (*frame)->sender())
                                    : fmt::format("{} {} {}", *topic, (*frame)->sender(), text));
    ++seen;
  }
  if (o.count != 0 && seen < o.count) {
    co_return fail_with(fmt::format("{} of {} publications arrived in time", seen, o.count));
  }
  co_return 0;
}

// The JSON (or 0x-hex bytes) of a command-line argument as MessagePack; a mistake names `what`.
Parsed<orn::bus_cli::Bytes> json_argument(std::string_view what, std::string_view json) {
  auto bytes = orn::bus_cli::payload_from_argument(json);
  if (!bytes) {
    return tl::unexpected(
        fmt::format("the {} JSON is not usable: {}", what, text_of(bytes.error())));
  }
  return std::move(*bytes);
}

int write_start_frame(const std::string& json) {
  auto frame = orn::bus_cli::start_frame_from_json(json);
  if (!frame) return usage_error(fmt::format("start frame: {}", text_of(frame.error())));
  if (std::fwrite(frame->data(), 1, frame->size(), stdout) != frame->size() ||
      std::fflush(stdout) != 0) {
    return fail_with("cannot write the start frame to standard output");
  }
  return 0;
}

// The arguments of a bus command, checked before anything is connected.
Checked check_arguments(const Options& o) {
  const std::string& command = o.args[0];
  const size_t n = o.args.size() - 1;
  if (command != "call" && command != "subscribe" && command != "publish") {
    return tl::unexpected("unknown command " + command);
  }
  if (command == "call" && (n < 2 || n > 3)) {
    return tl::unexpected(std::string("call takes TARGET METHOD [PARAMS_JSON]"));
  }
  if (command == "subscribe" && n < 1) {
    return tl::unexpected(std::string("subscribe takes one topic or more"));
  }
  if (command == "publish" && n != 2) {
    return tl::unexpected(std::string("publish takes TOPIC PAYLOAD_JSON"));
  }
  if (o.socket.empty()) return tl::unexpected(std::string("--socket PATH is required"));
  return {};
}

int run(const Options& o) {
  if (o.args.empty()) return usage_error("no command given");
  const std::string& command = o.args[0];
  if (command == "start-frame") {
    if (o.args.size() != 2) return usage_error("start-frame takes one JSON argument");
    return write_start_frame(o.args[1]);
  }
  if (auto ok = check_arguments(o); !ok) return usage_error(ok.error());
  Parsed<orn::bus_cli::Bytes> payload = orn::bus_cli::Bytes{};
  if (command == "call" && o.args.size() == 4) payload = json_argument("parameters", o.args[3]);
  if (command == "publish") payload = json_argument("payload", o.args[2]);
  if (!payload) return usage_error(payload.error());

  orn::rt::Runtime rt(1);
  if (command == "call") return rt.block_on(run_call(o, o.args[1], o.args[2], *payload));
  if (command == "publish") return rt.block_on(run_publish(o, o.args[1], *payload));
  return rt.block_on(run_subscribe(o, {o.args.begin() + 1, o.args.end()}));
}

}  // namespace

int main(int argc, char** argv) {
  orn::rt::process_hygiene();
  auto options = parse_options(argc, argv);
  if (!options) return usage_error(options.error());
  if (options->help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  return run(*options);
}
