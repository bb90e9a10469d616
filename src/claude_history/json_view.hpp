#pragma once
// One small read-only view over the two JSON trees the history readers meet:
// nlohmann values (forks, stored records) and simdjson DOM elements (the line
// scans of large transcripts). Rules written once against this view serve
// both, so the scans and the loaders agree on every line.

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::claude_history {

class NjView {
 public:
  explicit NjView(const nlohmann::json& v) : v_(&v) {}
  const nlohmann::json& raw() const { return *v_; }
  bool is_object() const { return v_->is_object(); }
  bool is_array() const { return v_->is_array(); }
  bool is_string() const { return v_->is_string(); }
  std::optional<NjView> get(std::string_view key) const {
    if (!v_->is_object()) return std::nullopt;
    auto it = v_->find(key);
    if (it == v_->end()) return std::nullopt;
    return NjView(*it);
  }
  std::optional<std::string_view> str() const {
    if (!v_->is_string()) return std::nullopt;
    return std::string_view(v_->get_ref<const std::string&>());
  }
  std::optional<std::string_view> str_field(std::string_view key) const {
    auto f = get(key);
    return f ? f->str() : std::nullopt;
  }
  bool is_true() const { return v_->is_boolean() && v_->get<bool>(); }
  std::optional<bool> boolean() const {
    if (!v_->is_boolean()) return std::nullopt;
    return v_->get<bool>();
  }
  // A JSON integer that fits a signed 64-bit number.
  std::optional<int64_t> i64() const {
    if (v_->is_number_integer() && !v_->is_number_unsigned()) return v_->get<int64_t>();
    if (v_->is_number_unsigned() && v_->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
      return static_cast<int64_t>(v_->get<uint64_t>());
    return std::nullopt;
  }
  template <class F>
  bool any_element(F&& f) const {
    if (!v_->is_array()) return false;
    for (const auto& e : *v_)
      if (f(NjView(e))) return true;
    return false;
  }
  template <class F>
  bool any_member(F&& f) const {
    if (!v_->is_object()) return false;
    for (auto it = v_->begin(); it != v_->end(); ++it)
      if (f(std::string_view(it.key()), NjView(it.value()))) return true;
    return false;
  }
  nlohmann::json to_json() const { return *v_; }

 private:
  const nlohmann::json* v_;
};

class SjView {
 public:
  explicit SjView(simdjson::dom::element e) : e_(e) {}
  simdjson::dom::element raw() const { return e_; }
  bool is_object() const { return e_.is_object(); }
  bool is_array() const { return e_.is_array(); }
  bool is_string() const { return e_.is_string(); }
  std::optional<SjView> get(std::string_view key) const {
    simdjson::dom::object o;
    if (e_.get_object().get(o)) return std::nullopt;
    simdjson::dom::element v;
    if (o.at_key(key).get(v)) return std::nullopt;
    return SjView(v);
  }
  std::optional<std::string_view> str() const {
    std::string_view s;
    if (e_.get_string().get(s)) return std::nullopt;
    return s;
  }
  std::optional<std::string_view> str_field(std::string_view key) const {
    auto f = get(key);
    return f ? f->str() : std::nullopt;
  }
  bool is_true() const {
    bool b = false;
    return !e_.get_bool().get(b) && b;
  }
  std::optional<bool> boolean() const {
    bool b = false;
    if (e_.get_bool().get(b)) return std::nullopt;
    return b;
  }
  std::optional<int64_t> i64() const {
    if (e_.type() != simdjson::dom::element_type::INT64 && e_.type() != simdjson::dom::element_type::UINT64)
      return std::nullopt;
    int64_t v = 0;
    if (e_.get_int64().get(v)) return std::nullopt;
    return v;
  }
  template <class F>
  bool any_element(F&& f) const {
    simdjson::dom::array a;
    if (e_.get_array().get(a)) return false;
    for (simdjson::dom::element x : a)
      if (f(SjView(x))) return true;
    return false;
  }
  template <class F>
  bool any_member(F&& f) const {
    simdjson::dom::object o;
    if (e_.get_object().get(o)) return false;
    for (auto kv : o)
      if (f(kv.key, SjView(kv.value))) return true;
    return false;
  }
  nlohmann::json to_json() const;

 private:
  simdjson::dom::element e_;
};

// The nlohmann copy of a simdjson element (for values a record keeps whole).
nlohmann::json simdjson_to_nlohmann(simdjson::dom::element e);
inline nlohmann::json SjView::to_json() const { return simdjson_to_nlohmann(e_); }
// Appends the compact text of that copy (keys in byte order, the last of
// repeated keys kept) without making it.
void append_simdjson_compact(std::string& out, simdjson::dom::element e);

}  // namespace velto::claude_history
