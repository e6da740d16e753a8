#include "gnome_shortcut.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <gio/gio.h>

#include "deadline.hpp"
#include "shell/program_file.hpp"
#include "unicode.hpp"

namespace gnome_shortcut {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NO_MAIN_KEY = "Combinaison invalide (touche principale manquante).";

// Far longer than gsettings takes, which is a few milliseconds.
constexpr std::chrono::seconds GSETTINGS_LIMIT{10};

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
using GText = std::unique_ptr<char, GFree>;

struct StrvFree {
    void operator()(char** strv) const { g_strfreev(strv); }
};
using Strv = std::unique_ptr<char*, StrvFree>;

// The errno behind a failed start, which GLib keeps only as its own code.
int start_errno(const GError* error) {
    if (!error || error->domain != G_SPAWN_ERROR) return 0;
    switch (error->code) {
    case G_SPAWN_ERROR_ACCES: return EACCES;
    case G_SPAWN_ERROR_PERM: return EPERM;
    case G_SPAWN_ERROR_TOO_BIG: return E2BIG;
    case G_SPAWN_ERROR_NOEXEC: return ENOEXEC;
    case G_SPAWN_ERROR_NAMETOOLONG: return ENAMETOOLONG;
    case G_SPAWN_ERROR_NOENT: return ENOENT;
    case G_SPAWN_ERROR_NOMEM: return ENOMEM;
    case G_SPAWN_ERROR_NOTDIR: return ENOTDIR;
    case G_SPAWN_ERROR_LOOP: return ELOOP;
    case G_SPAWN_ERROR_TXTBUSY: return ETXTBSY;
    case G_SPAWN_ERROR_IO: return EIO;
    case G_SPAWN_ERROR_NFILE: return ENFILE;
    case G_SPAWN_ERROR_MFILE: return EMFILE;
    case G_SPAWN_ERROR_INVAL: return EINVAL;
    case G_SPAWN_ERROR_ISDIR: return EISDIR;
    case G_SPAWN_ERROR_LIBBAD: return ELIBBAD;
    default: return 0;
    }
}

// Why a child could not be started: the system's text for its errno ("No such file or
// directory"), not GLib's whole sentence around it; GLib's only where it keeps no errno.
std::string take_start_error(GError* error) {
    const int code = start_errno(error);
    std::string text = code ? std::system_category().message(code) : error && error->message ? error->message : "";
    g_clear_error(&error);
    return text;
}

// Child output as UTF-8, invalid bytes replaced, white space trimmed at both ends.
std::string decode(GBytes* bytes) {
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    GText valid{g_utf8_make_valid(data ? data : "", static_cast<gssize>(size))};
    return std::string(unicode::trim(valid.get()));
}

std::string target(std::string_view schema, std::string_view path) {
    if (path.empty()) return std::string(schema);
    return fmt::format("{}:{}", schema, path);
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

// One gsettings child: separate arguments, no shell, standard input from /dev/null, both
// outputs collected. A child that has not ended within GSETTINGS_LIMIT is killed: the
// settings service it waits for does not answer.
std::expected<std::string, std::string> run_gsettings(std::vector<std::string> args) {
    args.insert(args.begin(), "gsettings");
    std::vector<const char*> argv;
    for (auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    std::unique_ptr<GSubprocessLauncher, GObjectUnref> launcher{g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE))};
    g_subprocess_launcher_set_stdin_file_path(launcher.get(), "/dev/null");
    GError* error = nullptr;
    std::unique_ptr<GSubprocess, GObjectUnref> child{
        g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error)};
    if (!child) return std::unexpected(fmt::format("gsettings introuvable: {}", take_start_error(error)));

