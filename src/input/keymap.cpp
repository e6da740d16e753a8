/*
 * Compiles XKB keymaps from server text, from a descriptor holding that text, or from layout
 * names, and finds the evdev code that types a given keysym. Each compile gets a new xkb context
 * and runs under a C locale set for the calling thread alone, which is put back when the call
 * returns. The descriptor path checks the file, copies it into memory and hands the text to the
 * text compiler. Lookups scan every key at level 0 (no modifiers) in one layout at a time, the
 * requested group first, and return the xkb keycode minus 8.
 */
#include "input/keymap.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace input {

namespace {

// A real keymap is tens of kB; more is no keymap worth compiling.
constexpr std::uint32_t MAX_KEYMAP_BYTES = 8 * 1024 * 1024;

// xkb keycodes are evdev codes shifted by 8.
constexpr std::uint32_t xkb_evdev_offset = 8;

struct ContextUnref {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
using Context = std::unique_ptr<xkb_context, ContextUnref>;

// Turns a null from xkb_context_new into an error text, so callers can pass it on with
// std::unexpected.
std::expected<Context, std::string> new_context() {
    Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context) return std::unexpected(std::string("libxkbcommon: contexte impossible à créer"));
    return context;
}

// The keymap compiler reads numbers (`width= 19.8;`) with the thread's locale; the process's
// is the user's, where the decimal point may be a comma. Compiles run under the C locale of
// the calling thread alone: the rest of the program keeps the user's.
class CLocaleHere {
public:
    // locale_ is declared before previous_, so it is built first and uselocale sees it. If
    // newlocale fails, uselocale is never called, the thread keeps its locale and the destructor
    // does nothing.
    CLocaleHere() : locale_(::newlocale(LC_ALL_MASK, "C", nullptr)), previous_(locale_ ? ::uselocale(locale_) : nullptr) {}
    // The previous locale is put back before freeing, so the thread never holds a locale that has
    // been freed.
    ~CLocaleHere() {
        if (!locale_) return;
        ::uselocale(previous_);
        ::freelocale(locale_);
    }
    // A copy would restore and free the same locale twice.
    CLocaleHere(const CLocaleHere&) = delete;
    CLocaleHere& operator=(const CLocaleHere&) = delete;

private:
    locale_t locale_;
    locale_t previous_;
};

// Passed through the void* of xkb_keymap_key_for_each: the keysym and layout sought, and the first
// keycode found with it.
struct Search {
    xkb_keysym_t keysym;
    xkb_layout_index_t layout;
    std::optional<xkb_keycode_t> found;
};

// Once a key is found, every later key is skipped, so the first key visited wins. Keys with fewer
// layouts than the one sought are skipped too, and only level 0 is compared.
void look_at_key(xkb_keymap* keymap, xkb_keycode_t keycode, void* data) {
    auto* search = static_cast<Search*>(data);
    if (search->found || search->layout >= xkb_keymap_num_layouts_for_key(keymap, keycode)) return;
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, keycode, search->layout, 0, &syms);
    for (int i = 0; i < count; ++i)
        if (syms[i] == search->keysym) search->found = keycode;
}

}  // namespace

