#pragma once
// A light look at one app-server output line, without building a value.
//
// The scan checks the line's syntax and whether the line is already exactly
// the compact text the daemon writes for it (json::parse then
// json::dump_compact_to: no white space, keys of every object in byte order
// and unique, only the escapes the writer emits, integers and floats in the
// writer's form). Such a line can be passed on byte for byte. On the way it
// notes where the few members the message handling reads begin and end: the
// top-level "id", "method", "params", "result" and "error", the thread and
// turn ids of "params", and those of "params.turn" and "params.thread".
//
// A line that is not in that form is not scanned further: the caller parses
// it as before. The scanner keeps its scratch buffer between lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::appserver {

// The raw text of one member's value (a string keeps its quotes); empty when
// the member is absent.
struct LineScan {
  bool canonical = false;  // the rest is set only when this holds
  bool is_object = false;
  // Some noted value is a string with an escape in it: its text differs from
  // its bytes, so the light readers below do not serve it.
  bool escaped_member = false;

  std::string_view id, method, params, result, error;
  // Members of "params" (when it is an object).
  std::string_view params_thread_id, params_thread_id_snake, params_turn_id, params_turn_id_snake, params_turn,
      params_thread;
  // Members of "params.turn" and "params.thread" (when they are objects).
  std::string_view turn_thread_id, turn_thread_id_snake, turn_id, thread_id;
};

class LineScanner {
 public:
  // Scans `line`, which must be valid UTF-8 (the reader checks every line
  // first). Returns scan.canonical.
  bool scan(std::string_view line, LineScan& scan);

  // The daemon's form of a line (valid UTF-8) that departs from it only in
  // the order of object keys or in repeated keys, as the parse would keep them
  // (the last value of a key). False, with `out` empty, for any other line:
  // white space, other escapes or number forms, escaped keys.
  bool reorder(std::string_view line, std::string& out);

  struct Member {
    std::string_view key;
    size_t offset;  // of the quoted key in the output
    size_t length;  // through the end of the value
    size_t index;   // place among the object's members
  };

 private:
  std::string scratch_;
  std::string region_;
  std::vector<Member> members_;
};

// The text of a noted string value: none for an absent or non-string value.
// Only for scans without escaped members.
std::optional<std::string_view> scanned_text(std::string_view value);

// The readers of the message handling, over a scan (same results as
// message_method, extract_thread_id and extract_turn_id on the parsed line).
std::optional<std::string_view> scanned_method(const LineScan& scan);
std::optional<std::string_view> scanned_thread_id(const LineScan& scan);
std::optional<std::string_view> scanned_turn_id(const LineScan& scan);
// The ids as the runtime pool reads them: the first present of
// threadId/thread_id (turnId/turn_id) decides, else params.thread.id
// (params.turn.id).
std::optional<std::string_view> scanned_pool_thread_id(const LineScan& scan);
std::optional<std::string_view> scanned_pool_turn_id(const LineScan& scan);

}  // namespace velto::appserver
