// The report socket of an update on probation: one line per message, a few of them per process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "os/clock.h"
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
// One line, newline included; empty after the peer closed, `clock` reached `deadline` or the
// limit passed.
std::string read_line(int fd, const os::Clock& clock, os::Clock::time_point deadline);

// What one line a starting process sends means to the watcher of `version`. A connection speaks
// first "hello PID VERSION" (once), then "server PID", "healthy", "failed" or "quitting"; a line
// before the hello, or a hello for another version, makes it a stranger, whose lines are not read.
struct ReportLine {
  enum class Kind { Nothing, Hello, Server, Healthy, Failed, Quitting, Stranger };
  Kind kind = Kind::Nothing;
  pid_t pid = -1;  // of the hello or the server
};
ReportLine read_report_line(std::string_view line, bool said_hello, std::string_view version);

}  // namespace self_update
