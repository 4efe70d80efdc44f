#pragma once

namespace qor {

// Root of the utility and database classes. It holds nothing; its destructor is
// deliberately not virtual (classes that are deleted through a base pointer declare
// their own virtual destructor).
class CBaseObject {
 public:
  // Gives the object's memory back to the allocator without running any destructor.
  // Only valid for an object made with plain new whose destructor has nothing to do;
  // nothing in the system calls it.
  virtual void Release();

 protected:
  CBaseObject() = default;
  ~CBaseObject() = default;
};

}  // namespace qor
