// Accelerator text -> modifiers and one physical key, for the global-shortcut grabber.
#include <X11/keysym.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "shell/global_shortcuts.hpp"

namespace shell::global_shortcuts {

namespace {

// One row of NAMED_KEYS. A match returns `name` as the key's canonical spelling, whatever case the
// user typed.
struct KeyName {
    std::string_view name;
    std::string_view xkb;
    std::uint32_t keysym;
};

// Every key name the settings page writes that is not a letter, a digit or a function key,
// with the XKB name of its position and its symbol on a US layout.
constexpr std::array NAMED_KEYS = {
    KeyName{"Space", "SPCE", XK_space},
    KeyName{"Enter", "RTRN", XK_Return},
    KeyName{"Tab", "TAB", XK_Tab},
    KeyName{"Backspace", "BKSP", XK_BackSpace},
    KeyName{"Minus", "AE11", XK_minus},
    KeyName{"Equal", "AE12", XK_equal},
    KeyName{"BracketLeft", "AD11", XK_bracketleft},
    KeyName{"BracketRight", "AD12", XK_bracketright},
    KeyName{"Backslash", "BKSL", XK_backslash},
    KeyName{"Semicolon", "AC10", XK_semicolon},
    KeyName{"Quote", "AC11", XK_apostrophe},
    KeyName{"Backquote", "TLDE", XK_grave},
    KeyName{"Comma", "AB08", XK_comma},
    KeyName{"Period", "AB09", XK_period},
    KeyName{"Slash", "AB10", XK_slash},
    KeyName{"Home", "HOME", XK_Home},
    KeyName{"End", "END", XK_End},
    KeyName{"PageUp", "PGUP", XK_Prior},
    KeyName{"PageDown", "PGDN", XK_Next},
    KeyName{"Insert", "INS", XK_Insert},
    KeyName{"Delete", "DELE", XK_Delete},
    KeyName{"Up", "UP", XK_Up},
    KeyName{"Down", "DOWN", XK_Down},
    KeyName{"Left", "LEFT", XK_Left},
    KeyName{"Right", "RGHT", XK_Right},
    KeyName{"NumpadAdd", "KPAD", XK_KP_Add},
    KeyName{"NumpadSubtract", "KPSU", XK_KP_Subtract},
    KeyName{"NumpadMultiply", "KPMU", XK_KP_Multiply},
    KeyName{"NumpadDivide", "KPDV", XK_KP_Divide},
    KeyName{"NumpadDecimal", "KPDL", XK_KP_Decimal},
    KeyName{"NumpadEnter", "KPEN", XK_KP_Enter},
};

// Letters by keyboard row, in the order of the XKB position names (AD01 is Q, AC01 is A...).
constexpr std::array<std::string_view, 3> LETTER_ROWS = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
// Matched by index with LETTER_ROWS; the column is the 1-based place in the row, so S, at index 1
// of "ASDFGHJKL", becomes AC02.
constexpr std::array<std::string_view, 3> LETTER_ROW_NAMES = {"AD", "AC", "AB"};

// Sizes are compared first, so std::equal never reads past `b`. Characters pass through unsigned
// char because tolower takes no negative values.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Only outer whitespace is removed: "Page Up" keeps its inner space and matches no key name.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Sets the modifier named by `part`; false when `part` names none.
bool apply_modifier(std::string_view part, Modifiers& modifiers) {
    // Each branch below returns the value of the assignment, which is true, so the flag is set and
    // reported in one step. A repeat such as "Ctrl+Control" sets the same flag again and is
    // accepted.
    const auto any_of = [part](std::initializer_list<std::string_view> names) {
        return std::ranges::any_of(names, [part](std::string_view n) { return equals_ignoring_case(part, n); });
    };
    if (any_of({"Ctrl", "Control"})) return modifiers.ctrl = true;
    if (any_of({"Alt", "Option"})) return modifiers.alt = true;
    if (any_of({"Shift"})) return modifiers.shift = true;
    if (any_of({"Super", "Meta", "Cmd", "Command"})) return modifiers.super = true;
    return false;
}

// At most two digits, so "F01" reads as 1 and becomes F1; the range check is left to the caller.
std::optional<unsigned> decimal(std::string_view digits) {
    if (digits.empty() || digits.size() > 2) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Returns the key with empty modifiers. Checks run in this order: one character, then function
// keys, numpad digits and finally the named table.
std::optional<Accelerator> key_named(std::string_view part) {
    Accelerator key;
    if (part.size() == 1) {
        // Upper-cased, so "q" and "Q" give the same key, stored as "Q".
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
        if (c >= '0' && c <= '9') {
            // The digit row runs 1..9 then 0 (AE01..AE10).
            const int column = c == '0' ? 10 : c - '0';
            // XK_0 to XK_9 are consecutive: '5' gives AE05 and XK_5, and '0' gives AE10 and XK_0.
            return Accelerator{{}, std::string(1, c), fmt::format("AE{:02}", column),
                               static_cast<std::uint32_t>(XK_0 + (c - '0'))};
        }
        // XK_a plus the letter's offset gives the lower-case keysym: 'A' gives AC01 and XK_a.
        for (std::size_t row = 0; row < LETTER_ROWS.size(); ++row)
            if (auto column = LETTER_ROWS[row].find(c); column != std::string_view::npos)
                return Accelerator{{}, std::string(1, c), fmt::format("{}{:02}", LETTER_ROW_NAMES[row], column + 1),
                                   static_cast<std::uint32_t>(XK_a + (c - 'A'))};
        // A single punctuation mark such as "-" is refused here; it must be spelled "Minus".
        return std::nullopt;
    }
    if (part.size() >= 2 && (part[0] == 'F' || part[0] == 'f')) {
        // "f12" gives "F12", "FK12" and XK_F1 + 11. A part such as "Fx" fails here and falls
        // through to the later checks.
        if (auto n = decimal(part.substr(1)); n && *n >= 1 && *n <= 24)
            return Accelerator{{}, fmt::format("F{}", *n), fmt::format("FK{:02}", *n),
                               static_cast<std::uint32_t>(XK_F1 + (*n - 1))};
    }
    constexpr std::string_view numpad = "Numpad";
    // Exactly "Numpad" plus one digit, with the prefix matched ignoring case: "numpad7" gives
    // "Numpad7", "KP7" and XK_KP_0 + 7.
    if (part.size() == numpad.size() + 1 && equals_ignoring_case(part.substr(0, numpad.size()), numpad) &&
        part.back() >= '0' && part.back() <= '9') {
        const char digit = part.back();
        return Accelerator{{}, fmt::format("Numpad{}", digit), fmt::format("KP{}", digit),
                           static_cast<std::uint32_t>(XK_KP_0 + (digit - '0'))};
    }
    for (const auto& named : NAMED_KEYS)
        if (equals_ignoring_case(part, named.name))
            return Accelerator{{}, std::string(named.name), std::string(named.xkb), named.keysym};
    return std::nullopt;
}

}  // namespace

// Parts are split on '+' and trimmed. Modifiers may come in any order and may repeat, but exactly
// one main key is allowed: "ctrl + alt + space" gives Ctrl and Alt with Space, SPCE and XK_space.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    // Blank text gets its own message before any splitting.
    if (trim(text).empty()) return std::unexpected("Raccourci vide.");
    Modifiers modifiers;
    std::optional<Accelerator> key;
    std::string_view rest = text;
    while (true) {
        // For the last part, `plus` is npos and substr takes the rest.
        const auto plus = rest.find('+');
        const std::string_view part = trim(rest.substr(0, plus));
        // An empty part refuses "Ctrl++" and a trailing '+', so the plus key is reachable only as
        // NumpadAdd.
        if (part.empty())
            return std::unexpected(fmt::format("Raccourci invalide « {} » : élément vide.", text));
        if (!apply_modifier(part, modifiers)) {
            auto named = key_named(part);
            if (!named)
                return std::unexpected(fmt::format("Touche inconnue « {} » dans le raccourci « {} ».", part, text));
            if (key)
                return std::unexpected(fmt::format(
                    "Raccourci invalide « {} » : une seule touche principale est possible (« {} » et « {} »).", text,
                    key->key, named->key));
            key = std::move(named);
        }
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    // Modifiers alone, such as "Ctrl+Alt", are refused.
    if (!key) return std::unexpected("Combinaison invalide (touche principale manquante).");
    // key_named always yields empty modifiers, so they are attached only here.
    key->modifiers = modifiers;
    return *std::move(key);
}

}  // namespace shell::global_shortcuts
