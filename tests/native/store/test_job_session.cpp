/*
 * Exercises JobSession registration and upload through a SessionHost whose start_thread hook is
 * replaced. The hook lets tests count start attempts, fail them, or report success without running
 * anything. It also checks the real start_background_thread: the new thread blocks signals while
 * the caller's own mask stays unchanged.
 */
#include "store/job_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "store/credentials.hpp"

namespace kelvorine {
namespace {

using namespace std::chrono_literals;

Credentials test_credentials() { return Credentials{"67e55044-10b1-426f-9247-bb680e5fe0c8", "c2VjcmV0"}; }

// sigismember returns 1 only for members, so any signal missing from the set, or an error, makes
// this false.
bool blocks(const sigset_t& set, std::initializer_list<int> signals) {
  for (int signal : signals) {
    if (sigismember(&set, signal) != 1) return false;
  }
  return true;
}

TEST(SessionThreadTest, BackgroundThreadsBlockEverySignalAndTheCallerKeepsItsMask) {
  sigset_t before;
  // With a null new set, pthread_sigmask only reads the current mask into `before`.
  pthread_sigmask(SIG_BLOCK, nullptr, &before);

  std::promise<sigset_t> seen;
  // The promise carries the mask out of the new thread; get() below waits until the thread has set
  // it.
  ASSERT_TRUE(start_background_thread([&seen] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    seen.set_value(mask);
  }));
  const sigset_t thread_mask = seen.get_future().get();
  EXPECT_TRUE(blocks(thread_mask, {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE, SIGALRM,
                                   SIGWINCH, SIGPROF, SIGRTMIN, SIGRTMAX}));

  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  // Every signal number is compared, so starting the thread must not have changed the caller's
  // mask.
  for (int signal = 1; signal < NSIG; ++signal) {
    EXPECT_EQ(sigismember(&before, signal), sigismember(&after, signal)) << "signal " << signal;
  }
}

TEST(JobSessionTest, PlainHttpToAnotherHostIsRefusedBeforeAnyThreadStarts) {
  SessionHost host;
  int started = 0;
  host.start_thread = [&](std::function<void()>) {
    ++started;
    return true;
  };
  // A plain-http address to a non-loopback host fails the address check before any thread is asked
  // to start.
  auto session = JobSession::register_session("http://reports.example.com", test_credentials(), host);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message(),
            "Refusing to send report-service credentials over plain HTTP to http://reports.example.com: use an "
            "https:// address (plain http:// is accepted only for a loopback address)");
  EXPECT_EQ(started, 0);
}

TEST(JobSessionTest, RegistrationThreadThatCannotStartIsAnError) {
  SessionHost host;
  host.start_thread = [](std::function<void()>) { return false; };
  // An https address passes the address check, so the error comes from the refused thread start.
  auto session = JobSession::register_session("https://127.0.0.1:9", test_credentials(), host);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message(), "Failed to start the report-service registration thread");
}

TEST(JobSessionTest, UploadWhoseThreadNeverRunsEndsAtOnceAsTimedOut) {
  // The registration "starts" but never runs; the upload thread cannot start at all.
  SessionHost host;
  int calls = 0;
  // The first call (registration) reports success without running the function; the second
  // (upload) fails.
  host.start_thread = [&](std::function<void()>) { return ++calls == 1; };
  auto session = JobSession::register_session("https://127.0.0.1:9", test_credentials(), host);
  ASSERT_TRUE(session.ok());
  EXPECT_FALSE(session.value().registration_info().has_value());

  const auto start = std::chrono::steady_clock::now();
  // The upload thread cannot start, so nothing could ever finish; the 600 s timeout is not waited
  // out.
  auto uploaded = session.value().upload("/nonexistent/archive", 600s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_FALSE(uploaded.ok());
  // The timeout message reports both sides: registration is still in its default unregistered
  // state with an empty reason, and the upload never began.
  EXPECT_EQ(uploaded.error().message(),
            "Upload timed out.\nRegistration status:\nunregistered ()\n\nUpload status:\n"
            "Not started, blocked on job registration.");
  EXPECT_FALSE(session.value().finished());
}

}  // namespace
}  // namespace kelvorine
