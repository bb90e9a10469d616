// Decoding from a parsed value (request params): errors carry no position.

#include "json/record.hpp"
#include "json/source.hpp"

namespace velto::json {

namespace {

// Lets decoding code read an already parsed value through the Source interface, walking the tree
// with a stack of frames. The bottom frame holds the root; begin_seq and begin_map push a frame
// for a container, next_element or next_key_view points its pending at one child, and the read
// methods reach that child through current. Reads consume nothing, only a next call moves on, so a
// read inside a container needs a successful next call first, and begin and end calls must pair
// up. Failures leave as DecodeFailure, which decode_value_with turns into an error Status.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& root) { stack_.push_back(Frame{&root}); }

  bool is_text() const override { return false; }

  [[noreturn]] void fail(std::string message) override { throw DecodeFailure{std::move(message)}; }
  [[noreturn]] void fail_invalid_type(std::string_view expected) override {
    fail("invalid type: " + describe(take()) + ", expected " + std::string(expected));
  }

  Kind peek_kind() override {
    const Value& v = current();
    switch (v.type()) {
      case Value::value_t::null: return Kind::Null;
      case Value::value_t::boolean: return Kind::Bool;
      case Value::value_t::string: return Kind::String;
      case Value::value_t::array: return Kind::Array;
      case Value::value_t::object: return Kind::Object;
      // The three numeric storage types share this branch; telling them apart is left to the read
      // methods.
      default: return Kind::Number;
    }
  }

  std::string read_string() override {
    const Value& v = current();
    if (!v.is_string()) fail_invalid_type("a string");
    take();
    return v.get<std::string>();
  }

  bool read_bool() override {
    const Value& v = current();
    if (!v.is_boolean()) fail_invalid_type("a boolean");
    take();
    return v.get<bool>();
  }

  uint64_t read_unsigned(std::string_view width, uint64_t max) override {
    const Value& v = take();
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values. With a max of 255, 300 is an invalid value, while 3.0 is stored as a float and ends
    // as an invalid type.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() <= max) return v.get<uint64_t>();
      fail("invalid value: " + describe(v) + ", expected " + std::string(width));
    }
    if (v.is_number_integer()) fail("invalid value: " + describe(v) + ", expected " + std::string(width));
    fail("invalid type: " + describe(v) + ", expected " + std::string(width));
  }

  int64_t read_signed(std::string_view width, int64_t min, int64_t max) override {
    const Value& v = take();
    if (v.is_number_unsigned()) {
      // An unsigned value cannot be below a min of zero or less, so only max is compared. The
      // comparison is done unsigned: casting first would turn values above the int64_t range
      // negative and let them pass.
      if (v.get<uint64_t>() <= static_cast<uint64_t>(max)) return static_cast<int64_t>(v.get<uint64_t>());
      fail("invalid value: " + describe(v) + ", expected " + std::string(width));
    }
    if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if (i >= min && i <= max) return i;
      fail("invalid value: " + describe(v) + ", expected " + std::string(width));
    }
    fail("invalid type: " + describe(v) + ", expected " + std::string(width));
  }

  double read_f64() override {
    const Value& v = take();
    // Unsigned goes first here too, since reading a value above the int64_t maximum as signed
    // would change it. Integers beyond 2^53 may be rounded by the conversion.
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_number_float()) return v.get<double>();
    fail("invalid type: " + describe(v) + ", expected f64");
  }

  bool read_null_or_value() override {
    if (current().is_null()) {
      take();
      return true;
    }
    return false;
  }

  Value read_any() override { return take(); }
  void skip() override { take(); }

  std::string read_variant(const std::vector<std::string_view>& variants) override {
    const Value& v = take();
    // Returns the text when it is one of the variants and throws otherwise, so the callers below
    // need no failure path of their own.
    auto match = [&](const std::string& text) {
      for (auto n : variants)
        if (n == text) return text;
      fail("unknown variant `" + text + "`, expected " + alternatives_text(variants));
    };
    if (v.is_string()) return match(v.get<std::string>());
    // A variant may also be written as a map with one key and a null value: {"a": null} reads the
    // same as "a". An empty map fails the size test before begin() is dereferenced.
    if (v.is_object()) {
      if (v.size() != 1) fail("invalid value: map, expected map with a single key");
      auto it = v.begin();
      std::string name = match(it.key());
      if (!it.value().is_null()) fail("invalid type: " + describe(it.value()) + ", expected unit");
      return name;
    }
    fail("invalid type: " + describe(v) + ", expected string or map");
  }

  void begin_seq() override {
    const Value& v = current();
    if (!v.is_array()) fail_invalid_type("a sequence");
    take();
    // v refers to a node of the value tree and not to a frame, so it stays valid when this push
    // reallocates the stack.
    stack_.push_back(Frame{&v, 0, true});
  }
  bool next_element() override {
    Frame& f = stack_.back();
    if (f.index >= f.container->size()) return false;
    f.pending = &(*f.container)[f.index++];
    return true;
  }
  void end_seq() override { stack_.pop_back(); }

  void begin_map() override {
    const Value& v = current();
    if (!v.is_object()) fail_invalid_type("a map");
    take();
    Frame f{&v, 0, true};
    f.it = v.get_ref<const Value::object_t&>().begin();
    stack_.push_back(f);
  }
  bool next_key(std::string& key) override {
    std::string_view view;
    if (!next_key_view(view)) return false;
    key = view;
    return true;
  }
  bool next_key_view(std::string_view& key) override {
    Frame& f = stack_.back();
    const auto& obj = f.container->get_ref<const Value::object_t&>();
    if (f.it == obj.end()) return false;
    key = f.it->first;
    // The key view and the pending pointer both refer into the map itself, so they stay valid
    // after the iterator moves on, as long as the value is unchanged.
    f.pending = &f.it->second;
    ++f.it;
    return true;
  }
  void end_map() override { stack_.pop_back(); }

  Shape begin_record(std::string_view name) override {
    const Value& v = current();
    if (v.is_object()) {
      begin_map();
      return Shape::Object;
    }
    if (v.is_array()) {
      begin_seq();
      return Shape::Array;
    }
    fail_invalid_type("struct " + std::string(name));
  }
  bool record_next_element() override { return next_element(); }
  void end_record(Shape shape) override {
    // The frame is copied because it is still needed after the pop. An array of 5 with 3 elements
    // read has index 3 < 5 and fails; unread object members are not checked here.
    Frame f = stack_.back();
    stack_.pop_back();
    if (shape == Shape::Array && f.index < f.container->size())
      fail("invalid length " + std::to_string(f.container->size()) + ", expected fewer elements in array");
  }

 private:
  struct Frame {
    const Value* container = nullptr;
    size_t index = 0;
    bool is_container = false;
    // Null until the first next call of this frame; current dereferences it without a test.
    const Value* pending = nullptr;
    Value::object_t::const_iterator it{};
  };

  const Value& current() {
    Frame& f = stack_.back();
    // Only the root frame has is_container false: there the value to read is the frame's own one,
    // not a child of it.
    if (!f.is_container) return *f.container;
    return *f.pending;
  }
  const Value& take() {
    const Value& v = current();
    return v;
  }

  std::vector<Frame> stack_;
};

}  // namespace

// Only DecodeFailure becomes a Status; other exceptions from fn pass through. The source keeps
// pointers into value, so fn must not keep the source for later use.
Status decode_value_with(const Value& value, const std::function<void(Source&)>& fn) {
  ValueSource s(value);
  try {
    fn(s);
  } catch (DecodeFailure& f) {
    return err(f.text());
  }
  return {};
}

}  // namespace velto::json
