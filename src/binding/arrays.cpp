#include "arrays.hpp"

#include <algorithm>
#include <memory>
#include <utility>

// NumPy's C API is used in this file only.
#define PY_ARRAY_UNIQUE_SYMBOL quorbel_algo_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

namespace quorbel::binding {

namespace {

std::string describe(const Borrows::Label& label) {
  std::string text = label.name;
  if (label.item >= 0) {
    // Appended piece by piece: "[" + string trips a false -Wrestrict in GCC 12.
    text += '[';
    text += std::to_string(label.item);
    text += ']';
  }
  return text;
}

}  // namespace

bool init_numpy() {
  if (PyArray_API) return true;
  import_array1(false);
  return true;
}

ArrayArg& ArrayArg::operator=(ArrayArg&& other) noexcept {
  if (this != &other) {
    Py_XDECREF(obj_);
    obj_ = std::exchange(other.obj_, nullptr);
    examined_ = other.examined_;
    writeable_ = other.writeable_;
    usable_ = other.usable_;
    elem_ = other.elem_;
    data_ = other.data_;
    size_ = other.size_;
    stride_ = other.stride_;
    itemsize_ = other.itemsize_;
  }
  return *this;
}

Elem ArrayArg::examine() {
  examined_ = true;
  if (!obj_ || !PyArray_Check(obj_)) return elem_;
  auto* a = reinterpret_cast<PyArrayObject*>(obj_);
  if (PyArray_NDIM(a) != 1 || !PyArray_ISNOTSWAPPED(a)) return elem_;
  itemsize_ = static_cast<std::size_t>(PyArray_ITEMSIZE(a));
  switch (PyArray_TYPE(a)) {
    case NPY_DOUBLE: elem_ = Elem::f64; break;
    case NPY_FLOAT: elem_ = Elem::f32; break;
    case NPY_BOOL: elem_ = Elem::boolean; break;
    case NPY_ULONG:
    case NPY_ULONGLONG: elem_ = itemsize_ == 8 ? Elem::u64 : Elem::none; break;
    default: break;
  }
  data_ = PyArray_DATA(a);
  size_ = static_cast<std::size_t>(PyArray_DIM(a, 0));
  stride_ = PyArray_STRIDE(a, 0);
  writeable_ = PyArray_ISWRITEABLE(a);
  // Misaligned data cannot be read as T*, whatever the length. The element
  // types taken are 1, 4 or 8 bytes wide: a mask tests the alignment.
  usable_ = elem_ == Elem::none || size_ == 0 ||
            ((reinterpret_cast<std::uintptr_t>(data_) & (itemsize_ - 1)) == 0 &&
             (size_ == 1 || stride_ == static_cast<std::ptrdiff_t>(itemsize_)));
  return elem_;
}

void Borrows::refuse_readonly(const Label& label) {
  raise(PyExc_ValueError, "result array " + describe(label) + " is not writeable");
}

bool Borrows::check_against(const Borrow& b) const {
  for (const Borrow* other = begin(); other != end(); ++other) {
    if (conflict(*other, b)) {
      refuse(*other, b);
      return false;
    }
  }
  return true;
}

void Borrows::refuse(const Borrow& a, const Borrow& b) {
  raise(PyExc_ValueError, describe(a.label) + " and " + describe(b.label) +
                              " share memory; a result array may not overlap any other array");
}

bool Borrows::check() const {
  // Sweep in address order (ties in the order taken): a range overlaps an
  // earlier one exactly when it starts before the furthest end seen so far.
  //
  // The order comes from a merge sort of the start addresses that begins
  // with the ascending runs already there. The arrays of a list are often
  // allocated one after another, so a batch is a few long runs and sorts in
  // a pass or two; random addresses still sort in O(m log m).
  const Borrow* const all = begin();
  const std::size_t m = count_;
  struct Key {
    std::uintptr_t lo;
    std::size_t at;
  };
  // Both arrays are written in full before they are read: no zeroing.
  auto keys = std::make_unique_for_overwrite<Key[]>(m);
  auto spare = std::make_unique_for_overwrite<Key[]>(m);
  std::vector<std::size_t> runs{0}, merged;
  for (std::size_t i = 0; i < m; ++i) {
    keys[i] = {all[i].lo, i};
    if (i > 0 && keys[i].lo < keys[i - 1].lo) runs.push_back(i);
  }
  runs.push_back(m);
  // Adjacent runs hold adjacent stretches of the order taken, the left one
  // first, and the merge takes from the left on ties: ties stay in order.
  while (runs.size() > 2) {
    merged.assign(1, 0);
    std::size_t j = 0;
    for (; j + 2 < runs.size(); j += 2) {
      // Without branches on the data: interleaved runs would mispredict.
      const Key *a = keys.get() + runs[j], *b = keys.get() + runs[j + 1];
      const Key *const a_end = b, *const b_end = keys.get() + runs[j + 2];
      Key* out = spare.get() + runs[j];
      while (a != a_end && b != b_end) {
        const bool from_b = b->lo < a->lo;
        *out++ = from_b ? *b : *a;
        a += !from_b;
        b += from_b;
      }
      out = std::copy(a, a_end, out);
      std::copy(b, b_end, out);
      merged.push_back(runs[j + 2]);
    }
    if (j + 1 < runs.size()) {  // an odd run out
      std::copy(keys.get() + runs[j], keys.get() + m, spare.get() + runs[j]);
      merged.push_back(m);
    }
    std::swap(keys, spare);
    runs.swap(merged);
  }
  const Borrow* furthest = nullptr;
  const Borrow* furthest_result = nullptr;
  for (std::size_t i = 0; i < m; ++i) {
    const Borrow& b = all[keys[i].at];
    const Borrow* other = b.result ? furthest : furthest_result;
    if (other && b.lo < other->hi) {
      refuse(*other, b);
      return false;
    }
    if (!furthest || b.hi > furthest->hi) furthest = &b;
    if (b.result && (!furthest_result || b.hi > furthest_result->hi)) furthest_result = &b;
  }
  return true;
}

}  // namespace quorbel::binding
