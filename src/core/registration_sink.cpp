#include "core/registration_sink.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "callstack/function_id.hpp"

namespace kelvorine {

namespace {
// Written once by initialisation; read by any thread that meets a new function or call stack.
std::atomic<RegistrationSink*> SINK{nullptr};
}  // namespace

void set_registration_sink(RegistrationSink* sink) { SINK.store(sink, std::memory_order_release); }

RegistrationSink* registration_sink() { return SINK.load(std::memory_order_acquire); }

FunctionId calculate_and_register_function_id(std::string_view filename, std::string_view function,
                                              int32_t first_line, Linetable linetable) {
  FunctionId id = compute_function_id(filename, function, first_line);
  if (RegistrationSink* sink = registration_sink())
    sink->register_function(id, std::string(filename), std::string(function), std::move(linetable));
  return id;
}

}  // namespace kelvorine
