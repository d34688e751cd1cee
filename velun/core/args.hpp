#pragma once
// Reading a command's JSON arguments by exact key, with the platform's texts.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velun {

// "invalid args `<key>` for command `<command>`: <detail>"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);

// How the JSON reader names a value of the wrong type.
std::string json_type_mismatch(const nlohmann::json& value, std::string_view expected);

std::expected<std::string, std::string> required_text(std::string_view command,
                                                      const nlohmann::json& args,
                                                      std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_text(std::string_view command,
                                                                     const nlohmann::json& args,
                                                                     std::string_view key);

} // namespace velun
