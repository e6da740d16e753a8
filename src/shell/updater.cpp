/*
 * Carries an update from check to installation. check reads the manifest from each endpoint in
 * turn. download refuses a signature with the wrong key, file or version before fetching, then
 * fetches the package into a sealed memory file and verifies its bytes. install feeds that file to
 * the package installer on standard input. The updater service keeps one State per app: the
 * refused release, the last check's answer and the verified package. The commands read and write
 * it under its mutex, and a download is kept only if no later check answered meanwhile.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/core.hpp"
#include "shell/https.hpp"
#include "shell/minisign.hpp"
#include "shell/update_outcome.hpp"

namespace shell::updater {

namespace {

// Manifest bodies are capped at 1 MiB (1 << 20 bytes), and the installer's error output read back
// at 64 KiB (64 << 10).
constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;
constexpr std::size_t MAX_INSTALLER_MESSAGE_BYTES = 64 << 10;
constexpr const char* DPKG = "/usr/bin/dpkg";
constexpr const char* PKEXEC = "/usr/bin/pkexec";

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one both count as absent, so setting one to empty falls back
    // to the default behaviour.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::string trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    // For "  no space\n" the result is "no space". Empty or all-whitespace text gives an empty
    // string, which install reads as no message at all.
    return std::string(text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1));
}

std::string answered(const https::Response& response) {
    return fmt::format("the update server answered HTTP {} for {}", response.status, response.url);
}

// The value of the trusted comment's "name:" field, if it has one.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    // Fields are tab-separated, and the loop runs while start is at most the size, so text after
    // the last tab is still examined. For "timestamp:1\tfile:app.deb" and name "file" the result
    // is "app.deb". "filesize:3" does not match "file", because the character right after the name
    // must be the colon.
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
    // Both the file and the version fields must be present in the trusted comment and equal
    // exactly. A missing field is refused just like a mismatched one.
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

// answer_of is the number of the check that produced this update, carried along so a later check
// can invalidate work begun on it.
struct Checked {
    Update update;
    std::uint64_t answer_of = 0;
};

struct Downloaded {
    Package package;
    std::string version;
    std::uint64_t answer_of = 0;  // the check whose update it is
};

// Checks may overlap (each runs on a worker of its own): the answer kept is that of the
// latest check called that has answered, whatever order they answer in.
struct State {
    // Set once at service start, like refused. The remaining fields change under mutex.
    std::filesystem::path records;  // where the outcome of an update is kept
    std::optional<std::string> refused;
    std::mutex mutex;
    // Numbers each command_check call in order of calling, starting at 1; 0 in answer_of means no
    // check has answered yet.
    std::uint64_t checks_called = 0;
    std::uint64_t answer_of = 0;  // which check `checked` answered
    std::optional<Update> checked;
    // Cleared whenever a newer check answers, so install never uses a package from an answer that
    // was superseded.
    std::shared_ptr<const Downloaded> downloaded;
};

std::expected<std::shared_ptr<State>, std::string> state_of(const App& app) {
    auto state = app.state<State>();
    if (!state) return std::unexpected(std::string("the updater service is not running"));
    return state;
}

std::expected<Checked, std::string> last_checked(State& state) {
    const std::lock_guard lock(state.mutex);
    if (!state.checked) return std::unexpected(std::string("no update to download: check for one first"));
    return Checked{*state.checked, state.answer_of};
}

// The package of the last update found, downloaded and verified.
std::expected<Downloaded, std::string> download_checked(const App& app, State& state) {
    auto checked = last_checked(state);
    if (!checked) return std::unexpected(checked.error());
    // The download runs on a copy, outside the mutex, so other commands are not held up while it
    // lasts.
    auto package = download(checked->update, app.core()->context.updater.pubkey);
    if (!package) return std::unexpected(package.error());
    return Downloaded{std::move(*package), checked->update.version, checked->answer_of};
}

void print_line(const std::string& text) {
    const std::string line = text + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

// Only the install itself can fail this: a note that cannot be written is printed, and the install
// still returns a null Json as success. Without the note, the next start cannot detect a release
// that installed yet left another version running.
std::expected<Json, std::string> install_noted(const State& state, const Downloaded& downloaded) {
    if (auto installed = install(downloaded.package); !installed) return std::unexpected(installed.error());
    if (auto noted = note_installed(state.records, downloaded.version); !noted)
        print_line(fmt::format("the update to {} is installed but not noted: {}", downloaded.version, noted.error()));
    return Json();
}

}  // namespace

std::expected<std::optional<Update>, std::string> check(const UpdaterConfig& config,
                                                        std::string_view current_version) {
    const auto override_endpoint = environment("MURMORA_UPDATE_ENDPOINT");
    // Setting the override both replaces the configured endpoints and lets the policy accept plain
    // http on loopback. That flag is copied into the found update below so the package download
    // uses the same policy.
    const https::Policy policy{.loopback_http = override_endpoint.has_value()};
    const std::vector<std::string> endpoints =
        override_endpoint ? std::vector<std::string>{*override_endpoint} : config.endpoints;
    if (endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));

    std::string error;
    // Endpoints are tried in order. The first one whose manifest reads without error ends the
    // loop, including one that offers no newer release. If all fail, the error of the last one
    // tried is returned.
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
    // A signature made by any other key is refused here, before the package is fetched, with both
    // key ids shown.
    if (signature->key_id != key->key_id)
        return std::unexpected(fmt::format("the update was signed with key {}, not with the trusted key {}",
                                           minisign::key_id_text(signature->key_id),
                                           minisign::key_id_text(key->key_id)));
    // Checked against its global signature once the package is verified.
    if (auto bound = signed_for(update, *signature); !bound) return std::unexpected(bound.error());

    // Sealing must be allowed at creation for the seals added after the download to succeed.
    input::UniqueFd file(memfd_create("murmora-update", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file.valid())
        return std::unexpected(fmt::format("cannot make room for the update: {}", std::strerror(errno)));
    auto response = https::get(update.url, {.loopback_http = update.loopback_http},
                               {.total = std::chrono::minutes(15), .max_bytes = MAX_PACKAGE_BYTES}, file.get());
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299) return std::unexpected(answered(*response));

    // Sealed first: the bytes checked are the bytes installed.
    struct stat status {};
    // After these seals, the file can no longer be written, grown or shrunk, and F_SEAL_SEAL stops
    // the seals from being lifted. The bytes verified below are therefore the ones the installer
    // later reads.
    if (fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        fstat(file.get(), &status) != 0)
        return std::unexpected(fmt::format("cannot seal the update: {}", std::strerror(errno)));
    const auto size = static_cast<std::size_t>(status.st_size);
    // mmap rejects a zero length, so an empty file maps to null. The span is then empty and verify
    // judges zero bytes. A null unique_ptr never calls its deleter.
    void* mapped = size ? mmap(nullptr, size, PROT_READ, MAP_SHARED, file.get(), 0) : nullptr;
    if (mapped == MAP_FAILED)
        return std::unexpected(fmt::format("cannot read the update back: {}", std::strerror(errno)));
    const std::unique_ptr<void, std::function<void(void*)>> mapping(mapped, [size](void* at) { munmap(at, size); });
    const std::span bytes(static_cast<const unsigned char*>(mapped), size);
    if (auto verified = minisign::verify(*key, *signature, bytes); !verified)
        return std::unexpected(fmt::format("the update from {} is refused: {}", response->url, verified.error()));
    // The Package owns the sealed descriptor from here. Only a fully verified file ever becomes
    // one.
    return Package(std::move(file));
}

std::expected<input::UniqueFd, std::string> Package::reader() const {
    // Opened anew through our own descriptor: read-only, and at the start of the bytes.
    input::UniqueFd reader(open(fmt::format("/proc/self/fd/{}", file_.get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!reader.valid()) return std::unexpected(fmt::format("cannot read the update back: {}", std::strerror(errno)));
    return reader;
}

// An installer from the environment gets just the file, as in {installer, file}. As root the
// result is {dpkg, -i, file}; otherwise dpkg is run through pkexec.
std::vector<std::string> installer_command(const std::string& file, bool as_root,
                                           const std::optional<std::string>& installer) {
    if (installer) return {*installer, file};
    if (as_root) return {DPKG, "-i", file};
    return {PKEXEC, DPKG, "-i", file};
}

std::expected<void, std::string> install(const Package& package) {
    auto input = package.reader();
    if (!input) return std::unexpected(input.error());
    // The package is never named on disk: the argument is PACKAGE_ON_STDIN, and the bytes arrive
    // on the child's standard input.
    const auto command =
        installer_command(PACKAGE_ON_STDIN, geteuid() == 0, environment("MURMORA_UPDATE_INSTALLER"));
    std::vector<const char*> argv;
    for (const std::string& argument : command) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    // Its error output goes to a file of ours, not to a pipe: should this program die while
    // the installer runs, a pipe without a reader would kill it at its next message.
    input::UniqueFd errors(memfd_create("murmora-installer-errors", MFD_CLOEXEC));
    // The launcher takes ownership of the duplicate, while errors stays open here for reading back
    // the child's messages after it ends.
    input::UniqueFd installer_errors(errors.valid() ? dup(errors.get()) : -1);
    if (!installer_errors.valid())
        return std::unexpected(fmt::format("cannot make room for the installer's messages: {}", std::strerror(errno)));
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
    g_subprocess_launcher_take_stdin_fd(launcher, input->release());
    g_subprocess_launcher_take_stderr_fd(launcher, installer_errors.release());
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) installer = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    if (!installer) return std::unexpected(fmt::format("cannot run the installer {}: {}", command[0], error->message));
    if (!g_subprocess_wait(installer, nullptr, &error))
        return std::unexpected(fmt::format("the update could not be installed: {}", error->message));
    // Success returns at once. Otherwise error now describes the exit status, and it is used when
    // the installer printed nothing.
    if (g_spawn_check_wait_status(g_subprocess_get_status(installer), &error)) return {};
    std::string output(MAX_INSTALLER_MESSAGE_BYTES, '\0');
    // pread reads from offset 0 because the child's writes left the shared file offset at the end;
    // a plain read would see nothing.
    const ssize_t length = pread(errors.get(), output.data(), output.size(), 0);
    output.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    std::string reason = trimmed(output);
    if (reason.empty()) reason = error->message;
    return std::unexpected(fmt::format("the update could not be installed: {}", reason));
}

Json to_json(const Update& update) {
    // An absent date or body becomes JSON null, not an empty string.
    return Json{{"version", update.version},
                {"currentVersion", update.current_version},
                {"date", update.date ? Json(*update.date) : Json()},
                {"body", update.body ? Json(*update.body) : Json()}};
}

Service service() {
    return {"updater", [](const App& app) -> std::expected<void, std::string> {
                const Context& context = app.core()->context;
                auto state = std::make_shared<State>();
                // The records live under the user data directory, in a folder named by the
                // configuration's identifier. They are read here, at start, before any command can
                // install again.
                g_autofree char* records = g_build_filename(g_get_user_data_dir(), context.identifier.c_str(), nullptr);
                state->records = records;
                auto outcome = read_outcome(state->records, context.version);
                if (outcome.notice) print_line(*outcome.notice);
                state->refused = std::move(outcome.refused);
                app.manage(std::move(state));
                return {};
            }};
}

std::expected<Json, std::string> command_check(const App& app) {
    auto state = state_of(app);
    if (!state) return std::unexpected(state.error());
    State& kept = **state;
    std::uint64_t call = 0;
    {
        const std::lock_guard lock(kept.mutex);
        call = ++kept.checks_called;
    }
    const Context& context = app.core()->context;
    auto found = check(context.updater, context.version);
    if (!found) return std::unexpected(found.error());
    // A refused release is reported as no update at all, so it is never offered, downloaded or
    // installed again.
    if (*found && (*found)->version == kept.refused) *found = std::nullopt;
    const std::lock_guard lock(kept.mutex);
    // Only a later-called check replaces the answer. If check 2 answers before check 1, answer_of
    // becomes 2, and check 1's answer is still returned to its caller but not kept.
    if (call > kept.answer_of) {
        kept.answer_of = call;
        kept.checked = *found;
        kept.downloaded.reset();
    }
    return *found ? to_json(**found) : Json();
}

std::expected<Json, std::string> command_download(const App& app) {
    auto state = state_of(app);
    if (!state) return std::unexpected(state.error());
    auto downloaded = download_checked(app, **state);
    if (!downloaded) return std::unexpected(downloaded.error());
    const std::lock_guard lock((*state)->mutex);
    // A check answered meanwhile asks for a download of its own.
    if ((*state)->answer_of != downloaded->answer_of)
        return std::unexpected(std::string("the update was checked again during its download: download it again"));
    (*state)->downloaded = std::make_shared<const Downloaded>(std::move(*downloaded));
    return Json();
}

std::expected<Json, std::string> command_install(const App& app) {
    auto state = state_of(app);
    if (!state) return std::unexpected(state.error());
    std::shared_ptr<const Downloaded> downloaded;
    {
        const std::lock_guard lock((*state)->mutex);
        // The shared_ptr is copied under the lock and installed without it, so the package stays
        // alive even if a check resets downloaded meanwhile.
        downloaded = (*state)->downloaded;
    }
    if (!downloaded) return std::unexpected(std::string("no downloaded update to install: download one first"));
    return install_noted(**state, *downloaded);
}

std::expected<Json, std::string> command_download_and_install(const App& app) {
    auto state = state_of(app);
    if (!state) return std::unexpected(state.error());
    auto downloaded = download_checked(app, **state);
    if (!downloaded) return std::unexpected(downloaded.error());
    // The package goes straight to the installer without being kept in the state, so no check
    // answered meanwhile can stop it.
    return install_noted(**state, *downloaded);
}

}  // namespace shell::updater
