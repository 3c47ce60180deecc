#include "orn-sdk/startup.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "grist/process.h"
#include "orn-common/float_text.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/value_json.h"
#include "orn-common/xvalue.h"
#include "orn-sdk/lifecycle.h"

namespace orn {
namespace {

// OpenSSL's queued errors in its own text form, oldest first, each with its detail text when it
// has one (the provider file that could not be loaded, ...).
std::string openssl_errors() {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += ", ";
    out += buf;
    if (data != nullptr && *data != '\0' && (flags & ERR_TXT_STRING) != 0) {
      out += ':';
      out += data;
    }
  }
  return out.empty() ? "OpenSSL error" : out;
}

void write_lines(std::FILE* to, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    std::fwrite(l.data(), 1, l.size(), to);
    std::fputc('\n', to);
  }
  std::fflush(to);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

rt::Clock::time_point after(rt::Duration d) {
  const auto now = rt::Clock::now();
  return d < rt::Clock::time_point::max() - now ? now + d : rt::Clock::time_point::max();
}

// Runs the node's prepare command through the shell in the node directory, within the start-up
// deadline, and relays its output.
asio::awaitable<Result<void>> run_prepare_command(const Initial& initial,
                                                  const std::string& node_dir,
                                                  const Deadline& deadline) {
  auto left = deadline.remaining();
  if (!left) co_return fail(std::move(left.error()));
  grist::CommandOptions options;
  options.env = prepare_env(initial, node_dir, *left);
  auto limit = deadline.remaining();
  if (!limit) co_return fail(std::move(limit.error()));
  // The child enters the node directory itself: the directory never becomes part of the shell
  // line.
  options.working_dir = node_dir;
  options.deadline = after(limit->to_chrono());
  std::string program = "sh";
  std::vector<std::string> args{"-c", *initial.prepare_command};
  auto run = co_await grist::run_command(std::move(program), std::move(args), limit->to_chrono(),
                                         std::move(options));
  if (!run) co_return fail(std::move(run.error()));
  if (!run->code || *run->code != 0) {
    co_return fail(Error::failed("prepare command failed: " + join_lines(run->err)));
  }
  write_lines(stdout, run->out);
  write_lines(stderr, run->err);
  co_return Result<void>();
}

}  // namespace

Result<void> enable_fips() {
  static std::once_flag init;
  std::call_once(init, [] { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
  ERR_clear_error();
  // Loaded for the life of the process; "base" keeps the encoders and decoders available.
  if (OSSL_PROVIDER_load(nullptr, "fips") == nullptr ||
      OSSL_PROVIDER_load(nullptr, "base") == nullptr ||
      EVP_default_properties_enable_fips(nullptr, 1) != 1) {
    return fail(Error(ErrorKind::CoreError, openssl_errors()));
  }
  return {};
}

std::map<std::string, std::string> prepare_env(const Initial& initial, const std::string& node_dir,
                                               Duration left) {
  return {
      {"ORN_SYSTEM_NAME", initial.system_name},
      {"ORN_DIR", node_dir},
      {"ORN_SVC_ID", initial.id},
      {"ORN_SVC_DATA_PATH", data_path(initial).value_or("")},
      {"ORN_TIMEOUT", shortest_float_text(left.as_secs_f64())},
  };
}

asio::awaitable<Result<void>> start_service(Initial initial, MainBody body) {
  if (auto failed = run_value_self_test()) {
    // The value layer of this build is broken: nothing the service would do can be trusted.
    std::fprintf(stderr, "%s\n", failed->c_str());
    std::fflush(stderr);
    ::_exit(1);
  }
  auto startup = startup_timeout(initial);
  if (!startup) co_return fail(std::move(startup.error()));
  const Deadline deadline = Deadline::starting_now(*startup);
  const std::string node_dir = initial.core.path;

  if (initial.fips) {
    if (auto ok = enable_fips(); !ok) co_return fail(std::move(ok.error()));
  }
  if (initial.fail_mode && !initial.react_to_fail) {
    co_return fail(Error::failed(
        "the service is started in react-to-fail mode, but rtf disabled for the service"));
  }
  // In react-to-fail mode there is no liveness channel and no prepare command.
  if (!initial.fail_mode) {
    auto shutdown = shutdown_timeout(initial);
    if (!shutdown) co_return fail(std::move(shutdown.error()));
    const auto ex = co_await asio::this_coro::executor;
    auto input = watchable_stdin(ex);
    if (!input) co_return fail(std::move(input.error()));
    rt::spawn(ex, stdin_watcher(std::move(*input), *shutdown));
    if (initial.prepare_command) {
      auto ok = co_await run_prepare_command(initial, node_dir, deadline);
      if (!ok) co_return fail(std::move(ok.error()));
    }
  }

  auto left = deadline.remaining();
  if (!left) co_return fail(std::move(left.error()));
  if (initial.config) {
    XValueContext ctx{node_dir, Deadline::starting_now(*left)};
    Value config = std::move(*initial.config);
    auto resolved = co_await xvalue_unpack(std::move(config), std::move(ctx));
    if (!resolved) co_return fail(std::move(resolved.error()));
    initial.config = std::move(*resolved);
  }
  co_return co_await body(std::move(initial));
}

}  // namespace orn
