/*
 * Pulls text values out of a command's JSON arguments and turns a failure into a message naming
 * the command and the key. Both readers find the value through one lookup, check its type, and
 * return a copy or an error string. They differ in how they treat absence: one reports a missing
 * or null value, the other returns an empty optional.
 */
#include "args.hpp"

namespace velun {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(detail);
}

// The scalar kinds quote the value and containers give only their kind, so a large array or map
// never floods the message. The number 5 where text was wanted gives "invalid type: integer `5`,
// expected a string".
std::string json_type_mismatch(const nlohmann::json& value, std::string_view expected) {
    std::string kind;
    switch (value.type()) {
    case nlohmann::json::value_t::null: kind = "null"; break;
    case nlohmann::json::value_t::boolean: kind = "boolean `" + value.dump() + "`"; break;
    case nlohmann::json::value_t::number_integer:
        kind = "integer `" + value.dump() + "`";
        break;
    case nlohmann::json::value_t::number_unsigned:
        kind = "integer `" + value.dump() + "`";
        break;
    case nlohmann::json::value_t::number_float:
        kind = "floating point `" + value.dump() + "`";
        break;
    case nlohmann::json::value_t::string: kind = "string " + value.dump(); break;
    case nlohmann::json::value_t::array: kind = "sequence"; break;
    case nlohmann::json::value_t::object: kind = "map"; break;
    default: kind = "value"; break;
    }
    return "invalid type: " + kind + ", expected " + std::string(expected);
}

// Arguments that are not an object count as having no keys. The pointer refers into args, so it
// must not outlive them.
static const nlohmann::json* lookup(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> required_text(std::string_view command,
                                                      const nlohmann::json& args,
                                                      std::string_view key) {
    const nlohmann::json* v = lookup(args, key);
    if (!v)
        return std::unexpected(invalid_args_text(
            command, key,
            "command " + std::string(command) + " missing required key " + std::string(key)));
    // A key present with null lands here, not in the missing-key branch, and reads "invalid type:
    // null, expected a string".
    if (!v->is_string())
        return std::unexpected(invalid_args_text(command, key, json_type_mismatch(*v, "a string")));
    return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(std::string_view command,
                                                                     const nlohmann::json& args,
                                                                     std::string_view key) {
    const nlohmann::json* v = lookup(args, key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string())
        return std::unexpected(invalid_args_text(command, key, json_type_mismatch(*v, "a string")));
    return std::optional<std::string>(v->get<std::string>());
}

} // namespace velun