    Deadline deadline(GSETTINGS_LIMIT);
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    bool ended = g_subprocess_communicate(child.get(), nullptr, deadline.cancellable(), &out, &err, &error);
    BytesPtr out_owner{out}, err_owner{err};
    if (!ended) {
        g_subprocess_force_exit(child.get());
        g_subprocess_wait(child.get(), nullptr, nullptr);
        if (deadline.expired())
            return std::unexpected(fmt::format("gsettings ne répond pas (délai de {} s dépassé)",
                                               GSETTINGS_LIMIT.count()));
        std::string text = error->message;
        g_error_free(error);
        return std::unexpected(text);
    }
    g_subprocess_wait(child.get(), nullptr, nullptr);
    if (g_subprocess_get_successful(child.get())) return decode(out);
    return std::unexpected(decode(err));
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
    auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

bool is_function_key(std::string_view piece) {
    return piece.size() > 1 && piece[0] == 'F' &&
           std::all_of(piece.begin() + 1, piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_one_character(std::string_view piece) {
    if (piece.empty() || !unicode::is_valid_utf8(piece)) return false;
    return g_utf8_strlen(piece.data(), static_cast<gssize>(piece.size())) == 1;
}

// Unicode's lower case of one character, the same in every locale (g_utf8_strdown follows
// the process locale: under Turkish "I" would become a dotless "ı").
std::string lower_case(gunichar c) {
    // The one character whose full lower case is two: "İ" is "i" and a combining dot.
    if (c == 0x130) return "i\u0307";
    char bytes[6];
    return std::string(bytes, static_cast<std::size_t>(g_unichar_to_utf8(g_unichar_tolower(c), bytes)));
}

std::optional<std::string_view> modifier_mark(std::string_view piece) {
    if (piece == "Ctrl" || piece == "Control") return "<Control>";
    if (piece == "Alt" || piece == "Option") return "<Alt>";
    if (piece == "Shift") return "<Shift>";
    if (piece == "Super" || piece == "Meta" || piece == "Cmd" || piece == "Command") return "<Super>";
    return std::nullopt;
}

std::string main_key(std::string_view piece) {
    constexpr std::array<std::string_view, 13> NAMED = {
        "Up", "Down", "Left", "Right", "Home", "End", "PageUp", "PageDown",
        "Insert", "Delete", "Enter", "Tab", "Backspace"};
    if (piece == "Space") return "space";
    if (std::find(NAMED.begin(), NAMED.end(), piece) != NAMED.end() || is_function_key(piece))
        return std::string(piece);
    if (is_one_character(piece)) return lower_case(g_utf8_get_char(piece.data()));
    return std::string(piece);
}

// /usr/bin/murmora when installed there, else this very program's file (as read at start-up:
// after an upgrade the kernel's link names the old image), else the bare name left to the
// search path.
std::string choose_executable() {
    std::error_code ec;
    if (fs::exists("/usr/bin/murmora", ec)) return "/usr/bin/murmora";
    const auto self = shell::program_file::path();
    if (self && unicode::is_valid_utf8(self->native())) return self->native();
    return "murmora";
}

// gsettings reads a value that does not parse as GVariant text as a plain string, unless
// it begins with a quote; a quoted command therefore goes as a GVariant string literal.
std::string as_gsettings_value(const std::string& text) {
    if (!text.starts_with('\'') && !text.starts_with('"')) return text;
    GVariant* variant = g_variant_ref_sink(g_variant_new_string(text.c_str()));
    GText printed{g_variant_print(variant, FALSE)};
    g_variant_unref(variant);
    return printed.get();
}

bool splits_as(const std::string& command, std::string_view executable) {
    int argc = 0;
    char** raw = nullptr;
    if (!g_shell_parse_argv(command.c_str(), &argc, &raw, nullptr)) return false;
    Strv argv{raw};
    return argc == 2 && argv.get()[0] == executable && std::string_view(argv.get()[1]) == "--toggle";
}

}  // namespace

std::expected<std::string, std::string> gsettings_get(std::string_view schema,
                                                      std::string_view path, std::string_view key) {
    return run_gsettings({"get", target(schema, path), std::string(key)});
}

std::expected<void, std::string> gsettings_set(std::string_view schema, std::string_view path,
                                               std::string_view key, std::string_view value) {
    auto result = run_gsettings({"set", target(schema, path), std::string(key), std::string(value)});
    if (!result) return std::unexpected(result.error());
    return {};
}

std::vector<std::string> parse_keybinding_list(std::string_view printed) {
    while (printed.starts_with("@as")) printed.remove_prefix(3);
    printed = trim_chars(unicode::trim(printed), "[]");
    std::vector<std::string> paths;
    while (true) {
        auto comma = printed.find(',');
        auto piece = trim_chars(unicode::trim(printed.substr(0, comma)), "'");
        if (!piece.empty()) paths.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        printed.remove_prefix(comma + 1);
    }
    return paths;
}

std::expected<std::vector<std::string>, std::string> read_keybinding_list() {
    auto printed = gsettings_get(LIST_SCHEMA, "", LIST_KEY);
    if (!printed) return std::unexpected(printed.error());
    return parse_keybinding_list(*printed);
}

std::string serialize_keybinding_list(const std::vector<std::string>& paths) {
    if (paths.empty()) return "@as []";
    std::string text = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) text += ", ";
        text += "'" + paths[i] + "'";
    }
    return text + "]";
}

