/*
 * Builds the command as text in two quoting layers. admin_shell_command quotes each path for the
 * shell and assembles the swap with its fallback; admin_applescript then quotes that whole command
 * again as an AppleScript literal. The shell layer has to come first, since AppleScript undoes its
 * own layer before the shell sees the command.
 */
#include "self_update/admin_script.h"

#include "os/text.h"

namespace self_update {

std::string shell_quote(std::string_view value) {
  const std::string text = os::lossy_utf8(value);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (char c : os::lossy_utf8(text)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string admin_shell_command(std::string_view extraction, std::string_view installed,
                                std::string_view backup) {
  const std::string e = shell_quote(extraction), i = shell_quote(installed),
                    b = shell_quote(backup);
  // renamex_np(…, RENAME_SWAP) through JavaScript for Automation, which can call C functions.
  const std::string js =
      "function run(argv) { ObjC.import('stdio'); "
      "return $.renamex_np(argv[0], argv[1], 2) === 0 ? 'swapped' : 'failed'; }";
  // After a swap the extraction path holds the old bundle, hence its removal. Any answer other
  // than the two words, such as none because osascript could not run, exits 1 without moving
  // anything.
  return "result=$(/usr/bin/osascript -l JavaScript -e " + shell_quote(js) + " " + e + " " + i +
         " 2>/dev/null); "
         "if [ \"$result\" = swapped ]; then rm -rf " +
         e +
         "; "
         "elif [ \"$result\" = failed ]; then mv -f " +
         i + " " + b + " && { mv -f " + e + " " + i + " || { mv -f " + b + " " + i +
         "; exit 1; }; } && rm -rf " + b +
         "; "
         "else exit 1; fi";
}

std::string admin_applescript(std::string_view shell_command) {
  return "do shell script " + applescript_string(shell_command) + " with administrator privileges";
}

}  // namespace self_update
