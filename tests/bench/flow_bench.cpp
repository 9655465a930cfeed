// One whole signing operation (open, load, choose, sign; a fresh operation each time) on SoftHSM2 and
// a loopback signing server, three ways: through the page's commands (JSON in, JSON out, on the
// dispatcher's pools), through the operation's steps, and as the same HTTP requests and provider calls
// made bare in one thread. Prints the figures and their ratios to the bare road; asserts nothing.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/commands/dispatcher.hpp"
#include "app/state.hpp"
#include "core/base/crypto.hpp"
#include "core/operation/flow.hpp"
#include "core/pkcs11/provider.hpp"
#include "core/base/log.hpp"
#include "support/loopback_server.hpp"
#include "support/softhsm.hpp"

namespace {

using namespace ondrel;
using namespace ondrel::core;
using Clock = std::chrono::steady_clock;

// Every stubbed route sits below this path; its last segment matches the `request=bench` of
// `link`.
const std::string kBase = "/api/signing-agent/requests/bench";

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Members initialize in declaration order: `server` must come before `policy`, `link` and `state`,
// which all read `server->origin()`. One token, provider and loopback server serve all three
// roads, so their figures differ only in the layers above.
struct Bench {
  test::SoftHsm token;
  std::unique_ptr<test::LoopbackServer> server = test::LoopbackServer::http();
  std::shared_ptr<pkcs11::Pkcs11Provider> provider = std::make_shared<pkcs11::Pkcs11Provider>(
      std::vector<pkcs11::DiscoveredModule>{{test::SoftHsm::module(), "softhsm", true}},
      std::vector<pkcs11::MissingModule>{});
  // `runtime` serves the flow road; `command_runtime` serves the dispatcher of the command road.
  Runtime runtime{4, 4};
  // Sent back base64-encoded as `bytes_to_sign`, so every road signs the same 32 bytes.
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(32, 0x5a);
  // The certificate id used by all three roads: sent as `certId`, looked up by the flow and
  // matched against `r.id` in `bare`.
  std::string ana = crypto::sha256_hex(test::SoftHsm::der("ana"));
  OriginPolicy policy{{server->origin()}, true};
  std::string link = "ondrel-sign://sign?origin=" + server->origin() + "&request=bench";

  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>(
      AgentConfig{{}, {server->origin()}, true}, provider, std::nullopt, false);
  Runtime command_runtime{4, 8, 4};
  app::commands::Dispatcher dispatcher{state, command_runtime};

  // Canned answers for the request, the certificate and the signature; every run of every road
  // meets the same replies, so no run depends on the state an earlier run left.
  Bench() {
    server->on("GET", kBase,
               test::Reply::json(200, R"({"request_id":"r","status":"pending","expires_at":"x",)"
                                      R"("document":{"name":"d.pdf"},"project":{"name":"p"},"user":{"name":"u"}})"));
    server->on("POST", kBase + "/certificate",
               test::Reply::json(200, R"({"bytes_to_sign":")" + crypto::base64_encode(bytes) +
                                          R"(","signature_algorithm":"RSA_SHA256"})"));
    server->on("POST", kBase + "/signature", test::Reply::json(200, R"({"status":"completed"})"));
  }

  // A fresh slot each call; `load`, `choose` and `sign` run in that order on the id `replace`
  // returned, and any failed step throws.
  void operation() {
    flow::OperationSlot slot;
    auto opened = flow::open_operation(link, policy, provider);
    require(opened.has_value(), "open");
    auto id = slot.replace(std::move(*opened), 1);
    require(id.has_value(), "replace");
    require(slot.load(*id).result.has_value(), "load");
    auto chosen = flow::find_certificate_by_id(runtime, provider, ana);
    require(chosen.has_value(), "find");
    require(slot.choose(*id, std::move(*chosen)).result.has_value(), "choose");
    require(slot.sign(*id, runtime, SecretBuffer(test::SoftHsm::kPinA)).result.has_value(), "sign");
  }

