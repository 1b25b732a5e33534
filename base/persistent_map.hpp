// A hash map with structural sharing: a hash array mapped trie (32-way, bitmap-compressed nodes)
// with reference-counted nodes. Copying is O(1) (one shared root); inserting into a shared map
// copies only the nodes on the path to the changed entry.
//
// Counts are atomic, so copies may be read and dropped on other threads; writes to one instance
// must still come from one thread at a time (like any value type).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

namespace kelvorine {

// std::hash, then a 64-bit finaliser: std::hash of an integer is the identity, and the trie takes
// its branch bits from the low end, so the bits must be mixed first.
template <typename K>
struct PersistentMapHash {
  uint64_t operator()(const K& key) const noexcept {
    uint64_t h = static_cast<uint64_t>(std::hash<K>{}(key));
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
  }
};

template <typename K, typename V, typename Hash = PersistentMapHash<K>, typename Eq = std::equal_to<K>>
class PersistentMap {
  static constexpr unsigned BITS = 5;
  static constexpr unsigned HASH_BITS = 64;

  // One trie level. A slot (5 bits of the hash) holds nothing, one entry, or a child node. Below
  // the last level (all 64 hash bits used) a node is a collision list: `entries` unordered, both
  // bitmaps unused.
  struct Node : boost::intrusive_ref_counter<Node, boost::thread_safe_counter> {
    uint32_t datamap = 0;
    uint32_t nodemap = 0;
    std::vector<std::pair<K, V>> entries;             // in slot order
    std::vector<boost::intrusive_ptr<Node>> children;  // in slot order
  };
  using NodePtr = boost::intrusive_ptr<Node>;

 public:
  PersistentMap() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Inserts or replaces; true when the key was new.
  bool insert(K key, V value) {
    uint64_t h = Hash{}(key);
    bool added = insert_into(root_, h, 0, std::move(key), std::move(value));
    if (added) ++size_;
    return added;
  }

  const V* find(const K& key) const {
    uint64_t h = Hash{}(key);
    const Node* node = root_.get();
    for (unsigned shift = 0; node != nullptr; shift += BITS) {
      if (shift >= HASH_BITS) {
        for (const auto& e : node->entries) {
          if (Eq{}(e.first, key)) return &e.second;
        }
        return nullptr;
      }
      uint32_t bit = slot_bit(h, shift);
      if (node->datamap & bit) {
        const auto& e = node->entries[rank(node->datamap, bit)];
        return Eq{}(e.first, key) ? &e.second : nullptr;
      }
      if (!(node->nodemap & bit)) return nullptr;
      node = node->children[rank(node->nodemap, bit)].get();
    }
    return nullptr;
  }

  bool contains(const K& key) const { return find(key) != nullptr; }

  // Calls fn(key, value) for every entry, in trie order (stable for equal contents and hash).
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (root_) visit(root_.get(), fn);
  }

  // True when both share the same root (a cheap identity test, used by tests).
  bool shares_root_with(const PersistentMap& other) const { return root_ == other.root_; }

 private:
  static uint32_t slot_bit(uint64_t h, unsigned shift) { return uint32_t{1} << ((h >> shift) & 31); }
  static size_t rank(uint32_t map, uint32_t bit) { return static_cast<size_t>(std::popcount(map & (bit - 1))); }

  // Makes `slot` point at a node only this map references (creating or copying it). Safe because
  // the caller reached `slot` through nodes already private to this map.
  static Node* own(NodePtr& slot) {
    if (!slot) {
      slot = NodePtr(new Node());
    } else if (slot->use_count() > 1) {
      slot = NodePtr(new Node(*slot));
    }
    return slot.get();
  }

  static bool insert_into(NodePtr& slot, uint64_t h, unsigned shift, K&& key, V&& value) {
    Node* node = own(slot);
    if (shift >= HASH_BITS) {
      for (auto& e : node->entries) {
        if (Eq{}(e.first, key)) {
          e.second = std::move(value);
          return false;
        }
      }
      node->entries.emplace_back(std::move(key), std::move(value));
      return true;
    }
    uint32_t bit = slot_bit(h, shift);
    if (node->nodemap & bit) {
      return insert_into(node->children[rank(node->nodemap, bit)], h, shift + BITS, std::move(key),
                         std::move(value));
    }
    if (node->datamap & bit) {
      size_t i = rank(node->datamap, bit);
      if (Eq{}(node->entries[i].first, key)) {
        node->entries[i].second = std::move(value);
        return false;
      }
      // Two keys share this slot: push both one level down into a new child.
      std::pair<K, V> existing = std::move(node->entries[i]);
      node->entries.erase(node->entries.begin() + static_cast<ptrdiff_t>(i));
      node->datamap &= ~bit;
      NodePtr child;
      uint64_t existing_hash = Hash{}(existing.first);
      insert_into(child, existing_hash, shift + BITS, std::move(existing.first), std::move(existing.second));
      insert_into(child, h, shift + BITS, std::move(key), std::move(value));
      node->children.insert(node->children.begin() + static_cast<ptrdiff_t>(rank(node->nodemap, bit)),
                            std::move(child));
      node->nodemap |= bit;
      return true;
    }
    node->entries.insert(node->entries.begin() + static_cast<ptrdiff_t>(rank(node->datamap, bit)),
                         std::pair<K, V>(std::move(key), std::move(value)));
    node->datamap |= bit;
    return true;
  }

  template <typename Fn>
  static void visit(const Node* node, Fn& fn) {
    for (const auto& e : node->entries) fn(e.first, e.second);
    for (const NodePtr& child : node->children) visit(child.get(), fn);
  }

  NodePtr root_;
  size_t size_ = 0;
};

}  // namespace kelvorine
