// The service frame end to end: orn-test-svc started with a start frame on its standard input.
#include "testing/service_process.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>

#include "corvel/rpc_client.h"
#include "orn-common/runtime/timer.h"
#include "testing/broker.h"
#include "testing/test_support.h"

namespace orn::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Resolved once, when the test program starts, so ORN_BIN_DIR must be in the environment by then.
// Without it the path is "bin/orn-test-svc", relative to the working directory.
const std::string kSvc = bin_path("orn-test-svc");

// A broker on the node's bus path for the service, and a watcher that collects the status
// reports published on SVC/ST as "<sender> <status>".
class ServiceFrame : public ::testing::Test {
 protected:
  // The order matters: the broker listens first, then the watcher connects, and both subscriptions
  // are acknowledged before a test can start a service. A service's first "ready" would otherwise
  // be published with nobody subscribed, and reports() would run into its bound.
  void SetUp() override {
    rt.block_on([this]() -> asio::awaitable<void> {
      corvel::BrokerConfig config;
      config.unix_path = node.path() + "/bus.sock";
      const auto ex = co_await asio::this_coro::executor;
      auto b = corvel::Broker::start(ex, config);
      CO_ASSERT_TRUE(b);
      broker = std::move(*b);
      watcher =
          co_await corvel::test::connect_ok(corvel::test::config_for(config.unix_path, "watcher"));
      CO_ASSERT_TRUE(watcher);
      auto frames = watcher->take_event_channel();
      CO_ASSERT_TRUE(frames);
      // One exact topic and one wildcard that takes in every level, such as LOG/IN/warn. Both
      // arrive through the one channel taken above, and collect() tells them apart by the topic's
      // prefix.
      for (const char* topic : {"SVC/ST", "LOG/IN/#"}) {
        auto confirm = co_await watcher->subscribe(topic, corvel::QoS::Processed);
        CO_ASSERT_TRUE(confirm);
        auto ack = co_await corvel::test::ack_of(*confirm);
        CO_ASSERT_TRUE(ack && *ack);
      }
      collector = rt::spawn(ex, collect(std::move(*frames)));
    }());
  }
  // Runs after the test body, whose local ServiceProcess objects are gone by then, so the broker
  // outlives the services. GoogleTest also calls this when SetUp failed fatally, hence the check
  // of the broker pointer. The client and the broker are let go inside the runtime, after the
  // collector was told to stop.
  void TearDown() override {
    collector.abort();
    rt.block_on([this]() -> asio::awaitable<void> {
      watcher.reset();
      if (broker) broker->stop();
      co_return;
    }());
  }

