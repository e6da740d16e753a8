#include "shell/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/core.hpp"
#include "shell/https.hpp"
#include "shell/minisign.hpp"

namespace shell::updater {

namespace {

constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;
constexpr const char* DPKG = "/usr/bin/dpkg";
constexpr const char* PKEXEC = "/usr/bin/pkexec";

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::string trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    return std::string(text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1));
}

std::string answered(const https::Response& response) {
    return fmt::format("the update server answered HTTP {} for {}", response.status, response.url);
}

// The value of the trusted comment's "name:" field, if it has one.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    for (size_t start = 0; start <= comment.size();) {
        size_t end = comment.find('\t', start);
        if (end == std::string_view::npos) end = comment.size();
        const std::string_view field = comment.substr(start, end - start);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return field.substr(name.size() + 1);
        start = end + 1;
    }
    return std::nullopt;
}

// The last segment of the address's path.
std::string_view file_name(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    return url.substr(url.rfind('/') + 1);
}

// The signature vouches for this very release: a package signed for another file or
// version (an older release above all) is not offered under this one's name.
std::expected<void, std::string> signed_for(const Update& update, const minisign::Signature& signature) {
    const struct {
        const char* field;
        std::string_view offered;
    } bindings[] = {{"file", file_name(update.url)}, {"version", update.version}};
    for (const auto& [field, offered] : bindings) {
        const auto named = comment_field(signature.trusted_comment, field);
        if (!named)
            return std::unexpected(fmt::format("the update's signature names no {} in its trusted comment", field));
        if (*named != offered)
            return std::unexpected(
                fmt::format("the update's signature is for the {} \"{}\", not for \"{}\"", field, *named, offered));
    }
    return {};
}

struct State {
    std::mutex mutex;
    std::optional<Update> checked;
    std::shared_ptr<const Package> downloaded;
};

std::expected<std::shared_ptr<State>, std::string> state_of(const App& app) {
    auto state = app.state<State>();
    if (!state) return std::unexpected(std::string("the updater service is not running"));
    return state;
}

std::expected<Update, std::string> last_checked(State& state) {
    const std::lock_guard lock(state.mutex);
    if (!state.checked) return std::unexpected(std::string("no update to download: check for one first"));
    return *state.checked;
}

// The package of the last update found, downloaded and verified.
std::expected<Package, std::string> download_checked(const App& app, State& state) {
    auto update = last_checked(state);
    if (!update) return std::unexpected(update.error());
    return download(*update, app.core()->context.updater.pubkey);
}

}  // namespace

std::expected<std::optional<Update>, std::string> check(const UpdaterConfig& config,
                                                        std::string_view current_version) {
    const auto override_endpoint = environment("MURMORA_UPDATE_ENDPOINT");
    const https::Policy policy{.loopback_http = override_endpoint.has_value()};
    const std::vector<std::string> endpoints =
        override_endpoint ? std::vector<std::string>{*override_endpoint} : config.endpoints;
    if (endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));

    std::string error;
    for (const std::string& endpoint : endpoints) {
        auto response = https::get(endpoint, policy, {.max_bytes = MAX_MANIFEST_BYTES});
        if (!response) {
            error = response.error();
            continue;
        }
        if (response->status < 200 || response->status > 299) {
            error = answered(*response);
            continue;
        }
        auto update = read_manifest(response->body, current_version);
        if (!update) {
            error = fmt::format("{} (from {})", update.error(), response->url);
            continue;
        }
        if (*update) (*update)->loopback_http = policy.loopback_http;
        return update;
    }
    return std::unexpected(error);
}

