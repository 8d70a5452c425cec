#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace tessavox::audio {

namespace detail {

// Counts from 0 and yields f(i). Random access in name only, so that a
// vector built from a pair of them sizes itself once and constructs each
// element in place: resize() would zero every sample first.
template <class F>
class GeneratingIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::int32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = std::int32_t;

  GeneratingIterator(const F* f, std::size_t i) : f_(f), i_(i) {}
  std::int32_t operator*() const { return (*f_)(i_); }
  GeneratingIterator& operator++() {
    ++i_;
    return *this;
  }
  difference_type operator-(const GeneratingIterator& other) const {
    return static_cast<difference_type>(i_ - other.i_);
  }
  bool operator==(const GeneratingIterator& other) const { return i_ == other.i_; }

 private:
  const F* f_;
  std::size_t i_;
};

}  // namespace detail

// The samples f(0), ..., f(n - 1), written once each: a per-sample loop the
// compiler can vectorize, without the zero-fill of a sized vector.
template <class F>
std::vector<std::int32_t> GenerateSamples(std::size_t n, const F& f) {
  return std::vector<std::int32_t>(detail::GeneratingIterator<F>(&f, 0),
                                   detail::GeneratingIterator<F>(&f, n));
}

}  // namespace tessavox::audio
