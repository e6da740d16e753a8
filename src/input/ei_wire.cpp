#include "input/ei_wire.hpp"

#include <cstring>

#include <fmt/format.h>

namespace input::wire {

namespace {

void put_bytes(Message& message, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    message.body.insert(message.body.end(), bytes, bytes + size);
}

std::size_t padded(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

template <class T>
std::expected<T, std::string> read_plain(ArgReader& reader, const char* what) {
    if (reader.body.size() - reader.pos < sizeof(T))
        return std::unexpected(fmt::format("message EI tronqué (argument {} manquant)", what));
    T value;
    std::memcpy(&value, reader.body.data() + reader.pos, sizeof(T));
    reader.pos += sizeof(T);
    return value;
}

}  // namespace

void put_u32(Message& message, std::uint32_t value) { put_bytes(message, &value, sizeof value); }
void put_u64(Message& message, std::uint64_t value) { put_bytes(message, &value, sizeof value); }

void put_string(Message& message, std::optional<std::string_view> value) {
    if (!value) {
        put_u32(message, 0);
        return;
    }
    const auto length = static_cast<std::uint32_t>(value->size() + 1);
    put_u32(message, length);
    put_bytes(message, value->data(), value->size());
    message.body.resize(message.body.size() + (padded(length) - value->size()), 0);
}

void put_new_id(Message& message, std::uint64_t id, std::uint32_t version) {
    put_u64(message, id);
    put_u32(message, version);
}

std::vector<std::uint8_t> encode(const Message& message) {
    std::vector<std::uint8_t> out(header_size + message.body.size());
    const auto length = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data(), &message.object, 8);
    std::memcpy(out.data() + 8, &length, 4);
    std::memcpy(out.data() + 12, &message.opcode, 4);
    if (!message.body.empty()) std::memcpy(out.data() + header_size, message.body.data(), message.body.size());
    return out;
}

std::expected<std::optional<Header>, std::string> peek_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < header_size) return std::optional<Header>{};
    Header header;
    std::memcpy(&header.object, bytes.data(), 8);
    std::memcpy(&header.length, bytes.data() + 8, 4);
    std::memcpy(&header.opcode, bytes.data() + 12, 4);
    if (header.length < header_size || header.length > max_message_size)
        return std::unexpected(fmt::format("message EI de longueur invalide ({} octets)", header.length));
    return header;
}

std::expected<std::uint32_t, std::string> read_u32(ArgReader& reader) {
    return read_plain<std::uint32_t>(reader, "u32");
}
std::expected<std::uint64_t, std::string> read_u64(ArgReader& reader) {
    return read_plain<std::uint64_t>(reader, "u64");
}

std::expected<std::optional<std::string>, std::string> read_string(ArgReader& reader) {
    auto length = read_u32(reader);
    if (!length) return std::unexpected(length.error());
    if (*length == 0) return std::optional<std::string>{};
    const auto room = reader.body.size() - reader.pos;
    if (padded(*length) > room) return std::unexpected(std::string("message EI tronqué (chaîne incomplète)"));
    const auto* start = reader.body.data() + reader.pos;
    if (start[*length - 1] != 0) return std::unexpected(std::string("chaîne EI sans zéro final"));
    std::string value(reinterpret_cast<const char*>(start), *length - 1);
    reader.pos += padded(*length);
    return std::optional<std::string>(std::move(value));
}

std::expected<std::optional<Received>, std::string> take_message(Inbox& inbox) {
    auto header = peek_header(inbox.bytes);
    if (!header) return std::unexpected(header.error());
    if (!*header || inbox.bytes.size() < (*header)->length) return std::optional<Received>{};
    Received message{**header, {}};
    message.body.assign(inbox.bytes.begin() + header_size, inbox.bytes.begin() + message.header.length);
    inbox.bytes.erase(inbox.bytes.begin(), inbox.bytes.begin() + message.header.length);
    return std::optional<Received>(std::move(message));
}

std::expected<UniqueFd, std::string> take_fd(Inbox& inbox) {
    if (inbox.fds.empty()) return std::unexpected(std::string("descripteur de fichier EI attendu mais absent"));
    UniqueFd fd = std::move(inbox.fds.front());
    inbox.fds.pop_front();
    return fd;
}

}  // namespace input::wire
