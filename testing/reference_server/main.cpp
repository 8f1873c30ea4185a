// zarn_reference_server: runs the reference data, web and update servers on loopback until
// SIGINT or SIGTERM. See README.md for the options, the data layout and the failure script.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/account_store.h"
#include "server/reference_server.h"
#include "server/test_certificates.h"

namespace {

using zarn::refserver::ReferenceServer;
using zarn::refserver::ServerOptions;

// kUsage is printed for an unknown option, for an option that lacks its value, for a missing
// --data, and for --help.
const char kUsage[] =
    "usage: zarn_reference_server --data DIR [options]\n"
    "       zarn_reference_server --make-certs DIR [--host NAME]\n"
    "  --data DIR               accounts, machines, manifests and stored contents\n"
    "  --certs DIR              test certificates (missing ones are made; default DIR/../certs)\n"
    "  --host NAME              common name of the server certificate (default localhost)\n"
    "  --cert KIND              server|otherhost|wrongcase|expired|notyetvalid|untrusted\n"
    "  --no-tls                 all listeners speak plain TCP\n"
    "  --update-plain-http      the update host alone speaks plain HTTP\n"
    "  --add-account U:P:Q:E    account with user U, password P, quota Q KB (-1: none),\n"
    "                           encryption E for new machines (0, 1, 2 = not set); repeatable\n"
    "  --accounts FILE          one U:P:Q:E per line ('#' comments)\n"
    "  --script FILE            failure script, re-read when it changes\n"
    "  --downloads DIR          installers zarn-A_B_C_D.exe and an optional verinfo.txt\n"
    "  --latest-version A.B.C.D version the web server announces (default 1.6.4.6)\n"
    "  --min-client-version V   \"backup\" from an older client gets error 15\n"
    "  --data-port N --web-port N --update-port N   fixed ports (default: chosen)\n"
    "  --keepalive-ms N         restore keepalive interval (default 2000)\n"
    "  --ports-file FILE        write the three listener lines to FILE\n"
    "  --log FILE               request log (default stderr)\n";

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::vector<std::string> accounts;
  std::string accounts_file, make_certs, ports_file, log_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // value consumes the next argument by advancing i. When there is none it exits with status 2,
    // so a trailing option never reads past argv.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    // Numbers go through atoi, so text that is not a number becomes 0.
    if (arg == "--data") options.data_dir = value();
    else if (arg == "--certs") options.cert_dir = value();
    else if (arg == "--host") options.host = value();
    else if (arg == "--cert") options.cert_kind = value();
    else if (arg == "--no-tls") options.tls = false;
    else if (arg == "--update-plain-http") options.update_plain_http = true;
    else if (arg == "--add-account") accounts.push_back(value());
    else if (arg == "--accounts") accounts_file = value();
    else if (arg == "--script") options.script_path = value();
    else if (arg == "--downloads") options.downloads_dir = value();
    else if (arg == "--latest-version") options.latest_version = value();
    else if (arg == "--min-client-version") options.min_client_version = value();
    else if (arg == "--data-port") options.data_port = std::atoi(value().c_str());
    else if (arg == "--web-port") options.web_port = std::atoi(value().c_str());
    else if (arg == "--update-port") options.update_port = std::atoi(value().c_str());
    else if (arg == "--keepalive-ms") options.keepalive_ms = std::atoi(value().c_str());
    else if (arg == "--ports-file") ports_file = value();
    else if (arg == "--log") log_file = value();
    else if (arg == "--make-certs") make_certs = value();
    else {
      std::fprintf(stderr, "%s", kUsage);
      // After printing the usage, --help and -h exit with 0; any other unknown argument exits with
      // 2.
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

  // --make-certs alone makes the certificates and exits with 0. Given together with --data, the
  // new folder also becomes the certificate folder unless --certs named one.
  if (!make_certs.empty()) {
    std::string error;
    if (!zarn::refserver::MakeTestCertificates(make_certs, options.host, &error)) {
      std::fprintf(stderr, "cannot make certificates: %s\n", error.c_str());
      return 1;
    }
    std::printf("certificates in %s (trust %s/ca.pem)\n", make_certs.c_str(), make_certs.c_str());
    if (options.data_dir.empty()) return 0;
    if (options.cert_dir.empty()) options.cert_dir = make_certs;
  }
  if (options.data_dir.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  // The default certificate folder sits beside the data folder: --data /srv/d gives
  // /srv/d/../certs.
  if (options.cert_dir.empty()) options.cert_dir = options.data_dir + "/../certs";
  if (!log_file.empty()) {
    // The request log is opened for appending, so earlier runs are kept.
    options.log = std::fopen(log_file.c_str(), "a");
    if (options.log == nullptr) {
      std::fprintf(stderr, "cannot open %s: %s\n", log_file.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // Signals are taken by sigwait below, never by a handler in a serving thread.
  sigset_t signals;
  // SIGINT and SIGTERM are blocked before any serving thread exists; threads inherit the mask, so
  // the signals stay pending until sigwait takes them.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // With SIGPIPE ignored, writing to a socket the peer closed fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The server is built before the accounts are read, because they are added through its store.
  ReferenceServer server(options);
  if (!accounts_file.empty()) {
    auto text = zarn::refserver::ReadWholeFile(accounts_file);
    if (!text) {
      std::fprintf(stderr, "cannot read %s\n", accounts_file.c_str());
      return 1;
    }
    // One spec per line: a trailing carriage return is dropped, blank lines and lines starting
    // with '#' are skipped, and a last line without a newline still counts.
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string line = text->substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] != '#') accounts.push_back(line);
      start = end + 1;
    }
  }
  for (const std::string& spec : accounts) {
    zarn::refserver::AccountSpec account;
    if (!zarn::refserver::ParseAccountSpec(spec, &account) ||
        !server.store().AddAccount(account.user, account.password, account.quota_kb,
                                   account.encryption)) {
      // Only the part before the first colon is printed, so the password in the spec is not
      // echoed.
      std::fprintf(stderr, "bad account '%s' (want user:password:quota:encryption)\n",
                   spec.substr(0, spec.find(':')).c_str());
      return 2;
    }
  }
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "cannot start: %s\n", error.c_str());
    return 1;
  }
  // The listener lines are flushed right away, so a parent reading stdout sees the ports while the
  // server runs.
  std::fputs(server.PortsText().c_str(), stdout);
  std::fflush(stdout);
  // A ports file that cannot be written is only reported; the server keeps running.
  if (!ports_file.empty() &&
      !zarn::refserver::WriteFileAtomic(ports_file, server.PortsText())) {
    std::fprintf(stderr, "cannot write %s\n", ports_file.c_str());
  }
  int received = 0;
  sigwait(&signals, &received);
  server.Stop();
  // The log is closed only when it was opened from --log.
  if (options.log != stderr && options.log != nullptr) std::fclose(options.log);
  return 0;
}
