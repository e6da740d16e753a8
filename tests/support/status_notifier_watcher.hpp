// A notification-area host for tests: org.kde.StatusNotifierWatcher on a bus of the test's
// own, served on a thread of its own, and a client for the items that register with it:
// their org.kde.StatusNotifierItem properties and their com.canonical.dbusmenu menus, read
// and clicked as a desktop's panel does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

struct TrayItem {
    std::string bus_name;
    std::string object_path;
};

struct TrayMenuEntry {
    int id = 0;
    std::string type;         // "standard" or "separator"
    std::string label;
    std::string toggle_type;  // "checkmark", or empty
    int toggle_state = -1;    // 1 checked, 0 not, -1 no mark
    bool enabled = true;
    bool visible = true;
};

class StatusNotifierWatcher {
public:
    explicit StatusNotifierWatcher(const std::string& bus_address);
    ~StatusNotifierWatcher();
    StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
    StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

    // The item that registered `index`-th (from 0), waiting for it; nullopt on time-out.
    std::optional<TrayItem> wait_for_item(std::chrono::milliseconds limit = std::chrono::seconds(30),
                                          std::size_t index = 0);
    std::size_t item_count();

    // A text, object-path or number property of the item, as text; nullopt when absent.
    std::optional<std::string> item_property(const TrayItem& item, const std::string& name);

    // The top level of the item's menu, in order. Throws when it cannot be read.
    std::vector<TrayMenuEntry> menu(const TrayItem& item);

    // The entry with this label; throws when there is none.
    TrayMenuEntry entry(const TrayItem& item, const std::string& label);

    // Clicks an entry, as the panel does when the user chooses it.
    void click(const TrayItem& item, int id);

private:
    struct State;
    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace support
