#pragma once

// A JSON value built in code, any number of levels deep, for the tests of the depth limits.

#include <json/value.h>

#include <cstddef>

namespace velka {
namespace test {

// Containers of one member each (arrays, or objects with the member "a", alternating when mixed)
// around an innermost value.
class Nested {
 public:
  Nested(size_t levels, bool objects, bool mixed, const Json::Value& innermost) {
    Json::Value* at = &root;
    for (size_t level = 1; level < levels; ++level) {
      const bool object = mixed ? level % 2 == 0 : objects;
      at = object ? &(*at)["a"] : &(*at)[0];
    }
    *at = innermost;
  }
  // JsonCpp's destructor recurses once per level as well: take the value apart from the outside.
  ~Nested() { dismantle(root); }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;

  // Empties value level by level, so that no destructor recurses deeply.
  static void dismantle(Json::Value& value) {
    while ((value.isArray() || value.isObject()) && !value.empty()) {
      Json::Value inner;
      inner.swap(value.isArray() ? value[0] : value["a"]);
      value.swap(inner);
    }
  }

  Json::Value root;
};

}  // namespace test
}  // namespace velka
