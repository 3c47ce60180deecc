/*
 * Runs a real broker as a child process on loopback. start makes a temporary directory, fills it
 * with the certificates, password file and access list that the options ask for, then picks ports,
 * writes the configuration and launches; launch polls the process and its listeners until all
 * accept. The file helpers, the ports and the process id meet in the Mosquitto handle, whose
 * destructor stops the process before it deletes the directory. pid_ is above zero only while
 * there is a child to signal or reap, and kill, stop and launch keep it so. restart reuses the
 * configuration and ports that start left behind.
 */
#include "testing/mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that children get
// the environment of the test process.
extern char** environ;

namespace orn::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits for the child for at most `limit`; true once it has ended (and was reaped).
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Errors other than EINTR, such as ECHILD for a child already reaped, count as ended too,
    // because more waiting could not change the answer.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    // The deadline is checked after the poll, so even a limit of zero looks at the child once.
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Free loopback TCP ports, all different: each is bound to port 0 and held until all are known.
Result<std::vector<uint16_t>> free_ports(size_t n) {
  // The sockets stay open until the loop is over; closing each one at once would let the kernel
  // hand out the same port again.
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  Result<std::vector<uint16_t>> out;
  for (size_t i = 0; i < n && out; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still zero, so bind lets the kernel choose one and getsockname
    // reads the choice back into the same structure.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      out = fail(Error::io("finding a free loopback port", errno));
    } else {
      ports.push_back(ntohs(a.sin_port));
    }
    // A socket whose bind failed is kept here as well, so the loop below closes it.
    if (fd >= 0) fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  if (out) out = std::move(ports);
  return out;
}

// True when something accepts a TCP connection on 127.0.0.1:port.
bool accepts(uint16_t port) {
  // The probe connects and closes without sending a byte, so the broker sees a short connection
  // that never speaks MQTT.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first of `candidates` that exists, else `name` itself (searched on PATH by posix_spawnp).
std::string program(std::string_view name, std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    // The test is for execute permission, so a file that exists but cannot be run is passed over.
    if (::access(c, X_OK) == 0) return c;
  }
  return std::string(name);
}

// Starts `args` with standard input from /dev/null and standard output and error appended to
// `log_path`.
Result<pid_t> spawn(const std::vector<std::string>& args, const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added: standard output is already the log when it is
  // duplicated, so both streams share one open file. Placed before the open, this would send
  // errors to the parent's standard output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  // posix_spawnp wants pointers to non-const char. They point into the strings of args, which
  // outlive the call, and the list must end with a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The error number is the return value, not errno, hence rc goes into the error below.
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error::io(fmt::format("starting {}", args[0]), rc));
  return pid;
}

// A file that cannot be opened gives an empty string, so a missing log only shortens an error
// message.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<void> write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only then still shows in the check below.
  out.close();
  if (!out) return fail(Error::failed(fmt::format("writing {}", path)));
  return {};
}

// ---- the test PKI: a CA and a server certificate for "localhost" signed by it -------------------

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// The context names issuer and subject because values such as "hash" and "keyid" are computed from
// those certificates rather than taken literally. X509_add_ext stores a copy, so the extension is
// freed whether or not adding it worked.
Result<void> add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return fail(Error::failed(fmt::format("certificate extension {}", value)));
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!ok) return fail(Error::failed(fmt::format("adding certificate extension {}", value)));
  return {};
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when `issuer` is null).
Result<Cert> make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer,
                       EVP_PKEY* issuer_key,
                       std::initializer_list<std::pair<int, const char*>> extensions) {
  Cert cert(X509_new(), &X509_free);
  if (!cert) return fail(Error::failed("creating a certificate"));
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago until seven days from now, both relative to the current time.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // The key must be set before the extensions, since the subject key identifier "hash" is a digest
  // of it.
  X509_set_pubkey(cert.get(), key);
  for (const auto& [nid, value] : extensions) {
    if (auto r = add_extension(cert.get(), issuer ? issuer : cert.get(), nid, value); !r) {
      return fail(r.error());
    }
  }
  // Signing comes last because the signature covers all fields set above. X509_sign returns the
  // signature's length, and zero on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    return fail(Error::failed("signing a certificate"));
  }
  return cert;
}

// Writes the certificate when cert is not null, otherwise the private key, unencrypted because no
// cipher is given.
Result<void> write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return fail(Error::io(fmt::format("writing {}", path), errno));
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) return fail(Error::failed(fmt::format("writing {}", path)));
  return {};
}

