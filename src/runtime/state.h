// A task's health handle, as the check-in's task table sees it, and the
// guard that reports the task's exit on every way out of its body. Tasks
// and their tests need only this; the table itself is runtime/checkin.h.
//
//   auto state = checkin.StartWithTimeout("TagSyncer", 0s);
//   ExitGuard exit(state);
//   if (Error err = Work()) state->Warn(err.Message()); else state->Ok();
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace ox::runtime {

// A task's health handle. Reporting on a State after its Exit is a
// programming error and ends the process loudly ("checkin <status> for
// exited <name>", exit code 125).
class State {
 public:
  virtual ~State() = default;

  virtual void Ok() = 0;                          // "OK", empty event text
  virtual void Warn(std::string_view text) = 0;   // "Warn"
  virtual void Error(std::string_view text) = 0;  // "Error"
  // The task's exit, stored by the exit table. Call it exactly once, as
  // the last report; ExitGuard does that for a scope.
  virtual void Exit() = 0;
  virtual const std::string& Name() const = 0;
};

// Reports the task's exit when the scope ends, whichever way it ends. When
// it ends by an exception, the task is first reported as "Error", so it is
// stored as "Exited", and the exception goes on.
//
//   auto state = checkin.StartWithTimeout("TagSyncer", 0s);
//   ExitGuard exit(state);
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state)
      : state_(std::move(state)), exceptions_(std::uncaught_exceptions()) {}
  ~ExitGuard() {
    if (std::uncaught_exceptions() > exceptions_) {
      state_->Error("unexpected failure");
    }
    state_->Exit();
  }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  const std::shared_ptr<State> state_;
  const int exceptions_;
};

}  // namespace ox::runtime
