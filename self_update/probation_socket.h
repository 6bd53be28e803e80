// The report socket of an update on probation: one line per message, a few of them per process.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "os/fd.h"

namespace self_update {

// Longest line either side sends; a longer one ends the connection.
inline constexpr std::size_t kReportLineLimit = 256;

[[nodiscard]] std::expected<os::UniqueFd, std::string> bind_report_socket(
    const std::filesystem::path& data_dir);
std::expected<os::UniqueFd, std::string> connect_report_socket(
    const std::filesystem::path& data_dir);
void unlink_report_socket(const std::filesystem::path& data_dir);
bool send_line(int fd, const std::string& line);
// One line, newline included; empty after the peer closed, the time ran out or the limit passed.
std::string read_line(int fd, std::chrono::milliseconds timeout);

}  // namespace self_update