// The CA comes first: the server certificate takes its issuer name and, through "keyid", its
// authority key identifier from it. The CA key is never written to the directory, so nothing more
// can be signed once this returns.
Result<void> make_pki(const std::string& dir) {
  Key ca_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Key server_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!ca_key || !server_key) return fail(Error::failed("generating test keys"));
  auto ca = make_cert(ca_key.get(), "orn test CA", 1, nullptr, ca_key.get(),
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  if (!ca) return fail(ca.error());
  auto server = make_cert(server_key.get(), "localhost", 2, ca->get(), ca_key.get(),
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, "DNS:localhost"},
                           {NID_authority_key_identifier, "keyid"}});
  if (!server) return fail(server.error());
  // All three files are written while the list is built, before the loop looks at the first
  // result; the first failure in list order is returned.
  for (auto r : {write_pem(dir + "/ca.pem", ca->get(), nullptr),
                 write_pem(dir + "/server.pem", server->get(), nullptr),
                 write_pem(dir + "/server.key", nullptr, server_key.get())}) {
    if (!r) return r;
  }
  return {};
}

// Adds a user to the password file (`create`: a new file) with mosquitto's own tool, which knows
// the hash format.
Result<void> add_password(const std::string& dir, const std::string& user,
                          const std::string& password, bool create) {
  const std::string file = dir + "/passwd";
  std::vector<std::string> args = {program("mosquitto_passwd", {"/usr/bin/mosquitto_passwd"}),
                                   "-b"};
  if (create) args.push_back("-c");
  for (const auto& a : {file, user, password}) args.push_back(a);
  auto pid = spawn(args, dir + "/mosquitto_passwd.log");
  if (!pid) return fail(pid.error());
  const auto until = Clock::now() + 10s;
  int status = 0;
  // Zero means the tool is still running. Once the loop ends, status holds how it ended.
  while (::waitpid(*pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(*pid, SIGKILL);
      reap(*pid, 5s);
      return fail(Error::failed("mosquitto_passwd did not end within 10 s"));
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(
        Error::failed("mosquitto_passwd failed: " + read_file(dir + "/mosquitto_passwd.log")));
  }
  return {};
}

}  // namespace

// For nodes "a" and "b" the listener's user is a with password "pw-a", and b is added with "pw-b".
// The first pass of the loop lets a read SVC/VANTLE/NODE/RPC/a and write SVC/VANTLE/NODE/RPC/b;
// the second swaps the two.
MosquittoOptions closed_to_all_but(const std::string& node_a, const std::string& node_b) {
  MosquittoOptions o;
  o.extra_config = {"set_tcp_nodelay true", "message_size_limit 4200000"};
  o.user = node_a;
  o.password = "pw-" + node_a;
  o.more_users = {{node_b, "pw-" + node_b}};
  o.acl.emplace();
  for (const auto& [self, other] : {std::pair(node_a, node_b), std::pair(node_b, node_a)}) {
    *o.acl += fmt::format(
        "user {0}\ntopic read SVC/VANTLE/NODE/RPC/{0}\ntopic write SVC/VANTLE/NODE/RPC/{1}\n"
        "topic readwrite TEST/#\n\n",
        self, other);
  }
  return o;
}

Result<std::unique_ptr<Mosquitto>> Mosquitto::start(MosquittoOptions options,
                                                    std::chrono::milliseconds limit) {
  // The handle exists before anything is created, so each early return below cleans up through its
  // destructor.
  std::unique_ptr<Mosquitto> m(new Mosquitto());
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/orn-mosquitto-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail(Error::io("creating a temporary directory", errno));
  m->dir_ = tmpl;

  if (options.tls) {
    if (auto r = make_pki(m->dir_); !r) return fail(r.error());
    m->ca_file_ = m->dir_ + "/ca.pem";
  }
  if (options.user) {
    // The first user creates the password file; the ones after it pass false, or they would
    // replace it.
    if (auto r = add_password(m->dir_, *options.user, options.password, true); !r) {
      return fail(r.error());
    }
    for (const auto& [user, password] : options.more_users) {
      if (auto r = add_password(m->dir_, user, password, false); !r) return fail(r.error());
    }
    if (options.acl) {
      if (auto r = write_file(m->dir_ + "/acl", *options.acl); !r) return fail(r.error());
    }
  }
  // A port found free can be taken by another process before mosquitto binds it: mosquitto then
  // ends at once, and the next attempt picks other ports.
  Result<void> launched;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto ports = free_ports(3);
    if (!ports) return fail(ports.error());
    m->port_ = (*ports)[0];
    // Zero marks a listener that is not wanted; config and launch both skip it.
    m->tls_port_ = options.tls ? (*ports)[1] : 0;
    m->auth_port_ = options.user ? (*ports)[2] : 0;
    if (auto r = write_file(m->dir_ + "/mosquitto.conf", m->config(options)); !r) {
      return fail(r.error());
    }
    launched = m->launch(limit);
    // The retry depends on the wording of launch's error: only "mosquitto ended..." leads to new
    // ports, while a timeout or a failed spawn leaves the loop. A broker that rejects its
    // configuration also ends at start, so it is tried three times before the last error is
    // returned.
    if (launched || !launched.error().message->starts_with("mosquitto ended")) {
      break;
    }
  }
  if (!launched) return fail(launched.error());
  return m;
}

