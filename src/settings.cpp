// The record's JSON forms: reading it from the file's text or from a parsed value, by one
// field reader, and writing it in the file form and the compact form.
#include "settings.hpp"

#include <array>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "unicode.hpp"

namespace settings {
namespace {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- the record's fields

enum Field { SHORTCUT, MODE, LANGUAGE, MIC_DEVICE_ID, AUTOSTART, FIELD_COUNT };
// The key order is also the array form's field order and the order both written forms use.
constexpr std::array<std::string_view, FIELD_COUNT> KEYS = {
    "shortcut", "mode", "language", "mic_device_id", "autostart"};

// This does a linear search over the five keys; any other key gives nullopt, and readers skip such
// keys.
std::optional<Field> field_of(std::string_view key) {
    for (std::size_t i = 0; i < KEYS.size(); ++i)
        if (KEYS[i] == key) return static_cast<Field>(i);
    return std::nullopt;
}

constexpr std::string_view SETTINGS_EXPECTED = "struct Settings";
// The array form must hold exactly one element per field.
constexpr std::string_view ARRAY_EXPECTED = "struct Settings with 5 elements";
constexpr std::string_view MODE_EXPECTED = "enum OutputMode";

// Only these two lowercase names are accepted; any other text is an unknown mode.
std::optional<OutputMode> mode_from_name(std::string_view name) {
    if (name == "transcribe") return OutputMode::Transcribe;
    if (name == "translate") return OutputMode::Translate;
    return std::nullopt;
}

std::unexpected<std::string> unknown_mode(std::string_view name) {
    return std::unexpected(fmt::format("unknown variant `{}`, expected `transcribe` or `translate`", name));
}

// Names the kind of a JSON value, with its text for scalars. A string is shown inside quotes
// without escaping.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.dump());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return fmt::format("number `{}`", value.dump());
        case Json::value_t::string: return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "binary data";
    }
}

std::unexpected<std::string> invalid_type(const Json& found, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

std::unexpected<std::string> invalid_length(std::size_t count) {
    return std::unexpected(fmt::format("invalid length {}, expected {}", count, ARRAY_EXPECTED));
}

// The mode's name, or an object whose only member is a name with the value null.
std::expected<OutputMode, std::string> mode_from_json(const Json& value) {
    // The plain form is a name such as "translate".
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (auto mode = mode_from_name(name)) return *mode;
        return unknown_mode(name);
    }
    if (!value.is_object()) return invalid_type(value, MODE_EXPECTED);
    // The object form's checks run in this order: empty, then the first member's name, then its
    // null value, then the member count.
    if (value.empty()) return std::unexpected(std::string("invalid value: empty object, expected enum OutputMode"));
    auto member = value.begin();
    auto mode = mode_from_name(member.key());
    if (!mode) return unknown_mode(member.key());
    if (!member.value().is_null()) return invalid_type(member.value(), "null");
    // Example: {"translate":null,"x":1} passes the name and null checks on its first member and
    // fails here with 2 members.
    if (value.size() > 1)
        return std::unexpected(fmt::format(
            "invalid value: object with {} members, expected enum OutputMode with one member", value.size()));
    return *mode;
}

// The fields met so far while reading one record.
struct Partial {
    std::optional<std::string> shortcut;
    std::optional<OutputMode> mode;
    std::optional<std::string> language;
    std::optional<std::string> mic_device_id;
    std::optional<bool> autostart;
    // This records which fields appeared, even when their value left the optional empty, as a null
    // mic_device_id does.
    std::array<bool, FIELD_COUNT> seen{};

    std::expected<void, std::string> read(Field field, const Json& value) {
        // The field is marked seen before its value is checked, but any check failure ends the
        // whole read anyway.
        seen[field] = true;
        switch (field) {
            case MODE: {
                auto read = mode_from_json(value);
                if (!read) return std::unexpected(read.error());
                mode = *read;
                return {};
            }
            case SHORTCUT:
            case LANGUAGE:
                if (!value.is_string()) return invalid_type(value, "a string");
                (field == SHORTCUT ? shortcut : language) = value.get<std::string>();
                return {};
            case MIC_DEVICE_ID:
                // A null leaves mic_device_id empty, and the record then carries no device.
                if (value.is_null()) return {};
                if (!value.is_string()) return invalid_type(value, "a string or null");
                mic_device_id = value.get<std::string>();
                return {};
            case AUTOSTART:
                if (!value.is_boolean()) return invalid_type(value, "a boolean");
                autostart = value.get<bool>();
                return {};
            // FIELD_COUNT is not a real field and is never passed in; this branch does nothing.
            case FIELD_COUNT: break;
        }
        return {};
    }

    std::expected<Settings, std::string> finish() && {
        // mic_device_id is the only optional field; a record without it gets no device. Missing
        // fields are reported in this order.
        for (Field field : {SHORTCUT, MODE, LANGUAGE, AUTOSTART})
            if (!seen[field]) return std::unexpected(fmt::format("missing field `{}`", KEYS[field]));
        // Every optional dereferenced here was filled, because each field checked above was seen
        // and read without error.
        return Settings{std::move(*shortcut), *mode, std::move(*language), std::move(mic_device_id), *autostart};
    }
};

}  // namespace

