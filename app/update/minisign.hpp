#pragma once
// minisign public keys and signatures (https://jedisct1.github.io/minisign/), verified with libsodium.
// A signature file holds an untrusted comment, the signature of the file (legacy "Ed": Ed25519 over the
// file itself; "ED", the tool's default: Ed25519 over the file's BLAKE2b-512 hash), a trusted comment and
// a second signature over the first signature followed by the trusted comment, so the trusted comment
// cannot be altered either.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ondrel::app::update {

/// The 8 bytes that name a signing key; a signature names the key that made it.
using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 hash was signed
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

/// Reads the text of a minisign public-key file (an untrusted comment line, then the key line).
[[nodiscard]] std::expected<PublicKey, std::string> read_public_key_file(std::string_view text);
/// Reads the configured form: the Base64 text of a minisign public-key file.
[[nodiscard]] std::expected<PublicKey, std::string> read_public_key_base64(std::string_view base64);

/// Reads the text of a minisign signature file (four lines).
[[nodiscard]] std::expected<Signature, std::string> read_signature_file(std::string_view text);
/// Reads the Base64 text of a minisign signature file, the form the manifest carries.
[[nodiscard]] std::expected<Signature, std::string> read_signature_base64(std::string_view base64);

/// Checks that `signature`, made by `key`, covers the whole file at `file` and its trusted comment.
/// The file is read in pieces; a legacy signature needs the whole file in memory, so it is refused
/// for files larger than `legacy_limit` bytes.
[[nodiscard]] std::expected<void, std::string> verify_file(const std::filesystem::path& file, const Signature& signature,
                                                           const PublicKey& key,
                                                           std::uint64_t legacy_limit = std::uint64_t{256} << 20);
/// The same for the file open as `file`, read from its start: what is verified is the file the caller
/// holds, whatever is put at its name.
[[nodiscard]] std::expected<void, std::string> verify_file(int file, const Signature& signature, const PublicKey& key,
                                                           std::uint64_t legacy_limit = std::uint64_t{256} << 20);

}  // namespace ondrel::app::update
