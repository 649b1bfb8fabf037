#pragma once
// Starts the fake community site (build/tools/fake-site/qel-fake-site) for a test, reads its
// ready line and stops it again (Windows tests under Wine start the native build's site). The site speaks real TLS on
// 127.0.0.1 with a CA made at its start; clients reach it as https://qel-site.example through the dev-site route.
//
//   qel::test::FakeSite site;              // or FakeSite::shared() for one per test process
//   site.use_as_dev_site();                // sets QEL_DEV_SITE_CONNECT and QEL_DEV_CA
//   auto client = qel::HttpClient::create(site.client_config());
//   site.script({{"path", "/api/auth/me"}, {"status", 500}});   // next answer of that path
//
// Scripting (see the knobs at the top of tools/fake-site/qel-fake-site.cjs):
//   script(rule)   queue a rule for the next request(s) of rule["path"]
//   open(gate)     let the answers of rules with {"gate": gate} go
//   reset()        drop every rule, the request log, the gates and the signed-in sessions
//   requests()     the requests received so far: [{method, path, headers{lower-case}, body}]
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http.hpp"

namespace qel::test {

struct FakeMod {
  std::string name;
  std::string url;  // https://qel-site.example/api/downloader/download/...
  std::string sha256;
  std::uint64_t size = 0;
};

struct FakeSiteOptions {
  // --user NAME:PASSWORD; empty: "demo" with a password made up for this run.
  std::string user;
  std::optional<std::uint64_t> rate;  // --rate BYTES_PER_SECOND
  std::vector<std::string> extra_args;
};

class FakeSite {
 public:
  // Starts the site and waits (up to 60 s) for its ready line; a failure ends the test with
  // a fatal gtest failure reported at the caller (check ok()).
  explicit FakeSite(FakeSiteOptions options = {});
  ~FakeSite();  // stops the process
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // One site per test process, started on first use and stopped at exit.
  static FakeSite& shared();

  bool ok() const { return port_ != 0; }
  const std::string& host() const { return host_; }  // qel::build::kSiteHost
  std::uint16_t port() const { return port_; }
  const std::string& ca() const { return ca_; }  // PEM path to trust
  const std::vector<FakeMod>& mods() const { return mods_; }
  const std::string& user_name() const { return user_name_; }
  const std::string& password() const { return password_; }
  // The BeamMP authentication listener (started with --beammp-user NAME:PASSWORD in
  // extra_args); port 0 without it.
  const std::string& beammp_host() const { return beammp_host_; }
  std::uint16_t beammp_port() const { return beammp_port_; }
  // The site's own certificate (PEM path) and the page tunnel (started with --page-proxy in
  // extra_args; port 0 without it).
  const std::string& cert() const { return cert_; }
  std::uint16_t page_proxy_port() const { return page_proxy_port_; }

  std::string connect_to() const;                // "127.0.0.1:PORT"
  std::string url(std::string_view path) const;  // "https://qel-site.example" + path
  // The same server reached as https://127.0.0.1:PORT + path (localhost on Windows): a foreign,
  // untrusted address (the certificate also covers 127.0.0.1 and localhost).
  std::string foreign_url(std::string_view path) const;

  // Sets QEL_DEV_SITE_CONNECT and QEL_DEV_CA for this process (the lazily built site clients
  // read them when they are built).
  void use_as_dev_site() const;
  // Client settings reaching this site without the environment (connect_to + ca_file).
  HttpClientConfig client_config(HttpClientConfig base = {}) const;

  // Control endpoint.
  void script(const nlohmann::json& rule) const;
  void open(const std::string& gate) const;
  void reset() const;
  nlohmann::json requests() const;

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body) const;

  bool read_ready(const std::string& line);

  int pid_ = -1;
  void* lease_ = nullptr;  // Windows: the site runs while this file exists
  std::string run_dir_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string ca_;
  std::vector<FakeMod> mods_;
  std::string user_name_;
  std::string password_;
  std::string beammp_host_;
  std::uint16_t beammp_port_ = 0;
  std::string cert_;
  std::uint16_t page_proxy_port_ = 0;
};

}  // namespace qel::test
