#include "settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "input/unique_fd.hpp"
#include "unicode.hpp"

namespace settings {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

enum Field { SHORTCUT, MODE, LANGUAGE, MIC_DEVICE_ID, AUTOSTART, FIELD_COUNT };
constexpr std::array<std::string_view, FIELD_COUNT> KEYS = {
    "shortcut", "mode", "language", "mic_device_id", "autostart"};

constexpr std::string_view SETTINGS_EXPECTED = "struct Settings";
constexpr std::string_view ARRAY_EXPECTED = "struct Settings with 5 elements";
constexpr std::string_view MODE_EXPECTED = "enum OutputMode";

// Nesting beyond this is refused rather than followed: a file of brackets must not exhaust
// the stack.
constexpr int MAX_DEPTH = 128;

// Loads and saves take this lock, so a read in this process never meets a half-written file.
std::mutex& file_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string system_text(int error) { return std::system_category().message(error); }

std::optional<OutputMode> mode_from_name(std::string_view name) {
    if (name == "transcribe") return OutputMode::Transcribe;
    if (name == "translate") return OutputMode::Translate;
    return std::nullopt;
}

std::string unknown_mode(std::string_view name) {
    return fmt::format("unknown variant `{}`, expected `transcribe` or `translate`", name);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t count) {
    return fmt::format("invalid length {}, expected {}", count, ARRAY_EXPECTED);
}

std::string_view expected_for(Field field) {
    switch (field) {
        case MODE: return MODE_EXPECTED;
        case MIC_DEVICE_ID: return "a string or null";
        case AUTOSTART: return "a boolean";
        default: return "a string";
    }
}

std::optional<Field> field_of(std::string_view key) {
    for (std::size_t i = 0; i < KEYS.size(); ++i)
        if (KEYS[i] == key) return static_cast<Field>(i);
    return std::nullopt;
}

// The fields met so far while reading one record.
struct Partial {
    std::optional<std::string> shortcut;
    std::optional<OutputMode> mode;
    std::optional<std::string> language;
    std::optional<std::string> mic_device_id;
    std::optional<bool> autostart;
    std::array<bool, FIELD_COUNT> seen{};

    std::expected<Settings, std::string> finish() && {
        for (Field field : {SHORTCUT, MODE, LANGUAGE, AUTOSTART})
            if (!seen[field]) return std::unexpected(fmt::format("missing field `{}`", KEYS[field]));
        return Settings{std::move(*shortcut), *mode, std::move(*language),
                        std::move(mic_device_id), *autostart};
    }
};

// A value as met in the text: its kind, and its text for strings, numbers and booleans.
struct Found {
    enum Kind { Null, Boolean, Number, String, Array, Object } kind;
    std::string text;
};

std::string describe(const Found& found) {
    switch (found.kind) {
        case Found::Null: return "null";
        case Found::Boolean: return fmt::format("boolean `{}`", found.text);
        case Found::Number: return fmt::format("number `{}`", found.text);
        case Found::String: return fmt::format("string \"{}\"", found.text);
        case Found::Array: return "array";
        case Found::Object: return "object";
    }
    return "value";
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A strict JSON reader over the file's text (RFC 8259, nothing more), reading the record
// as it goes so that a second occurrence of a key is seen where it stands. Every message
// ends with the place where the reading stopped.
class TextReader {
public:
    explicit TextReader(std::string_view text) : text_(text) {}

    std::expected<Settings, std::string> read() {
        skip_ws();
        std::expected<Settings, std::string> record = std::unexpected(std::string());
        if (peek() == '{') {
            record = object_form();
        } else if (peek() == '[') {
            record = array_form();
        } else {
            auto found = value(0);
            if (!found) return std::unexpected(found.error());
            return fail(invalid_type(describe(*found), SETTINGS_EXPECTED));
        }
        if (!record) return record;
        skip_ws();
        if (!at_end()) return fail("trailing characters");
        return record;
    }

private:
    using Result = std::expected<void, std::string>;

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    std::unexpected<std::string> fail(std::string_view message) const {
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return std::unexpected(fmt::format("{} at line {} column {}", message, line, column));
    }

    // After an element of an object or a list: a comma and more, or the closing bracket.
    enum class Next { More, Closed };
    std::expected<Next, std::string> next_item(char close, std::string_view what) {
        skip_ws();
        if (peek() == ',') {
            ++pos_;
            skip_ws();
            if (peek() == close) return fail("trailing comma");
            return Next::More;
        }
        if (peek() == close) {
            ++pos_;
            return Next::Closed;
        }
        if (at_end()) return fail(fmt::format("EOF while parsing {}", what));
        return fail(fmt::format("expected `,` or `{}`", close));
    }

    std::expected<Settings, std::string> object_form() {
        ++pos_;
        Partial partial;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            return std::move(partial).finish();
        }
        for (;;) {
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != '"') return fail("key must be a string");
            auto key = string();
            if (!key) return std::unexpected(key.error());
            auto field = field_of(*key);
            if (field) {
                if (partial.seen[*field]) return fail(fmt::format("duplicate field `{}`", *key));
                partial.seen[*field] = true;
            }
            if (auto colon = expect_colon(); !colon) return std::unexpected(colon.error());
            skip_ws();
            auto member = field ? read_field(*field, partial) : skip_value(1);
            if (!member) return std::unexpected(member.error());
            auto next = next_item('}', "an object");
            if (!next) return std::unexpected(next.error());
            if (*next == Next::Closed) return std::move(partial).finish();
        }
    }

