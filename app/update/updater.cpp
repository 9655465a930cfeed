#include "app/update/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "app/update/fault_points.hpp"
#include "app/update/install.hpp"
#include "core/base/semver.hpp"
#include "core/base/stop.hpp"

namespace ondrel::app::update {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

std::expected<Updater, std::string> Updater::create(UpdaterSettings settings) {
  if (!is_https_url(settings.endpoint)) {
    return std::unexpected(fmt::format("o endereço de atualização não é HTTPS: {}", settings.endpoint));
  }
  if (!core::parse_semver(settings.current_version)) {
    return std::unexpected(fmt::format("versão do agente inválida: {}", settings.current_version));
  }
  auto key = read_public_key_base64(settings.pubkey);
  if (!key) return std::unexpected(std::move(key.error()));
  return Updater(std::move(settings), *key);
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  // Work that an earlier run left (a killed download or unpack, the previous version) goes first. A
  // folder that holds what it should not is said at the installation; a folder another installation
  // or update keeps busy fails the check, which would only offer what cannot be installed now.
  const auto inst = marked_installation_of(settings_.program);
  if (inst) {
    if (auto tidied = tidy(*inst, settings_.stop); !tidied && tidied.error().busy) {
      return std::unexpected(std::move(tidied.error().text));
    }
  }
  const FetchLimits limits{settings_.max_manifest_bytes, settings_.connect_timeout, settings_.manifest_timeout,
                           settings_.ca_file, settings_.stop};
  auto body = fetch_text(settings_.endpoint, limits, "manifesto");
  if (!body) return std::unexpected(std::move(body.error()));
  auto manifest = read_manifest(*body);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (core::compare(manifest->semver, *core::parse_semver(settings_.current_version)) <= 0) return std::optional<Update>{};
  // Nor is a version offered that the installation has already passed (another session's agent updated
  // it, or a newer one was installed, after this one started): its installation would be refused.
  if (inst) {
    const auto installed = core::parse_semver(current_version(inst->folder));
    if (installed && core::compare(manifest->semver, *installed) <= 0) return std::optional<Update>{};
  }
  const auto& package = manifest->package_for(settings_.platform);
  if (!package) {
    return std::unexpected(fmt::format("o manifesto da versão {} não traz pacote para {}", manifest->version,
                                       settings_.platform));
  }
  return std::optional<Update>{Update{manifest->version, settings_.current_version, manifest->notes,
                                      manifest->pub_date, package->url, package->signature}};
}

std::expected<void, std::string> Updater::download_and_install(const Update& update, const OnChunk& on_chunk,
                                                               const std::function<void()>& on_finish) const {
  // Whether the installation may be changed is known before a byte is downloaded.
  auto inst = installation_of(settings_.program);
  if (!inst) return std::unexpected(std::move(inst.error()));
  if (auto ok = check_replaceable(*inst); !ok) return ok;
  if (auto ok = tidy(*inst, settings_.stop); !ok) return std::unexpected(std::move(ok.error().text));

  auto download_dir = WorkDir::create(inst->folder, "download");
  if (!download_dir) return std::unexpected(std::move(download_dir.error()));
  if (auto ok = fault_point("package-file"); !ok) return ok;
  // Made in the download folder held open, new and never through a link: whatever is put at the
  // folder's name or inside it meanwhile, nothing outside is created or truncated. The same open file
  // is verified and unpacked, so that the bytes verified are the bytes installed.
  const int fd = ::openat(download_dir->fd(), "package", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const std::unique_ptr<std::FILE, FileCloser> package(fd >= 0 ? ::fdopen(fd, "w+b") : nullptr);
  if (!package) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(std::string("não foi possível criar o arquivo do download"));
  }
  {
    const FetchLimits limits{settings_.max_package_bytes, settings_.connect_timeout, settings_.package_timeout,
                             settings_.ca_file, settings_.stop};
    auto fetched = fetch_to_file(update.url, limits, package.get(), on_chunk, "pacote");
    if (!fetched) return fetched;
    if (on_finish) on_finish();
  }
  if (auto ok = verify_file(fd, update.signature, key_); !ok) return ok;
  // The manifest is not signed: the signed comment must name its version and this platform, so that
  // no genuine package of another version or platform is installed under it.
  const std::string expected = fmt::format("ondrel-signing-agent {} {}", update.version, settings_.platform);
  if (update.signature.trusted_comment != expected) {
    return std::unexpected(fmt::format("o pacote foi assinado como \"{}\", e não como \"{}\": é de outra versão ou "
                                       "plataforma",
                                       update.signature.trusted_comment, expected));
  }
  // The user closed the agent while the package came in: the installation stays as it is. A close
  // during the unpack is seen again right before `current` changes; the stop is not held across the
  // installation, which would keep the window's close waiting for the whole unpack.
  if (settings_.stop && settings_.stop->requested()) return std::unexpected(std::string(core::kStoppingText));
  return install_version(*inst, fd, update.version, settings_.stop);
}

std::filesystem::path Updater::program() const {
  auto inst = installation_of(settings_.program);
  return inst ? inst->current_program() : settings_.program;
}

}  // namespace ondrel::app::update
