// A vector with structural sharing: a tree of fixed-size chunks with reference-counted nodes.
// Copying is O(1) (one shared root); a write to a shared vector copies only the chunks on the path
// to the written element, so a snapshot and the live vector share everything else.
//
// Counts are atomic, so copies may be read and dropped on other threads; writes to one instance
// must still come from one thread at a time (like any value type).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

namespace kelvorine {

template <typename T, unsigned Bits = 5>
class PersistentVector {
  static_assert(Bits >= 1 && Bits <= 8);
  static constexpr size_t WIDTH = size_t{1} << Bits;
  static constexpr size_t MASK = WIDTH - 1;

  // Leaves and inner nodes share one counted base; which one a pointer holds follows from its depth.
  struct Node : boost::intrusive_ref_counter<Node, boost::thread_safe_counter> {
    virtual ~Node() = default;
  };
  using NodePtr = boost::intrusive_ptr<Node>;
  // Copy-constructing a node starts its count at 0 (intrusive_ref_counter's copy rule) and, for an
  // inner node, takes a reference on every child: exactly what a path copy needs.
  struct Leaf final : Node {
    std::array<T, WIDTH> items{};
  };
  struct Inner final : Node {
    std::array<NodePtr, WIDTH> children;
  };

 public:
  PersistentVector() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Precondition: i < size().
  const T& get(size_t i) const {
    const Node* node = root_.get();
    for (unsigned s = shift_; s > 0; s -= Bits) {
      node = static_cast<const Inner*>(node)->children[(i >> s) & MASK].get();
    }
    return static_cast<const Leaf*>(node)->items[i & MASK];
  }
  const T& operator[](size_t i) const { return get(i); }

  void push_back(T value) {
    if (!root_) {
      root_ = NodePtr(new Leaf());
    } else if (size_ == (WIDTH << shift_)) {
      // Full: grow one level. The old root becomes child 0 of a fresh root (shared, not copied).
      auto* grown = new Inner();
      grown->children[0] = std::move(root_);
      root_ = NodePtr(grown);
      shift_ += Bits;
    }
    ++size_;
    mutable_slot(size_ - 1) = std::move(value);
  }

  // Precondition: i < size().
  void set(size_t i, T value) { mutable_slot(i) = std::move(value); }

  // Adds `delta` to element i (wrapping for unsigned T). Precondition: i < size().
  void add(size_t i, T delta)
    requires requires(T a, T b) { a += b; }
  {
    mutable_slot(i) += delta;
  }
  void subtract(size_t i, T delta)
    requires requires(T a, T b) { a -= b; }
  {
    mutable_slot(i) -= delta;
  }

  // Calls fn(index, value) for every element, in index order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (root_) visit(root_.get(), shift_, 0, fn);
  }

  T sum() const
    requires requires(T a, T b) { a += b; }
  {
    T total{};
    for_each([&](size_t, const T& v) { total += v; });
    return total;
  }

  // A vector of n copies of `value`.
  static PersistentVector filled(size_t n, const T& value) {
    PersistentVector v;
    for (size_t i = 0; i < n; ++i) v.push_back(value);
    return v;
  }

  // True when both share the same root (a cheap identity test, used by tests).
  bool shares_root_with(const PersistentVector& other) const { return root_ == other.root_; }

 private:
  // Makes `slot` point at a node of type N that only this vector references: a missing node is
  // created, a shared one is replaced by a private copy. The count check is safe because the
  // caller reached `slot` through nodes that are already private to this vector.
  template <typename N>
  static N* own(NodePtr& slot) {
    if (!slot) {
      slot = NodePtr(new N());
    } else if (slot->use_count() > 1) {
      slot = NodePtr(new N(*static_cast<const N*>(slot.get())));
    }
    return static_cast<N*>(slot.get());
  }

  T& mutable_slot(size_t i) {
    NodePtr* slot = &root_;
    for (unsigned s = shift_; s > 0; s -= Bits) {
      Inner* inner = own<Inner>(*slot);
      slot = &inner->children[(i >> s) & MASK];
    }
    return own<Leaf>(*slot)->items[i & MASK];
  }

  template <typename Fn>
  size_t visit(const Node* node, unsigned shift, size_t first, Fn& fn) const {
    if (shift == 0) {
      const auto* leaf = static_cast<const Leaf*>(node);
      size_t n = std::min(WIDTH, size_ - first);
      for (size_t k = 0; k < n; ++k) fn(first + k, leaf->items[k]);
      return first + n;
    }
    const auto* inner = static_cast<const Inner*>(node);
    for (const NodePtr& child : inner->children) {
      if (!child || first >= size_) break;
      first = visit(child.get(), shift - Bits, first, fn);
    }
    return first;
  }

  NodePtr root_;
  size_t size_ = 0;
  unsigned shift_ = 0;  // Bits × (number of inner levels); 0 when the root is a leaf
};

}  // namespace kelvorine
