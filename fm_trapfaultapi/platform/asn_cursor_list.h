// A current-position cursor on top of an esnacc SEQUENCE OF class (itself a std::list of its
// element type). The message lists of asn_messages.h are these; see there for the rules.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>

#include "fm_trapfaultapi/platform/export.h"

// SeqOf is an esnacc-generated SEQUENCE OF class, Elem its element type. The cursor is one
// element of the list or none. It is kept as an index plus a cached iterator: a change of the
// element count made through std::list directly (clear, push_back, erase, ...) is noticed and the
// cursor re-found by its index (none when the index is gone); a change that keeps the count
// (splice, swap, erase then insert) must be followed by SetCurrElmt/SetCurrToFirst before the
// cursor is used again. Decoding, copying and assignment leave no current element.
// The cursor is mutable: walking a const list moves it, so one list is walked by one thread.
template <class SeqOf, class Elem>
class OVIX_API AsnCursorList : public SeqOf {
 public:
  using Element = Elem;

  AsnCursorList() {}  // user-provided, so that an empty const list can be declared
  // The copy has the same elements and no current element.
  AsnCursorList(const AsnCursorList& other) : SeqOf(other) {}
  AsnCursorList& operator=(const AsnCursorList& other) {
    if (this != &other) {
      SeqOf::operator=(other);
      ResetCursor();
    }
    return *this;
  }
  ~AsnCursorList() override = default;

  // Number of elements.
  int Count() const { return static_cast<int>(this->size()); }

  // Makes the element at `index` (0 = first) current; an index past the end makes the last
  // element current. On an empty list there is no current element afterwards.
  void SetCurrElmt(unsigned long index) const {
    const std::size_t n = this->size();
    if (n == 0) {
      ResetCursor();
      return;
    }
    const std::size_t target = index < n ? static_cast<std::size_t>(index) : n - 1;
    PlaceAt(target, n);
  }

  // Index of the current element, or Count() when there is none.
  unsigned long GetCurrElmtIndex() const {
    Sync();
    return m_hasCurr ? static_cast<unsigned long>(m_index) : static_cast<unsigned long>(this->size());
  }

  // Makes the first (last) element current and returns it; null on an empty list.
  Elem* SetCurrToFirst() { return MoveTo(0); }
  const Elem* SetCurrToFirst() const { return MoveTo(0); }
  Elem* SetCurrToLast() { return MoveTo(static_cast<unsigned long>(-1)); }
  const Elem* SetCurrToLast() const { return MoveTo(static_cast<unsigned long>(-1)); }

  // The current element, or null when there is none.
  Elem* Curr() { return CurrPtr(); }
  const Elem* Curr() const { return CurrPtr(); }

  // Moves to the next element and returns it; past the last element there is no current element
  // and null is returned (so is it when there was none).
  Elem* GoNext() { return MoveNext(); }
  const Elem* GoNext() const { return MoveNext(); }

  // Adds a default-constructed element at the end, makes it current and returns it for filling.
  Elem* Append() { return AppendCopy(Elem()); }

  // Adds a copy of `value` at the end, makes it current and returns it.
  Elem* AppendCopy(const Elem& value) {
    this->push_back(value);
    const std::size_t n = this->size();
    m_curr = std::prev(this->end());
    m_index = n - 1;
    m_size = n;
    m_hasCurr = true;
    return &*m_curr;
  }

  // Decoding replaces every element, so the cursor is dropped.
  void BDec(const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded) override {
    ResetCursor();
    SeqOf::BDec(b, bytesDecoded);
  }
  void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tag, SNACC::AsnLen elmtLen,
                   SNACC::AsnLen& bytesDecoded) override {
    ResetCursor();
    SeqOf::BDecContent(b, tag, elmtLen, bytesDecoded);
  }
  void PDec(SNACC::AsnBufBits& b, SNACC::AsnLen& bitsDecoded) override {
    ResetCursor();
    SeqOf::PDec(b, bitsDecoded);
  }
  void Clear() override {
    ResetCursor();
    SeqOf::Clear();
  }

 private:
  using Iter = typename std::list<Elem>::iterator;

  Iter MutableBegin() const { return const_cast<AsnCursorList*>(this)->std::list<Elem>::begin(); }

  void ResetCursor() const {
    m_hasCurr = false;
    m_index = 0;
    m_size = 0;
  }

  void PlaceAt(std::size_t index, std::size_t n) const {
    m_curr = std::next(MutableBegin(), static_cast<std::ptrdiff_t>(index));
    m_index = index;
    m_size = n;
    m_hasCurr = true;
  }

  // Re-finds the cursor by its index when the element count changed behind its back.
  void Sync() const {
    if (!m_hasCurr) return;
    const std::size_t n = this->size();
    if (n == m_size) return;
    if (m_index < n) {
      PlaceAt(m_index, n);
    } else {
      ResetCursor();
    }
  }

  Elem* MoveTo(unsigned long index) const {
    SetCurrElmt(index);
    return CurrPtr();
  }

  Elem* MoveNext() const {
    Sync();
    if (!m_hasCurr) return nullptr;
    ++m_curr;
    ++m_index;
    if (m_index >= this->size()) {
      ResetCursor();
      return nullptr;
    }
    return &*m_curr;
  }

  Elem* CurrPtr() const {
    Sync();
    return m_hasCurr ? &*m_curr : nullptr;
  }

  mutable Iter m_curr{};
  mutable std::size_t m_index = 0;
  mutable std::size_t m_size = 0;  // element count when m_curr was taken
  mutable bool m_hasCurr = false;
};