  // Turns each frame into one line of text, for example "orn.test ready" or "orn.test LOG/IN/warn
  // disk low". It runs on the runtime while the test thread reads the vectors, so every append is
  // made under mu, and the lock is released before the next co_await.
  asio::awaitable<void> collect(corvel::FrameReceiver frames) {
    while (auto f = co_await frames.recv()) {
      const std::string topic((*f)->topic().value_or(""));
      if (topic.starts_with("LOG/")) {
        std::string line =
            std::string((*f)->sender()) + " " + topic + " " + corvel::test::text((*f)->payload());
        std::lock_guard lock(mu);
        log_lines.push_back(std::move(line));
        continue;
      }
      auto v = value_from_msgpack((*f)->payload());
      // A payload that does not decode, or has no text under "status", is kept as "?". A malformed
      // report then shows up as a mismatch in the comparison instead of vanishing.
      const Value* status = v ? v->get("status") : nullptr;
      std::string report = std::string((*f)->sender()) + " " +
                           std::string(status && status->as_str() ? *status->as_str() : "?");
      std::lock_guard lock(mu);
      status_reports.push_back(std::move(report));
    }
  }
  // The status reports once there are `n` of them (or after the wait bound).
  std::vector<std::string> reports(size_t n) {
    // Polls a copy taken under the lock every 5 ms. The result may hold more than n entries, and
    // fewer once the bound has passed, so callers compare the content and a failure prints what
    // did arrive.
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (status_reports.size() >= n || std::chrono::steady_clock::now() > until) {
          return status_reports;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // The log records published, as "<sender> <topic> <text>", once there are `n` of them (or
  // after the wait bound).
  std::vector<std::string> logs(size_t n) {
    // With n = 0 the condition holds at the first look, so logs(0) returns the present records
    // without waiting. Tests that expect no further record use it after waiting for a later status
    // report.
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (log_lines.size() >= n || std::chrono::steady_clock::now() > until) return log_lines;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // A valid payload: the node directory is the test's temporary directory.
  Initial base() const {
    // Each call builds a fresh value, so a test changes only the field it is about. The bus path
    // has to equal the socket path given to the broker in SetUp, and the entries of core are
    // positional, with the node directory fourth and the log level (20) fifth.
    Initial x;
    x.version = 4;
    x.system_name = "plant1";
    x.id = "orn.test";
    x.command = "orn-test-svc";
    x.data_path = "/var/lib/orn-test";
    x.core = {1, "4.0.1", 1, node.path(), 20, true};
    x.bus.path = node.path() + "/bus.sock";
    return x;
  }
  using Reports = std::vector<std::string>;
  // Starts the service with `initial` written on its standard input (kept open).
  std::unique_ptr<ServiceProcess> start(const Initial& initial, const StartOptions& opt = {},
                                        const std::string& exe = kSvc) {
    // Held by pointer because ServiceProcess can be neither copied nor moved. The caller must keep
    // the result: destroying it kills a service that still runs, and closing its input is one of
    // the ways to stop it.
    auto svc = std::make_unique<ServiceProcess>(exe, opt);
    svc->write(start_frame(initial));
    return svc;
  }

  // Members are destroyed in reverse order: the task handle, the client and the broker go before
  // the runtime they ran on, and the directory with the bus socket goes last.
  TempDir node;
  // Its tasks have to make progress on their own threads, since the test thread sleeps in
  // reports() and logs() instead of driving them.
  rt::Runtime rt{2};
  std::shared_ptr<corvel::Broker> broker;
  std::unique_ptr<corvel::IpcClient> watcher;
  rt::TaskHandle<void> collector;
  std::mutex mu;
  std::vector<std::string> status_reports;
  std::vector<std::string> log_lines;
};

Value config(std::vector<MapEntry> entries) { return Value::map(std::move(entries)); }
Value text(std::string_view s) { return Value::string(s); }

// The harness itself: a child that has left before the test writes to it is an answer, not the
// end of the test program; and the child starts with SIGPIPE at its default, as the node starts it.
TEST(ServiceProcessHarness, WritingToAChildThatHasLeftIsNoError) {
  ServiceProcess gone("/bin/true");
  ASSERT_EQ(gone.wait_exit(), 0);
  gone.write(Bytes(1 << 20, 0x01));  // more than a pipe holds
  // Answered from the stored status: the first wait already reaped the child, and a second waitpid
  // on that pid could not return its exit code again.
  EXPECT_EQ(gone.wait_exit(), 0);

  ServiceProcess sh("/bin/sh");
  // $$ is the shell's own process id, so grep reads the signal mask the shell was started with.
  // Closing the input afterwards ends the shell, whose exit code is that of grep: 0 when the line
  // was found.
  const std::string script = "grep SigIgn /proc/$$/status\n";
  sh.write(Bytes(script.begin(), script.end()));
  sh.close_input();
  EXPECT_EQ(sh.wait_exit(), 0);
  const auto ignored = sh.line_after("SigIgn:");
  ASSERT_TRUE(ignored) << sh.out();
  // SigIgn is a hexadecimal mask in which signal n is bit n - 1. SIGPIPE is 13 on Linux, so a mask
  // of 1000 shifted right by 12 gives 1, which would mean ignored. The shift binds tighter than
  // the &, and stoull skips the tab before the digits.
  EXPECT_EQ(std::stoull(*ignored, nullptr, 16) >> (SIGPIPE - 1) & 1, 0u) << *ignored;
}

TEST_F(ServiceFrame, BadStartsEndWithTheErrorLine) {
  // Starts from a valid payload each time, so the one change made by a row is the only reason for
  // its refusal.
  auto with = [this](auto change) {
    Initial x = base();
    change(x);
    return start_frame(x);
  };
  Bytes truncated = start_frame(base());
  // Cuts the payload but leaves the length in the header as it was. The service goes on waiting
  // for the five bytes until its input ends, which is why this row belongs to the table whose
  // input is closed.
  truncated.resize(truncated.size() - 5);
  struct Row {
    const char* what;
    Bytes in;
    std::string line;
  };
  // The frame is read to the end of the input (which is then closed); once it is read, standard
  // input stays open: its end would stop the service.
  const std::vector<Row> frame_rows = {
      {"empty input",
       {},
       R"(Error { kind: IOError, message: Some("failed to fill whole buffer") })"},
      {"first byte 0x02",
       {0x02, 0x01},
       R"(Error { kind: InvalidData, message: Some("invalid payload") })"},
      {"payload of length 0", start_frame(Bytes{}),
       R"(Error { kind: InvalidData, message: Some("IO error while reading marker: failed to fill whole buffer") })"},
      {"truncated payload", truncated,
       R"(Error { kind: IOError, message: Some("failed to fill whole buffer") })"},
  };
  // These frames are complete, so the refusal must come while the input is still open. Literals
  // whose message contains a closing parenthesis followed by a quote need the delimiter x, because
  // a plain raw string would end there.
  const std::vector<Row> start_rows = {
      {"undecodable payload", start_frame(Bytes{0x05}),
       R"(Error { kind: InvalidData, message: Some("invalid type: integer `5`, expected struct Initial") })"},
      {"version 3", with([](Initial& x) { x.version = 3; }),
       R"(Error { kind: MethodNotImplemented, message: Some("config version not supported: 3") })"},
      {"OAPI version 2", with([](Initial& x) { x.core.oapi_verion = 2; }),
       R"(Error { kind: MethodNotImplemented, message: Some("OAPI version not supported: 2") })"},
      {"react-to-fail mode without rtf", with([](Initial& x) {
         x.fail_mode = true;
         x.prepare_command = "echo ran";
       }),
       R"(Error { kind: FunctionFailed, message: Some("the service is started in react-to-fail mode, but rtf disabled for the service") })"},
      {"negative start-up timeout", with([](Initial& x) { x.timeout.startup = -1; }),
       R"(Error { kind: InvalidData, message: Some("timeout.startup: negative duration not allowed: -1") })"},
      // Numbers too large to work are refused, never an overflow or an abort.
      {"default timeout beyond the clock", with([](Initial& x) { x.timeout.default_ = 1e15; }),
       R"x(Error { kind: InvalidData, message: Some("timeout.default: 1000000000000000 seconds is too long (at most 1000000000)") })x"},
      {"buffer time beyond the clock", with([](Initial& x) { x.bus.buf_ttl = uint64_t{1} << 62; }),
       R"x(Error { kind: InvalidData, message: Some("bus.buf_ttl: 4611686018427387904 microseconds is too long (at most 1000000000000000)") })x"},
      {"buffer beyond memory", with([](Initial& x) { x.bus.buf_size = uint64_t{1} << 62; }),
       R"x(Error { kind: InvalidData, message: Some("bus.buf_size: 4611686018427387904 bytes is too large (at most 1073741824)") })x"},
      {"workers beyond threads", with([](Initial& x) { x.workers = 4294967295; }),
       R"x(Error { kind: InvalidData, message: Some("workers: 4294967295 is too many (at most 1024)") })x"},
      {"prepare command fails",
       with([](Initial& x) { x.prepare_command = "echo out; printf 'a\\nb\\n' >&2; exit 3"; }),
       R"(Error { kind: FunctionFailed, message: Some("prepare command failed: a\nb") })"},
      {"start-up time used up before the prepare command", with([](Initial& x) {
         // One microsecond has passed before the command's turn comes, so even a command that
         // succeeds at once is not given a chance, and the error carries no message.
         x.timeout.startup = 0.000001;
         x.prepare_command = "true";
       }),
       R"(Error { kind: Timeout, message: None })"},
      {"configuration directive fails",
       with([](Initial& x) { x.config = text("^include-text missing.txt"); }),
       "Error { kind: IOError, message: Some(\"" + node.path() +
           "/missing.txt: No such file or directory\") }"},
      {"configuration the service refuses", with([](Initial& x) {
         // The expected line lists all the keys the test service's configuration takes, in order,
         // so adding or renaming one there changes this row too.
         x.config = config({{text("nope"), text("1")}});
       }),
       R"(Error { kind: InvalidData, message: Some("Unknown field nope. Expected one of child, panic_in, hang, ready_when, log, call") })"},
  };
  for (const auto* rows : {&frame_rows, &start_rows}) {
    for (const auto& r : *rows) {
      ServiceProcess svc(kSvc);
      svc.write(r.in);
      // The tables are told apart by address. For the start rows the pipe stays open until the
      // destructor, so an exit code of 1 cannot be put down to the end of input.
      if (rows == &frame_rows) svc.close_input();
      EXPECT_EQ(svc.wait_exit(), 1) << r.what;
      // err() waits for both output streams to close only once the exit status is known, so
      // wait_exit has to come first. The comparison is exact: a second line on standard error
      // fails the row. The wait also completes standard output for the check below.
      EXPECT_EQ(svc.err(), "Error: " + r.line + "\n") << r.what;
      EXPECT_EQ(svc.out().find("ran"), std::string::npos) << r.what;
    }
  }
}

TEST_F(ServiceFrame, ClosedStandardInputReadsAsEmpty) {
  StartOptions opt;
  opt.stdin_closed = true;
  // Nothing is written here. Reading a closed descriptor fails, whereas an empty pipe just ends,
  // yet the error line must be the same as in the "empty input" row above.
  ServiceProcess svc(kSvc, opt);
  EXPECT_EQ(svc.wait_exit(), 1);
  EXPECT_EQ(svc.err(),
            "Error: Error { kind: IOError, message: Some(\"failed to fill whole buffer\") }\n");
}

TEST_F(ServiceFrame, FipsModeWithoutProviderFails) {
  Initial x = base();
  x.fips = true;
  auto svc = start(x);
  EXPECT_EQ(svc->wait_exit(), 1);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the message is left open.
  EXPECT_EQ(svc->err().rfind("Error: Error { kind: CoreError, message: Some(\"error:", 0), 0u)
      << svc->err();
}

TEST_F(ServiceFrame, SigtermAndSighupStopSigintDoesNot) {
  for (int sig : {SIGTERM, SIGHUP}) {
    Initial x = base();
    x.id = sig == SIGTERM ? "orn.term" : "orn.hup";  // each run registers anew
    auto svc = start(x);
    ASSERT_TRUE(svc->wait_line("ready"));
    svc->signal(SIGINT);
    // Polls for an exit during the whole 300 ms, so a true result means that SIGINT had no effect
    // in that time, not merely at one instant.
    EXPECT_TRUE(svc->still_running_after(300ms)) << sig;
    svc->signal(sig);
    svc->signal(sig);  // a second one has no further effect
    EXPECT_EQ(svc->wait_exit(), 0) << sig;
    EXPECT_EQ(svc->out(), "ready\nstopping\nterminating\n") << sig;
    EXPECT_EQ(svc->err(), "") << sig;
  }
  // The broker and the watcher last for the whole test, so the list spans both runs, and the
  // separate ids show which run each report came from.
  EXPECT_EQ(reports(4), (Reports{"orn.term ready", "orn.term terminating", "orn.hup ready",
                                 "orn.hup terminating"}));
}

TEST_F(ServiceFrame, KeepAlivesKeepItRunningAnyOtherByteStopsIt) {
  auto svc = start(base());
  ASSERT_TRUE(svc->wait_line("ready"));
  for (int i = 0; i < 5; ++i) {
    svc->write({0x00});
    EXPECT_TRUE(svc->still_running_after(100ms));
  }
  EXPECT_EQ(reports(1), Reports{"orn.test ready"});
  // 0x01 opens a start frame, but after the start it has no such meaning: it is simply a byte
  // other than the keep-alive 0x00.
  svc->write({0x01});
  EXPECT_EQ(svc->wait_exit(), 0);
  EXPECT_EQ(svc->out(), "ready\nstopping\nterminating\n");
  EXPECT_EQ(reports(2), (Reports{"orn.test ready", "orn.test terminating"}));
}

TEST_F(ServiceFrame, EndOfInputStopsItAndKillsItsProcessTree) {
  Initial x = base();
  // The test service runs this command as a process of its own and prints "child <pid>", which is
  // how the test learns whom to look for afterwards.
  x.config = config({{text("child"), text("sleep 300")}});
  auto svc = start(x);
  auto child = svc->line_after("child ");
  ASSERT_TRUE(child);
  ASSERT_TRUE(svc->wait_line("ready"));
  const pid_t pid = std::stoi(*child);
  // Shows that the child was alive before the stop. Without this check, a child that had ended by
  // itself would pass the test below.
  EXPECT_FALSE(process_ended(pid));
  svc->close_input();
  EXPECT_EQ(svc->wait_exit(), 0);
  EXPECT_TRUE(svc->wait_line("terminating"));
  EXPECT_EQ(reports(2), (Reports{"orn.test ready", "orn.test terminating"}));
  const auto until = std::chrono::steady_clock::now() + kWait;
  // The child belongs to the service, so this process cannot wait for it with waitpid and polls
  // /proc instead. The service's exit code may arrive a little before the child's end shows there.
  while (!process_ended(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(process_ended(pid));
  ::kill(pid, SIGKILL);  // the test leaves nothing behind, also when it failed
}

TEST_F(ServiceFrame, StopSlowerThanTheShutdownTimeoutIsKilled) {
  Initial x = base();
  x.timeout.shutdown = 0.5;
  x.config = config({{text("hang"), Value::boolean(true)}, {text("child"), text("sleep 300")}});
  auto svc = start(x);
  auto child = svc->line_after("child ");
  ASSERT_TRUE(child && svc->wait_line("ready"));
  const auto t0 = std::chrono::steady_clock::now();
  svc->close_input();
  // 137, which is 128 + 9: the service did not leave by itself. An orderly stop would give 0.
  EXPECT_EQ(svc->wait_exit(), 128 + SIGKILL);
  // The clock starts before the input is closed, and the bound lies 50 ms under the 500 ms timeout
  // to allow for timer tolerance. It rules out a kill that does not wait for the timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);
  EXPECT_TRUE(svc->wait_line("stopping"));
  EXPECT_EQ(svc->out().find("terminating"), std::string::npos);
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!process_ended(std::stoi(*child)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(process_ended(std::stoi(*child)));
  ::kill(std::stoi(*child), SIGKILL);
}

TEST_F(ServiceFrame, PanicExitsWithOneAfterTheDelayWhenTheStopHangs) {
  Initial x = base();
  // The hanging stop makes the outcomes distinct: 0 would mean that the stop ended, 137 that the
  // kill came first, and 1 is the panic's own exit.
  x.config = config({{text("hang"), Value::boolean(true)}, {text("panic_in"), Value::f64(0.3)}});
  auto svc = start(x);
  ASSERT_TRUE(svc->wait_line("ready"));
  // The stop starts at once ("stopping" comes before the exit, the stop never ending), and the
  // exit with 1 after the delay comes before the kill a second later.
  EXPECT_EQ(svc->wait_exit(), 1);
  EXPECT_TRUE(svc->wait_line("stopping"));
  EXPECT_EQ(svc->out().find("terminating"), std::string::npos);
}

TEST_F(ServiceFrame, PrepareCommandRunsInTheNodeDirectoryWithTheVariables) {
  Initial x = base();
  // The command's output and errors go to the service's own streams, where the test reads them.
  // The first line proves that the command ran, the second shows its working directory.
  x.prepare_command =
      "echo x; pwd; echo $ORN_SYSTEM_NAME $ORN_DIR $ORN_SVC_ID $ORN_SVC_DATA_PATH; "
      "echo timeout $ORN_TIMEOUT; echo e >&2";
  x.timeout.default_ = 7;
  auto svc = start(x);
  ASSERT_TRUE(svc->wait_line("ready"));
  svc->close_input();
  EXPECT_EQ(svc->wait_exit(), 0);
  const std::string lines =
      "x\n" + node.path() + "\nplant1 " + node.path() + " orn.test /var/lib/orn-test\n";
  // Only the beginning is compared, because the timeout line and the service's own "ready" follow
  // it.
  EXPECT_EQ(svc->out().rfind(lines, 0), 0u) << svc->out();
  auto t = svc->line_after("timeout ");
  ASSERT_TRUE(t);
  // A range and not an exact 7, which leaves room for up to a second already spent when the
  // command gets its value.
  EXPECT_GT(std::stod(*t), 6.0);
  EXPECT_LE(std::stod(*t), 7.0);
  EXPECT_EQ(svc->err(), "e\n");
}

TEST_F(ServiceFrame, NobodyHasNoDataPath) {
  Initial x = base();
  x.user = "nobody";
  // The brackets make an empty value visible as the line "[]". base() still sets a data path, so
  // the emptiness comes from the user name alone.
  x.prepare_command = "echo \"[$ORN_SVC_DATA_PATH]\"";
  auto svc = start(x);
  ASSERT_TRUE(svc->wait_line("[]"));
  svc->close_input();
  EXPECT_EQ(svc->wait_exit(), 0);
}

TEST_F(ServiceFrame, ReactToFailModeHasNoWatcherAndNoPrepareCommand) {
  Initial x = base();
  x.fail_mode = x.react_to_fail = true;
  x.prepare_command = "echo ran";
  auto svc = start(x);
  ASSERT_TRUE(svc->wait_line("ready"));
  svc->close_input();
  // In the other tests the end of input stops the service, while here it must live on. Only the
  // signal below ends it, and the exact output at the end also shows that "echo ran" was not
  // executed.
  EXPECT_TRUE(svc->still_running_after(400ms));
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(), 0);
  EXPECT_EQ(svc->out(), "ready\nstopping\nterminating\n");
}

TEST_F(ServiceFrame, ConfigurationDirectivesAreResolvedInTheNodeDirectory) {
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the service starts. The expected value has no newline: the directive drops the
  // one at the end of the file.
  std::ofstream(node.path() + "/child.txt") << "sleep 1\n";
  Initial x = base();
  x.config = config({{text("child"), text("^include-text child.txt")}});
  auto svc = start(x);
  auto line = svc->line_after("config ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"sleep 1\""), std::string::npos) << *line;
  EXPECT_TRUE(svc->wait_line("ready"));
}

TEST_F(ServiceFrame, RealtimeOptionsAsNonRootOnlyWarn) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start the service as another user";
  // Connecting to a Unix socket needs write permission on Linux, and here the broker created it as
  // root, so its mode is widened below for uid 65534. TempDir has already made the directory
  // itself passable for other users.
  Initial x = base();
  x.realtime.cpu_ids = {0};
  x.realtime.priority = 10;
  x.realtime.prealloc_heap = 1048576;
  ::chmod((node.path() + "/bus.sock").c_str(), 0666);
  StartOptions opt;
  opt.uid = 65534;
  // Nobody may not reach the build tree (a checkout under a private directory): the service
  // starts from a copy in the node directory.
  const std::string exe = node.path() + "/orn-test-svc";
  std::filesystem::copy_file(kSvc, exe);
  ::chmod(exe.c_str(), 0755);
  auto svc = start(x, opt, exe);
  ASSERT_TRUE(svc->wait_line("ready")) << svc->err();
  // The priority of 10 was asked for but not applied: the service still has the normal policy and
  // got as far as "ready".
  EXPECT_EQ(::sched_getscheduler(svc->pid()), SCHED_OTHER);
  svc->close_input();
  EXPECT_EQ(svc->wait_exit(), 0);
  EXPECT_EQ(svc->err(),
            "Real-time parameters are not set, the service is not launched as root\n"
            "Heap preallocation failed, the service is not launched as root\n");
}

TEST_F(ServiceFrame, RealtimePriorityAsRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "real-time scheduling needs root";
  Initial x = base();
  x.realtime.priority = 10;
  x.realtime.cpu_ids = {0};
  auto svc = start(x);
  ASSERT_TRUE(svc->wait_line("ready")) << svc->err();
  EXPECT_EQ(::sched_getscheduler(svc->pid()), SCHED_FIFO);
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(svc->pid(), sizeof set, &set), 0);
  EXPECT_TRUE(CPU_COUNT(&set) == 1 && CPU_ISSET(0, &set));
  svc->close_input();
  EXPECT_EQ(svc->wait_exit(), 0);
  EXPECT_EQ(svc->err(), "");

  x.realtime.priority = -1;  // refused by the system for the normal policy
  // With no CPU left to set, the priority is the only real-time option that can fail.
  x.realtime.cpu_ids = {};
  auto refused = start(x);
  EXPECT_EQ(refused->wait_exit(), 1);
  EXPECT_EQ(refused->err(),
            "Error: Error { kind: FunctionFailed, message: Some(\"Real-time priority set error: "
            "Real-time priority set error: -1\") }\n");
}

// Threads of a running process.
size_t thread_count(pid_t pid) {
  // Linux keeps one directory per thread under /proc/<pid>/task, so counting the entries counts
  // the threads.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

TEST_F(ServiceFrame, RuntimeHasTheConfiguredWorkers) {
  size_t threads[2] = {};
  for (uint32_t workers : {1u, 3u}) {
    Initial x = base();
    x.workers = workers;
    x.id = "orn.w" + std::to_string(workers);
    auto svc = start(x);
    ASSERT_TRUE(svc->wait_line("ready"));
    // The index is 1 / 3 = 0 for one worker and 3 / 3 = 1 for three. Comparing the difference, 3 -
    // 1 = 2, leaves out whatever other threads the service has, as long as both runs have the same
    // number of them.
    threads[workers / 3] = thread_count(svc->pid());
    svc->close_input();
    EXPECT_EQ(svc->wait_exit(), 0);
  }
  EXPECT_EQ(threads[1] - threads[0], 2u);
}

// The service is killed, and standard error tells why, once: through the console logger, or,
// when the records went to the bus that is gone, as a line of its own.
TEST_F(ServiceFrame, LostBusConnectionKillsTheService) {
  struct Case {
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{"ORN_SVC_DEBUG=1"}, "[orn_sdk::service] [error] CRITICAL: bus disconnected\n"},
      {{}, "\nCRITICAL: bus disconnected\n"},
  };
  for (const auto& c : cases) {
    StartOptions opt;
    opt.env = c.env;
    auto svc = start(base(), opt);
    ASSERT_TRUE(svc->wait_line("ready"));
    rt.block_on([this]() -> asio::awaitable<void> {
      broker->drop("orn.test");
      co_return;
    }());
    EXPECT_EQ(svc->wait_exit(), 128 + SIGKILL);
    // The leading newline lets the second expectation, which demands a line of its own, match on
    // the very first line as well. The first expectation may follow other text on its line.
    const std::string err = "\n" + svc->err();
    const auto at = err.find(c.line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("CRITICAL", at + c.line.size()), std::string::npos) << err;
  }
}

namespace slow_bus {

// Answers every request with its parameters' size and keeps the sizes.
class SizeRecorder : public corvel::RpcHandlers {
 public:
  // The size is recorded on a runtime thread while the test reads it through seen(), hence the
  // mutex, which is released before the reply is made.
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override {
    const std::string n = std::to_string(request.payload().size());
    {
      std::lock_guard g(mu);
      sizes.push_back(request.payload().size());
    }
    co_return std::vector<uint8_t>(n.begin(), n.end());
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
  std::vector<size_t> seen() {
    std::lock_guard g(mu);
    return sizes;
  }

 private:
  std::mutex mu;
  std::vector<size_t> sizes;
};

}  // namespace slow_bus

// A call whose 4 MiB request takes far longer to reach a slowly reading broker than the call's
// deadline: the call ends with its Timeout, the request arrives whole, and the service lives on.
TEST_F(ServiceFrame, ACallsDeadlineNeverCutsItsRequestOnASlowBus) {
  const std::string go = node.path() + "/go";
  const uint64_t size = 4 << 20;
  Initial x = base();
  x.bus.timeout = 60;  // the bus client's own bound of a write, far beyond the slow one
  // The file's appearance releases the service, which prints "waiting" before that. This gives the
  // test time to connect the peer and to slow the broker down, both of which must be in place
  // before the call is made.
  x.config = config({{text("ready_when"), text(go)},
                     {text("call"), config({{text("target"), text("peer")},
                                            {text("method"), text("size")},
                                            {text("size"), Value::u64(size)},
                                            {text("timeout"), Value::f64(0.2)}})}});
  auto svc = start(x);
  ASSERT_TRUE(svc->wait_line("waiting")) << svc->err();
  auto handlers = std::make_shared<slow_bus::SizeRecorder>();
  auto peer = rt.block_on([&]() -> asio::awaitable<std::shared_ptr<corvel::RpcClient>> {
    auto c = co_await corvel::test::connect_ok(corvel::test::config_for(x.bus.path, "peer"));
    if (!c) co_return nullptr;
    co_return corvel::RpcClient::create(co_await asio::this_coro::executor, std::move(c), handlers);
  }());
  ASSERT_TRUE(peer);
  // 64 KiB a read, 20 ms after each: the 4 MiB take over a second, the deadline is 200 ms.
  ASSERT_TRUE(broker->throttle("orn.test", 64 << 10, 20ms));
  // 4 MiB in reads of 64 KiB are 64 reads, and 64 times 20 ms is 1.28 s, so the deadline of 0.2 s
  // passes while most of the request is still on its way.
  std::ofstream(go) << "";
  EXPECT_EQ(svc->line_after("call "), "Error { kind: Timeout, message: None }") << svc->err();
  broker->throttle("orn.test", 0, {});
  rt.block_on([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await corvel::test::eventually([&] { return !handlers->seen().empty(); }));
    // Exactly one entry of 4194304: the request was neither cut at the deadline nor sent a second
    // time.
    EXPECT_EQ(handlers->seen(), std::vector<size_t>{size});
    // A call in the other direction shows that the service's connection still carries whole
    // messages after the timeout.
    auto r = co_await peer->call("orn.test", "test", "", corvel::QoS::Processed);
    EXPECT_TRUE(r) << r.error().code;
  }());
  EXPECT_TRUE(svc->still_running_after(0ms));
  svc->close_input();
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  rt.block_on(peer->shutdown());
}

TEST_F(ServiceFrame, NoBusNoStart) {
  Initial x = base();
  x.bus.path = node.path() + "/nobody-listens.sock";
  auto svc = start(x);
  EXPECT_EQ(svc->wait_exit(), 1);
  EXPECT_EQ(svc->err().rfind("Error: Error { kind: IOError, message: Some(", 0), 0u) << svc->err();
  EXPECT_EQ(svc->out(), "");
}

namespace standard_methods {

class NoHandlers : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return std::nullopt;
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
};

// A call of the test service's method: its result bytes, or "error <code> <data>".
asio::awaitable<std::string> call(corvel::RpcClient& caller, std::string method) {
  // The method name is taken by value so that the coroutine owns it across the suspension. The
  // client is only referred to and has to outlive the call.
  auto r = co_await caller.call("orn.test", method, "", corvel::QoS::Processed);
  if (r) co_return corvel::test::text(r->payload());
  // Absent error data becomes empty text, so such an error ends in a space, as in "error -32601 ".
  co_return "error " + std::to_string(r.error().code) + " " +
      corvel::test::text(r.error().data.value_or(std::vector<uint8_t>{}));
}

}  // namespace standard_methods

TEST_F(ServiceFrame, StandardMethodsAreServedOnlyWhileReady) {
  using standard_methods::call;
  const std::string go = node.path() + "/go";
  Initial x = base();
  // The hanging stop keeps the service on the bus after "stopping", so that the calls made in that
  // phase still get an answer.
  x.config = config({{text("ready_when"), text(go)}, {text("hang"), Value::boolean(true)}});
  auto svc = start(x);
  ASSERT_TRUE(svc->wait_line("waiting")) << svc->err();
  const std::string not_ready = "error -32005 service is not ready";
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await corvel::test::connect_ok(corvel::test::config_for(x.bus.path, "caller"));
    CO_ASSERT_TRUE(c);
    auto caller = corvel::RpcClient::create(co_await asio::this_coro::executor, std::move(c),
                                            std::make_shared<standard_methods::NoHandlers>());
    const std::vector<std::string> all = {"test", "info", "stop", "nope"};
    // The unknown "nope" gets the same answer as the others, so readiness is checked before the
    // method name is looked up.
    for (const auto& m : all) EXPECT_EQ(co_await call(*caller, m), not_ready) << m;

    std::ofstream(go) << "";
    // wait_line blocks its thread, so inside a coroutine it is called with no waiting time, and
    // the repetition is left to eventually().
    EXPECT_TRUE(co_await corvel::test::eventually([&] { return svc->wait_line("ready", 0ms); }));
    EXPECT_EQ(co_await call(*caller, "test"), "");
    const std::string info = co_await call(*caller, "info");
    auto got = value_from_msgpack(corvel::test::bytes(info));
    CO_ASSERT_TRUE(got);
    auto entry = [](const char* k, Value v) { return MapEntry{text(k), std::move(v)}; };
    auto req = [&](bool r) { return Value::map({entry("required", Value::boolean(r))}); };
    const Value echo = Value::map(
        {entry("description", text("")),
         entry("params", Value::map({entry("text", req(true)), entry("times", req(false))}))});
    const Value want =
        Value::map({entry("author", text("Kestrane")), entry("version", text("4.1.0")),
                    entry("description", text("test service")),
                    entry("methods", Value::map({entry("echo", echo)}))});
    // Both sides are sorted because the order of map entries on the wire carries no meaning.
    EXPECT_EQ(sorted_maps(*got), sorted_maps(want)) << got->debug();
    // "Test" shows that names are case-sensitive. "echo" is described by info, yet the test
    // service answers it like an unknown method: -32601 is JSON-RPC's "method not found".
    for (const auto& m : {std::string("nope"), std::string("Test"), std::string("echo")}) {
      EXPECT_EQ(co_await call(*caller, m), "error -32601 ") << m;
    }

    EXPECT_EQ(co_await call(*caller, "stop"), "");
    EXPECT_TRUE(co_await corvel::test::eventually([&] { return svc->wait_line("stopping", 0ms); }));
    for (const auto& m : all) EXPECT_EQ(co_await call(*caller, m), not_ready) << m;
    co_await caller->shutdown();
  }());
  EXPECT_EQ(reports(1), Reports{"orn.test ready"});
}

