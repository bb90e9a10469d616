// Requests decoded whole: the RPC call the web service receives, the params of
// file_read / file_write and of the Claude terminal methods, in both shapes.

#include "daemon/request_records.hpp"
#include "workspaces/workspace_entry.hpp"

#include <gtest/gtest.h>

namespace velto::daemon {
namespace {

// Decodes JSON into request structs and checks which shapes are accepted and what message each
// refusal gives. This helper parses the text, decodes it as the requested type and reduces the
// outcome to a string, with "" standing for success. That lets one table cover several request
// types, as each row calls the helper with its own type. The second test decodes directly instead,
// because it needs the decoded fields and not just the outcome.
template <class T>
std::string decode_error(const char* text) {
  auto v = json::parse(text);
  // Reports a row whose text is not valid JSON separately from a decoding error, and shows the
  // text at fault.
  EXPECT_TRUE(v.ok()) << text;
  auto r = json::decode_value<T>(*v);
  return r.ok() ? "" : r.error();
}

// A request may come as an object, matched by field name, or as an array, matched by position.
// Objects may carry unknown members and leave out optional fields. Arrays are stricter for the
// file and terminal requests: FileReadRequest needs all three elements, so a workspace that is not
// given must still be written as null.
TEST(RequestRecords, ShapesAndMessages) {
  using workspaces::FileReadRequest;
  using workspaces::FileWriteRequest;
  // The outcome is stored as text, so rows for different request types share one table. The first
  // column is a label for failure output, not the JSON being decoded.
  struct Row {
    const char* input;
    std::string got;
    const char* want;  // "" decodes
  };
  // Every decode runs while this table is being built, before the loop compares anything. Arrays
  // that are too short and too long get different texts: ClaudePtyCloseRequest takes 2 elements,
  // so 1 reports the expected struct, while 3 reports "expected fewer elements". With several
  // fields missing, only the first in declaration order is named: without terminalId and rows, the
  // message is about terminalId. For afterSeq, -1 is an invalid value but 1.0 is an invalid type.
  const Row rows[] = {
      {"rpc: unknown member ignored", decode_error<RpcRequest>(R"({"id":"a","method":"ping","extra":1})"), ""},
      {"rpc: three elements", decode_error<RpcRequest>(R"(["x","ping",null])"), ""},
      {"rpc: method not text", decode_error<RpcRequest>(R"([1,5])"), "invalid type: integer `5`, expected a string"},
      {"rpc: null", decode_error<RpcRequest>("null"), "invalid type: null, expected struct RpcRequest"},
      {"rpc: bool", decode_error<RpcRequest>("true"), "invalid type: boolean `true`, expected struct RpcRequest"},
      {"rpc: float", decode_error<RpcRequest>("1.5"), "invalid type: floating point `1.5`, expected struct RpcRequest"},
      {"read: no workspace", decode_error<FileReadRequest>(R"({"scope":"workspace","kind":"agents"})"), ""},
      {"read: extra member", decode_error<FileReadRequest>(R"({"scope":"workspace","kind":"agents","note":1})"), ""},
      {"read: two elements", decode_error<FileReadRequest>(R"(["workspace","agents"])"),
       "invalid length 2, expected struct FileReadRequest with 3 elements"},
      {"read: null third element", decode_error<FileReadRequest>(R"(["workspace","agents",null])"), ""},
      {"read: string params", decode_error<FileReadRequest>(R"("x")"),
       "invalid type: string \"x\", expected struct FileReadRequest"},
      {"write: no content", decode_error<FileWriteRequest>(R"({"scope":"workspace","kind":"agents"})"),
       "missing field `content`"},
      {"write: no scope nor content", decode_error<FileWriteRequest>(R"({"kind":"agents"})"), "missing field `scope`"},
      {"write: three elements", decode_error<FileWriteRequest>(R"(["workspace","agents",null])"),
       "invalid length 3, expected struct FileWriteRequest with 4 elements"},
      {"pty write: two elements", decode_error<ClaudePtyWriteRequest>(R"(["s","t"])"),
       "invalid length 2, expected struct ClaudePtyWriteRequest with 3 elements"},
      {"pty write: three elements", decode_error<ClaudePtyWriteRequest>(R"(["s","t","d"])"), ""},
      {"pty resize: three elements", decode_error<ClaudePtyResizeRequest>(R"(["s","t",1])"),
       "invalid length 3, expected struct ClaudePtyResizeRequest with 4 elements"},
      {"pty close: one element", decode_error<ClaudePtyCloseRequest>(R"(["s"])"),
       "invalid length 1, expected struct ClaudePtyCloseRequest with 2 elements"},
      {"pty close: three elements", decode_error<ClaudePtyCloseRequest>(R"(["s","t","x"])"),
       "invalid length 3, expected fewer elements in array"},
      {"pty attach: two elements", decode_error<ClaudePtyAttachRequest>(R"(["s","t"])"),
       "invalid length 2, expected struct ClaudePtyAttachRequest with 3 elements"},
      {"pty attach: negative", decode_error<ClaudePtyAttachRequest>(R"({"sessionId":"s","leaseToken":"t","afterSeq":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {"pty attach: float", decode_error<ClaudePtyAttachRequest>(R"({"sessionId":"s","leaseToken":"t","afterSeq":1.0})"),
       "invalid type: floating point `1.0`, expected u64"},
      {"pty attach: largest",
       decode_error<ClaudePtyAttachRequest>(R"({"sessionId":"s","leaseToken":"t","afterSeq":18446744073709551615})"), ""},
      {"pty open: null model",
       decode_error<ClaudePtyOpenRequest>(R"({"workspaceId":"w","terminalId":"t","cols":1,"rows":2,"model":null})"), ""},
      {"pty open: model not text",
       decode_error<ClaudePtyOpenRequest>(R"({"workspaceId":"w","terminalId":"t","cols":1,"rows":2,"model":5})"),
       "invalid type: integer `5`, expected a string"},
      {"pty open: first missing in declaration order", decode_error<ClaudePtyOpenRequest>(R"({"workspaceId":"w","cols":1})"),
       "missing field `terminalId`"},
      {"pty open: null text", decode_error<ClaudePtyOpenRequest>(R"({"workspaceId":"w","terminalId":null,"cols":1,"rows":2})"),
       "invalid type: null, expected a string"},
      {"pty open: bool cols",
       decode_error<ClaudePtyOpenRequest>(R"({"workspaceId":"w","terminalId":"t","cols":true,"rows":2})"),
       "invalid type: boolean `true`, expected u16"},
      {"pty open: array cols",
       decode_error<ClaudePtyOpenRequest>(R"({"workspaceId":"w","terminalId":"t","cols":[1],"rows":2})"),
       "invalid type: sequence, expected u16"},
      {"pty open: object cols",
       decode_error<ClaudePtyOpenRequest>(R"({"workspaceId":"w","terminalId":"t","cols":{},"rows":2})"),
       "invalid type: map, expected u16"},
      {"pty open: empty array", decode_error<ClaudePtyOpenRequest>("[]"),
       "invalid length 0, expected struct ClaudePtyOpenRequest with 5 elements"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows every row
  // that differs.
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.input;
}

// Looks at the decoded contents, which the table above cannot show because it keeps only the
// message.
TEST(RequestRecords, RpcRequestIdAndParams) {
  // Params may be left off the end of this array form and then read as null, although the file and
  // terminal requests insist on full length. A null id decodes as no id.
  auto array_form = json::decode_value<RpcRequest>(*json::parse(R"([null,"ping"])"));
  ASSERT_TRUE(array_form.ok());
  EXPECT_FALSE(array_form->id.has_value());
  EXPECT_TRUE(array_form->params.is_null());
  auto text_id = json::decode_value<RpcRequest>(*json::parse(R"({"id":"a","method":"ping","params":[1]})"));
  ASSERT_TRUE(text_id.ok());
  // A text id is kept as it was sent. This differs from request_id, which takes only non-negative
  // integers and finds no id in the text "5".
  EXPECT_EQ(*text_id->id, "a");
  // Params are kept as undecoded JSON of any shape, here an array.
  EXPECT_EQ(text_id->params, json::Value::parse("[1]"));
}

}  // namespace
}  // namespace velto::daemon
