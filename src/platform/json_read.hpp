#pragma once
// The one reader for JSON that comes from outside the process: page calls, site and
// service answers, files read back. It never recurses, stops at a nesting limit, and can
// refuse objects that name a member twice, so nothing later (copies, writers, walkers)
// runs recursively on unbounded input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace qel {

// Deep enough for every record we exchange; shallow enough for every recursive walk.
inline constexpr std::size_t kJsonMaxDepth = 256;

enum class JsonFault {
  Syntax,        // not one complete JSON text
  TooDeep,       // arrays and objects nested beyond the limit
  DuplicateKey,  // an object names one member twice (only when refused)
};

struct JsonReadLimits {
  std::size_t max_depth = kJsonMaxDepth;  // 1: one array or object, no container inside it
  bool refuse_duplicate_keys = false;
};

Result<nlohmann::json, JsonFault> read_json(std::string_view text, JsonReadLimits limits = {});
// The same for readers to whom every fault means "no value".
std::optional<nlohmann::json> read_json_value(std::string_view text, JsonReadLimits limits = {});

// Nesting depth of a value already in memory, counted without recursion; stops counting
// once `stop_at` is passed (returns stop_at + 1 then).
std::size_t json_depth(const nlohmann::json& value, std::size_t stop_at = kJsonMaxDepth);

// What the reader meets in a text, in order, for a caller that keeps only part of it (a value
// tens of megabytes long need not be built to learn three of its members). Texts and keys come
// decoded and may be moved from. A handler that answers false stops the reading there; it
// keeps its own limits (nesting, keys), as read_json does with its own handler.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool v) = 0;
  virtual bool number_integer(std::int64_t v) = 0;    // an integer below 0
  virtual bool number_unsigned(std::uint64_t v) = 0;  // an integer of 0 or more
  virtual bool number_float(double v) = 0;            // any other number (finite)
  virtual bool string(std::string& v) = 0;
  virtual bool start_object() = 0;
  virtual bool key(std::string& name) = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};
// True when the text is one complete JSON value (RFC 8259, strict: UTF-8 only, no comments,
// nothing after the value but white space, a leading byte-order mark allowed) and every
// handler call answered true.
bool read_json_events(std::string_view text, JsonEvents& events);

}  // namespace qel
