/*
 * Reads minisign public keys and signatures and checks a file against them with libsodium. Key and
 * signature text arrives as Base64; it is decoded, split into lines and checked for exact line
 * counts and byte lengths, and the fixed-offset fields are copied out of the decoded bytes. The
 * path form of `verify_file` opens the file and passes the descriptor on. The descriptor form
 * checks the key id, reads the file from offset 0, and then checks the file signature first and
 * the global signature second.
 */
#include "app/update/minisign.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "core/base/crypto.hpp"

namespace ondrel::app::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // `sodium_init` runs once; its result is cached, so a failed start fails every later
  // verification too.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

/// Splits at line feeds; a final line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\nb\n" gives ["a","b"] and "a\n\nb" gives ["a","","b"]. Empty text gives no lines,
  // which both readers refuse by count.
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string key_id_text(const KeyId& id) {
  // As minisign shows it in its key files: a little-endian 64-bit number in upper-case hexadecimal.
  std::uint64_t n = 0;
  // Walks from the last byte to the first, so byte 0 ends up lowest. Bytes 01 02 00 00 00 00 00 00
  // give 0x201, shown as "201", with no leading zeros.
  for (std::size_t i = id.size(); i-- > 0;) n = (n << 8) | id[i];
  return fmt::format("{:X}", n);
}

/// Strict Base64 into bytes, as text; any fault gives none.
std::optional<std::string> base64_decode(std::string_view text) {
  auto bytes = core::crypto::base64_decode_strict(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("chave pública minisign malformada"));
  }
  auto bytes = base64_decode(lines[1]);
  // Decoded layout: 2 bytes of algorithm, which must be "Ed", then an 8-byte key id and a 32-byte
  // Ed25519 key, 42 bytes in all.
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("chave pública minisign malformada"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<PublicKey, std::string> read_public_key_base64(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return std::unexpected(std::string("chave pública minisign malformada"));
  return read_public_key_file(*text);
}

std::expected<Signature, std::string> read_signature_file(std::string_view text) {
  const auto lines = lines_of(text);
  const auto malformed = [] { return std::unexpected(std::string("assinatura minisign malformada")); };
  // Only the first line's prefix is checked; its text is unsigned and is dropped.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return malformed();
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The signature line decodes to 74 bytes: a 2-byte algorithm, an 8-byte key id and a 64-byte
  // signature. The global signature line is a bare 64-byte signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return malformed();
  Signature out;
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm == "ED") {
    out.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::unexpected(fmt::format("algoritmo de assinatura desconhecido: \"{}\"", algorithm));
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Kept byte for byte after its prefix, because the global signature covers exactly these bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

std::expected<Signature, std::string> read_signature_base64(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return std::unexpected(std::string("assinatura minisign malformada"));
  return read_signature_file(*text);
}

std::expected<void, std::string> verify_file(const std::filesystem::path& file, const Signature& signature,
                                             const PublicKey& key, std::uint64_t legacy_limit) {
  // O_CLOEXEC keeps the descriptor out of any program this process later execs. The descriptor is
  // closed whatever the verification returns.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("o pacote baixado não pôde ser lido"));
  auto ok = verify_file(fd, signature, key, legacy_limit);
  ::close(fd);
  return ok;
}

std::expected<void, std::string> verify_file(int file, const Signature& signature, const PublicKey& key,
                                             std::uint64_t legacy_limit) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium não pôde ser iniciada"));
  // A key id mismatch is reported before any of the file is read.
  if (signature.key_id != key.key_id) {
    return std::unexpected(fmt::format("pacote assinado por outra chave ({}; esperada {})",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  // Each piece read at its place from the start, wherever the descriptor stands.
  std::uint64_t offset = 0;
  std::array<unsigned char, 64 * 1024> piece{};
  const auto next_piece = [&]() -> ssize_t {
    ssize_t n = 0;
    do {
      // pread at its own offset leaves the descriptor's position untouched and retries when a
      // signal interrupts it. The loop stops at end of file (0) or on an error (<0).
      n = ::pread(file, piece.data(), piece.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n > 0) offset += static_cast<std::uint64_t>(n);
    return n;
  };

  std::vector<unsigned char> message;  // what was signed: the file, or its hash
  ssize_t n = 0;
  if (signature.prehashed) {
    crypto_generichash_state state;
    // With no key and a 64-byte output this is BLAKE2b-512, what an "ED" signature covers; only 64
    // KiB is in memory at a time.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    while ((n = next_piece()) > 0) {
      crypto_generichash_update(&state, piece.data(), static_cast<unsigned long long>(n));
    }
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, message.data(), message.size());
  } else {
    while ((n = next_piece()) > 0) {
      message.insert(message.end(), piece.data(), piece.data() + n);
      // Checked after each piece, so a file of exactly `legacy_limit` bytes passes and one byte
      // more fails.
      if (message.size() > legacy_limit) {
        return std::unexpected(std::string("pacote grande demais para uma assinatura no formato antigo"));
      }
    }
  }
  // A read error in either branch ends here, before any signature check.
  if (n < 0) return std::unexpected(std::string("o pacote baixado não pôde ser lido"));
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("assinatura do pacote inválida"));
  }
  // The global message is the 64-byte file signature followed by the trusted comment, so the
  // comment cannot be changed or moved to another signature.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("assinatura do comentário confiável inválida"));
  }
  return {};
}

}  // namespace ondrel::app::update