    std::expected<Settings, std::string> array_form() {
        ++pos_;
        Partial partial;
        std::size_t count = 0;
        skip_ws();
        if (peek() == ']') {
            ++pos_;
            return fail(invalid_length(0));
        }
        for (;;) {
            skip_ws();
            Result element;
            if (count < FIELD_COUNT) {
                partial.seen[count] = true;
                element = read_field(static_cast<Field>(count), partial);
            } else {
                element = skip_value(1);  // counted, so that the message tells how many
            }
            if (!element) return std::unexpected(element.error());
            ++count;
            auto next = next_item(']', "a list");
            if (!next) return std::unexpected(next.error());
            if (*next == Next::Closed) break;
        }
        if (count != FIELD_COUNT) return fail(invalid_length(count));
        return std::move(partial).finish();
    }

    Result read_field(Field field, Partial& partial) {
        if (field == MODE) {
            auto mode = mode_value();
            if (!mode) return std::unexpected(mode.error());
            partial.mode = *mode;
            return {};
        }
        auto found = value(1);
        if (!found) return std::unexpected(found.error());
        switch (field) {
            case SHORTCUT:
            case LANGUAGE:
                if (found->kind != Found::String) break;
                (field == SHORTCUT ? partial.shortcut : partial.language) = std::move(found->text);
                return {};
            case MIC_DEVICE_ID:
                if (found->kind == Found::Null) return {};
                if (found->kind != Found::String) break;
                partial.mic_device_id = std::move(found->text);
                return {};
            case AUTOSTART:
                if (found->kind != Found::Boolean) break;
                partial.autostart = found->text == "true";
                return {};
            default:
                break;
        }
        return fail(invalid_type(describe(*found), expected_for(field)));
    }

    // The mode's name, or an object whose only member is a name with the value null.
    std::expected<OutputMode, std::string> mode_value() {
        if (peek() == '{') {
            ++pos_;
            skip_ws();
            if (peek() == '}') return fail("invalid value: empty object, expected enum OutputMode");
            if (peek() != '"') return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
            auto name = string();
            if (!name) return std::unexpected(name.error());
            auto mode = mode_from_name(*name);
            if (!mode) return fail(unknown_mode(*name));
            if (auto colon = expect_colon(); !colon) return std::unexpected(colon.error());
            skip_ws();
            auto found = value(2);
            if (!found) return std::unexpected(found.error());
            if (found->kind != Found::Null) return fail(invalid_type(describe(*found), "null"));
            skip_ws();
            if (peek() != '}') return fail("expected `}` after the only member of enum OutputMode");
            ++pos_;
            return *mode;
        }
        auto found = value(1);
        if (!found) return std::unexpected(found.error());
        if (found->kind != Found::String) return fail(invalid_type(describe(*found), MODE_EXPECTED));
        auto mode = mode_from_name(found->text);
        if (!mode) return fail(unknown_mode(found->text));
        return *mode;
    }

    Result expect_colon() {
        skip_ws();
        if (peek() != ':') return fail(at_end() ? "EOF while parsing an object" : "expected `:`");
        ++pos_;
        return {};
    }

    Result skip_value(int depth) {
        auto found = value(depth);
        if (!found) return std::unexpected(found.error());
        return {};
    }

