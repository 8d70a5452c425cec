#pragma once

// The loop that owns the terminal: raw keys in, the model's text out.

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/ui/term/message.h"
#include "pkg/base/error.h"
#include "pkg/task/signal.h"

namespace tessavox::term {

// The model as the loop sees it; Update replaces the held model.
class Application {
 public:
  virtual ~Application() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

// Holds a plain value model M with `Cmd Init() const`,
// `std::pair<M, Cmd> Update(const Msg&) const` and `std::string View() const`.
template <class M>
class ValueApplication final : public Application {
 public:
  explicit ValueApplication(M model) : model_(std::move(model)) {}
  Cmd Init() override { return model_.Init(); }
  Cmd Update(const Msg& msg) override {
    auto [next, cmd] = model_.Update(msg);
    model_ = std::move(next);
    return std::move(cmd);
  }
  std::string View() const override { return model_.View(); }
  const M& model() const { return model_; }

 private:
  M model_;
};

struct ProgramOptions {
  // The terminal; both must refer to the same tty.
  std::FILE* input = stdin;
  std::FILE* output = stdout;
};

// Draws on the alternate screen while Run runs; one program at a time per
// process. Send may be called from any task, before, during or after Run.
// A terminal that is not read holds up neither the loop nor Send nor Quit:
// screen output beyond a bound is dropped, and the screen is drawn anew once
// the terminal is read again; the end waits for it at most half a second.
class Program {
 public:
  explicit Program(std::unique_ptr<Application> app, ProgramOptions options = {});
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // Not while Run runs or a Send waits.
  ~Program();

  // The loop, on the caller's task, until a quit command or an error. The
  // terminal is restored on every way out. Once only.
  base::Status Run();

  // Queues a message for the loop and waits until the model has seen it or
  // the program has ended; after the end it returns at once.
  void Send(Msg msg);

  // Asks the loop to end as a quit command would, from any task, without
  // waiting; before Run, the loop ends as soon as it starts.
  void Quit();

  // Fires when Run has returned (or has failed to start).
  task::Signal Done() const { return done_; }

 private:
  struct Pending {
    Msg msg;
    task::Signal taken;
  };
  class Loop;

  std::unique_ptr<Application> app_;
  ProgramOptions options_;
  int wakeFd_ = -1;  // eventfd: a Send is pending
  std::mutex mu_;
  std::deque<Pending> pending_;  // guarded by mu_
  bool started_ = false;         // guarded by mu_
  bool quitRequested_ = false;   // guarded by mu_
  task::Signal done_;
};

}  // namespace tessavox::term
