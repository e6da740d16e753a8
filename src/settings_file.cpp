// The settings file: where it lives, how it is read, and how a save replaces it safely.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "input/unique_fd.hpp"
#include "settings.hpp"

namespace settings {
namespace {

namespace fs = std::filesystem;

// Far beyond any record the settings screen makes: a bigger file is not a settings file.
constexpr std::size_t MAX_FILE_SIZE = 1 << 20;

constexpr std::string_view NOT_A_SETTINGS_FILE = "not a settings file";

// Loads and saves take this lock, so a read in this process never meets a half-written file.
std::mutex& file_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::unexpected<std::string> system_error(int error) {
    return std::unexpected(std::system_category().message(error));
}

std::unexpected<std::string> not_a_settings_file() { return std::unexpected(std::string(NOT_A_SETTINGS_FILE)); }

// ---------------------------------------------------------------- the file's place

std::optional<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    return std::nullopt;
}

// Where a save lands: the file itself, or what its symbolic links lead to, so that a link
// (into a dotfiles folder, say) stays a link.
fs::path link_target(fs::path path) {
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) break;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

}  // namespace

std::optional<fs::path> config_path() {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else if (auto home = home_dir()) {
        base = fs::path(*home) / ".config";
    } else {
        return std::nullopt;
    }
    return base / "murmora" / "settings.json";
}

// ---------------------------------------------------------------- reading

namespace {

// The file's text. Only a regular file of at most MAX_FILE_SIZE bytes is read: a FIFO, a
// device or a folder in its place is not a settings file. Opened without blocking, so that
// a FIFO cannot hold up start-up.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
    input::UniqueFd fd{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (!fd.valid()) return system_error(errno);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return system_error(errno);
    if (!S_ISREG(info.st_mode)) return not_a_settings_file();
    std::string text;
    char buffer[4096];
    while (text.size() <= MAX_FILE_SIZE) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error(errno);
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return not_a_settings_file();
}

}  // namespace

Settings load() {
    auto path = config_path();
    if (!path) return {};
    std::expected<std::string, std::string> text;
    {
        std::lock_guard lock(file_mutex());
        text = read_whole(*path);
    }
    if (!text) return {};
    auto record = parse(*text);
    return record ? std::move(*record) : Settings{};
}

// ---------------------------------------------------------------- replacing the file safely

namespace {

std::expected<void, std::string> write_all(int fd, std::string_view rest) {
    while (!rest.empty()) {
        ssize_t n = write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error(errno);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

struct Temporary {
    input::UniqueFd fd;
    fs::path name;
};

constexpr std::size_t TEMPORARY_DIGITS = 8;

// A fresh file beside `target`, named ".settings.json.<eight hex digits>" and created with
// the mode a new settings.json would get; the error is the system's number.
std::expected<Temporary, int> create_temporary(const fs::path& target) {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        fs::path name = target.parent_path() /
                        fmt::format(".{}.{:0{}x}", target.filename().string(), random(), TEMPORARY_DIGITS);
        input::UniqueFd fd{open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (fd.valid()) return Temporary{std::move(fd), std::move(name)};
        if (errno != EEXIST || attempt == 16) return std::unexpected(errno);
    }
}

// Whether `name` is that of a temporary file `create_temporary` makes for `target`.
bool is_temporary_of(std::string_view name, std::string_view target) {
    if (name.size() != target.size() + 2 + TEMPORARY_DIGITS || !name.starts_with('.')) return false;
    name.remove_prefix(1);
    if (!name.starts_with(target) || name[target.size()] != '.') return false;
    name.remove_prefix(target.size() + 1);
    return std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The whole text goes to the temporary file, reaches the disk, then takes the target's
// place in one rename: a full disk or a kill half-way leaves the stored record as it was.
std::expected<void, std::string> replace_whole(Temporary temporary, const fs::path& target,
                                               std::string_view text) {
    struct stat info {};
    std::expected<void, std::string> done;
    if (stat(target.c_str(), &info) == 0 && fchmod(temporary.fd.get(), info.st_mode & 07777) != 0)
        done = system_error(errno);
    if (done) done = write_all(temporary.fd.get(), text);
    if (done && fdatasync(temporary.fd.get()) != 0) done = system_error(errno);
    if (done && close(temporary.fd.release()) != 0) done = system_error(errno);
    if (done && rename(temporary.name.c_str(), target.c_str()) != 0) done = system_error(errno);
    if (!done) unlink(temporary.name.c_str());
    return done;
}

// The file rewritten where it is, for a folder that takes no new file. The new text goes
// over the old one, padded with blanks to the old length, before the file is cut to the new
// length: a save cut short leaves one whole record, never an empty file.
std::expected<void, std::string> rewrite_in_place(const fs::path& target, std::string_view text) {
    input::UniqueFd fd{open(target.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666)};
    if (!fd.valid()) return system_error(errno);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return system_error(errno);
    if (!S_ISREG(info.st_mode)) return not_a_settings_file();
    std::string padded(text);
    if (static_cast<std::size_t>(info.st_size) > padded.size()) padded.resize(info.st_size, ' ');
    if (auto written = write_all(fd.get(), padded); !written) return written;
    if (ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return system_error(errno);
    if (fdatasync(fd.get()) != 0) return system_error(errno);
    if (close(fd.release()) != 0) return system_error(errno);
    return {};
}

}  // namespace

std::expected<void, std::string> save(const Settings& record) {
    auto path = config_path();
    if (!path) return std::unexpected(std::string("no config dir"));
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::string text = file_form(record);

    std::lock_guard lock(file_mutex());
    const fs::path target = link_target(*path);
    // Only a regular file is replaced: a device or a FIFO in its place stays what it is.
    struct stat info {};
    if (stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return not_a_settings_file();
    // A settings.json that is not writable refuses the save and stays, as it would if it
    // were rewritten in place.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
        return system_error(errno);
    auto temporary = create_temporary(target);
    if (temporary) return replace_whole(std::move(*temporary), target, text);
    // A folder that is not writable still takes the save when the file itself is.
    if (temporary.error() == EACCES || temporary.error() == EPERM) return rewrite_in_place(target, text);
    return system_error(temporary.error());
}

std::expected<void, std::string> set_settings(const Settings& record) { return save(record); }

void remove_leftovers() {
    auto path = config_path();
    if (!path) return;
    std::lock_guard lock(file_mutex());
    const fs::path target = link_target(*path);
    const std::string name = target.filename().string();
    std::error_code ec;
    for (fs::directory_iterator entry(target.parent_path(), ec), end; !ec && entry != end; entry.increment(ec)) {
        std::error_code type_ec;
        if (is_temporary_of(entry->path().filename().string(), name) &&
            entry->symlink_status(type_ec).type() == fs::file_type::regular)
            unlink(entry->path().c_str());
    }
}

}  // namespace settings