// Example of the trimming: "abc\0\0" with size 5 is compiled as 3 bytes.
std::expected<Keymap, std::string> keymap_from_text(std::string_view text) {
    // The server may count a terminating NUL (or padding) in the size.
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    auto context = new_context();
    if (!context) return std::unexpected(context.error());
    // Held only for the compile below; the user's locale returns when the function ends.
    const CLocaleHere c_locale;
    Keymap keymap(xkb_keymap_new_from_buffer(context->get(), text.data(), text.size(),
                                             XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::unexpected(std::string("la disposition du clavier envoyée par le serveur est illisible"));
    return keymap;
}

// Checks run in this order: zero size, fstat, regular file, file shorter than announced, size cap.
// A pipe or socket is reported as holding 0 bytes.
std::expected<Keymap, std::string> keymap_from_fd(int fd, std::uint32_t size) {
    if (size == 0) return std::unexpected(std::string("disposition du clavier vide"));
    auto short_file = [size](long long held) {
        return std::unexpected(fmt::format(
            "disposition du clavier incohérente: {} octets annoncés, le fichier envoyé en a {}", size, held));
    };
    struct stat file{};
    if (::fstat(fd, &file) != 0)
        return std::unexpected(fmt::format("disposition du clavier illisible (fstat: {})", std::strerror(errno)));
    if (!S_ISREG(file.st_mode)) return short_file(0);
    // Example: 100 bytes announced, file of 60 bytes, and the error reports 100 and 60.
    if (file.st_size < static_cast<off_t>(size)) return short_file(file.st_size);
    // Checked before the buffer is allocated, so a huge announced size never reaches std::string.
    if (size > MAX_KEYMAP_BYTES)
        return std::unexpected(fmt::format("disposition du clavier trop grande ({} octets)", size));
    // Copied, not mapped: the server still holds the file and may cut it while it is read,
    // which would kill the process through a mapping.
    std::string text(size, '\0');
    std::size_t held = 0;
    // pread uses explicit offsets starting at 0, so the fd's own offset is neither used nor moved.
    // EINTR retries. A read of 0 means the file got shorter after fstat: with 100 announced and 60
    // read before the 0, the error reports 60.
    while (held < size) {
        const ssize_t n = ::pread(fd, text.data() + held, size - held, static_cast<off_t>(held));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return std::unexpected(fmt::format("disposition du clavier illisible (pread: {})", std::strerror(errno)));
        if (n == 0) return short_file(static_cast<long long>(held));
        held += static_cast<std::size_t>(n);
    }
    // Any trailing NULs in the copy are stripped by keymap_from_text.
    return keymap_from_text(text);
}

std::expected<Keymap, std::string> keymap_from_names(const std::string& layout, const std::string& variant,
                                                     const std::string& options) {
    auto context = new_context();
    if (!context) return std::unexpected(context.error());
    xkb_rule_names names{};
    // An empty string becomes null, which libxkbcommon reads as "use the default" for that field.
    names.layout = layout.empty() ? nullptr : layout.c_str();
    names.variant = variant.empty() ? nullptr : variant.c_str();
    names.options = options.empty() ? nullptr : options.c_str();
    const CLocaleHere c_locale;
    Keymap keymap(xkb_keymap_new_from_names(context->get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    // Example: layout "fr" with variant "bepo" is shown as «fr:bepo», and "us" with no variant as
    // «us».
    if (!keymap)
        return std::unexpected(fmt::format("disposition du clavier « {}{}{} » introuvable", layout,
                                           variant.empty() ? "" : ":", variant));
    return keymap;
}

// Example: with 3 layouts and group 1, layouts 1, 0 and 2 are searched in that order. With group
// 5, layouts 0, 1 and 2 are searched. The layout returned tells the caller which group gives the
// keysym.
std::optional<KeyChoice> find_key(xkb_keymap* keymap, xkb_keysym_t keysym, std::uint32_t group) {
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
    auto search_layout = [&](xkb_layout_index_t layout) -> std::optional<KeyChoice> {
        Search search{keysym, layout, std::nullopt};
        xkb_keymap_key_for_each(keymap, look_at_key, &search);
        // A keycode below 8 has no evdev code (subtracting would wrap), so that layout counts as
        // not found and the search moves on.
        if (!search.found || *search.found < xkb_evdev_offset) return std::nullopt;
        return KeyChoice{*search.found - xkb_evdev_offset, layout};
    };
    if (group < layouts)
        if (auto choice = search_layout(group)) return choice;
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout)
        if (layout != group)
            if (auto choice = search_layout(layout)) return choice;
    return std::nullopt;
}

std::optional<KeyChoice> find_char(xkb_keymap* keymap, char32_t character, std::uint32_t group) {
    const xkb_keysym_t keysym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(character));
    // Code points with no keysym give NoSymbol, which is never searched.
    if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
    return find_key(keymap, keysym, group);
}

std::uint32_t control_key(xkb_keymap* keymap, std::uint32_t group) {
    // Falls back to evdev code 29 when no layout has Control_L at level 0.
    if (auto choice = find_key(keymap, XKB_KEY_Control_L, group)) return choice->evdev;
    return evdev_left_control;
}

}  // namespace input
