/*
 * Keeps the demo's signing operations in one mutex-guarded map keyed by request token and answers
 * each page and agent request from it. create adds a record; the agent then calls load,
 * certificate and signature in that order, or cancel at any open point, and each call checks the
 * stage before moving it forward. Expiry is applied lazily whenever a record is looked up, and old
 * records are pruned only when a new one is created. The bytes to sign are built here from the
 * fixed sample document and the accepted certificate, kept in the record, and verified against
 * that same certificate.
 */
#include "demo/operations.hpp"

#include <openssl/rand.h>

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/crypto.hpp"
#include "core/server/records.hpp"
#include "demo/signed_attributes.hpp"

namespace ondrel::demo {
namespace {

// Operations kept at once; more would only come from something flooding the page's endpoint.
constexpr std::size_t kMaxOperations = 1000;
// How long a finished or expired operation stays visible to the page.
constexpr auto kKeepAfterExpiry = std::chrono::hours(1);
constexpr std::size_t kMaxReason = 200;

// Seconds precision in UTC; any fraction of the time point is dropped, and the 20-character result
// fits the buffer.
std::string rfc3339(Clock::time_point when) {
  const std::time_t t = Clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// 24 random bytes in the URL-safe Base64 alphabet without padding: 32 characters, all of them
// allowed in a request token.
std::string new_token() {
  std::uint8_t random[24];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string token = core::crypto::base64_encode(random);
  // 24 bytes is a multiple of 3, so the encoding carries no '=' padding and only '+' and '/' need
  // mapping.
  for (char& c : token) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return token;
}

// application/x-www-form-urlencoded, for the origin inside the launch link.
std::string form_encode(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Every refusal body carries a human-readable error and a machine reason code.
Answer refuse(int status, std::string error, std::string reason) {
  return {status, Json{{"error", std::move(error)}, {"reason", std::move(reason)}}};
}

Answer bad_body(std::string_view what) { return refuse(400, fmt::format("corpo inválido: {}", what), "bad_request"); }

Json parse_object(std::string_view body) {
  // Malformed text yields a discarded value instead of an exception; it and any non-object both
  // become null, whose contains() is false, so callers refuse the body as missing its field.
  Json json = Json::parse(body, nullptr, false);
  return json.is_object() ? json : Json();
}

// Stages before a verdict; only these can expire, be cancelled or be loaded again.
bool is_open(Stage stage) { return stage == Stage::created || stage == Stage::fetched || stage == Stage::prepared; }

Answer wrong_stage(Stage stage) {
  return refuse(409, fmt::format("operação em estado {}", stage_name(stage)), "invalid_state");
}

// The name, then ", CPF" with the masked CPF and ", emitido por" with the issuer, each only when
// present.
std::string signer_text(const Signer& signer) {
  std::string text = signer.name;
  if (signer.cpf) text += ", CPF " + masked_cpf(*signer.cpf);
  if (!signer.issuer.empty()) text += ", emitido por " + signer.issuer;
  return text;
}

}  // namespace

const Document& sample_document() {
  // A function-local static, built once even when several threads reach it first; certificate()
  // hashes its text, so any edit changes every bytes_to_sign.
  static const Document document{
      "Documento de exemplo",
      1,
      "Documento de exemplo\n\n"
      "Este texto existe para mostrar uma assinatura feita com o Ondrel Signing Agent: o servidor de\n"
      "demonstração calcula o SHA-256 destas linhas, monta os atributos assinados e verifica a\n"
      "assinatura devolvida pelo token contra o certificado que o agente enviou.\n"};
  return document;
}

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::created: return "created";
    case Stage::fetched: return "fetched";
    case Stage::prepared: return "prepared";
    case Stage::valid: return "valid";
    case Stage::invalid: return "invalid";
    case Stage::cancelled: return "cancelled";
    case Stage::expired: return "expired";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

// The clock is injected, so expiry and signing time follow whatever `now` returns.
Operations::Operations(std::string origin, std::chrono::seconds lifetime, std::function<Clock::time_point()> now)
    : origin_(std::move(origin)), lifetime_(lifetime), now_(std::move(now)) {}

std::optional<NewOperation> Operations::create() {
  std::lock_guard lock(mu_);
  // Pruning first keeps long-dead records from counting toward the limit.
  prune_locked();
  if (records_.size() >= kMaxOperations) return std::nullopt;
  Record record;
  // Ids count from 1 ("demo-1", "demo-2", …) and are never reused, even after pruning.
  record.request_id = fmt::format("demo-{}", ++created_);
  record.expires_at = now_() + lifetime_;
  NewOperation created{new_token(), {}, rfc3339(record.expires_at)};
  created.link = "ondrel-sign://sign?origin=" + form_encode(origin_) + "&request=" + created.token;
  records_.emplace(created.token, std::move(record));
  return created;
}

void Operations::expire_locked(Record& record) {
  // Finished verdicts keep their stage past the deadline; only open operations turn expired, and
  // their prepared bytes are dropped.
  if (is_open(record.stage) && now_() >= record.expires_at) {
    record.stage = Stage::expired;
    record.bytes_to_sign.clear();
  }
}

void Operations::prune_locked() {
  const auto now = now_();
  // Records go an hour after their deadline whatever their stage; with a 300-second lifetime a
  // record vanishes 65 minutes after creation, after which view and stage report it as unknown.
  std::erase_if(records_, [&](const auto& entry) { return entry.second.expires_at + kKeepAfterExpiry < now; });
}

std::expected<Operations::Record*, Answer> Operations::find_locked(const std::string& token) {
  const auto it = records_.find(token);
  if (it == records_.end())
    return std::unexpected(refuse(404, "operação não encontrada ou token inválido", "invalid_token"));
  // Expiry is applied before the stage test, so a deadline that passed since the last request
  // yields 410 rather than an answer on stale state.
  expire_locked(it->second);
  if (it->second.stage == Stage::expired) return std::unexpected(refuse(410, "operação expirada", "request_expired"));
  return &it->second;
}

Answer Operations::load(const std::string& token) {
  std::lock_guard lock(mu_);
  auto found = find_locked(token);
  if (!found) return found.error();
  Record& record = **found;
  if (!is_open(record.stage)) return wrong_stage(record.stage);
  // Only the first load moves the stage; loading again while fetched or prepared answers 200
  // without changing it.
  if (record.stage == Stage::created) record.stage = Stage::fetched;
  const Document& document = sample_document();
  return {200, Json{{"request_id", record.request_id},
                    {"status", stage_name(record.stage)},
                    {"expires_at", rfc3339(record.expires_at)},
                    {"document", {{"name", document.name}, {"version_number", document.version}}},
                    {"project", {{"name", "Projeto de demonstração"}}},
                    {"user", {{"name", "Usuária de demonstração"}}},
                    {"meaning", "Aprovação do documento"},
                    {"agent", {{"min_version", "0.1.3"}}}}};
}

Answer Operations::certificate(const std::string& token, std::string_view body) {
  const Json json = parse_object(body);
  // The body is checked before taking the lock, so malformed requests never wait on or hold the
  // mutex.
  if (!json.contains("certificate") || !json["certificate"].is_string()) return bad_body("falta certificate");
  if (json.contains("chain") && !json["chain"].is_array()) return bad_body("chain não é uma lista");

  std::lock_guard lock(mu_);
  auto found = find_locked(token);
  if (!found) return found.error();
  Record& record = **found;
  // A prepared operation refuses a second certificate with 409, so the bytes already handed out
  // cannot be replaced.
  if (record.stage != Stage::created && record.stage != Stage::fetched) return wrong_stage(record.stage);
  const auto now = now_();
  auto accepted = accept_certificate(json["certificate"].get<std::string>(), now);
  if (!accepted) return refuse(accepted.error().status, accepted.error().error, accepted.error().reason);

  const std::string& text = sample_document().text;
  const auto digest = core::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Built from accepted->der before the next line moves the certificate into the record and leaves
  // `accepted` moved from.
  record.bytes_to_sign = signed_attributes(digest, accepted->der, now);
  record.certificate = std::move(*accepted);
  record.stage = Stage::prepared;
  const Signer& signer = record.certificate->signer;
  return {200, Json{{"bytes_to_sign", core::crypto::base64_encode(record.bytes_to_sign)},
                    {"bytes_to_sign_sha256", core::crypto::sha256_hex(record.bytes_to_sign)},
                    {"signature_algorithm", "RSA_SHA256"},
                    {"signer", {{"name", signer.name}, {"cpf", signer.cpf ? Json(masked_cpf(*signer.cpf)) : Json()}}},
                    {"policy", {{"id", "demo-cades-bes"}}}}};
}

Answer Operations::signature(const std::string& token, std::string_view body) {
  const Json json = parse_object(body);
  if (!json.contains("signature_value") || !json["signature_value"].is_string())
    return bad_body("falta signature_value");
  auto signature = core::crypto::base64_decode_strict(json["signature_value"].get<std::string>());
  if (!signature) return bad_body("signature_value não é Base64: " + signature.error());

  std::lock_guard lock(mu_);
  auto found = find_locked(token);
  if (!found) return found.error();
  Record& record = **found;
  if (record.stage != Stage::prepared) return wrong_stage(record.stage);
  // Verified against the certificate and bytes held since the certificate step, not against
  // anything in this request.
  const bool valid = signature_verifies(record.certificate->der, record.bytes_to_sign, *signature);
  // Either verdict closes the operation, so each prepared set of bytes is checked at most once; a
  // second signature gets 409.
  record.stage = valid ? Stage::valid : Stage::invalid;
  record.bytes_to_sign.clear();
  // Only valid signatures take a sequence number, counting from 1; an invalid one reports null.
  Json summary{{"sequence", valid ? Json(record.sequence = ++signed_) : Json()},
               {"validation_status", valid ? "valid" : "invalid"},
               {"signer_name", record.certificate->signer.name}};
  return {200, Json{{"status", valid ? "completed" : "rejected"}, {"signature", std::move(summary)}}};
}

Answer Operations::cancel(const std::string& token, std::string_view body) {
  const Json json = parse_object(body);
  if (!json.contains("reason") || !json["reason"].is_string()) return bad_body("falta reason");
  std::string reason = json["reason"].get<std::string>();
  // The limit counts bytes of the UTF-8 text, not characters.
  if (reason.size() > kMaxReason) return bad_body("reason longo demais");

  std::lock_guard lock(mu_);
  auto found = find_locked(token);
  if (!found) return found.error();
  Record& record = **found;
  // A second cancellation (a failure reported, then the user's own) is answered like the first.
  if (!is_open(record.stage) && record.stage != Stage::cancelled) return wrong_stage(record.stage);
  record.stage = Stage::cancelled;
  // On a repeated cancellation the newer reason replaces the earlier one.
  record.cancel_reason = std::move(reason);
  record.bytes_to_sign.clear();
  return {200, Json::object()};
}

// Unlike find_locked, an expired operation is reported as a stage rather than as an error.
std::optional<Stage> Operations::stage(const std::string& token) {
  std::lock_guard lock(mu_);
  const auto it = records_.find(token);
  if (it == records_.end()) return std::nullopt;
  expire_locked(it->second);
  return it->second.stage;
}

std::optional<Json> Operations::view(const std::string& token) {
  std::lock_guard lock(mu_);
  const auto it = records_.find(token);
  if (it == records_.end()) return std::nullopt;
  Record& record = it->second;
  expire_locked(record);
  // Null until a certificate is accepted; prepared, valid and invalid are only reached through
  // certificate(), so those cases below always have a signer.
  const Signer* signer = record.certificate ? &record.certificate->signer : nullptr;
  std::string text;
  switch (record.stage) {
    case Stage::created: text = "aguardando o Ondrel Signing Agent"; break;
    case Stage::fetched: text = "aberta no agente; aguardando a escolha do certificado"; break;
    case Stage::prepared: text = "certificado recebido (" + signer_text(*signer) + "); aguardando a assinatura"; break;
    case Stage::valid: text = fmt::format("assinatura válida nº {}: {}", record.sequence, signer_text(*signer)); break;
    case Stage::invalid: text = "assinatura inválida: não confere com o certificado de " + signer_text(*signer); break;
    case Stage::cancelled: text = "cancelada pelo agente (motivo: " + record.cancel_reason + ")"; break;
    case Stage::expired: text = "operação expirada"; break;
  }
  Json signer_json;
  if (signer != nullptr) {
    signer_json = {{"name", signer->name},
                   {"cpf", signer->cpf ? Json(masked_cpf(*signer->cpf)) : Json()},
                   {"issuer", signer->issuer}};
  }
  return Json{{"request_id", record.request_id},
              {"stage", stage_name(record.stage)},
              {"text", text},
              {"expires_at", rfc3339(record.expires_at)},
              {"signer", signer_json},
              {"reason", record.stage == Stage::cancelled ? Json(record.cancel_reason) : Json()}};
}

}  // namespace ondrel::demo