TEST_F(ServiceFrame, LogRecordsArePublishedAtTheNodesLevelWithoutRepeats) {
  Initial x = base();  // log_level 20: info
  x.config = config(
      {{text("log"), Value::seq({text("warn:disk low"), text("warn:disk low"), text("debug:hidden"),
                                 text("info:shown"), text("error:failed")})}});
  auto svc = start(x);
  ASSERT_TRUE(svc->wait_line("ready")) << svc->err();
  // Five entries give three records: the second "disk low" is a repeat, and "hidden" lies below
  // the info level.
  EXPECT_EQ(logs(3),
            (std::vector<std::string>{"orn.test LOG/IN/warn disk low", "orn.test LOG/IN/info shown",
                                      "orn.test LOG/IN/error failed"}));
  svc->close_input();
  EXPECT_EQ(svc->wait_exit(), 0);
  EXPECT_EQ(svc->err(), "");

  x.id = "orn.quiet";
  x.core.log_level = 100;  // off
  auto quiet = start(x);
  ASSERT_TRUE(quiet->wait_line("ready")) << quiet->err();
  quiet->close_input();
  EXPECT_EQ(quiet->wait_exit(), 0);
  // Two reports from each run. Waiting for the quiet service's "terminating" gives any record it
  // had published earlier time to arrive before the count below, whose three all come from the
  // first run.
  EXPECT_EQ(reports(4).size(), 4u);
  EXPECT_EQ(logs(0).size(), 3u);  // the level "off" lets nothing into the channel
}

TEST_F(ServiceFrame, ConsoleLoggingWithTheDebugVariable) {
  Initial x = base();
  x.config =
      config({{text("log"), Value::seq({text("warn:to the console"), text("debug:hidden")})}});
  StartOptions opt;
  opt.env = {"ORN_SVC_DEBUG=1"};
  auto svc = start(x, opt);
  ASSERT_TRUE(svc->wait_line("ready")) << svc->err();
  svc->close_input();
  EXPECT_EQ(svc->wait_exit(), 0);
  // Searches for the text instead of comparing the whole stream, since the console logger puts its
  // own fields on the line.
  EXPECT_NE(svc->err().find("to the console"), std::string::npos) << svc->err();
  EXPECT_EQ(svc->err().find("hidden"), std::string::npos) << svc->err();
  EXPECT_EQ(reports(2), (Reports{"orn.test ready", "orn.test terminating"}));
  // With console logging the status reports still go over the bus, but the log records do not. The
  // reports are awaited first, so a stray record would have had time to show up.
  EXPECT_TRUE(logs(0).empty());
}

}  // namespace
}  // namespace orn::testing