std::expected<std::string, std::string> to_gnome_binding(std::string_view accelerator) {
    std::string modifiers;
    std::optional<std::string> key;
    while (true) {
        auto plus = accelerator.find('+');
        auto piece = unicode::trim(accelerator.substr(0, plus));
        if (!piece.empty()) {
            if (auto mark = modifier_mark(piece))
                modifiers += *mark;
            else
                key = main_key(piece);  // a later key replaces an earlier one
        }
        if (plus == std::string_view::npos) break;
        accelerator.remove_prefix(plus + 1);
    }
    if (!key) return std::unexpected(std::string(NO_MAIN_KEY));
    return modifiers + *key;
}

// GNOME splits the command as a command line, so a path with blanks, quotes or
// backslashes is quoted; any other path is written as it is.
std::string launch_command(std::string_view executable) {
    std::string plain = fmt::format("{} --toggle", executable);
    if (splits_as(plain, executable)) return plain;
    GText quoted{g_shell_quote(std::string(executable).c_str())};
    return fmt::format("{} --toggle", quoted.get());
}

std::optional<std::string> gnome_shortcut_status() {
    auto list = read_keybinding_list();
    if (!list || std::find(list->begin(), list->end(), ENTRY_PATH) == list->end())
        return std::nullopt;
    auto binding = gsettings_get(ENTRY_SCHEMA, ENTRY_PATH, "binding");
    if (!binding) return std::nullopt;
    auto text = trim_chars(*binding, "'");
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::expected<void, std::string> install_gnome_shortcut(std::string_view accelerator) {
    return install_gnome_shortcut(accelerator, choose_executable());
}

std::expected<void, std::string> install_gnome_shortcut(std::string_view accelerator,
                                                        std::string_view executable) {
    auto binding = to_gnome_binding(accelerator);
    if (!binding) return std::unexpected(binding.error());
    auto list = read_keybinding_list();
    if (!list) return std::unexpected(list.error());
    if (std::find(list->begin(), list->end(), ENTRY_PATH) == list->end()) {
        list->emplace_back(ENTRY_PATH);
        if (auto written = gsettings_set(LIST_SCHEMA, "", LIST_KEY, serialize_keybinding_list(*list));
            !written)
            return written;
    }
    // No rollback: a failure below leaves the earlier writes in place.
    if (auto written = gsettings_set(ENTRY_SCHEMA, ENTRY_PATH, "name", ENTRY_NAME); !written)
        return written;
    if (auto written = gsettings_set(ENTRY_SCHEMA, ENTRY_PATH, "command",
                                     as_gsettings_value(launch_command(executable)));
        !written)
        return written;
    return gsettings_set(ENTRY_SCHEMA, ENTRY_PATH, "binding", *binding);
}

std::expected<void, std::string> remove_gnome_shortcut() {
    auto list = read_keybinding_list();
    if (!list) return std::unexpected(list.error());
    std::erase(*list, ENTRY_PATH);
    return gsettings_set(LIST_SCHEMA, "", LIST_KEY, serialize_keybinding_list(*list));
}

std::expected<void, std::string> open_keyboard_settings() {
    std::array<char*, 3> argv = {const_cast<char*>("gnome-control-center"),
                                 const_cast<char*>("keyboard"), nullptr};
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts it through an intermediate child that
    // it reaps at once, so nothing is left to wait for.
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN),
                       nullptr, nullptr, nullptr, &error))
        return std::unexpected(
            fmt::format("Impossible d'ouvrir les paramètres clavier: {}", take_start_error(error)));
    return {};
}

}  // namespace gnome_shortcut
