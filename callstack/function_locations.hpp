// The names of registered Python functions, FunctionId -> (file name, function name). Copies are
// cheap shares of one persistent map, so flamegraph rendering can hold a snapshot while the state
// thread keeps registering functions.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "callstack/callstack.hpp"
#include "base/persistent_map.hpp"

namespace kelvorine {

struct FunctionLocation {
  std::string filename;
  std::string function;
  bool operator==(const FunctionLocation&) const = default;
};

class HashingFunctionLocations {
 public:
  using Map = PersistentMap<FunctionId, FunctionLocation>;

  // Inserts or replaces the entry of `id`; copies taken earlier keep what they saw.
  void insert(FunctionId id, FunctionLocation location) { functions_.insert(id, std::move(location)); }

  const FunctionLocation* find(FunctionId id) const { return functions_.find(id); }

  // Keeps only the functions for which keep(id) is true, in a new map (O(size)); copies taken
  // earlier keep what they saw.
  template <typename Keep>
  void retain_if(Keep&& keep) {
    Map kept;
    functions_.for_each([&](FunctionId id, const FunctionLocation& location) {
      if (keep(id)) kept.insert(id, location);
    });
    functions_ = std::move(kept);
  }

  // fn(FunctionId, const FunctionLocation&) for every registered function.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    functions_.for_each(fn);
  }

  size_t size() const { return functions_.size(); }

  const Map& map() const { return functions_; }

 private:
  Map functions_;
};

}  // namespace kelvorine