std::expected<Settings, std::string> from_json(const Json& value) {
    Partial partial;
    if (value.is_object()) {
        // Unknown keys are skipped, and the first bad field value ends the read with its error.
        for (const auto& [key, member] : value.items()) {
            auto field = field_of(key);
            if (!field) continue;
            if (auto read = partial.read(*field, member); !read) return std::unexpected(read.error());
        }
        return std::move(partial).finish();
    }
    if (value.is_array()) {
        // At most five elements are read, so a bad element is reported before a wrong length.
        // Example: six valid elements give "invalid length 6".
        for (std::size_t i = 0; i < value.size() && i < FIELD_COUNT; ++i)
            if (auto read = partial.read(static_cast<Field>(i), value[i]); !read) return std::unexpected(read.error());
        if (value.size() != FIELD_COUNT) return invalid_length(value.size());
        return std::move(partial).finish();
    }
    // Any value that is neither an object nor an array, such as a string or number, is rejected
    // here.
    return invalid_type(value, SETTINGS_EXPECTED);
}

// ---------------------------------------------------------------- reading the file's text

namespace {

// Deeper nesting is refused: no record needs it, and a file of brackets must not build a
// tree of a million levels.
constexpr int MAX_DEPTH = 128;

// What the parsed value cannot show any more, looked at while the text is parsed: a field's
// key twice in the record's object, a mode object with a member twice, and nesting too deep.
// The first of these ends the parse.
class TextRules {
public:
    struct Refusal {
        std::string message;
    };

    // Returning true keeps every value. A Refusal thrown here leaves the parse and is caught in
    // parse().
    bool operator()(int depth, Json::parse_event_t event, const Json& parsed) {
        using Event = Json::parse_event_t;
        switch (event) {
            case Event::object_start:
                // This must run before kind_of_object, so that an object in the array's second
                // place is already known to be the mode.
                element_starts(depth);
                // The root is at depth 0, so the 129th nested bracket is refused.
                if (depth >= MAX_DEPTH) throw Refusal{"recursion limit exceeded"};
                objects_.push_back({{}, kind_of_object(depth)});
                break;
            case Event::array_start:
                element_starts(depth);
                if (depth >= MAX_DEPTH) throw Refusal{"recursion limit exceeded"};
                if (depth == 0) root_is_array_ = true;
                break;
            case Event::value: element_starts(depth); break;
            case Event::key: key(depth, parsed.get_ref<const std::string&>()); break;
            // Every object_start pushed an entry, so the stack's top is always the object whose
            // keys are arriving.
            case Event::object_end: objects_.pop_back(); break;
            case Event::array_end: break;
        }
        return true;
    }

private:
    // Record is the root object and Mode is the mode field's object value; keys are tracked only
    // in these two.
    enum class Kind { Record, Mode, Other };
    struct Object {
        std::unordered_set<std::string> keys;
        Kind kind;
    };

    // The field whose value is being read at depth 1: by its key in the object form, by
    // its place in the array form.
    void element_starts(int depth) {
        if (depth != 1 || !root_is_array_) return;
        // A sixth or later element names no field, so an object there is Other.
        field_ = elements_ < FIELD_COUNT ? std::optional(static_cast<Field>(elements_)) : std::nullopt;
        ++elements_;
    }

    Kind kind_of_object(int depth) const {
        if (depth == 0) return Kind::Record;
        // In the object form, field_ was set by the key just before this value; in the array form,
        // it was set by element_starts.
        if (depth == 1 && field_ == MODE) return Kind::Mode;
        return Kind::Other;
    }

    void key(int depth, const std::string& name) {
        Object& object = objects_.back();
        if (depth == 1) field_ = field_of(name);
        // The key is newly inserted, or it sits in an object whose keys are not tracked.
        if (object.kind == Kind::Other || object.keys.insert(name).second) return;
        // A repeated unknown key in the record is allowed and raises no error.
        if (object.kind == Kind::Record && field_of(name))
            throw Refusal{fmt::format("duplicate field `{}`", name)};
        if (object.kind == Kind::Mode)
            throw Refusal{fmt::format("invalid value: `{}` twice, expected enum OutputMode with one member", name)};
    }

    std::vector<Object> objects_;
    bool root_is_array_ = false;
    std::size_t elements_ = 0;
    std::optional<Field> field_;
};

// This is the UTF-8 encoding of U+FEFF.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}  // namespace

std::expected<Settings, std::string> parse(std::string_view text) {
    // These checks run on the raw text before the parser sees it, and each gives its own message.
    if (!unicode::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8"));
    // The parser takes a NUL byte for the end of the text, and JSON has none outside escapes.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("a NUL byte in the text"));
    // The parser would skip it; JSON text has none.
    if (text.starts_with(BYTE_ORDER_MARK)) return std::unexpected(std::string("a byte-order mark before the value"));
    Json value;
    try {
        // The parser's own errors come back with the library's message text.
        value = Json::parse(text.begin(), text.end(), TextRules());
    } catch (const TextRules::Refusal& refusal) {
        return std::unexpected(refusal.message);
    } catch (const Json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    // The parsed value then goes through the same field reader as a value received whole.
    return from_json(value);
}

// ---------------------------------------------------------------- writing

namespace {

// Writes a JSON string literal. Bytes of 0x80 and above are copied unchanged, so UTF-8 text passes
// through as it is.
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

// Field values are rendered first and then joined in KEYS order. The pretty form puts each field
// on its own line, indented two spaces, with ": "; the compact form has no whitespace.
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
        // No comma follows the last field.
        if (i + 1 < FIELD_COUNT) out += ',';
        if (pretty) out += '\n';
    }
    out += '}';
    return out;
}

}  // namespace

// Any mode other than Translate is written as "transcribe".
std::string_view mode_name(OutputMode mode) { return mode == OutputMode::Translate ? "translate" : "transcribe"; }

// The ordered JSON object keeps these insertion positions, matching the KEYS order of the text
// forms.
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

}  // namespace settings