std::expected<Package, std::string> download(const Update& update, std::string_view pubkey) {
    // Everything that can be refused without the package is refused before it is fetched.
    const auto key = minisign::parse_public_key(pubkey);
    if (!key) return std::unexpected(fmt::format("the updater's public key is unusable: {}", key.error()));
    const auto signature = minisign::parse_signature(update.signature);
    if (!signature) return std::unexpected(fmt::format("the update's signature is unusable: {}", signature.error()));
    if (signature->key_id != key->key_id)
        return std::unexpected(fmt::format("the update was signed with key {}, not with the trusted key {}",
                                           minisign::key_id_text(signature->key_id),
                                           minisign::key_id_text(key->key_id)));
    // Checked against its global signature once the package is verified.
    if (auto bound = signed_for(update, *signature); !bound) return std::unexpected(bound.error());

    input::UniqueFd file(memfd_create("murmora-update", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file.valid())
        return std::unexpected(fmt::format("cannot make room for the update: {}", std::strerror(errno)));
    auto response = https::get(update.url, {.loopback_http = update.loopback_http},
                               {.total = std::chrono::minutes(15), .max_bytes = MAX_PACKAGE_BYTES}, file.get());
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299) return std::unexpected(answered(*response));

    // Sealed first: the bytes checked are the bytes installed.
    struct stat status {};
    if (fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        fstat(file.get(), &status) != 0)
        return std::unexpected(fmt::format("cannot seal the update: {}", std::strerror(errno)));
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapped = size ? mmap(nullptr, size, PROT_READ, MAP_SHARED, file.get(), 0) : nullptr;
    if (mapped == MAP_FAILED)
        return std::unexpected(fmt::format("cannot read the update back: {}", std::strerror(errno)));
    const std::unique_ptr<void, std::function<void(void*)>> mapping(mapped, [size](void* at) { munmap(at, size); });
    const std::span bytes(static_cast<const unsigned char*>(mapped), size);
    if (auto verified = minisign::verify(*key, *signature, bytes); !verified)
        return std::unexpected(fmt::format("the update from {} is refused: {}", response->url, verified.error()));
    return Package(std::move(file));
}

std::string Package::path() const { return fmt::format("/proc/{}/fd/{}", getpid(), file_.get()); }

std::vector<std::string> installer_command(const std::string& file, bool as_root,
                                           const std::optional<std::string>& installer) {
    if (installer) return {*installer, file};
    if (as_root) return {DPKG, "-i", file};
    return {PKEXEC, DPKG, "-i", file};
}

std::expected<void, std::string> install(const Package& package) {
    const auto command =
        installer_command(package.path(), geteuid() == 0, environment("MURMORA_UPDATE_INSTALLER"));
    std::vector<char*> argv;
    for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    g_autofree char* error_output = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, &error_output, &status,
                      &error)) {
        std::string text = fmt::format("cannot run the installer {}: {}", command[0], error->message);
        g_error_free(error);
        return std::unexpected(text);
    }
    if (g_spawn_check_wait_status(status, &error)) return {};
    std::string reason = trimmed(error_output ? error_output : "");
    if (reason.empty()) reason = error->message;
    g_error_free(error);
    return std::unexpected(fmt::format("the update could not be installed: {}", reason));
}

Json to_json(const Update& update) {
    return Json{{"version", update.version},
                {"currentVersion", update.current_version},
                {"date", update.date ? Json(*update.date) : Json()},
                {"body", update.body ? Json(*update.body) : Json()}};
}

Service service() {
    return {"updater", [](const App& app) -> std::expected<void, std::string> {
                app.manage(std::make_shared<State>());
                return {};
            }};
}

std::expected<Json, std::string> command_check(const App& app) {
    auto state = state_of(app);
    if (!state) return std::unexpected(state.error());
    const Context& context = app.core()->context;
    auto found = check(context.updater, context.version);
    if (!found) return std::unexpected(found.error());
    const std::lock_guard lock((*state)->mutex);
    (*state)->checked = *found;
    (*state)->downloaded.reset();
    return *found ? to_json(**found) : Json();
}

std::expected<Json, std::string> command_download(const App& app) {
    auto state = state_of(app);
    if (!state) return std::unexpected(state.error());
    auto package = download_checked(app, **state);
    if (!package) return std::unexpected(package.error());
    const std::lock_guard lock((*state)->mutex);
    (*state)->downloaded = std::make_shared<const Package>(std::move(*package));
    return Json();
}

std::expected<Json, std::string> command_install(const App& app) {
    auto state = state_of(app);
    if (!state) return std::unexpected(state.error());
    std::shared_ptr<const Package> package;
    {
        const std::lock_guard lock((*state)->mutex);
        package = (*state)->downloaded;
    }
    if (!package) return std::unexpected(std::string("no downloaded update to install: download one first"));
    if (auto installed = install(*package); !installed) return std::unexpected(installed.error());
    return Json();
}

std::expected<Json, std::string> command_download_and_install(const App& app) {
    auto state = state_of(app);
    if (!state) return std::unexpected(state.error());
    auto package = download_checked(app, **state);
    if (!package) return std::unexpected(package.error());
    if (auto installed = install(*package); !installed) return std::unexpected(installed.error());
    return Json();
}

}  // namespace shell::updater
