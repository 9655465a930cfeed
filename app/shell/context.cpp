#include "app/shell/context.hpp"

#include <charconv>
#include <stdexcept>

#include "app/shell/page_data.hpp"
#include "app/shell/page_scripts.hpp"

namespace ondrel::app::shell {

namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty, of [0-9A-Za-z-]; numeric ones without leading zeros when
// `numeric_rule` (pre-release) asks for it.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = std::min(text.find('.', start), text.size());
    const auto id = text.substr(start, dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (const char c : id) {
      if (!is_identifier_char(c)) return false;
      all_digits = all_digits && c >= '0' && c <= '9';
    }
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == text.size()) return true;
    start = dot + 1;
  }
}

std::expected<std::uint64_t, std::string> number(std::string_view part) {
  if (part.empty()) return std::unexpected("empty version number");
  if (part.size() > 1 && part[0] == '0') return std::unexpected("version number with a leading zero");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::unexpected("invalid version number");
  return value;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = text.substr(plus + 1);
    if (!valid_identifiers(v.build, false)) return std::unexpected("invalid build metadata");
    text = text.substr(0, plus);
  }
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = text.substr(dash + 1);
    if (!valid_identifiers(v.pre, true)) return std::unexpected("invalid pre-release");
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::unexpected("expected major.minor.patch");
    auto n = number(text.substr(0, dot));
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

void generated_context(AppContext& context, const PageAssets& assets) {
  AppConfig configuration = build_configuration();
  const PageAssets owned = assets;
  auto version = parse_semver(configuration.version);
  if (!version) throw std::runtime_error("package version: " + version.error());
  for (const auto& window : configuration.windows)
    if (window.label.empty()) throw std::runtime_error("window label must not be empty");

  const auto scripts = page_scripts();
  context.configuration = std::move(configuration);
  context.package_info = PackageInfo{std::string(kProductName), std::move(*version), kAuthors, kDescription,
                                     kPackageName};
  context.window_icon = WindowIcon{window_icon_rgba(), 32, 32};
  context.permission_checker.emplace(main_window_permissions());
  context.assets = owned;
  context.plugin_scripts.assign(scripts.begin(), scripts.end());
}

AppContext& make_context(AppContext& context, const PageAssets& assets) {
  generated_context(context, assets);
  return context;
}

void context_thread_main(ContextThreadStart& start) {
  try {
    AppContext context;
    make_context(context, start.assets);
    start.result = std::move(context);
  } catch (const std::exception& e) {
    start.failure = e.what();
  }
}

}  // namespace ondrel::app::shell
