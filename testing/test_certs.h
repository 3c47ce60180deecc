// Certificates for TLS tests (included by tests and benchmarks only): a test CA, a server
// certificate it signed for localhost, 127.0.0.1 and ::1, a second certificate for another host
// name, and an unrelated CA. Made with the openssl command into a directory of the caller's.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace orn::testing {

struct TestCerts {
  std::string ca_pem;        // the CA that signed both server certificates (PEM text)
  std::string other_ca_pem;  // a CA that signed nothing here
  std::string cert_file;     // localhost, 127.0.0.1, ::1
  std::string key_file;
  std::string wrong_host_cert_file;  // only elsewhere.invalid
  std::string wrong_host_key_file;
};

inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Nothing when a command failed (its output went to standard error).
inline std::optional<TestCerts> make_test_certs(const std::string& dir) {
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto ca = [&](const std::string& name) {
    return fmt::format(
        "openssl req -x509 {} -keyout {}/{}.key -out {}/{}.pem -days 2 -subj /CN=orn-test-{} "
        "2>/dev/null",
        key, dir, name, dir, name, name);
  };
  auto leaf = [&](const std::string& name, const std::string& alt) {
    return fmt::format(
        "openssl req {} -keyout {}/{}.key -out {}/{}.csr -subj /CN={} 2>/dev/null && "
        "printf 'subjectAltName={}\\n' > {}/{}.ext && "
        "openssl x509 -req -in {}/{}.csr -CA {}/ca.pem -CAkey {}/ca.key -CAcreateserial "
        "-out {}/{}.pem -days 2 -extfile {}/{}.ext 2>/dev/null",
        key, dir, name, dir, name, name, alt, dir, name, dir, name, dir, dir, dir, name, dir, name);
  };
  for (const auto& cmd :
       {ca("ca"), ca("other"), leaf("server", "DNS:localhost,IP:127.0.0.1,IP:::1"),
        leaf("wrong", "DNS:elsewhere.invalid")}) {
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
  }
  TestCerts c;
  c.ca_pem = read_text_file(dir + "/ca.pem");
  c.other_ca_pem = read_text_file(dir + "/other.pem");
  c.cert_file = dir + "/server.pem";
  c.key_file = dir + "/server.key";
  c.wrong_host_cert_file = dir + "/wrong.pem";
  c.wrong_host_key_file = dir + "/wrong.key";
  return c;
}

}  // namespace orn::testing
