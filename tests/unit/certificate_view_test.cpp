// The certificate view: the page's fields of one listed certificate, computed from its record.

#include <gtest/gtest.h>

#include <chrono>

#include "app/commands/commands.hpp"
#include "support/temp_dir.hpp"

namespace ondrel::app::commands {
namespace {

using namespace std::chrono;

// Builds a UTC instant from a civil date and a time of day. sys_days counts days in UTC, so no
// local time zone takes part in the fixtures.
sys_seconds at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// A fixed record in which only the validity bounds vary. Its two chain entries make chain_len 2,
// and no CPF or CNPJ is set, so the view's document stays null unless a test sets them.
core::CertificateRecord record(sys_seconds not_before, sys_seconds not_after) {
  core::CertificateRecord r;
  r.id = "ab12";
  r.info.display_name = "ANA MARIA DA SILVA";
  r.info.issuer_cn = "AC Teste";
  r.info.not_before = not_before;
  r.info.not_after = not_after;
  r.module = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
  r.token_label = "Cartão";
  r.chain = {{1}, {2}};
  return r;
}

TEST(CertificateView, ValidityIncludesBothBoundsAndTheDateIsUtc) {
  test::ScopedEnv tz("TZ", "America/Sao_Paulo");
  const struct {
    sys_seconds not_before;
    sys_seconds not_after;
    sys_seconds now;
    std::string date;
    bool valid;
  } cases[] = {
      {at(2020, 1, 1), at(2030, 12, 31, 23, 59, 59), at(2030, 12, 31, 23, 59, 59), "2030-12-31", true},
      {at(2020, 1, 1), at(2030, 12, 31, 23, 59, 59), at(2031, 1, 1), "2030-12-31", false},
      {at(2020, 1, 1), at(2031, 1, 1, 2), at(2025, 6, 1), "2031-01-01", true},
      {at(2026, 1, 1), at(2031, 1, 1), at(2026, 1, 1), "2031-01-01", true},
      {at(2026, 1, 1), at(2031, 1, 1), at(2025, 12, 31, 23, 59, 59), "2031-01-01", false},
      {at(2020, 1, 1), at(999, 3, 4), at(2025, 1, 1), "0999-03-04", false},
      {at(2020, 1, 1), at(9999, 12, 31, 23, 59, 59), at(2025, 1, 1), "9999-12-31", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    // The TZ variable is set to a zone behind UTC, so a date taken from local time would differ
    // from the expected UTC text. For example, not_after 2031-01-01 02:00 UTC falls on the
    // previous day in that zone, yet the view must show "2031-01-01". Both bounds count as inside:
    // now equal to not_before or to not_after is valid, and one second outside either is not.
    // Years are padded to four digits ("0999-03-04"), and a not_after before now is invalid.
    const auto view = make_certificate_view(record(c.not_before, c.not_after), c.now);
    EXPECT_EQ(view.not_after, c.date);
    EXPECT_EQ(view.valid, c.valid);
  }
}

// Kind is e-CNPJ whenever a CNPJ is present, even alongside a CPF, and the document is then the
// formatted CNPJ. With only a CPF, the document is the masked CPF. With neither, the document is
// null while kind falls back to e-CPF.
TEST(CertificateView, DocumentAndKindPreferTheCnpj) {
  const struct {
    std::optional<std::string> cpf;
    std::optional<std::string> cnpj;
    std::optional<std::string> document;
    std::string kind;
  } cases[] = {
      {"12345678901", "12345678000199", "12.345.678/0001-99", "e-CNPJ"},
      {"12345678901", std::nullopt, "***.456.789-**", "e-CPF"},
      {std::nullopt, std::nullopt, std::nullopt, "e-CPF"},
  };
  for (const auto& c : cases) {
    auto r = record(at(2020, 1, 1), at(2030, 1, 1));
    r.info.cpf = c.cpf;
    r.info.cnpj = c.cnpj;
    const auto view = make_certificate_view(r, at(2025, 1, 1));
    EXPECT_EQ(view.document, c.document);
    EXPECT_EQ(view.kind, c.kind);
  }
}

// Member names and their order are fixed in the written JSON. The module is written as the last
// component of its path, not the full path from the record. test_only is set on the view after it
// is made and is written as given. An empty list writes "[]".
TEST(CertificateView, WrittenWithEveryMemberInOrder) {
  auto view = make_certificate_view(record(at(2020, 1, 1), at(2030, 1, 1)), at(2025, 1, 1));
  view.test_only = true;
  EXPECT_EQ(write_certificate_list({view}).dump(),
            R"([{"id":"ab12","name":"ANA MARIA DA SILVA","document":null,"kind":"e-CPF","issuer":"AC Teste",)"
            R"("not_after":"2030-01-01","valid":true,"token_label":"Cartão","module":"opensc-pkcs11.so",)"
            R"("chain_len":2,"test_only":true}])");
  EXPECT_EQ(write_certificate_list({}).dump(), "[]");
}

}  // namespace
}  // namespace ondrel::app::commands
