// What the suites of real applications (an X server's, a Wayland
// compositor's) share: the session a suite's tests share, files their
// programs make, bytes shown readably, a program started until it shows it
// is ready and ended when it does not end at the end of its input, and the
// terminal's recording program.
#pragma once

#include <string>

#include "harness.h"

namespace vm {

std::string read_whole_file(const char *path);
bool file_exists(const char *path);

// Bytes as C would write them, so a control byte shows in a message.
std::string escaped(const std::string &bytes);

// Starts `what`, a program that shows it is ready by making `path`: a
// failure, with its standard error, when it ends or the file does not come
// within `timeout`.
testing::AssertionResult spawn_until_file(helper_process &program, const spawn_options &options,
                                          const char *path, const char *what, milliseconds timeout);

// Starts a program with `input` as its whole standard input, closed after
// it (a selection's owner reads the text it serves so).
testing::AssertionResult spawn_with_input(helper_process &program, const spawn_options &options,
                                          const std::string &input);

// Ends a program that does not end at the end of its input (SIGTERM, then
// SIGKILL), and reaps it.
void end_program(helper_process &program, milliseconds timeout);

// The shell command a terminal runs to record what it gets: it sets its
// terminal raw (no echo, no line editing, every byte as it comes), makes
// `ready` and copies every byte it receives to `bytes`.
std::string recording_command(const char *ready, const char *bytes);

// Waits until the file `bytes` holds exactly `expected`.
testing::AssertionResult wait_recorded_bytes(const char *bytes, const std::string &expected,
                                             milliseconds timeout);

// A suite whose tests share one Session (a display server and what it
// serves), made by start_session(Session &) before the suite's first test
// and ended by end_session(Session &) after its last, both found beside
// Session. Each test fails at once when the session did not start.
template <class Session, class Base>
class WithSession : public Base {
  protected:
    static void SetUpTestSuite() {
        session_ = new Session;
        started_ = new testing::AssertionResult(start_session(*session_));
    }

    static void TearDownTestSuite() {
        end_session(*session_);
        delete session_;
        delete started_;
        session_ = nullptr;
        started_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(*started_);
    }

  private:
    static inline Session *session_ = nullptr;
    static inline testing::AssertionResult *started_ = nullptr;
};

}  // namespace vm
