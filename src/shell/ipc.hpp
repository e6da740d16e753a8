// One IPC call from a page, and the reading of its arguments. Every call is settled exactly
// once: by its handler, or, when the last copy of its responder goes away unsettled, with
// an error so the page's promise never hangs.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell {

struct ResponderState;

class Responder {
public:
    explicit Responder(std::shared_ptr<ResponderState> state);
    void resolve(const Json& answer) const;
    void reject(const std::string& error) const;

private:
    std::shared_ptr<ResponderState> state_;
};

struct Call {
    std::string name;
    Json args;           // always an object
    std::string window;  // label of the calling window
    App app;
    Responder respond;
};

// The program's handler for every call that is not a shell command. Answers whether the
// name is one of its commands; an unhandled name is rejected by the shell.
using InvokeHandler = std::function<bool(const Call&)>;

// A bound on one text of a command's arguments, found by its key (then a record's field).
// The page's side of the bridge checks it before it posts the call, and the shell again on
// the page's message itself, before anything is copied out of it: a call far too big is
// refused without ever being turned into JSON text.
struct ArgumentCap {
    std::string command;
    std::vector<std::string> path;  // argument key first
    std::size_t max_chars;          // the text's length as the page counts it (UTF-16 units)
    std::string reason;             // why it is refused; "{}" stands for the text's length
    // Settles a call refused by this bound, given the rejection; without it the call is
    // rejected with that text. (Runs on the main thread.)
    std::function<void(const Call& call, const std::string& error)> refuse;
};

// The rejection of a call whose text is beyond its bound.
std::string beyond_cap(const ArgumentCap& cap, std::string_view length);

// The shell's own texts for calls it cannot route or whose arguments do not fit.
std::string command_not_found(std::string_view name);
std::string invalid_argument(std::string_view command, std::string_view key, std::string_view reason);

// Reads one argument by key, or gives the shell's argument error naming command and key.
std::expected<std::string, std::string> arg_string(const Call& call, std::string_view key);
std::expected<Json, std::string> arg_value(const Call& call, std::string_view key);

// Reads an argument through a reader of its own type (the reader's message is appended).
template <class Reader>
auto arg_with(const Call& call, std::string_view key, Reader read)
    -> std::expected<typename decltype(read(std::declval<const Json&>()))::value_type, std::string> {
    auto value = arg_value(call, key);
    if (!value) return std::unexpected(value.error());
    auto parsed = read(*value);
    if (!parsed) return std::unexpected(invalid_argument(call.name, key, parsed.error()));
    return *parsed;
}

}  // namespace shell
