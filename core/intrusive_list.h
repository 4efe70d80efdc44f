// CIntrusiveList: a doubly linked list through links its elements hold, so that an
// element joins and leaves a list in constant time without an allocation. An element
// holds one CListLink for each list it may be in, and is in at most one list per link.
#pragma once

#include <cstdint>

namespace qor {

// One element's place in one list. Owned by the element; knows which list holds it,
// so that membership is a question, not a flag kept beside it.
template <typename T>
class CListLink {
 public:
  CListLink() = default;
  CListLink(const CListLink&) = delete;
  CListLink& operator=(const CListLink&) = delete;

  bool Linked() const { return list != nullptr; }

 private:
  template <typename U, CListLink<U> U::*>
  friend class CIntrusiveList;

  T* previous = nullptr;
  T* next = nullptr;
  const void* list = nullptr;  // the list that holds it
};

// Elements in the order they were pushed, through their `Link` member. Owns none of
// them: an element must leave (Remove) before it is destroyed. One thread at a time.
template <typename T, CListLink<T> T::*Link>
class CIntrusiveList {
 public:
  CIntrusiveList() = default;
  CIntrusiveList(const CIntrusiveList&) = delete;
  CIntrusiveList& operator=(const CIntrusiveList&) = delete;

  bool Empty() const { return first == nullptr; }
  uint32_t Size() const { return count; }
  T* Front() const { return first; }
  T* Back() const { return last; }
  bool Contains(const T& element) const { return (element.*Link).list == this; }
  // The element after `element` in the list that holds it; null at the end.
  static T* Next(const T& element) { return (element.*Link).next; }

  void PushBack(T& element) {
    CListLink<T>& link = element.*Link;
    link.previous = last;
    link.next = nullptr;
    link.list = this;
    (last ? (last->*Link).next : first) = &element;
    last = &element;
    ++count;
  }

  // Does nothing for an element this list does not hold.
  void Remove(T& element) {
    CListLink<T>& link = element.*Link;
    if (link.list != this) return;
    (link.previous ? (link.previous->*Link).next : first) = link.next;
    (link.next ? (link.next->*Link).previous : last) = link.previous;
    link.previous = link.next = nullptr;
    link.list = nullptr;
    --count;
  }

  T* PopFront() {
    T* element = first;
    if (element) Remove(*element);
    return element;
  }

  // Forward iteration; the element under the iterator must not leave the list.
  class Iterator {
   public:
    explicit Iterator(T* at) : at(at) {}
    T& operator*() const { return *at; }
    T* operator->() const { return at; }
    Iterator& operator++() {
      at = (at->*Link).next;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at != other.at; }

   private:
    T* at;
  };
  Iterator begin() const { return Iterator(first); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  T* first = nullptr;
  T* last = nullptr;
  uint32_t count = 0;
};

}  // namespace qor
