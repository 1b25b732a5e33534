#include "python/registration_sink.hpp"

#include <atomic>

namespace kelvorine {

namespace {
// Written once by initialisation; read by any thread that meets a new function or call stack.
std::atomic<RegistrationSink*> SINK{nullptr};
}  // namespace

void set_registration_sink(RegistrationSink* sink) { SINK.store(sink, std::memory_order_release); }

RegistrationSink* registration_sink() { return SINK.load(std::memory_order_acquire); }

}  // namespace kelvorine
