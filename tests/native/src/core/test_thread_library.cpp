// Which library started a thread, without the interposer: the origin a thread-start records for a
// creator's path, the image lookup, the per-thread record and the process-wide map with its
// snapshot.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "callstack/function_id.hpp"
#include "core/native_threads_identifier.hpp"
#include "core/thread_library.hpp"
#include "core/registration_sink.hpp"

namespace kelvorine {
namespace {

// One captured register_function call, with its arguments kept by value for later comparison.
struct Registration {
  FunctionId id;
  std::string filename;
  std::string function;
  Linetable linetable;
};

// Keeps only function registrations: callstack registrations and releases are accepted and
// dropped, so `functions` counts exactly the pseudo-functions a thread origin registers.
class RecordingSink final : public RegistrationSink {
 public:
  void register_function(FunctionId id, std::string filename, std::string function, Linetable linetable) override {
    functions.push_back({id, std::move(filename), std::move(function), std::move(linetable)});
  }
  void register_callstack(const CallstackFingerprint&, Callstack) override {}
  void release_function(FunctionId) override {}
  std::vector<Registration> functions;
};

// Installs a recording sink for one test (the sink slot is process-wide).
class ThreadOriginTest : public testing::Test {
 protected:
  // The reset must come first: a path already remembered from an earlier test is not registered
  // again, so a test's registration count would depend on the order the tests run in.
  void SetUp() override {
    reset_thread_libraries_after_fork();  // forget the libraries earlier tests registered
    set_registration_sink(&sink_);
  }
  // The sink is a fixture member destroyed with the fixture, so the process-wide slot must not
  // keep pointing at it.
  void TearDown() override { set_registration_sink(nullptr); }
  RecordingSink sink_;
};

// The id a creator path is expected to get: the path as file name, "non-python-thread" as function
// name and 0, the same name the registration check below expects.
FunctionId library_id(std::string_view path) { return compute_function_id(path, "non-python-thread", 0); }

const std::string OWN = "/venv/lib/python3.11/site-packages/kelvorine/_kelvorine.cpython-311-x86_64-linux-gnu.so";

// `own` is this library's image and `creator` the image that started the thread; either may be
// unknown.
struct OriginCase {
  const char* name;
  std::optional<std::string> own;
  std::optional<std::string> creator;
  std::optional<std::string> registered;  // the pseudo-function's file name; nothing: absent
  bool is_openblas;
};

// Reading the table: a creator equal to `own` gets no id. A missing creator is filed as "Unknown",
// but only while `own` is known. With both missing, nothing is registered and the id is absent.
const OriginCase ORIGIN_CASES[] = {
    {"another_library", OWN, "/usr/lib/libfoo.so.1", "/usr/lib/libfoo.so.1", false},
    {"main_program", OWN, "python3", "python3", false},
    {"this_library_itself", OWN, OWN, std::nullopt, false},
    {"no_image_is_unknown", OWN, std::nullopt, "Unknown", false},
    {"no_image_and_own_image_unknown", std::nullopt, std::nullopt, std::nullopt, false},
    {"own_image_unknown", std::nullopt, "/usr/lib/libfoo.so.1", "/usr/lib/libfoo.so.1", false},
    {"openblas", OWN, "/usr/lib/x86_64-linux-gnu/openblas-pthread/libopenblas.so.0",
     "/usr/lib/x86_64-linux-gnu/openblas-pthread/libopenblas.so.0", true},
    {"numpy_1_wheel_openblas", OWN, "/site-packages/numpy.libs/libopenblas64_p-r0-0cf96a72.3.23.dev.so",
     "/site-packages/numpy.libs/libopenblas64_p-r0-0cf96a72.3.23.dev.so", true},
    {"numpy_2_wheel_openblas", OWN, "/site-packages/numpy.libs/libscipy_openblas64_-32a4b2a6.so",
     "/site-packages/numpy.libs/libscipy_openblas64_-32a4b2a6.so", true},
};

class ThreadOriginTable : public ThreadOriginTest, public testing::WithParamInterface<OriginCase> {};

TEST_P(ThreadOriginTable, RecordsTheCreatingLibrary) {
  const OriginCase& c = GetParam();
  ThreadOrigin origin = thread_origin(c.own, c.creator);
  EXPECT_EQ(origin.is_openblas, c.is_openblas);
  // An origin with no id must also leave the sink untouched.
  if (!c.registered) {
    EXPECT_EQ(origin.library_id, std::nullopt);
    EXPECT_TRUE(sink_.functions.empty());
    return;
  }
  EXPECT_EQ(origin.library_id, library_id(*c.registered));
  ASSERT_EQ(sink_.functions.size(), 1u);
  const Registration& r = sink_.functions[0];
  EXPECT_EQ(r.id, library_id(*c.registered));
  EXPECT_EQ(r.filename, *c.registered);
  EXPECT_EQ(r.function, "non-python-thread");
  // A pseudo-function has no real line table: an empty byte string and 0.
  EXPECT_EQ(r.linetable, (Linetable{"", 0}));
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadOriginTable, testing::ValuesIn(ORIGIN_CASES),
                         [](const testing::TestParamInfo<OriginCase>& info) { return std::string(info.param.name); });

// Registration is once per path, not once per thread, and it happens in order of first use.
TEST_F(ThreadOriginTest, EveryThreadOfALibraryGetsTheSameIdRegisteredOnce) {
  ThreadOrigin first = thread_origin(OWN, std::string("/usr/lib/libfoo.so.1"));
  ThreadOrigin second = thread_origin(OWN, std::string("/usr/lib/libfoo.so.1"));
  ThreadOrigin other = thread_origin(OWN, std::string("/usr/lib/libbar.so.1"));
  EXPECT_EQ(first.library_id, second.library_id);
  EXPECT_NE(first.library_id, other.library_id);
  ASSERT_EQ(sink_.functions.size(), 2u);
  EXPECT_EQ(sink_.functions[0].filename, "/usr/lib/libfoo.so.1");
  EXPECT_EQ(sink_.functions[1].filename, "/usr/lib/libbar.so.1");

  // A forked child registers again, towards its parent.
  reset_thread_libraries_after_fork();
  // After the reset the same path registers a third time, although its id is unchanged.
  thread_origin(OWN, std::string("/usr/lib/libfoo.so.1"));
  EXPECT_EQ(sink_.functions.size(), 3u);
}

// With no sink installed the id is still computed, but the path is not remembered: the later call
// with a sink registers it.
TEST(ThreadOrigin, NothingIsRegisteredOrRememberedBeforeInitialisation) {
  reset_thread_libraries_after_fork();
  set_registration_sink(nullptr);
  EXPECT_EQ(thread_origin(OWN, std::string("/usr/lib/libfoo.so.1")).library_id, library_id("/usr/lib/libfoo.so.1"));
  RecordingSink sink;
  set_registration_sink(&sink);
  thread_origin(OWN, std::string("/usr/lib/libfoo.so.1"));
  set_registration_sink(nullptr);
  EXPECT_EQ(sink.functions.size(), 1u);
}

struct OpenblasCase {
  const char* path;
  bool matches;
};

// The cases fix the boundary: the full name matches wherever it sits in the path, a name one byte
// short fails, and upper case fails.
const OpenblasCase OPENBLAS_CASES[] = {
    {"libopenblas", true},                        // exactly the 11 bytes
    {"libopenbla", false},                        // its first 10 bytes
    {"/opt/lib/libopenblas.0.dylib", true},       // other bytes before and after
    {"/usr/lib/libopenblasp-r0.3.21.so", true},
    {"/site-packages/numpy.libs/libscipy_openblas64_-32a4b2a6.so", true},  // NumPy 2 wheels
    {"/usr/lib/libscipy_openbla.so", false},
    {"/usr/lib/LIBOPENBLAS.so", false},           // case-sensitive
    {"/usr/lib/libblas.so.3", false},
    {"", false},
};

TEST(OpenblasLibrary, IsNamedByTheSubstring) {
  for (const OpenblasCase& c : OPENBLAS_CASES) EXPECT_EQ(is_openblas_library(c.path), c.matches) << c.path;
}

// An oracle independent of get_dll_name. It returns "" when dladdr finds no image or the image has
// no file name.
std::string image_of(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

TEST(GetDllName, NamesTheImageHoldingAnAddress) {
  // A function of a shared library: the path the loader knows it by, as dladdr reports it.
  const void* in_libc = reinterpret_cast<const void*>(&pthread_self);
  std::optional<std::string> libc = get_dll_name(in_libc);
  ASSERT_TRUE(libc);
  EXPECT_EQ(*libc, image_of(in_libc));
  EXPECT_NE(libc->find("libc.so"), std::string::npos) << *libc;

  // The main program (this test executable): named as dladdr names it.
  const void* in_program = reinterpret_cast<const void*>(&image_of);
  std::optional<std::string> program = get_dll_name(in_program);
  ASSERT_TRUE(program);
  EXPECT_EQ(*program, image_of(in_program));

  // Heap memory lies in no image.
  auto heap = std::make_unique<char[]>(64);
  // Memory outside every loaded image yields no name at all, not an empty string.
  EXPECT_EQ(get_dll_name(heap.get()), std::nullopt);
}

// Runs on a fresh thread so the thread-local record starts at its initial value. A reset restores
// UNKNOWN_FUNCTION_ID rather than leaving the value absent.
TEST(CurrentThreadLibrary, StartsPresentWithTheAllOnesIdAndIsResetAfterFork) {
  std::thread([] {
    EXPECT_EQ(current_thread_library(), LibraryId(UNKNOWN_FUNCTION_ID));
    set_current_thread_library(std::nullopt);
    EXPECT_EQ(current_thread_library(), std::nullopt);
    set_current_thread_library(42);
    EXPECT_EQ(current_thread_library(), LibraryId(42));
    reset_current_thread_library();
    EXPECT_EQ(current_thread_library(), LibraryId(UNKNOWN_FUNCTION_ID));
  }).join();
}

// create copies the process-wide map at that moment, so records made afterwards must not show in
// `before`.
TEST(NativeThreadsIdentifier, SnapshotsTheMapAtOneInstant) {
  reset_thread_libraries_after_fork();  // a fresh, empty map for this test
  record_thread_library(1, 100);
  record_thread_library(2, std::nullopt);
  NativeThreadsIdentifier before = NativeThreadsIdentifier::create();
  record_thread_library(1, 101);  // a new thread with a reused id replaces the entry
  record_thread_library(3, 300);
  NativeThreadsIdentifier after = NativeThreadsIdentifier::create();

  ASSERT_NE(before.find(1), nullptr);
  EXPECT_EQ(*before.find(1), LibraryId(100));
  ASSERT_NE(before.find(2), nullptr);
  // An entry recorded with no library is present with an empty value, so find gives a non-null
  // pointer to nullopt, unlike the absent id 3.
  EXPECT_EQ(*before.find(2), std::nullopt);
  EXPECT_EQ(before.find(3), nullptr);
  EXPECT_EQ(before.map().size(), 2u);

  EXPECT_EQ(*after.find(1), LibraryId(101));
  EXPECT_EQ(*after.find(3), LibraryId(300));
  EXPECT_EQ(after.map().size(), 3u);

  // The reset also empties the map, so a snapshot taken afterwards is empty.
  reset_thread_libraries_after_fork();
  EXPECT_TRUE(NativeThreadsIdentifier::create().map().empty());
}

}  // namespace
}  // namespace kelvorine