    // Any JSON value; the members and elements of objects and arrays are checked and dropped.
    std::expected<Found, std::string> value(int depth) {
        if (at_end()) return fail("EOF while parsing a value");
        char c = peek();
        if (c == '{' || c == '[') {
            if (depth >= MAX_DEPTH) return fail("recursion limit exceeded");
            return c == '{' ? skip_object(depth) : skip_array(depth);
        }
        if (c == '"') {
            auto text = string();
            if (!text) return std::unexpected(text.error());
            return Found{Found::String, std::move(*text)};
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        for (std::string_view literal : {"true", "false", "null"}) {
            if (text_.substr(pos_, literal.size()) == literal) {
                pos_ += literal.size();
                if (literal == "null") return Found{Found::Null, {}};
                return Found{Found::Boolean, std::string(literal)};
            }
        }
        return fail("expected value");
    }

    std::expected<Found, std::string> skip_object(int depth) {
        ++pos_;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            return Found{Found::Object, {}};
        }
        for (;;) {
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != '"') return fail("key must be a string");
            if (auto key = string(); !key) return std::unexpected(key.error());
            if (auto colon = expect_colon(); !colon) return std::unexpected(colon.error());
            skip_ws();
            if (auto member = skip_value(depth + 1); !member) return std::unexpected(member.error());
            auto next = next_item('}', "an object");
            if (!next) return std::unexpected(next.error());
            if (*next == Next::Closed) return Found{Found::Object, {}};
        }
    }

    std::expected<Found, std::string> skip_array(int depth) {
        ++pos_;
        skip_ws();
        if (peek() == ']') {
            ++pos_;
            return Found{Found::Array, {}};
        }
        for (;;) {
            skip_ws();
            if (auto element = skip_value(depth + 1); !element) return std::unexpected(element.error());
            auto next = next_item(']', "a list");
            if (!next) return std::unexpected(next.error());
            if (*next == Next::Closed) return Found{Found::Array, {}};
        }
    }

    std::expected<Found, std::string> number() {
        std::size_t start = pos_;
        auto digits = [&] {
            std::size_t from = pos_;
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
            return pos_ > from;
        };
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (!digits()) {
            return fail("invalid number");
        }
        if (peek() == '.') {
            ++pos_;
            if (!digits()) return fail("invalid number");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digits()) return fail("invalid number");
        }
        return Found{Found::Number, std::string(text_.substr(start, pos_ - start))};
    }

    std::expected<char32_t, std::string> hex4() {
        if (text_.size() - pos_ < 4) return fail("EOF while parsing a string");
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= c - '0';
            else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
            else return fail("invalid escape");
        }
        return value;
    }

    // A string, unescaped. The text was checked as UTF-8 beforehand; an escape must still
    // make a whole code point, since a lone surrogate has no UTF-8 form.
    std::expected<std::string, std::string> string() {
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) return fail("EOF while parsing a string");
            char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end()) return fail("EOF while parsing a string");
            char escape = text_[pos_++];
            switch (escape) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return std::unexpected(cp.error());
                    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                        if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
                        pos_ += 2;
                        auto low = hex4();
                        if (!low) return std::unexpected(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, *cp);
                    break;
                }
                default:
                    --pos_;
                    return fail("invalid escape");
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.dump());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return fmt::format("number `{}`", value.dump());
        case Json::value_t::string:
            return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "binary data";
    }
}

std::expected<OutputMode, std::string> mode_from_json(const Json& value) {
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (auto mode = mode_from_name(name)) return *mode;
        return std::unexpected(unknown_mode(name));
    }
    if (!value.is_object()) return std::unexpected(invalid_type(describe(value), MODE_EXPECTED));
    if (value.empty())
        return std::unexpected(std::string("invalid value: empty object, expected enum OutputMode"));
    auto member = value.begin();
    auto mode = mode_from_name(member.key());
    if (!mode) return std::unexpected(unknown_mode(member.key()));
    if (!member.value().is_null()) return std::unexpected(invalid_type(describe(member.value()), "null"));
    if (value.size() > 1)
        return std::unexpected(fmt::format(
            "invalid value: object with {} members, expected enum OutputMode with one member",
            value.size()));
    return *mode;
}

std::expected<void, std::string> field_from_json(Field field, const Json& value, Partial& partial) {
    partial.seen[field] = true;
    switch (field) {
        case MODE: {
            auto mode = mode_from_json(value);
            if (!mode) return std::unexpected(mode.error());
            partial.mode = *mode;
            return {};
        }
        case SHORTCUT:
        case LANGUAGE:
            if (!value.is_string()) break;
            (field == SHORTCUT ? partial.shortcut : partial.language) = value.get<std::string>();
            return {};
        case MIC_DEVICE_ID:
            if (value.is_null()) return {};
            if (!value.is_string()) break;
            partial.mic_device_id = value.get<std::string>();
            return {};
        case AUTOSTART:
            if (!value.is_boolean()) break;
            partial.autostart = value.get<bool>();
            return {};
        default:
            break;
    }
    return std::unexpected(invalid_type(describe(value), expected_for(field)));
}

void write_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    out += '"';
}

