#include "support/test_certificates.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace dv::test {
namespace {

// Working in dir lets the arguments use bare file names. args must not be empty, since the error
// text uses its first entry.
void openssl(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.working_dir = dir;
  const ProcessResult r = run_process(argv, options);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

void make_ca(const std::filesystem::path& dir, const std::string& name, const std::string& cn) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
           name + ".pem", "-days", "2", "-subj", "/CN=" + cn, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          dir);
}

// RSA keys, not ECDSA: Wine's certificate chain check refuses an ECDSA signature whose r or s
// is shorter than the curve's size (one P-256 signature in about 128, so one test program in
// about 64 had every TLS request refused with "unable to get local issuer certificate"). RSA
// signatures always have the key's length.
struct Holder {
  // Constructed before the constructor's body runs, so the folder is removed even when an openssl
  // step throws.
  TempDir dir{"dv-certs"};
  TestCertificates certs;

  Holder() {
    const auto& d = dir.path();
    make_ca(d, "ca", "Duskvale Test CA");
    make_ca(d, "other-ca", "Unrelated Test CA");
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=localhost"},
            d);
    write_file(d / "server.ext",
               "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-sha256", "-extfile",
             "server.ext"},
            d);
    certs = {d / "ca.pem", d / "server.pem", d / "server.key", d / "other-ca.pem"};
  }
};

}  // namespace

const TestCertificates& test_certificates() {
  // Made on first use and kept for the whole program; removed at exit.
  static const auto holder = std::make_unique<Holder>();
  return holder->certs;
}

}  // namespace dv::test
