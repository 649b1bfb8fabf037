#pragma once
// Hides secrets in text that leaves the client's keeping: credential lines, long
// identifiers, key-like runs, the home folder and the host name.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/word_set.hpp"

namespace qel {

// Line by line; every result line ends with LF. The profile folder (USERPROFILE on Windows,
// HOME on Linux) and the host name are looked up again for every line.
std::string redact_secrets(std::string_view text);

// The machine values used by the machine rule (tests pass their own).
struct RedactMachine {
  std::optional<std::string> profile;   // stands in for USERPROFILE
  std::optional<std::string> computer;  // stands in for COMPUTERNAME
};
std::string redact_secrets(std::string_view text, const RedactMachine& machine);
// Appends redact_secrets(text, machine) to `out`, for callers building one long text.
void append_redacted_secrets(std::string& out, std::string_view text, const RedactMachine& machine);

// Redacts one line after another with the same machine values; what the rules look for is
// prepared once, and a line holding none of it is copied as it is.
class LineRedactor {
 public:
  // `dropping_words` (lower case, matched without ASCII case): a line holding one of them is
  // left out whole; a line is searched once for these and the rules' own words together.
  explicit LineRedactor(const RedactMachine& machine, std::span<const std::string_view> dropping_words = {});
  // Appends the line (no LF inside) as redact_secrets gives it, without its LF; false, with
  // nothing appended, when the line holds a dropping word.
  bool append(std::string& out, std::string_view line) const;

 private:
  RedactMachine machine_;
  WordSet words_;     // the rules' words and the dropping words
  WordSet dropping_;  // the dropping words alone
};
// The redacted lines without their line feeds (what redact_secrets joins with LF).
std::vector<std::string> redact_secret_lines(std::string_view text);
std::vector<std::string> redact_secret_lines(std::string_view text, const RedactMachine& machine);
// The first lines of redact_secret_lines, as many as it takes to fill `budget` bytes
// counting one separator byte between lines; the last line given is certain only up to the
// budget. Only as much of the text is worked on as that takes, so a caller that cuts its
// result (the log writer) pays for what it keeps, not for the whole text.
std::vector<std::string> redact_secret_lines_up_to(std::string_view text, std::size_t budget);
// The machine values of this process right now: $HOME and the host name.
RedactMachine current_machine();

// A lower-cased copy for word tests: the same outcome as the full Unicode lower-case mapping
// for tests against ASCII and CJK words (A-Z, the Kelvin sign and capital I with dot above are
// mapped; no other letter can become one of those).
std::string lower_for_word_tests(std::string_view text);

// redact_secrets of one value, without its trailing white space (Unicode White_Space).
std::string redact_secrets_trimmed(std::string_view text);

// Every string at any depth becomes redact_secrets of it without trailing white space.
void redact_json_strings(nlohmann::json& value);

}  // namespace qel
