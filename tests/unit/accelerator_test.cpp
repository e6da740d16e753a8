/*
 * Unit tests of parse_accelerator, which parses shortcut text such as "Ctrl+Alt+Space". They check
 * four things: every key name the settings page writes resolves to its XKB key name and keysym,
 * letters and digits land on distinct keys, modifiers parse in each accepted spelling, case and
 * order, and each rejected text gets its exact French error message.
 */
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "shell/global_shortcuts.hpp"

namespace {

using shell::global_shortcuts::Accelerator;
using shell::global_shortcuts::Modifiers;
using shell::global_shortcuts::parse_accelerator;

// One expected parse: the key name as text, the XKB key name such as "AC01", and the keysym.
struct KeyCase {
    std::string name;  // as the settings page writes it
    std::string xkb;
    std::uint32_t keysym;
};

// Every key name the settings page can write, with the physical key it stands for.
std::vector<KeyCase> page_key_names() {
    // Letters expect the lowercase keysym (XK_a for "A"). The numpad keys have keysyms of their
    // own, distinct from the main row's digits and signs.
    std::vector<KeyCase> cases = {
        {"A", "AC01", XK_a},       {"Q", "AD01", XK_q},          {"P", "AD10", XK_p},
        {"L", "AC09", XK_l},       {"Z", "AB01", XK_z},          {"M", "AB07", XK_m},
        {"1", "AE01", XK_1},       {"9", "AE09", XK_9},          {"0", "AE10", XK_0},
        {"Numpad0", "KP0", XK_KP_0}, {"Numpad7", "KP7", XK_KP_7}, {"NumpadAdd", "KPAD", XK_KP_Add},
        {"NumpadSubtract", "KPSU", XK_KP_Subtract}, {"NumpadMultiply", "KPMU", XK_KP_Multiply},
        {"NumpadDivide", "KPDV", XK_KP_Divide},     {"NumpadDecimal", "KPDL", XK_KP_Decimal},
        {"NumpadEnter", "KPEN", XK_KP_Enter},
        {"F1", "FK01", XK_F1},     {"F12", "FK12", XK_F12},      {"F13", "FK13", XK_F13},
        {"F24", "FK24", XK_F24},
        {"Space", "SPCE", XK_space}, {"Enter", "RTRN", XK_Return}, {"Tab", "TAB", XK_Tab},
        {"Backspace", "BKSP", XK_BackSpace}, {"Minus", "AE11", XK_minus}, {"Equal", "AE12", XK_equal},
        {"BracketLeft", "AD11", XK_bracketleft}, {"BracketRight", "AD12", XK_bracketright},
        {"Backslash", "BKSL", XK_backslash}, {"Semicolon", "AC10", XK_semicolon}, {"Quote", "AC11", XK_apostrophe},
        {"Backquote", "TLDE", XK_grave}, {"Comma", "AB08", XK_comma}, {"Period", "AB09", XK_period},
        {"Slash", "AB10", XK_slash}, {"Home", "HOME", XK_Home}, {"End", "END", XK_End},
        {"PageUp", "PGUP", XK_Prior}, {"PageDown", "PGDN", XK_Next}, {"Insert", "INS", XK_Insert},
        {"Delete", "DELE", XK_Delete}, {"Up", "UP", XK_Up}, {"Down", "DOWN", XK_Down},
        {"Left", "LEFT", XK_Left}, {"Right", "RGHT", XK_Right},
    };
    return cases;
}

TEST(Accelerator, EveryKeyNameOfTheSettingsPageParses) {
    for (const auto& c : page_key_names()) {
        // SCOPED_TRACE puts the failing key name in the message, since all names share one loop
        // body.
        SCOPED_TRACE(c.name);
        auto parsed = parse_accelerator(c.name);
        // ASSERT ends the test at the first name that fails, before the lines below dereference an
        // error value.
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->key, c.name);
        EXPECT_EQ(parsed->xkb_name, c.xkb);
        EXPECT_EQ(parsed->keysym, c.keysym);
        // A bare key carries no modifier at all.
        EXPECT_EQ(parsed->modifiers, Modifiers{});
    }
}