// Order matters: options after a listener line belong to that listener, so the global lines,
// extra_config included, come before the first one. With per_listener_settings the password file
// and access list bind only the password listener, and the other two stay open to anonymous
// clients.
std::string Mosquitto::config(const MosquittoOptions& options) const {
  std::string conf = "per_listener_settings true\npersistence false\nlog_dest stderr\n";
  // As root mosquitto would switch to its own system user, which cannot read this directory.
  if (::geteuid() == 0) {
    if (const passwd* pw = ::getpwuid(0)) conf += fmt::format("user {}\n", pw->pw_name);
  }
  for (const auto& line : options.extra_config) conf += line + "\n";
  conf += fmt::format("\nlistener {} 127.0.0.1\nallow_anonymous true\n", port_);
  if (tls_port_ != 0) {
    conf += fmt::format(
        "\nlistener {} 127.0.0.1\nallow_anonymous true\ncafile {}/ca.pem\n"
        "certfile {}/server.pem\nkeyfile {}/server.key\n",
        tls_port_, dir_, dir_, dir_);
  }
  if (auth_port_ != 0) {
    conf += fmt::format("\nlistener {} 127.0.0.1\nallow_anonymous false\npassword_file {}/passwd\n",
                        auth_port_, dir_);
    // The certificate files exist only when tls is set, so users_over_tls alone changes nothing.
    if (options.tls && options.users_over_tls) {
      conf +=
          fmt::format("cafile {0}/ca.pem\ncertfile {0}/server.pem\nkeyfile {0}/server.key\n", dir_);
    }
    if (options.acl) conf += fmt::format("acl_file {}/acl\n", dir_);
  }
  return conf;
}

// Expects no running child, since pid_ is overwritten. The log is opened for appending, so after a
// retry or restart it still holds the output of earlier runs.
Result<void> Mosquitto::launch(std::chrono::milliseconds limit) {
  auto pid = spawn({program("mosquitto", {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}), "-c",
                    dir_ + "/mosquitto.conf"},
                   dir_ + "/mosquitto.log");
  if (!pid) return fail(pid.error());
  pid_ = *pid;
  const auto until = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped and its id may be reused, so it is forgotten before anything could
      // signal it.
      pid_ = -1;
      return fail(Error::failed("mosquitto ended at start: " + log()));
    }
    bool ready = true;
    for (uint16_t p : {port_, tls_port_, auth_port_}) {
      if (p != 0 && !accepts(p)) ready = false;
    }
    if (ready) return {};
    if (Clock::now() >= until) {
      // Stopping first leaves no child behind and lets the log in the error include what the
      // broker wrote while shutting down.
      stop();
      return fail(Error::failed("mosquitto did not listen in time: " + log()));
    }
    std::this_thread::sleep_for(10ms);
  }
}

Mosquitto::~Mosquitto() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the test program.
    std::filesystem::remove_all(dir_, ec);
  }
}

void Mosquitto::signal(int signal) const {
  // The guard matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

// SIGKILL also ends a process stalled by SIGSTOP, so no SIGCONT is needed as in stop.
void Mosquitto::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_, 10s);
  pid_ = -1;
}

void Mosquitto::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a stalled broker must be able to take the SIGTERM
  ::kill(pid_, SIGTERM);
  if (!reap(pid_, 5s)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5s);
  }
  pid_ = -1;
}

// Without a running broker kill does nothing, so this also works after a crash or a failed
// restart. The ports are not chosen anew: if another process has taken one meanwhile, launch fails
// and there is no retry.
Result<void> Mosquitto::restart(std::chrono::milliseconds limit) {
  kill();
  return launch(limit);
}

std::string Mosquitto::log() const { return read_file(dir_ + "/mosquitto.log"); }

}  // namespace orn::testing
