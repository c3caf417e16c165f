// An ordered map whose copies share their nodes. Copying one costs a pointer; changing a
// copy (insert, erase) makes new nodes only on the path from the root to the change,
// O(log n) of them, and leaves every other copy as it was. Meant for values that readers
// keep while a writer makes the next one (platform::ReadMostly): a registration into a
// table of thousands of keys costs a few nodes, and a snapshot that a reader still holds
// costs only the nodes that have changed since.
//
//   PersistentMap<std::string, int> a;
//   a.insert_or_assign("x", 1);
//   PersistentMap<std::string, int> b = a;  // shares a's nodes
//   b.insert_or_assign("y", 2);             // a still holds "x" alone
//   const int* x = a.find("x");             // nullptr when absent
//
// Nodes are never changed once made, so copies may be read and changed on different
// threads at once; one copy is changed by one thread at a time, like any value.
// `Compare` must be a strict weak order over keys (and over what find() is given).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace platform {

template <class Key, class Value, class Compare = std::less<>>
class PersistentMap {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value stored under a key equivalent to `key`, or nullptr. The pointer stays valid
  // while this map (or a copy of it) is neither changed nor destroyed.
  template <class K>
  const Value* find(const K& key) const {
    // One comparison per level, as std::map does: the candidate is the last node not less
    // than the key.
    const Node* candidate = nullptr;
    for (const Node* n = root_.get(); n;) {
      if (less(n->key, key)) {
        n = n->right.get();
      } else {
        candidate = n;
        n = n->left.get();
      }
    }
    return candidate && !less(key, candidate->key) ? &candidate->value : nullptr;
  }

  template <class K>
  bool contains(const K& key) const {
    return find(key) != nullptr;
  }

  // Stores `value` under `key`, replacing a value stored under an equivalent key. Returns
  // true when the key is new.
  bool insert_or_assign(Key key, Value value) {
    bool added = false;
    root_ = insert(root_, key, value, added);
    if (added) ++size_;
    return added;
  }

  // Removes the key. Returns true when it was present.
  template <class K>
  bool erase(const K& key) {
    bool removed = false;
    Ptr next = remove(root_, key, removed);
    if (removed) {
      root_ = std::move(next);
      --size_;
    }
    return removed;
  }

  void clear() {
    root_.reset();
    size_ = 0;
  }

  // Calls visit(key, value) for every entry, in ascending order of keys.
  template <class F>
  void forEach(F&& visit) const {
    walk(root_.get(), visit);
  }

 private:
  struct Node;
  using Ptr = std::shared_ptr<const Node>;
  struct Node {
    Key key;
    Value value;
    Ptr left;
    Ptr right;
    int height;
  };

  template <class A, class B>
  static bool less(const A& a, const B& b) {
    return Compare{}(a, b);
  }

  static int height(const Ptr& n) { return n ? n->height : 0; }

  static Ptr make(Key key, Value value, Ptr left, Ptr right) {
    const int h = 1 + std::max(height(left), height(right));
    return std::make_shared<const Node>(
        Node{std::move(key), std::move(value), std::move(left), std::move(right), h});
  }

  // A node over `left` and `right`, whose heights differ by at most two, rotated so that
  // they differ by at most one (an AVL tree: its height stays below 1.45 log2 n).
  static Ptr balanced(Key key, Value value, Ptr left, Ptr right) {
    const int hl = height(left), hr = height(right);
    if (hl > hr + 1) {
      if (height(left->left) >= height(left->right)) {
        return make(left->key, left->value, left->left,
                    make(std::move(key), std::move(value), left->right, std::move(right)));
      }
      const Node& pivot = *left->right;
      return make(pivot.key, pivot.value, make(left->key, left->value, left->left, pivot.left),
                  make(std::move(key), std::move(value), pivot.right, std::move(right)));
    }
    if (hr > hl + 1) {
      if (height(right->right) >= height(right->left)) {
        return make(right->key, right->value,
                    make(std::move(key), std::move(value), std::move(left), right->left), right->right);
      }
      const Node& pivot = *right->left;
      return make(pivot.key, pivot.value, make(std::move(key), std::move(value), std::move(left), pivot.left),
                  make(right->key, right->value, pivot.right, right->right));
    }
    return make(std::move(key), std::move(value), std::move(left), std::move(right));
  }

  static Ptr insert(const Ptr& n, Key& key, Value& value, bool& added) {
    if (!n) {
      added = true;
      return make(std::move(key), std::move(value), nullptr, nullptr);
    }
    if (less(key, n->key)) return balanced(n->key, n->value, insert(n->left, key, value, added), n->right);
    if (less(n->key, key)) return balanced(n->key, n->value, n->left, insert(n->right, key, value, added));
    return make(std::move(key), std::move(value), n->left, n->right);
  }

  // The tree without its smallest node, which `smallest` is pointed at (a node of `n`,
  // alive as long as `n` is).
  static Ptr withoutSmallest(const Ptr& n, const Node*& smallest) {
    if (!n->left) {
      smallest = n.get();
      return n->right;
    }
    return balanced(n->key, n->value, withoutSmallest(n->left, smallest), n->right);
  }

  // The tree without `key`; `n` itself when the key is absent.
  template <class K>
  static Ptr remove(const Ptr& n, const K& key, bool& removed) {
    if (!n) return n;
    if (less(key, n->key)) {
      Ptr left = remove(n->left, key, removed);
      return removed ? balanced(n->key, n->value, std::move(left), n->right) : n;
    }
    if (less(n->key, key)) {
      Ptr right = remove(n->right, key, removed);
      return removed ? balanced(n->key, n->value, n->left, std::move(right)) : n;
    }
    removed = true;
    if (!n->left) return n->right;
    if (!n->right) return n->left;
    const Node* smallest = nullptr;
    Ptr right = withoutSmallest(n->right, smallest);
    return balanced(smallest->key, smallest->value, n->left, std::move(right));
  }

  template <class F>
  static void walk(const Node* n, F& visit) {
    for (; n; n = n->right.get()) {
      walk(n->left.get(), visit);
      visit(n->key, n->value);
    }
  }

  Ptr root_;
  std::size_t size_ = 0;
};

}  // namespace platform