TEST(Accelerator, AllLettersAndDigitsHaveTheirOwnKey) {
    std::vector<std::string> seen;
    for (char c = 'A'; c <= 'Z'; ++c) {
        auto parsed = parse_accelerator(std::string(1, c));
        ASSERT_TRUE(parsed) << c;
        // XK_a through XK_z are consecutive, so "C" expects XK_a + 2, that is XK_c.
        EXPECT_EQ(parsed->keysym, static_cast<std::uint32_t>(XK_a + (c - 'A')));
        seen.push_back(parsed->xkb_name);
    }
    for (char c = '0'; c <= '9'; ++c) {
        auto parsed = parse_accelerator(std::string(1, c));
        ASSERT_TRUE(parsed) << c;
        seen.push_back(parsed->xkb_name);
    }
    std::sort(seen.begin(), seen.end());
    // After sorting, any two letters or digits that share an XKB key name sit side by side.
    // adjacent_find returns end only when none of the 36 do.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "two names on one key";
}

TEST(Accelerator, ModifiersInEveryAcceptedSpelling) {
    struct Case {
        std::string text;
        Modifiers modifiers;
        std::string key;
    };
    // Aliases fold together: Control to ctrl, Option to alt, and Meta, Cmd and Command to super.
    const std::vector<Case> cases = {
        {"Ctrl+Alt+Space", {.ctrl = true, .alt = true}, "Space"},
        {"Control+Option+Space", {.ctrl = true, .alt = true}, "Space"},
        {"Shift+F5", {.shift = true}, "F5"},
        {"Super+Up", {.super = true}, "Up"},
        {"Meta+Up", {.super = true}, "Up"},
        {"Cmd+Up", {.super = true}, "Up"},
        {"Command+Up", {.super = true}, "Up"},
        {"Ctrl+Alt+Shift+Super+A", {true, true, true, true}, "A"},
        {"Ctrl+Alt+NumpadAdd", {.ctrl = true, .alt = true}, "NumpadAdd"},
        {"F9", {}, "F9"},
        // The order of the parts does not matter; a repeated modifier is the same modifier.
        {"Space+Alt+Ctrl", {.ctrl = true, .alt = true}, "Space"},
        {"Ctrl+Ctrl+A", {.ctrl = true}, "A"},
        // Written by hand: any case, blanks around the parts.
        {"ctrl+alt+space", {.ctrl = true, .alt = true}, "Space"},
        {"CTRL+SHIFT+a", {.ctrl = true, .shift = true}, "A"},
        {" Ctrl + Alt + Space ", {.ctrl = true, .alt = true}, "Space"},
        {"Ctrl+numpadenter", {.ctrl = true}, "NumpadEnter"},
        {"Alt+f12", {.alt = true}, "F12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_accelerator(c.text);
        ASSERT_TRUE(parsed) << parsed.error();
        // Modifiers is compared as a whole, so an extra modifier fails just as a missing one does.
        EXPECT_EQ(parsed->modifiers, c.modifiers);
        // The key comes back in its canonical case, e.g. "numpadenter" as "NumpadEnter" and "a" as
        // "A".
        EXPECT_EQ(parsed->key, c.key);
    }
}

TEST(Accelerator, ErrorTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The messages must match character for character, including the « » quotes and the spaces
    // inside them. Escape, Hyper, F0, F25 and NumpadEqual are outside the accepted names. A
    // missing main key, a second main key and an empty part each have a message of their own.
    const std::vector<Case> cases = {
        {"", "Raccourci vide."},
        {"   ", "Raccourci vide."},
        {"Ctrl+Foo", "Touche inconnue « Foo » dans le raccourci « Ctrl+Foo »."},
        {"Ctrl+Alt+Escape", "Touche inconnue « Escape » dans le raccourci « Ctrl+Alt+Escape »."},
        {"Hyper+A", "Touche inconnue « Hyper » dans le raccourci « Hyper+A »."},
        {"F25", "Touche inconnue « F25 » dans le raccourci « F25 »."},
        {"F0", "Touche inconnue « F0 » dans le raccourci « F0 »."},
        {"NumpadEqual", "Touche inconnue « NumpadEqual » dans le raccourci « NumpadEqual »."},
        {"Ctrl+é", "Touche inconnue « é » dans le raccourci « Ctrl+é »."},
        {"Ctrl+!", "Touche inconnue « ! » dans le raccourci « Ctrl+! »."},
        {"Ctrl+Alt", "Combinaison invalide (touche principale manquante)."},
        {"Shift", "Combinaison invalide (touche principale manquante)."},
        {"Ctrl+A+B",
         "Raccourci invalide « Ctrl+A+B » : une seule touche principale est possible (« A » et « B »)."},
        {"Ctrl++A", "Raccourci invalide « Ctrl++A » : élément vide."},
        {"Ctrl+", "Raccourci invalide « Ctrl+ » : élément vide."},
        {"+", "Raccourci invalide « + » : élément vide."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_accelerator(c.text);
        // ASSERT_FALSE stops the case before error() is read from a result that parsed.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

}  // namespace
