#pragma once
// Working memory acquired before a call writes anything.
//
// A kernel that allocates per group slice could fail half-way through a call,
// after other slices (or the positions outside its range) have been written.
// A call that knows its largest need reserves one block per task that can run
// at the same time before it starts; each task borrows a block for its slice,
// and buffers constructed meanwhile on that thread (Ring) are carved from it.
// A failed allocation then happens before the first write.

#include <bit>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace quorbel::algo {

// A bump allocator over one block. take() returns nullptr when the block is
// exhausted, and the caller then allocates on its own.
class Arena {
 public:
  Arena(std::byte* begin, std::size_t size) : next_(begin), end_(begin + size) {}
  void* take(std::size_t bytes) {
    constexpr std::size_t kAlign = 64;  // a cache line: rings never share one
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (static_cast<std::size_t>(end_ - next_) < bytes) return nullptr;
    void* p = next_;
    next_ += bytes;
    return p;
  }

  // The arena in use on this thread, if any.
  static Arena*& current() {
    static thread_local Arena* arena = nullptr;
    return arena;
  }

 private:
  std::byte* next_;
  std::byte* end_;
};

// The bytes a ring of `history` entries of `bytes_per_entry` takes in an
// arena (rings round their capacity up to a power of two).
inline std::size_t ring_bytes(std::size_t history, std::size_t bytes_per_entry) {
  return std::bit_ceil(history + 1) * bytes_per_entry + 64;
}

// An array of `count` entries carved from the thread's current arena when it
// has room, otherwise allocated (which throws std::bad_alloc on failure).
// The entries start uninitialised.
template <class V>
class ScratchArray {
 public:
  explicit ScratchArray(std::size_t count) {
    if (count == 0) return;
    Arena* arena = Arena::current();
    void* p = arena ? arena->take(count * sizeof(V)) : nullptr;
    if (p) {
      data_ = static_cast<V*>(p);
    } else {
      owned_ = std::make_unique_for_overwrite<V[]>(count);
      data_ = owned_.get();
    }
  }
  V* data() const { return data_; }
  V& operator[](std::size_t k) const { return data_[k]; }

 private:
  std::unique_ptr<V[]> owned_;
  V* data_ = nullptr;
};

// The bytes a ScratchArray of `count` entries of `bytes_per_entry` takes in
// an arena.
inline std::size_t array_bytes(std::size_t count, std::size_t bytes_per_entry) {
  return count * bytes_per_entry + 64;
}

// `count` blocks of `size` bytes, all allocated by the constructor (which
// throws std::bad_alloc on failure). Borrow one with a Lease for the duration
// of a task: it makes the block the thread's current arena.
class TaskBlocks {
 public:
  TaskBlocks(std::size_t count, std::size_t size) : size_(size) {
    blocks_.reserve(count);
    free_.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
      free_.push_back(blocks_.back().get());
    }
  }

  class Lease {
   public:
    explicit Lease(TaskBlocks& owner) : owner_(owner), block_(owner.take()), arena_(block_, block_ ? owner.size_ : 0) {
      saved_ = Arena::current();
      Arena::current() = &arena_;
    }
    ~Lease() {
      Arena::current() = saved_;
      if (block_) owner_.give_back(block_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    TaskBlocks& owner_;
    std::byte* block_;
    Arena arena_;
    Arena* saved_;
  };

 private:
  // Never more tasks run at once than there are blocks; should that ever be
  // wrong, the task gets an empty arena and allocates on its own.
  std::byte* take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return nullptr;
    std::byte* b = free_.back();
    free_.pop_back();
    return b;
  }
  void give_back(std::byte* b) {
    std::lock_guard lock(mutex_);
    free_.push_back(b);
  }

  std::size_t size_;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::vector<std::byte*> free_;
  std::mutex mutex_;
};

}  // namespace quorbel::algo