std::string render(const Settings& record, bool pretty) {
    std::array<std::string, FIELD_COUNT> values;
    write_string(values[SHORTCUT], record.shortcut);
    write_string(values[MODE], mode_name(record.mode));
    write_string(values[LANGUAGE], record.language);
    if (record.mic_device_id)
        write_string(values[MIC_DEVICE_ID], *record.mic_device_id);
    else
        values[MIC_DEVICE_ID] = "null";
    values[AUTOSTART] = record.autostart ? "true" : "false";

    std::string out = pretty ? "{\n" : "{";
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
        if (pretty) out += "  ";
        write_string(out, KEYS[i]);
        out += pretty ? ": " : ":";
        out += values[i];
        if (i + 1 < FIELD_COUNT) out += ',';
        if (pretty) out += '\n';
    }
    out += '}';
    return out;
}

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

// Far beyond any record the settings screen makes: a bigger file is not a settings file.
constexpr std::size_t MAX_FILE_SIZE = 1 << 20;

constexpr std::string_view NOT_A_SETTINGS_FILE = "not a settings file";

std::unexpected<std::string> system_error(int error) { return std::unexpected(system_text(error)); }

// The file's text. Only a regular file of at most MAX_FILE_SIZE bytes is read: a FIFO, a
// device or a folder in its place is not a settings file. Opened without blocking, so that
// a FIFO cannot hold up start-up.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
    input::UniqueFd fd{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (!fd.valid()) return system_error(errno);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return system_error(errno);
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(NOT_A_SETTINGS_FILE));
    std::string text;
    char buffer[4096];
    while (text.size() <= MAX_FILE_SIZE) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error(errno);
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return std::unexpected(std::string(NOT_A_SETTINGS_FILE));
}

std::expected<void, std::string> write_all(int fd, std::string_view rest) {
    while (!rest.empty()) {
        ssize_t n = write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error(errno);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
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

struct Temporary {
    input::UniqueFd fd;
    fs::path name;
};

// A fresh file beside `target`, created with the mode a new settings.json would get; the
// error is the system's number.
std::expected<Temporary, int> create_temporary(const fs::path& target) {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        fs::path name = target.parent_path() /
                        fmt::format(".{}.{:08x}", target.filename().string(), random());
        input::UniqueFd fd{open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (fd.valid()) return Temporary{std::move(fd), std::move(name)};
        if (errno != EEXIST || attempt == 16) return std::unexpected(errno);
    }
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
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(NOT_A_SETTINGS_FILE));
    std::string padded(text);
    if (static_cast<std::size_t>(info.st_size) > padded.size()) padded.resize(info.st_size, ' ');
    if (auto written = write_all(fd.get(), padded); !written) return written;
    if (ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) return system_error(errno);
    if (fdatasync(fd.get()) != 0) return system_error(errno);
    if (close(fd.release()) != 0) return system_error(errno);
    return {};
}

// "settings.json" plus a dot in front and a dot and eight hexadecimal digits behind: the
// name of a temporary file of ours.
bool is_temporary_of(std::string_view name, std::string_view target) {
    constexpr std::size_t DIGITS = 8;
    if (name.size() != target.size() + 2 + DIGITS || !name.starts_with('.')) return false;
    name.remove_prefix(1);
    if (!name.starts_with(target) || name[target.size()] != '.') return false;
    name.remove_prefix(target.size() + 1);
    return std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string_view mode_name(OutputMode mode) {
    return mode == OutputMode::Translate ? "translate" : "transcribe";
}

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

std::expected<Settings, std::string> parse(std::string_view text) {
    if (!unicode::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8"));
    return TextReader(text).read();
}

std::expected<Settings, std::string> from_json(const Json& value) {
    Partial partial;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            auto field = field_of(key);
            if (!field) continue;
            if (auto read = field_from_json(*field, member, partial); !read)
                return std::unexpected(read.error());
        }
        return std::move(partial).finish();
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size() && i < FIELD_COUNT; ++i) {
            if (auto read = field_from_json(static_cast<Field>(i), value[i], partial); !read)
                return std::unexpected(read.error());
        }
        if (value.size() != FIELD_COUNT) return std::unexpected(invalid_length(value.size()));
        return std::move(partial).finish();
    }
    return std::unexpected(invalid_type(describe(value), SETTINGS_EXPECTED));
}

Json to_json(const Settings& record) {
    Json object = Json::object();
    object["shortcut"] = record.shortcut;
    object["mode"] = std::string(mode_name(record.mode));
    object["language"] = record.language;
    object["mic_device_id"] = record.mic_device_id ? Json(*record.mic_device_id) : Json(nullptr);
    object["autostart"] = record.autostart;
    return object;
}

std::string file_form(const Settings& record) { return render(record, true); }

std::string compact_form(const Settings& record) { return render(record, false); }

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
    if (stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return std::unexpected(std::string(NOT_A_SETTINGS_FILE));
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

std::expected<void, std::string> set_settings(const Settings& record) { return save(record); }

}  // namespace settings