  // One page call, waited for; the answer's JSON is written out as the shell would send it, and
  // handed back.
  nlohmann::ordered_json invoke(const std::string& name, nlohmann::json args) {
    std::promise<std::optional<nlohmann::ordered_json>> settled;
    // The reply dumps the value as the shell would, so the dump's cost is timed. A failed answer
    // or empty text settles as nullopt, and the caller's `require` then throws with the command's
    // name.
    app::shell::Reply reply([&settled](bool ok, nlohmann::ordered_json value) {
      const std::string text = value.dump();
      settled.set_value(ok && !text.empty() ? std::optional(std::move(value)) : std::nullopt);
    });
    // False means the name was not dispatched; otherwise `get` waits for the reply the handler
    // gives on the dispatcher's pools.
    require(dispatcher.invoke_handler(name, args, reply), "dispatch");
    auto answer = settled.get_future().get();
    require(answer.has_value(), name.c_str());
    return std::move(*answer);
  }

  void commands() {
    // `open_request` returns the operation id that the other three commands carry.
    const std::string operation = invoke("open_request", {{"url", link}}).at("operation").get<std::string>();
    invoke("fetch_request", {{"operation", operation}});
    invoke("choose_certificate", {{"certId", ana}, {"operation", operation}});
    invoke("sign", {{"pin", test::SoftHsm::kPinA}, {"operation", operation}});
  }

  // The same requests and provider calls with no slot, dispatcher or pool: the baseline for both
  // ratios.
  void bare() {
    auto request = parse_launch_url(link);
    require(request.has_value(), "link");
    auto client = build_client(*request);
    require(client.has_value(), "client");
    require(load_request(*client).has_value(), "load");
    auto listed = provider->list();
    require(listed.has_value(), "list");
    const CertificateRecord* record = nullptr;
    for (const auto& r : *listed) {
      if (r.id == ana) record = &r;
    }
    require(record != nullptr, "find");
    const auto chain = chain_pem(std::span<const DerBytes>(record->chain));
    auto prepared = send_certificate(*client, der_to_pem(record->der), chain);
    require(prepared.has_value(), "certificate");
    auto signature = provider->sign(*record, test::SoftHsm::kPinA, prepared->bytes_to_sign);
    require(signature.has_value(), "sign");
    require(send_signature(*client, *signature).has_value(), "signature");
  }
};

// One untimed call first, then `runs` timed calls averaged: 10 runs taking 0.05 s in all give
// 0.005 s a run.
template <class F>
double seconds_per_run(int runs, F&& f) {
  f();  // warm: modules loaded, connections made once
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double>(Clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  // Each road runs `runs / 5` times in each of the 5 rounds: the default 50 gives 10 a round.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  core::log::set_filter("warn");
  Bench bench;
  // Interleave the two so that machine noise hits both alike.
  double commands_total = 0, flow_total = 0, bare_total = 0;
  for (int round = 0; round < 5; ++round) {
    commands_total += seconds_per_run(runs / 5, [&] { bench.commands(); });
    flow_total += seconds_per_run(runs / 5, [&] { bench.operation(); });
    bare_total += seconds_per_run(runs / 5, [&] { bench.bare(); });
  }
  // Each total sums 5 per-run means, so dividing by 5 and multiplying by 1000 gives milliseconds:
  // five rounds of 0.004 s give 0.02, then 4 ms.
  std::printf("whole operation through the commands: %.3f ms\n", commands_total / 5 * 1000);
  std::printf("whole operation through the flow: %.3f ms\n", flow_total / 5 * 1000);
  std::printf("same requests and token calls bare: %.3f ms\n", bare_total / 5 * 1000);
  // Both totals sum the same 5 rounds, so the ratio of sums equals the ratio of the per-run means.
  std::printf("ratio commands / bare: %.3f\n", commands_total / bare_total);
  std::printf("ratio flow / bare: %.3f\n", flow_total / bare_total);
  return 0;
}
