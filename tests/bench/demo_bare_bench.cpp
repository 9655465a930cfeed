// The agent's road against the demo signing server without the window: the same requests and token
// calls that the window's two timed stretches make, bare, in one thread. Prints the medians of
// "link accepted → request loaded" and "PIN submitted → signature verified"; asserts nothing.
//   demo_bare_bench [--origin http://127.0.0.1:PORT] [--runs N]
// Without --origin it starts a demo server of its own. The token is the one SOFTHSM2_CONF names
// (demo/make-token), its PIN 1234.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/pkcs11/provider.hpp"
#include "core/server/client.hpp"
#include "core/trust/protocol.hpp"
#include "core/x509/x509.hpp"
#include "demo/server.hpp"

namespace {

using namespace ondrel::core;
using Clock = std::chrono::steady_clock;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string origin;
  int runs = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--origin") origin = argv[i + 1];
    if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  log::set_filter("warn");
  std::unique_ptr<ondrel::demo::DemoServer> own;
  if (origin.empty()) {
    own = std::make_unique<ondrel::demo::DemoServer>(ondrel::demo::ServerOptions{});
    origin = own->origin();
  }
  auto provider = std::make_shared<pkcs11::Pkcs11Provider>(
      std::vector<pkcs11::DiscoveredModule>{{"/usr/lib/softhsm/libsofthsm2.so", "SoftHSM2", true}},
      std::vector<pkcs11::MissingModule>{});
  httplib::Client page(origin);

  std::vector<double> load_ms, sign_ms;
  for (int run = 0; run <= runs; ++run) {  // run 0 warms: module loaded, connections made
    const auto created = page.Post("/demo/operations", "", "application/json");
    require(created && created->status == 201, "create");
    const std::string link = nlohmann::json::parse(created->body).at("link").get<std::string>();

    auto start = Clock::now();
    auto request = parse_launch_url(link);
    require(request.has_value(), "link");
    auto client = build_client(*request);
    require(client.has_value(), "client");
    require(load_request(*client).has_value(), "load");
    const double load = ms_since(start);

    auto listed = provider->list();
    require(listed.has_value() && !listed->empty(), "list");
    const CertificateRecord* record = nullptr;
    for (const auto& r : *listed) {
      if (r.info.cpf) record = &r;
    }
    require(record != nullptr, "the demo certificate");
    auto prepared = send_certificate(*client, der_to_pem(record->der), chain_pem(*record));
    require(prepared.has_value(), "certificate");

    start = Clock::now();
    auto signature = provider->sign(*record, "1234", prepared->bytes_to_sign);
    require(signature.has_value(), "sign");
    auto completed = send_signature(*client, *signature);
    require(completed.has_value() && completed->signature.validation_status == "valid", "verified");
    const double sign = ms_since(start);
    if (run > 0) {
      load_ms.push_back(load);
      sign_ms.push_back(sign);
    }
  }
  std::printf("bare link accepted -> request loaded: %.2f ms (median of %d)\n", median(load_ms), runs);
  std::printf("bare PIN submitted -> signature verified: %.2f ms (median of %d)\n", median(sign_ms), runs);
  return 0;
}
