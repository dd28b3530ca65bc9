// A throw-away certificate authority for TLS tests, made with the openssl
// command-line tool in a private temporary directory: a CA certificate, a
// server certificate for localhost and 127.0.0.1, and one for another host.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace cvg::testing {

class TestCa {
 public:
  TestCa() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvg-ca-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -keyout " + file("ca.key") + " -out " + ca() + " -subj '/CN=cvg test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    issue("server", "DNS:localhost,IP:127.0.0.1");
    issue("other", "DNS:other.test");
  }
  ~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string ca() const { return file("ca.pem"); }
  // Certificate and key for localhost / 127.0.0.1.
  std::string cert() const { return file("server.pem"); }
  std::string key() const { return file("server.key"); }
  // Certificate and key naming only other.test.
  std::string other_cert() const { return file("other.pem"); }
  std::string other_key() const { return file("other.key"); }

 private:
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }

  void issue(const std::string& name, const std::string& san) {
    std::ofstream(file(name + ".ext")) << "subjectAltName=" << san
                                       << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + file(name + ".key") +
        " -out " + file(name + ".csr") + " -subj '/CN=" + name + "'");
    run("openssl x509 -req -days 2 -in " + file(name + ".csr") + " -CA " + ca() + " -CAkey " + file("ca.key") +
        " -CAcreateserial -out " + file(name + ".pem") + " -extfile " + file(name + ".ext"));
  }

  std::string dir_;
};

}  // namespace cvg::testing
