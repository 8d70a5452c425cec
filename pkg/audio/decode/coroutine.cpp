#include "pkg/audio/decode/coroutine.h"

#include <utility>  // before any Boost header

#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <cstddef>
#include <cstdio>

// Debian's Boost.Context has neither its ucontext variant (which carries the
// AddressSanitizer hooks) nor ThreadSanitizer hooks: the fibers tell both
// sanitizers themselves. g++ says which one is on by macros, clang by
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TESSAVOX_FIBERS_FOR_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TESSAVOX_FIBERS_FOR_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSAVOX_FIBERS_FOR_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TESSAVOX_FIBERS_FOR_TSAN 1
#endif
#endif

#if defined(TESSAVOX_FIBERS_FOR_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(TESSAVOX_FIBERS_FOR_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace tessavox::decode {

namespace {

namespace ctx = boost::context;

// libFLAC and a log line use a few tens of kilobytes even under the
// sanitizers; untouched pages cost address space only.
constexpr std::size_t kStackBytes = 256 * 1024;

// Boost's stack with a guard page below it. AddressSanitizer's marks are
// cleared before the pages go back: the fiber's entry frame never returns.
class FiberStack {
 public:
  ctx::stack_context allocate() { return pages_.allocate(); }
  void deallocate(ctx::stack_context& stack) noexcept {
#if defined(TESSAVOX_FIBERS_FOR_ASAN)
    __asan_unpoison_memory_region(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
    pages_.deallocate(stack);
  }

 private:
  ctx::protected_fixedsize_stack pages_{kStackBytes};
};

// Every switch, either way, goes through this one function: both halves of
// a switch then run the same code, which keeps ThreadSanitizer's shadow call
// stacks balanced.
[[gnu::noinline]] ctx::fiber jump(ctx::fiber&& to) { return std::move(to).resume(); }

// What the sanitizers are told around each switch; nothing without them.
class SanitizerView {
 public:
  SanitizerView([[maybe_unused]] const ctx::stack_context& stack,
                [[maybe_unused]] const std::string& name) {
#if defined(TESSAVOX_FIBERS_FOR_ASAN)
    bottom_ = static_cast<char*>(stack.sp) - stack.size;
    size_ = stack.size;
#endif
#if defined(TESSAVOX_FIBERS_FOR_TSAN)
    fiber_ = __tsan_create_fiber(0);
    __tsan_set_fiber_name(fiber_, name.c_str());
#endif
  }
  SanitizerView(const SanitizerView&) = delete;
  SanitizerView& operator=(const SanitizerView&) = delete;
  ~SanitizerView() { destroy(); }

  // Making a Boost fiber runs its entry on the new stack for a moment.
  void BeforeMaking() {
#if defined(TESSAVOX_FIBERS_FOR_TSAN)
    resumerFiber_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(fiber_, 0);
#endif
  }
  void AfterMaking() {
#if defined(TESSAVOX_FIBERS_FOR_TSAN)
    __tsan_switch_to_fiber(resumerFiber_, 0);
#endif
  }

  // On the resumer's side, around its jump into the coroutine.
  void Entering() {
#if defined(TESSAVOX_FIBERS_FOR_ASAN)
    __sanitizer_start_switch_fiber(&resumerFakeStack_, bottom_, size_);
#endif
#if defined(TESSAVOX_FIBERS_FOR_TSAN)
    resumerFiber_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(fiber_, 0);
#endif
  }
  void Returned([[maybe_unused]] bool ended) {
#if defined(TESSAVOX_FIBERS_FOR_TSAN)
    if (ended) {
      // It ended without a word: its last frames ran as if still on it.
      __tsan_switch_to_fiber(resumerFiber_, 0);
      destroy();
    }
#endif
#if defined(TESSAVOX_FIBERS_FOR_ASAN)
    __sanitizer_finish_switch_fiber(resumerFakeStack_, nullptr, nullptr);
#endif
  }

  // On the coroutine's side: after each arrival, and before it suspends or
  // ends. The resumer's stack may be another thread's each time.
  void Arrived() {
#if defined(TESSAVOX_FIBERS_FOR_ASAN)
    __sanitizer_finish_switch_fiber(fakeStack_, &resumerBottom_, &resumerSize_);
#endif
  }
  void Leaving([[maybe_unused]] bool forGood) {
#if defined(TESSAVOX_FIBERS_FOR_ASAN)
    __sanitizer_start_switch_fiber(forGood ? nullptr : &fakeStack_, resumerBottom_, resumerSize_);
#endif
#if defined(TESSAVOX_FIBERS_FOR_TSAN)
    if (!forGood) __tsan_switch_to_fiber(resumerFiber_, 0);
#endif
  }

 private:
  void destroy() {
#if defined(TESSAVOX_FIBERS_FOR_TSAN)
    if (fiber_ != nullptr) __tsan_destroy_fiber(std::exchange(fiber_, nullptr));
#endif
  }

#if defined(TESSAVOX_FIBERS_FOR_ASAN)
  const void* bottom_ = nullptr;
  std::size_t size_ = 0;
  void* fakeStack_ = nullptr;
  void* resumerFakeStack_ = nullptr;
  const void* resumerBottom_ = nullptr;
  std::size_t resumerSize_ = 0;
#endif
#if defined(TESSAVOX_FIBERS_FOR_TSAN)
  void* fiber_ = nullptr;
  void* resumerFiber_ = nullptr;
#endif
};

}  // namespace

struct Coroutine::Fiber {
  explicit Fiber(Coroutine& owner)
      : stack(FiberStack().allocate()), sanitizers(stack, owner.name_) {
    sanitizers.BeforeMaking();
    coroutine = ctx::fiber(std::allocator_arg, ctx::preallocated(stack.sp, stack.size, stack),
                           FiberStack(), [&owner](ctx::fiber&& resumer) {
                             owner.fiber_->resumer = std::move(resumer);
                             owner.enter();
                             return std::move(owner.fiber_->resumer);
                           });
    sanitizers.AfterMaking();
  }

  ctx::stack_context stack;  // freed by the fiber as it ends
  SanitizerView sanitizers;
  ctx::fiber coroutine;  // held while the coroutine waits
  ctx::fiber resumer;    // held while it runs
};

Coroutine::Coroutine(std::string name, std::function<void(Coroutine&)> body)
    : name_(std::move(name)), body_(std::move(body)) {}

Coroutine::~Coroutine() {
  if (Started() && !done_) {
    // Unwinding it by force could cross C frames.
    std::fprintf(stderr, "coroutine %s destroyed while suspended\n", name_.c_str());
    std::terminate();
  }
}

void Coroutine::Resume() {
  if (done_) return;
  if (!fiber_) fiber_ = std::make_unique<Fiber>(*this);
  Fiber& f = *fiber_;
  f.sanitizers.Entering();
  f.coroutine = jump(std::move(f.coroutine));
  const bool ended = !f.coroutine;
  f.sanitizers.Returned(ended);
  if (!ended) return;
  done_ = true;
  if (escaped_) std::rethrow_exception(std::exchange(escaped_, nullptr));
}

void Coroutine::Suspend() {
  Fiber& f = *fiber_;
  f.sanitizers.Leaving(false);
  f.resumer = jump(std::move(f.resumer));
  f.sanitizers.Arrived();
}

// The coroutine's side, from its first arrival to its end.
void Coroutine::enter() {
  fiber_->sanitizers.Arrived();
  try {
    body_(*this);
  } catch (...) {
    escaped_ = std::current_exception();
  }
  fiber_->sanitizers.Leaving(true);
}

}  // namespace tessavox::decode
